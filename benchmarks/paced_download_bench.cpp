// SPDX-License-Identifier: MIT
// A download (RequestDownload 34, TransferData 36 messages of `block` bytes,
// RequestTransferExit 37) of 1 MiB to the simulated ECU over the simulated
// bus paced at real bit timing (simecu/pacedbus.h), with the 1 ms poll and
// with OXEL_OPTION_EVENT_WAIT. The ECU announces `block` as its
// maxNumberOfBlockLength. The lengths measured: 4095 (the longest a classic
// message can be), 4094 (the longest below it whose last frame is full, on
// classic CAN and on CAN FD with 64-byte frames alike) and, on CAN FD only,
// 65535 (the longest a two-byte maxNumberOfBlockLength announces) and 65515
// (the longest below that whose last 64-byte frame is full).
//
// The ISO-TP limit is the time the bus is busy carrying the frames of the
// download: the sum of the frame times of every frame both sides put on it
// (requests, flow control, consecutive frames, answers), as if each started
// the moment the one before it ended. No idle time between frames is
// necessary in this protocol with STmin 0 and block size 0, so the limit has
// no other part; what the tester and the ECU take to turn around (after a
// first frame, a flow control frame, a request, an answer) is the excess.
// ratio = elapsed / limit; ratio_tester leaves out the idle bus time that
// is not the tester's: the simulated ECU's turnarounds (it schedules on
// absolute times, so this is about 0 unless it was told to delay) and the
// bus's own late deliveries (PacedBus::IdleTime).
//
// Per TransferData block (the counters *_per_block; each time also in
// condition-variable round trips of this run, *_xcv): the idle bus time
// after the ECU's frames until the tester's next frame (the tester's
// turnaround: after the ECU's flow control, after its answer), the ECU's and
// the bus's share, and the voluntary context switches of the tester's
// threads (the library's and the requesting thread: every sleep of a thread
// ends in a wake-up).
//
// OXEL_BENCH_DOWNLOAD_KIB sets another size (default 1024). OXEL_BENCH_GAPS=1
// also records when each frame was queued and delivered (one clock read per
// frame on each side), rebuilds the bus schedule from that and reports where
// the bus stood idle: after which kind of frame, and how much of it was the
// bus delivering late rather than the next sender being slow; with
// OXEL_BENCH_TRACE_BLOCK=N also the timeline of the N-th TransferData block.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "benchsupport.h"
#include "floors.h"
#include "pacedbus.h"
#include "simecu.h"

namespace {

using namespace oxelbench;
using benchmark::Counter;
using Clock = std::chrono::steady_clock;

struct PacedBusCase {
  uint32_t nominal;
  uint32_t data; // 0: classic CAN
};

const PacedBusCase kBuses[] = {
    {500000, 0}, {1000000, 0}, {500000, 2000000}, {500000, 5000000}, {500000, 8000000}};

bool RecordGaps() {
  const char* gaps = std::getenv("OXEL_BENCH_GAPS");
  return gaps != nullptr && gaps[0] == '1';
}

// The frames of both sides in the order they were queued and delivered. No
// side sends while the other one's frame is on the bus in this exchange, so
// the n-th frame queued is the n-th frame carried and the n-th delivered.
class GapRecorder {
public:
  GapRecorder() {
    // Enough for a 1 MiB download on classic CAN: no reallocation (a copy of
    // megabytes) on the sending paths while it runs.
    queued.reserve(200000);
    delivered.reserve(200000);
  }
  struct Queued {
    Clock::time_point at;
    _OXEL_FRAME frame;
    bool fromTester;
  };
  void OnQueued(const _OXEL_FRAME& f, bool fromTester, Clock::time_point at) {
    std::lock_guard<std::mutex> lock(m);
    queued.push_back({at, f, fromTester});
  }
  void OnDelivered() {
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(m);
    delivered.push_back(now);
  }
  void OnRequest(Clock::time_point called, Clock::time_point returned) {
    std::lock_guard<std::mutex> lock(m);
    requests.push_back({called, returned});
  }
  void OnWireEnd(Clock::time_point end) {
    std::lock_guard<std::mutex> lock(m);
    ends.push_back(end);
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m);
    queued.clear();
    delivered.clear();
    requests.clear();
    ends.clear();
  }

