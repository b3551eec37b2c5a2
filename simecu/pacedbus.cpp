// SPDX-License-Identifier: MIT
#include "pacedbus.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <sys/prctl.h>
#include <thread>

#include "isotpcodec.h"

namespace simecu {

namespace {

using Clock = std::chrono::steady_clock;

// Fields of ISO 11898-1 frames, in bits.
// SOF, identifier, RTR (RRS in CAN FD), IDE.
constexpr uint32_t kBaseArbitration = 1 + 11 + 1 + 1;
// SOF, base identifier, SRR, IDE, identifier extension, RTR (RRS).
constexpr uint32_t kExtendedArbitration = 1 + 11 + 1 + 1 + 18 + 1;
// r0 and DLC after a base identifier; r1, r0 and DLC after an extended one.
constexpr uint32_t kClassicControlBase = 1 + 4;
constexpr uint32_t kClassicControlExtended = 1 + 1 + 4;
constexpr uint32_t kClassicCrc = 15;
constexpr uint32_t kFdControlNominal = 1 + 1 + 1; // FDF, res, BRS
constexpr uint32_t kFdControlData = 1 + 4;        // ESI, DLC
constexpr uint32_t kFdStuffCount = 4;             // 3-bit gray-coded count and its parity
// CRC delimiter, ACK slot, ACK delimiter, end of frame, intermission.
constexpr uint32_t kTail = 1 + 1 + 1 + 7 + 3;

// Dynamic stuff bits that a stuffed region of `bits` bits may hold at most:
// one after the first five equal bits, then one after every four more.
uint32_t WorstCaseStuffBits(uint32_t bits) {
  return bits == 0 ? 0 : (bits - 1) / 4;
}

uint64_t BitsToNs(uint64_t bits, uint32_t bitrate) {
  const uint64_t rate = std::max<uint32_t>(bitrate, 1);
  return (bits * 1000000000ull + rate - 1) / rate;
}

// The bus thread wakes this long before the end of a frame and spins the
// rest: a sleeping thread's wake-up comes some tens of microseconds late on a
// loaded or virtual machine, while a classic frame at 1 Mbit/s lasts 111 us.
constexpr std::chrono::microseconds kSpin{60};

} // namespace

uint8_t WireDataLength(const _OXEL_FRAME& frame) {
  if (frame.type != 1)
    return std::min<uint8_t>(frame.len, 8);
  if (frame.len <= 8)
    return frame.len;
  return static_cast<uint8_t>(isotp::CanFdLength(frame.len));
}

FrameBits CountFrameBits(const _OXEL_FRAME& frame, bool extendedId, Stuffing stuffing) {
  const uint32_t dataBits = 8u * WireDataLength(frame);
  const uint32_t arbitration = extendedId ? kExtendedArbitration : kBaseArbitration;
  const bool worst = stuffing == Stuffing::WorstCase;
  FrameBits bits;
  if (frame.type != 1) {
    // SOF up to the end of the CRC sequence is stuffed.
    const uint32_t control = extendedId ? kClassicControlExtended : kClassicControlBase;
    const uint32_t stuffed = arbitration + control + dataBits + kClassicCrc;
    bits.nominal = stuffed + kTail + (worst ? WorstCaseStuffBits(stuffed) : 0);
    return bits;
  }
  // CAN FD: SOF up to the end of the data field is stuffed dynamically; the
  // stuff count and the CRC carry fixed stuff bits instead, one before the
  // stuff count and one after every four bits: 6 with CRC-17 (frames of up to
  // 16 data bytes), 7 with CRC-21.
  const bool crc17 = WireDataLength(frame) <= 16;
  const uint32_t crc = crc17 ? 17 : 21;
  const uint32_t fixedStuff = crc17 ? 6 : 7;
  const uint32_t nominalStuffed = arbitration + kFdControlNominal;
  const uint32_t dataStuffed = kFdControlData + dataBits;
  uint32_t nominalStuff = 0;
  uint32_t dataStuff = 0;
  if (worst) {
    nominalStuff = WorstCaseStuffBits(nominalStuffed);
    dataStuff = WorstCaseStuffBits(nominalStuffed + dataStuffed) - nominalStuff;
  }
  bits.nominal = nominalStuffed + nominalStuff + kTail;
  bits.data = dataStuffed + dataStuff + kFdStuffCount + crc + fixedStuff;
  return bits;
}

bool SwitchesBitRate(const _OXEL_FRAME& frame, const BitTiming& timing) {
  return frame.type == 1 && timing.dataBitrate > timing.nominalBitrate;
}

uint8_t FdFlags(const _OXEL_FRAME& frame, const BitTiming& timing) {
  return SwitchesBitRate(frame, timing) ? kFdFlagBitRateSwitch : 0;
}

std::chrono::nanoseconds FrameTime(const _OXEL_FRAME& frame, const BitTiming& timing) {
  const bool extended = timing.extendedIds || frame.id > 0x7FF;
  const FrameBits bits = CountFrameBits(frame, extended, timing.stuffing);
  const uint32_t dataRate =
      SwitchesBitRate(frame, timing) ? timing.dataBitrate : timing.nominalBitrate;
  return std::chrono::nanoseconds(BitsToNs(bits.nominal, timing.nominalBitrate) +
                                  BitsToNs(bits.data, dataRate));
}

void SleepUntil(Clock::time_point deadline, std::chrono::nanoseconds spin) {
  if (deadline - Clock::now() > spin)
    std::this_thread::sleep_until(deadline - spin);
  while (Clock::now() < deadline) {
  }
}

// ---------------------------------------------------------------------------

struct PacedBus::Core {
  using Lock = std::unique_lock<std::mutex>;
  struct Waiting {
    _OXEL_FRAME frame;
    Clock::time_point queued;
  };

