// SPDX-License-Identifier: MIT
// Receiving as a host does it: a host receive thread, not a library thread,
// pushes the peer's frames in with OXEL_OnReceive, either back to back (the
// frames are already waiting in the socket) or one every 100 us (a busy
// 1 Mbit/s bus, where a classic frame takes 111 us).
//
// The exchange is a ReadMemoryByAddress request answered with 4095 bytes on
// classic CAN: our single frame, the peer's first frame, our flow control
// frame, 585 consecutive frames. The transmit callback only hands the peer's
// frames to the host thread.
//
// CPU counted: every thread of the process (getrusage-equivalent process CPU
// clock), less what the host thread spends outside OXEL_OnReceive (its own
// loop and sleeps; measured with its thread CPU clock). The request thread
// blocked in OXEL_Request is the library's and is counted.
#include <benchmark/benchmark.h>

#include <deque>
#include <sys/prctl.h>
#include <thread>

#include "benchsupport.h"

namespace {

using namespace oxelbench;
using benchmark::Counter;
using Clock = std::chrono::steady_clock;

// The host's receive thread: pushes the frames handed to it, each `interval`
// after the one before (the first one `interval` after it was handed over),
// or back to back with interval 0.
class HostReceiver {
public:
  HostReceiver(uint32_t handleValue, std::chrono::nanoseconds frameInterval)
      : handle(handleValue), interval(frameInterval), thread([this] { Run(); }) {}
  ~HostReceiver() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
    }
    cond.notify_all();
    thread.join();
  }
  HostReceiver(const HostReceiver&) = delete;
  HostReceiver& operator=(const HostReceiver&) = delete;

  void Hand(const _OXEL_FRAME* first, const _OXEL_FRAME* last) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      jobs.emplace_back(first, last);
    }
    cond.notify_one();
  }

  // Frames pushed, this thread's CPU, and the wall time inside
  // OXEL_OnReceive (paced only: reading the clock around every call would
  // distort the back-to-back figure). Read when no job is running.
  uint64_t Pushed() const { return pushed.load(); }
  int64_t OwnCpuNs() const { return ownCpuNs.load(); }
  int64_t InsideNs() const { return insideNs.load(); }

private:
  using Job = std::pair<const _OXEL_FRAME*, const _OXEL_FRAME*>;

  void Run() {
    // A host thread blocked in a read wakes when the frame is there; the
    // default 50 us timer slack would stretch every interval.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      cond.wait(lock, [&] { return stop || !jobs.empty(); });
      if (stop)
        return;
      const Job job = jobs.front();
      jobs.pop_front();
      lock.unlock();
      const int64_t cpu0 = ThreadCpuNs();
      if (interval.count() == 0)
        PushBackToBack(job);
      else
        PushPaced(job);
      ownCpuNs += ThreadCpuNs() - cpu0;
      lock.lock();
    }
  }

  void PushBackToBack(const Job& job) {
    for (const _OXEL_FRAME* f = job.first; f != job.second; ++f)
      OXEL_OnReceive(handle, f);
    pushed += static_cast<uint64_t>(job.second - job.first);
  }

  void PushPaced(const Job& job) {
    Clock::time_point next = Clock::now();
    int64_t inside = 0;
    for (const _OXEL_FRAME* f = job.first; f != job.second; ++f) {
      next += interval;
      std::this_thread::sleep_until(next);
      const Clock::time_point t0 = Clock::now();
      OXEL_OnReceive(handle, f);
      inside += (Clock::now() - t0).count();
    }
    insideNs += inside;
    pushed += static_cast<uint64_t>(job.second - job.first);
  }

  const uint32_t handle;
  const std::chrono::nanoseconds interval;
  std::atomic<uint64_t> pushed{0};
  std::atomic<int64_t> ownCpuNs{0};
  std::atomic<int64_t> insideNs{0};
  std::mutex mutex;
  std::condition_variable cond;
  std::deque<Job> jobs; // guarded by mutex
  bool stop = false;    // guarded by mutex
  std::thread thread;
};