  // The timeline of one exchange (0: RequestDownload, 1: the first
  // TransferData block, ...), from the end of the ECU's answer before it on
  // the wire: every frame handed to the bus (by the tester's transmit
  // callback; the ECU's at the time its schedule gave it), at the end of its
  // time on the wire and delivered, and the calls and returns of
  // OXEL_Request. Consecutive frames between the first and the last of a
  // block are left out.
  void PrintExchange(size_t exchange, double cvRoundTripUs) {
    std::lock_guard<std::mutex> lock(m);
    std::vector<size_t> answers; // index of each ECU frame that is not a flow control
    const size_t n = std::min({queued.size(), delivered.size(), ends.size()});
    for (size_t i = 0; i < n; ++i)
      if (!queued[i].fromTester && (queued[i].frame.data[0] & 0xF0) != 0x30)
        answers.push_back(i);
    if (exchange == 0 || exchange >= answers.size() || exchange >= requests.size())
      return;
    const Clock::time_point origin = ends[answers[exchange - 1]];
    const auto at = [&](Clock::time_point t) { return Us(t - origin) - Us(origin - t); };
    std::printf("exchange %zu, from the end of the answer before it on the wire (us; in "
                "condition-variable round trips of %.1f us):\n",
                exchange, cvRoundTripUs);
    const auto line = [&](const char* what, Clock::time_point t) {
      std::printf("  %10.1f  %6.2f  %s\n", at(t), at(t) / cvRoundTripUs, what);
    };
    line("answer delivered (OXEL_OnReceive called)", delivered[answers[exchange - 1]]);
    line("OXEL_Request returned", requests[exchange - 1].second);
    line("OXEL_Request called (next block)", requests[exchange].first);
    for (size_t i = answers[exchange - 1] + 1; i <= answers[exchange]; ++i) {
      const bool inner = queued[i].fromTester && (queued[i].frame.data[0] & 0xF0) == 0x20 &&
                         i + 1 < n && queued[i + 1].fromTester;
      const bool afterFirst = i > 0 && !queued[i - 1].fromTester;
      if (inner && !afterFirst)
        continue;
      const char* kind = FrameName(queued[i]);
      std::printf("  %10.1f  %6.2f  %s handed to the bus\n", at(queued[i].at),
                  at(queued[i].at) / cvRoundTripUs, kind);
      std::printf("  %10.1f  %6.2f  %s end on the wire\n", at(ends[i]), at(ends[i]) / cvRoundTripUs,
                  kind);
      std::printf("  %10.1f  %6.2f  %s delivered\n", at(delivered[i]),
                  at(delivered[i]) / cvRoundTripUs, kind);
    }
  }

  // Idle bus time after a frame of each kind: total, and the part between
  // the end of that frame on the bus's schedule and its delivery.
  enum Kind { kTesterAfterFc, kTesterAfterAnswer, kEcuAfterRequest, kTesterBetweenCfs, kCount };
  struct Gap {
    double idleUs = 0;
    double lateUs = 0;
    uint64_t count = 0;
  };
  // The idle time after an answer, in three parts: from its delivery to the
  // return of OXEL_Request, from there to the next call (the benchmark's
  // own work), and from that call to the first frame of the next request.
  struct AnswerTurn {
    double toReturnUs = 0;
    double betweenCallsUs = 0;
    double toFirstFrameUs = 0;
  };
  AnswerTurn AnswerTurnaround() {
    std::lock_guard<std::mutex> lock(m);
    AnswerTurn turn;
    size_t request = 0;
    const size_t n = std::min(queued.size(), delivered.size());
    for (size_t i = 1; i < n && request + 1 < requests.size(); ++i) {
      if (queued[i - 1].fromTester || (queued[i - 1].frame.data[0] & 0xF0) == 0x30)
        continue;
      turn.toReturnUs += Us(requests[request].second - delivered[i - 1]);
      turn.betweenCallsUs += Us(requests[request + 1].first - requests[request].second);
      turn.toFirstFrameUs += Us(queued[i].at - requests[request + 1].first);
      ++request;
    }
    const double count = static_cast<double>(std::max<size_t>(1, request));
    turn.toReturnUs /= count;
    turn.betweenCallsUs /= count;
    turn.toFirstFrameUs /= count;
    return turn;
  }