  explicit Core(const BitTiming& t) : timing(t) {}

  static int Index(Side side) { return side == Side::Tester ? 0 : 1; }

  void Send(Side from, const _OXEL_FRAME* frames, uint32_t count, Clock::time_point due) {
    due = std::min(due, Clock::now());
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(m);
      if (stop)
        return;
      // Each side's frames keep their order on the schedule too.
      due = std::max(due, lastDue[Index(from)]);
      lastDue[Index(from)] = due;
      for (uint32_t i = 0; i < count; ++i)
        queues[Index(from)].push_back({frames[i], due});
      wake = waiting;
    }
    // Only a bus thread that sleeps for work needs waking; one that is
    // carrying a frame looks at the queues when that frame ends.
    if (wake)
      workCv.notify_one();
  }

  // The side whose waiting frame takes the bus when it falls free: of the
  // frames waiting by then (or by the time the first of them was queued),
  // the lower identifier.
  int Arbitrate() const {
    if (queues[0].empty())
      return 1;
    if (queues[1].empty())
      return 0;
    const Waiting& a = queues[0].front();
    const Waiting& b = queues[1].front();
    const Clock::time_point contest = std::max(busFree, std::min(a.queued, b.queued));
    const bool aIn = a.queued <= contest;
    const bool bIn = b.queued <= contest;
    if (aIn && bIn)
      return b.frame.id < a.frame.id ? 1 : 0;
    return aIn ? 0 : 1;
  }

  // The idle time before a frame of `from` that starts at `start`: the part
  // before the frame ahead of it was delivered is the bus's own lateness,
  // the rest the turnaround of the side that sent this one.
  void CountIdle(int from, Clock::time_point start) {
    if (!countGaps || start <= busFree) {
      countGaps = true;
      return;
    }
    const Clock::time_point late = std::min(start, std::max(busFree, lastDelivery));
    idle.lateDelivery += late - busFree;
    idle.turnaround[from] += start - late;
    ++idle.gaps[from];
  }

  // Calls the tap and the receiver of the side the frame goes to.
  void Deliver(int from, const _OXEL_FRAME& frame, Clock::time_point end) {
    std::lock_guard<std::mutex> lock(deliver);
    const Clock::time_point now = Clock::now();
    {
      std::lock_guard<std::mutex> counters(m);
      lateness.total += now - end;
      lateness.max = std::max<std::chrono::nanoseconds>(lateness.max, now - end);
      lastDelivery = now;
    }
    // A tap or receiver that throws loses its frame; the bus thread goes on.
    try {
      if (tap)
        tap(from == 0 ? Side::Tester : Side::Ecu, frame, end);
      if (const Receiver& to = receivers[1 - from])
        to(frame);
    } catch (...) {
    }
  }