// The peer: our single frame gets the first frame, our flow control frame all
// consecutive frames, both through the host thread.
class HostThreadPeer {
public:
  HostThreadPeer(HostReceiver& host, std::vector<_OXEL_FRAME> frames)
      : receiver(host), answer(std::move(frames)) {}
  static uint32_t Transmit(void* ctx, const _OXEL_FRAME* f, uint32_t count) {
    auto* self = static_cast<HostThreadPeer*>(ctx);
    self->sent.fetch_add(count, std::memory_order_relaxed);
    const uint8_t pci = f[0].data[0] & 0xF0;
    const _OXEL_FRAME* all = self->answer.data();
    if (pci == 0x00)
      self->receiver.Hand(all, all + 1);
    else if (pci == 0x30)
      self->receiver.Hand(all + 1, all + self->answer.size());
    return 0;
  }
  std::atomic<uint64_t> sent{0};

private:
  HostReceiver& receiver;
  const std::vector<_OXEL_FRAME> answer;
};

// One 4095-byte answer per iteration through a host thread pushing at the
// given interval; args: event wait, interval in us.
void BM_ReceiveFromHostThread(benchmark::State& state) {
  LogMode log(false);
  const bool eventWait = state.range(0) != 0;
  const std::chrono::microseconds interval(state.range(1));
  const uint32_t h = OXEL_Init(0);
  if (h == OXEL_INVALID_HANDLE) {
    state.SkipWithError("no instance");
    return;
  }
  _OXEL_SESSION_PARAM session =
      oxeltest::SessionParam(1000, 5000, eventWait ? OXEL_OPTION_EVENT_WAIT : 0);
  _OXEL_TRANS_PARAM trans = oxeltest::TransParam(0, 8, 2, 0xCC);
  OXEL_SetParam(h, OXEL_PARAM_SESSION, &session);
  OXEL_SetParam(h, OXEL_PARAM_TRANSPORT, &trans);
  Bytes message = oxeltest::Pattern(4095, 7);
  message[0] = 0x63;
  {
    HostReceiver host(h, interval);
    HostThreadPeer peer(host, Segment(kResponseId, 0, message, 8));
    OXEL_SetTransmitHandler(h, &peer, &HostThreadPeer::Transmit);
    const uint8_t address[5] = {0x22, 0x10, 0x00, 0x0F, 0xFF};
    const _OXEL_REQUEST req = oxeltest::MakeRequest(kRequestId, kResponseId, 0x23, address, 5);
    _OXEL_RESPONSE rsp{};

    const int64_t cpu0 = ProcessCpuNs();
    for (auto _ : state) {
      OXEL_Request(h, &req, &rsp);
      if (rsp.status != OXEL_STATUS_OK || rsp.data_len != 4094) {
        state.SkipWithError("wrong response");
        break;
      }
    }
    const int64_t cpu = ProcessCpuNs() - cpu0;
    OXEL_SetTransmitHandler(h, nullptr, nullptr);
    const double received = static_cast<double>(host.Pushed());
    const double frames = received + static_cast<double>(peer.sent);
    const double library = static_cast<double>(cpu - (host.OwnCpuNs() - host.InsideNs()));
    state.counters["frames_per_msg"] =
        Counter(frames / static_cast<double>(std::max<int64_t>(1, state.iterations())));
    if (interval.count() == 0) {
      // Back to back: per frame of the exchange, as the in-memory cases.
      state.counters["cpu_ns_per_frame"] = Counter(library / frames);
    } else {
      // Paced: per received frame, all threads; the part inside the call.
      state.counters["cpu_ns_per_rx_frame"] = Counter(library / received);
      state.counters["in_OnReceive_ns"] = Counter(static_cast<double>(host.InsideNs()) / received);
      state.counters["other_threads_ns"] =
          Counter((library - static_cast<double>(host.InsideNs())) / received);
    }
  }
  OXEL_Release(h);
}
BENCHMARK(BM_ReceiveFromHostThread)
    ->ArgNames({"ev", "interval_us"})
    ->Args({1, 0})
    ->Args({0, 0})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReceiveFromHostThread)
    ->ArgNames({"ev", "interval_us"})
    ->Args({1, 100})
    ->Args({0, 100})
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// The cost of starting the sending of a multi-frame message: a 20-byte
// request (first frame and two consecutive frames on classic CAN), sups=1, to
// a peer that answers our first frame with flow control inside the callback.
// Compared with a 7-byte request (one single frame): the difference is what
// the multi-frame path adds per message, and the time from the first frame
// to the first consecutive frame handed to the host is the bus left idle by
// the library after the peer's flow control (it arrives at once here).
class FirstFrameTurnaround {
public:
  explicit FirstFrameTurnaround(uint32_t handleValue) : handle(handleValue) {}
  static uint32_t Transmit(void* ctx, const _OXEL_FRAME* f, uint32_t count) {
    auto* self = static_cast<FirstFrameTurnaround*>(ctx);
    (void)count;
    const uint8_t pci = f[0].data[0] & 0xF0;
    if (pci == 0x10) {
      self->firstFrame = Clock::now();
      self->waitingForCf = true;
      OXEL_OnReceive(self->handle, &self->flowControl);
    } else if (pci == 0x20 && self->waitingForCf) {
      self->waitingForCf = false;
      self->turnaroundUs.push_back(
          std::chrono::duration<double, std::micro>(Clock::now() - self->firstFrame).count());
    }
    return 0;
  }
  // Written by the library's sending threads one after the other (first
  // frame, then the consecutive frames after our flow control was handled).
  std::vector<double> turnaroundUs;

private:
  const uint32_t handle;
  const _OXEL_FRAME flowControl = Frame(kResponseId, {0x30, 0, 0, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC}, 0);
  Clock::time_point firstFrame;
  bool waitingForCf = false;
};