  std::array<Gap, kCount> Gaps(const simecu::BitTiming& timing) {
    std::lock_guard<std::mutex> lock(m);
    std::array<Gap, kCount> gaps{};
    Clock::time_point end{};
    const size_t n = std::min(queued.size(), delivered.size());
    for (size_t i = 0; i < n; ++i) {
      const Clock::time_point start = i == 0 ? queued[i].at : std::max(end, queued[i].at);
      if (i > 0 && start > end) {
        Gap& g = gaps[KindAfter(queued[i - 1], queued[i])];
        g.idleUs += Us(start - end);
        g.lateUs += Us(std::min(start, delivered[i - 1]) - end);
        ++g.count;
      }
      end = start + simecu::FrameTime(queued[i].frame, timing);
    }
    return gaps;
  }

private:
  static double Us(Clock::duration d) {
    return std::max(0.0, std::chrono::duration<double, std::micro>(d).count());
  }
  static const char* FrameName(const Queued& q) {
    const uint8_t pci = q.frame.data[0] & 0xF0;
    if (q.fromTester)
      return pci == 0x10 ? "our FF" : pci == 0x20 ? "our CF" : "our SF";
    return pci == 0x30 ? "ECU's FC" : "ECU's answer";
  }
  static Kind KindAfter(const Queued& before, const Queued& next) {
    const uint8_t pci = before.frame.data[0] & 0xF0;
    if (!before.fromTester)
      return pci == 0x30 ? kTesterAfterFc : kTesterAfterAnswer;
    if (pci == 0x20 && next.fromTester)
      return kTesterBetweenCfs;
    return kEcuAfterRequest;
  }

  std::mutex m;
  std::vector<Queued> queued;                                            // guarded by m
  std::vector<Clock::time_point> delivered;                              // guarded by m
  std::vector<Clock::time_point> ends;                                   // guarded by m
  std::vector<std::pair<Clock::time_point, Clock::time_point>> requests; // guarded by m
};

// The tester and the simulated ECU on one paced bus. The bus is declared
// after the ECU, so it stops before the ECU goes.
class PacedRig {
public:
  PacedRig(const simecu::BitTiming& timing, bool eventWait, uint16_t block)
      : fd(timing.dataBitrate != 0), handle(OXEL_Init(0)), blockData(block - 2u), bus(timing) {
    simecu::IsoTpConfig cfg;
    cfg.frameType = fd ? 1 : 0;
    cfg.maxFrameLen = fd ? 64 : 8;
    ecu.SetConfig(cfg);
    ecu.Server().SetMaxBlockLength(block);
    bus.ConnectEcu(ecu);
    bus.ConnectTester(handle);
    if (RecordGaps())
      RecordEveryFrame();
    _OXEL_SESSION_PARAM session =
        oxeltest::SessionParam(2000, 5000, eventWait ? OXEL_OPTION_EVENT_WAIT : 0);
    _OXEL_TRANS_PARAM trans = BusTransParam(fd);
    OXEL_SetParam(handle, OXEL_PARAM_SESSION, &session);
    OXEL_SetParam(handle, OXEL_PARAM_TRANSPORT, &trans);
    if (!recording)
      OXEL_SetTransmitHandler(handle, &bus, &simecu::PacedBus::TransmitHandler);
  }
  ~PacedRig() {
    bus.Stop();
    OXEL_Release(handle);
  }
  PacedRig(const PacedRig&) = delete;
  PacedRig& operator=(const PacedRig&) = delete;

  // One positive answer with the expected first byte, or false.
  bool Exchange(const Bytes& message, uint8_t positiveSid) {
    const _OXEL_REQUEST req = oxeltest::MessageRequest(kRequestId, kResponseId, message);
    _OXEL_RESPONSE rsp{};
    const Clock::time_point called = Clock::now();
    OXEL_Request(handle, &req, &rsp);
    if (recording)
      gaps.OnRequest(called, Clock::now());
    ++exchanges;
    CountEcuTurnarounds();
    return rsp.status == OXEL_STATUS_OK && rsp.positive && rsp.response_sid == positiveSid;
  }