  void Run() {
    // Sleeps end when asked: the default 50 us slack would make every frame
    // late.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    pthread_setname_np(pthread_self(), "pacedbus");
    Lock lk(m);
    for (;;) {
      waiting = true;
      workCv.wait(lk, [&] { return stop || !queues[0].empty() || !queues[1].empty(); });
      waiting = false;
      if (stop)
        return;
      const int from = Arbitrate();
      const Waiting w = queues[from].front();
      queues[from].pop_front();
      onBus = true;
      const std::chrono::nanoseconds duration = FrameTime(w.frame, timing);
      const Clock::time_point start = std::max(busFree, w.queued);
      CountIdle(from, start);
      const Clock::time_point end = start + duration;
      busFree = end;
      ++carried;
      busy += duration;
      if (stopCv.wait_until(lk, end - kSpin, [&] { return stop; }))
        return;
      lk.unlock();
      SleepUntil(end, kSpin);
      Deliver(from, w.frame, end);
      lk.lock();
      onBus = false;
      idleCv.notify_all();
    }
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(m);
      stop = true;
      queues[0].clear();
      queues[1].clear();
    }
    workCv.notify_all();
    stopCv.notify_all();
    idleCv.notify_all();
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id())
      thread.join();
  }

  const BitTiming timing;

  mutable std::mutex m;
  std::condition_variable workCv;         // a frame was queued, or stop
  std::condition_variable stopCv;         // stop, for the wait to the end of a frame
  mutable std::condition_variable idleCv; // a frame left the bus, or stop
  bool stop = false;                      // guarded by m
  bool waiting = false;                   // guarded by m: the thread sleeps on workCv
  bool onBus = false;                     // guarded by m: a frame is being carried
  std::deque<Waiting> queues[2];          // guarded by m: tester's, ECU's
  Clock::time_point lastDue[2]{};         // guarded by m: of the last frame queued per side
  Clock::time_point busFree{};            // guarded by m: end of the last frame
  Clock::time_point lastDelivery{};       // guarded by m: when its receiver was called
  uint64_t carried = 0;                   // guarded by m
  std::chrono::nanoseconds busy{0};       // guarded by m
  Lateness lateness;                      // guarded by m
  Idle idle;                              // guarded by m
  bool countGaps = false;                 // guarded by m: false until a frame after a reset

  // Held during a delivery and while a receiver or the tap is replaced.
  std::mutex deliver;
  Receiver receivers[2]; // guarded by deliver: for the tester, for the ECU
  WireTap tap;           // guarded by deliver

  std::thread thread; // started by PacedBus, joined by Stop
};

PacedBus::PacedBus(const BitTiming& timing) : core_(std::make_shared<Core>(timing)) {
  core_->thread = std::thread([core = core_.get()] { core->Run(); });
}

PacedBus::~PacedBus() {
  core_->Stop();
}

void PacedBus::SetReceiver(Side side, Receiver receiver) {
  std::lock_guard<std::mutex> lock(core_->deliver);
  core_->receivers[Core::Index(side)] = std::move(receiver);
}

void PacedBus::Send(Side from, const _OXEL_FRAME* frames, uint32_t count) {
  core_->Send(from, frames, count, Clock::now());
}

void PacedBus::Send(Side from, const _OXEL_FRAME* frames, uint32_t count, Clock::time_point due) {
  core_->Send(from, frames, count, due);
}

Sink PacedBus::SinkFor(Side from) const {
  return [core = core_, from](const _OXEL_FRAME& f) { core->Send(from, &f, 1, Clock::now()); };
}

TimedSink PacedBus::TimedSinkFor(Side from) const {
  return [core = core_, from](const _OXEL_FRAME& f, Clock::time_point due) {
    core->Send(from, &f, 1, due);
  };
}

void PacedBus::SetWireTap(WireTap tap) {
  std::lock_guard<std::mutex> lock(core_->deliver);
  core_->tap = std::move(tap);
}

uint32_t PacedBus::TransmitHandler(void* ctx, const _OXEL_FRAME* frames, uint32_t count) {
  static_cast<PacedBus*>(ctx)->Send(Side::Tester, frames, count);
  return 0;
}

void PacedBus::ConnectTester(uint32_t handle) {
  SetReceiver(Side::Tester, [handle](const _OXEL_FRAME& f) { OXEL_OnReceive(handle, &f); });
}

void PacedBus::ConnectEcu(SimEcu& ecu) {
  ecu.SetTimedSink(TimedSinkFor(Side::Ecu));
  SetReceiver(Side::Ecu, [&ecu](const _OXEL_FRAME& f) { ecu.OnFrames(&f, 1); });
}

void PacedBus::Stop() {
  core_->Stop();
}

bool PacedBus::WaitIdle(std::chrono::milliseconds timeout) const {
  Core::Lock lk(core_->m);
  return core_->idleCv.wait_for(lk, timeout, [&] {
    return core_->stop || (!core_->onBus && core_->queues[0].empty() && core_->queues[1].empty());
  });
}

const BitTiming& PacedBus::Timing() const {
  return core_->timing;
}

uint64_t PacedBus::FramesCarried() const {
  std::lock_guard<std::mutex> lock(core_->m);
  return core_->carried;
}

std::chrono::nanoseconds PacedBus::BusyTime() const {
  std::lock_guard<std::mutex> lock(core_->m);
  return core_->busy;
}

PacedBus::Lateness PacedBus::DeliveryLateness() const {
  std::lock_guard<std::mutex> lock(core_->m);
  return core_->lateness;
}

PacedBus::Idle PacedBus::IdleTime() const {
  std::lock_guard<std::mutex> lock(core_->m);
  return core_->idle;
}

void PacedBus::ResetCounters() {
  std::lock_guard<std::mutex> lock(core_->m);
  core_->lateness = Lateness{};
  core_->idle = Idle{};
  core_->countGaps = false;
  core_->carried = 0;
  core_->busy = std::chrono::nanoseconds(0);
}

} // namespace simecu