void BM_MultiFrameStart(benchmark::State& state) {
  LogMode log(false);
  const size_t length = static_cast<size_t>(state.range(0));
  const uint32_t h = OXEL_Init(0);
  if (h == OXEL_INVALID_HANDLE) {
    state.SkipWithError("no instance");
    return;
  }
  _OXEL_SESSION_PARAM session = oxeltest::SessionParam(1000, 5000, OXEL_OPTION_EVENT_WAIT);
  _OXEL_TRANS_PARAM trans = oxeltest::TransParam(0, 8, 2, 0xCC);
  OXEL_SetParam(h, OXEL_PARAM_SESSION, &session);
  OXEL_SetParam(h, OXEL_PARAM_TRANSPORT, &trans);
  FirstFrameTurnaround peer(h);
  peer.turnaroundUs.reserve(static_cast<size_t>(state.max_iterations));
  OXEL_SetTransmitHandler(h, &peer, &FirstFrameTurnaround::Transmit);
  const Bytes message = oxeltest::Pattern(length, 0x2E);
  const _OXEL_REQUEST req = oxeltest::MessageRequest(kRequestId, kResponseId, message, 1);
  _OXEL_RESPONSE rsp{};

  const int64_t cpu0 = ProcessCpuNs();
  const int64_t switches0 = VoluntarySwitches();
  for (auto _ : state) {
    OXEL_Request(h, &req, &rsp);
    if (rsp.status != OXEL_STATUS_SUPPRESS_RESPONSE) {
      state.SkipWithError("request not sent");
      break;
    }
  }
  const int64_t cpu = ProcessCpuNs() - cpu0;
  state.counters["vcsw_per_exchange"] =
      Counter(static_cast<double>(VoluntarySwitches() - switches0) /
              static_cast<double>(std::max<int64_t>(1, state.iterations())));
  OXEL_SetTransmitHandler(h, nullptr, nullptr);
  OXEL_Release(h);
  state.counters["cpu_us_per_msg"] =
      Counter(static_cast<double>(cpu) / 1000.0 /
              static_cast<double>(std::max<int64_t>(1, state.iterations())));
  if (!peer.turnaroundUs.empty()) {
    const Percentiles p = ComputePercentiles(peer.turnaroundUs);
    state.counters["ff_to_cf_median_us"] = Counter(p.median);
    state.counters["ff_to_cf_p99_us"] = Counter(p.p99);
  }
}
BENCHMARK(BM_MultiFrameStart)
    ->ArgNames({"bytes"})
    ->Arg(7)
    ->Arg(20)
    ->Iterations(5000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

} // namespace