  // Adds the time the ECU took to decide each frame it sent (a flow control
  // frame, an answer) after the last frame it received before, and forgets
  // its recordings (a long download would keep every frame).
  void CountEcuTurnarounds() {
    ecu.WaitIdle(std::chrono::seconds(1));
    const std::vector<simecu::Frame> received = ecu.Received();
    size_t next = 0;
    for (const simecu::Frame& sent : ecu.Sent()) {
      while (next < received.size() && received[next].time <= sent.time)
        ++next;
      if (next > 0)
        ecuTurnaround += sent.time - received[next - 1].time;
    }
    ecu.Clear();
  }

  // The same connections with every frame stamped on its way in and out.
  void RecordEveryFrame() {
    recording = true;
    gaps.Clear();
    ecu.SetTimedSink([this, toBus = bus.TimedSinkFor(simecu::Side::Ecu)](const _OXEL_FRAME& f,
                                                                         Clock::time_point due) {
      gaps.OnQueued(f, false, due);
      toBus(f, due);
    });
    bus.SetReceiver(simecu::Side::Ecu, [this](const _OXEL_FRAME& f) {
      gaps.OnDelivered();
      ecu.OnFrames(&f, 1);
    });
    bus.SetReceiver(simecu::Side::Tester, [this](const _OXEL_FRAME& f) {
      gaps.OnDelivered();
      OXEL_OnReceive(handle, &f);
    });
    OXEL_SetTransmitHandler(handle, this, &PacedRig::RecordingTransmit);
    bus.SetWireTap(
        [this](simecu::Side, const _OXEL_FRAME&, Clock::time_point end) { gaps.OnWireEnd(end); });
  }
  static uint32_t RecordingTransmit(void* ctx, const _OXEL_FRAME* frames, uint32_t count) {
    auto* self = static_cast<PacedRig*>(ctx);
    const Clock::time_point now = Clock::now();
    for (uint32_t i = 0; i < count; ++i)
      self->gaps.OnQueued(frames[i], true, now);
    return simecu::PacedBus::TransmitHandler(&self->bus, frames, count);
  }

  bool Download(const Bytes& image) {
    return RunDownload(image, blockData,
                       [this](const Bytes& m, uint8_t sid) { return Exchange(m, sid); }) &&
           ecu.Server().Downloaded() == image;
  }

  const bool fd;
  const uint32_t handle;
  const size_t blockData; // the data of one TransferData: the sid and the counter off
  Clock::duration ecuTurnaround{};
  uint64_t exchanges = 0;
  // Before the ECU and the bus: their threads record into it until they go.
  bool recording = false;
  GapRecorder gaps;
  simecu::SimEcu ecu{simecu::Mode::Threaded};
  simecu::PacedBus bus;
};

void BM_PacedDownload(benchmark::State& state) {
  LogMode log(false);
  const PacedBusCase& c = kBuses[state.range(0)];
  const bool eventWait = state.range(1) != 0;
  const auto block = static_cast<uint16_t>(state.range(2));
  PacedRig rig({c.nominal, c.data, false, simecu::Stuffing::None}, eventWait, block);
  if (rig.handle == OXEL_INVALID_HANDLE) {
    state.SkipWithError("no instance");
    return;
  }
  const Bytes image = oxeltest::Pattern(KibFromEnv("OXEL_BENCH_DOWNLOAD_KIB", 1024), 1);
  double elapsed = 0;
  double limit = 0;
  double ecu = 0;
  uint64_t frames = 0;
  int64_t switches = 0;
  simecu::PacedBus::Lateness late;
  simecu::PacedBus::Idle idle;
  for (auto _ : state) {
    rig.bus.ResetCounters();
    rig.gaps.Clear();
    rig.ecuTurnaround = {};
    rig.exchanges = 0;
    const int64_t switches0 = VoluntarySwitchesExcept({"pacedbus", "simecu"});
    const Clock::time_point t0 = Clock::now();
    const bool ok = rig.Download(image);
    elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    switches = VoluntarySwitchesExcept({"pacedbus", "simecu"}) - switches0;
    if (!ok || !rig.bus.WaitIdle(std::chrono::seconds(5))) {
      state.SkipWithError("download failed");
      return;
    }
    limit = std::chrono::duration<double>(rig.bus.BusyTime()).count();
    frames = rig.bus.FramesCarried();
    late = rig.bus.DeliveryLateness();
    idle = rig.bus.IdleTime();
    ecu = std::chrono::duration<double>(rig.ecuTurnaround).count();
  }
  const auto seconds = [](std::chrono::nanoseconds d) {
    return std::chrono::duration<double>(d).count();
  };
  const double notTesters = seconds(idle.turnaround[1]) + seconds(idle.lateDelivery);
  const double blocks = static_cast<double>(std::max<uint64_t>(1, rig.exchanges));
  const auto perBlockUs = [&](std::chrono::nanoseconds d) {
    return Counter(seconds(d) * 1e6 / blocks);
  };
  state.counters["nominal_kbit"] = Counter(c.nominal / 1000.0);
  state.counters["data_kbit"] = Counter(c.data / 1000.0);
  state.counters["block"] = Counter(block);
  state.counters["elapsed_s"] = Counter(elapsed);
  state.counters["limit_s"] = Counter(limit);
  state.counters["ratio"] = Counter(limit > 0 ? elapsed / limit : 0);
  // The excess without the simulated ECU's turnarounds and the bus's late
  // deliveries: the tester's share. ecu_ms: the ECU's own turnarounds by its
  // recordings (from a frame received to the time it decided to answer).
  state.counters["ecu_ms"] = Counter(ecu * 1000.0);
  state.counters["ratio_tester"] = Counter(limit > 0 ? (elapsed - notTesters) / limit : 0);
  state.counters["idle_tester_us_per_block"] = perBlockUs(idle.turnaround[0]);
  state.counters["idle_ecu_us_per_block"] = perBlockUs(idle.turnaround[1]);
  state.counters["idle_bus_late_us_per_block"] = perBlockUs(idle.lateDelivery);
  state.counters["tester_vcsw_per_block"] = Counter(static_cast<double>(switches) / blocks);
  // The simulated bus's own error: deliveries after the end of their frame.
  state.counters["late_us_avg"] = Counter(frames > 0 ? static_cast<double>(late.total.count()) /
                                                           1000.0 / static_cast<double>(frames)
                                                     : 0);
  state.counters["late_us_max"] = Counter(static_cast<double>(late.max.count()) / 1000.0);
  state.counters["frames"] = Counter(static_cast<double>(frames));
  if (rig.recording) {
    static const char* const kNames[] = {"after_fc", "after_answer", "ecu", "between_cfs"};
    const auto gaps = rig.gaps.Gaps(rig.bus.Timing());
    for (size_t k = 0; k < gaps.size(); ++k) {
      const double count = static_cast<double>(std::max<uint64_t>(1, gaps[k].count));
      state.counters[std::string("idle_ms_") + kNames[k]] = Counter(gaps[k].idleUs / 1000.0);
      state.counters[std::string("idle_us_avg_") + kNames[k]] = Counter(gaps[k].idleUs / count);
      state.counters[std::string("late_us_avg_") + kNames[k]] = Counter(gaps[k].lateUs / count);
      state.counters[std::string("gaps_") + kNames[k]] =
          Counter(static_cast<double>(gaps[k].count));
    }
    const GapRecorder::AnswerTurn turn = rig.gaps.AnswerTurnaround();
    state.counters["answer_to_return_us"] = Counter(turn.toReturnUs);
    state.counters["answer_between_calls_us"] = Counter(turn.betweenCallsUs);
    state.counters["answer_call_to_first_frame_us"] = Counter(turn.toFirstFrameUs);
    if (const char* traced = std::getenv("OXEL_BENCH_TRACE_BLOCK"))
      rig.gaps.PrintExchange(static_cast<size_t>(std::max(1L, std::atol(traced))),
                             MachineFloors().condVarRoundTripUs);
  }
  state.counters["KiB_per_s"] = Counter(static_cast<double>(image.size()) / 1024.0 / elapsed);
}
// Every bus with both waits and the two classic lengths; CAN FD also with
// the long ones its escape first frame carries.
void PacedDownloadArgs(benchmark::internal::Benchmark* b) {
  for (int64_t bus = 0; bus < static_cast<int64_t>(std::size(kBuses)); ++bus)
    for (int64_t ev : {0, 1})
      for (int64_t block : {4095, 4094, 65535, 65515})
        if (block <= 4095 || kBuses[bus].data != 0)
          b->Args({bus, ev, block});
}
BENCHMARK(BM_PacedDownload)
    ->ArgNames({"bus", "ev", "block"})
    ->Apply(PacedDownloadArgs)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

} // namespace
