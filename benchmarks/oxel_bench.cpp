// SPDX-License-Identifier: MIT
// Throughput, latency and footprint of liboxel as a flashing tool sees them.
//
// Every case runs with the log closed (log:0) and with the log writing to a
// temporary file (log:1). The peer answers inside the transmit callback, so
// the figures are the library's own cost plus in-process hand-offs between
// its threads, without any bus time. Goals (reported, not asserted):
//   - library CPU per frame with the log closed: <= 0.2 us;
//   - single-frame round trip: median <= 1.2 ms, p99 <= 2 ms with the 1 ms
//     poll; median <= 50 us with OXEL_OPTION_EVENT_WAIT;
//   - idle instances: no CPU; 100 idle instances: <= 20 MiB resident.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "benchsupport.h"
#include "floor_report.h"

namespace {

using namespace oxelbench;
using benchmark::Counter;
using std::chrono::milliseconds;

constexpr auto kWait = milliseconds(5000);

void ReportCpu(benchmark::State& state, int64_t cpuNs, double frames) {
  if (frames > 0)
    state.counters["cpu_ns_per_frame"] = Counter(static_cast<double>(cpuNs) / frames);
}

// Frames on the bus and process CPU time from construction to Report, which
// sets the frame and byte rates and the CPU per frame of a throughput case.
class Counted {
public:
  explicit Counted(Instance& instance)
      : inst(instance), frames0(inst.peer.sent + inst.peer.pushed), cpu0(ProcessCpuNs()),
        switches0(VoluntarySwitches()) {}
  void Report(benchmark::State& state, uint32_t messageLength) const {
    const int64_t cpu = ProcessCpuNs() - cpu0;
    const double frames = static_cast<double>(inst.peer.sent + inst.peer.pushed - frames0);
    const double messages = static_cast<double>(std::max<int64_t>(1, state.iterations()));
    state.counters["frames_per_s"] = Counter(frames, Counter::kIsRate);
    state.counters["frames_per_msg"] = Counter(frames / messages);
    // Every thread that went to sleep was woken again: the hand-offs of one
    // exchange.
    state.counters["vcsw_per_exchange"] =
        Counter(static_cast<double>(VoluntarySwitches() - switches0) / messages);
    state.SetBytesProcessed(state.iterations() * int64_t{messageLength});
    ReportCpu(state, cpu, frames);
  }

private:
  Instance& inst;
  const uint64_t frames0;
  const int64_t cpu0;
  const int64_t switches0;
};

// One exchange per iteration; the frames and bytes of all of them reported.
template <typename Exchange>
void MeasureThroughput(benchmark::State& state, Instance& inst, Exchange& exchange,
                       const char* failure) {
  const Counted counted(inst);
  for (auto _ : state) {
    if (!exchange.Run()) {
      state.SkipWithError(failure);
      break;
    }
  }
  counted.Report(state, exchange.length);
}

// ---------------------------------------------------------------------------
// Host thread cost of OXEL_OnReceive for an accepted frame, pushed as fast as
// the host can (a flood: the queue may grow, the dispatcher rarely sleeps).
//
// Alone flow control opens the gate without a request. The frames are
// consecutive frames outside any message, so the dispatch thread drops them
// after the transport has looked at them. The timed loop is the host thread's
// cost per call; cpu_ns_per_frame adds the dispatch thread's work (all threads
// of the process, until the queue has drained).
void BM_OnReceiveHostCost(benchmark::State& state) {
  LogMode log(state.range(0) != 0);
  Instance inst(false, 0);
  if (!inst.Valid() || OXEL_StartAloneFlowControl(inst.handle, kRequestId, kResponseId) != 0) {
    state.SkipWithError("no instance");
    return;
  }
  inst.peer.mode = Peer::Mode::kSink;
  const _OXEL_FRAME cf = Frame(kResponseId, {0x21, 1, 2, 3, 4, 5, 6, 7}, 0);
  // A first frame behind the flood: its flow control frame tells that the
  // dispatch thread has worked through everything queued before it.
  const _OXEL_FRAME ff = Frame(kResponseId, {0x10, 0x14, 1, 2, 3, 4, 5, 6}, 0);
  const uint64_t fc0 = inst.peer.FlowControls();

  const int64_t cpu0 = ProcessCpuNs();
  for (auto _ : state)
    OXEL_OnReceive(inst.handle, &cf);
  OXEL_OnReceive(inst.handle, &ff);
  if (!inst.peer.WaitFlowControls(fc0 + 1, kWait))
    state.SkipWithError("queue did not drain");
  const int64_t cpu = ProcessCpuNs() - cpu0;

  OXEL_StopAloneFlowControl(inst.handle);
  state.SetItemsProcessed(state.iterations());
  ReportCpu(state, cpu, static_cast<double>(state.iterations()));
}
BENCHMARK(BM_OnReceiveHostCost)->ArgNames({"log"})->Arg(0)->Arg(1);

// The same at bus pace: before each frame the dispatch thread has gone back
// to sleep, so every call also wakes it, as when the host reads a real bus
// (one frame every 70 us or more). Only the call is timed.
void BM_OnReceivePaced(benchmark::State& state) {
  LogMode log(state.range(0) != 0);
  Instance inst(false, 0);
  if (!inst.Valid() || OXEL_StartAloneFlowControl(inst.handle, kRequestId, kResponseId) != 0) {
    state.SkipWithError("no instance");
    return;
  }
  inst.peer.mode = Peer::Mode::kSink;
  const _OXEL_FRAME cf = Frame(kResponseId, {0x21, 1, 2, 3, 4, 5, 6, 7}, 0);
  const _OXEL_FRAME ff = Frame(kResponseId, {0x10, 0x14, 1, 2, 3, 4, 5, 6}, 0);
  const uint64_t fc0 = inst.peer.FlowControls();

  std::vector<double> ns;
  ns.reserve(static_cast<size_t>(state.max_iterations));
  for (auto _ : state) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(30);
    while (std::chrono::steady_clock::now() < until) {
    }
    const auto t0 = std::chrono::steady_clock::now();
    OXEL_OnReceive(inst.handle, &cf);
    const auto t1 = std::chrono::steady_clock::now();
    const std::chrono::duration<double> d = t1 - t0;
    state.SetIterationTime(d.count());
    ns.push_back(d.count() * 1e9);
  }
  OXEL_OnReceive(inst.handle, &ff);
  if (!inst.peer.WaitFlowControls(fc0 + 1, kWait))
    state.SkipWithError("queue did not drain");
  OXEL_StopAloneFlowControl(inst.handle);
  const Percentiles p = ComputePercentiles(ns);
  state.counters["median_ns"] = Counter(p.median);
  state.counters["p99_ns"] = Counter(p.p99);
}
BENCHMARK(BM_OnReceivePaced)
    ->ArgNames({"log"})
    ->Arg(0)
    ->Arg(1)
    ->Iterations(20000)
    ->UseManualTime()
    ->Unit(benchmark::kNanosecond);

// A whole 4095-byte message at bus pace: after our flow control frame the host
// pushes one consecutive frame every 100 us (about a classic frame at
// 1 Mbit/s), spinning in between. The library's CPU per frame counts every
// thread it touches: the run time of all threads but the host's (schedstat)
// plus the time spent inside OXEL_OnReceive on the host's thread.
void BM_ReceivePacedMessage(benchmark::State& state) {
  LogMode log(false);
  Instance inst(false, 0);
  if (!inst.Valid() || OXEL_StartAloneFlowControl(inst.handle, kRequestId, kResponseId) != 0) {
    state.SkipWithError("no instance");
    return;
  }
  inst.peer.mode = Peer::Mode::kSink;
  Bytes message = oxeltest::Pattern(4095, 7);
  message[0] = 0x63;
  const std::vector<_OXEL_FRAME> frames = Segment(kResponseId, 0, message, 8);
  const auto pace = std::chrono::microseconds(100);
  int64_t threadsNs = 0;
  int64_t hostNs = 0;
  uint64_t pushed = 0;
  for (auto _ : state) {
    const uint64_t fc0 = inst.peer.FlowControls();
    const int64_t others0 = OtherThreadsRunNs();
    int64_t insideNs = 0;
    auto next = std::chrono::steady_clock::now();
    for (size_t i = 0; i < frames.size(); ++i) {
      while (std::chrono::steady_clock::now() < next) {
      }
      const auto t0 = std::chrono::steady_clock::now();
      OXEL_OnReceive(inst.handle, &frames[i]);
      insideNs += std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now() - t0)
                      .count();
      next = t0 + pace;
      if (i == 0 && !inst.peer.WaitFlowControls(fc0 + 1, kWait)) {
        state.SkipWithError("no flow control");
        return;
      }
    }
    // The last frame completes the message; the next first frame's flow
    // control frame shows that everything before it has been handled.
    const _OXEL_FRAME probe = Frame(kResponseId, {0x10, 0x14, 1, 2, 3, 4, 5, 6}, 0);
    OXEL_OnReceive(inst.handle, &probe);
    if (!inst.peer.WaitFlowControls(fc0 + 2, kWait)) {
      state.SkipWithError("queue did not drain");
      return;
    }
    threadsNs += OtherThreadsRunNs() - others0;
    hostNs += insideNs;
    pushed += frames.size() + 1;
  }
  OXEL_StopAloneFlowControl(inst.handle);
  const double count = static_cast<double>(std::max<uint64_t>(1, pushed));
  state.counters["lib_cpu_ns_per_frame"] = Counter(static_cast<double>(threadsNs + hostNs) / count);
  state.counters["on_receive_ns_per_frame"] = Counter(static_cast<double>(hostNs) / count);
}
BENCHMARK(BM_ReceivePacedMessage)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Receive throughput: a request answered by a long response, reassembled.
//
// The peer answers the request with a first frame and, as soon as our flow
// control frame comes, pushes every consecutive frame at once. Counted frames
// are all frames of the exchange: request, first frame, our flow control
// frame and the consecutive frames.
void BM_ReceiveThroughput(benchmark::State& state) {
  LogMode log(state.range(0) != 0);
  const bool fd = state.range(1) != 0;
  const bool eventWait = state.range(2) != 0;
  Instance inst(fd, eventWait ? OXEL_OPTION_EVENT_WAIT : 0);
  if (!inst.Valid()) {
    state.SkipWithError("no instance");
    return;
  }
  LongAnswer exchange(inst, fd);
  MeasureThroughput(state, inst, exchange, "wrong response");
}
BENCHMARK(BM_ReceiveThroughput)
    ->ArgNames({"log", "fd", "ev"})
    ->ArgsProduct({{0, 1}, {0, 1}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// Send throughput: a long request to a peer that answers flow control at once.
//
// sups=1 ends the exchange as soon as the request is out, so the figure is the
// multi-frame sender alone. The peer announces block size 0 or 8 and STmin 0.
// Counted frames: first frame, consecutive frames and the peer's flow control
// frames.
void BM_SendThroughput(benchmark::State& state) {
  LogMode log(state.range(0) != 0);
  const bool fd = state.range(1) != 0;
  Instance inst(fd, 0);
  if (!inst.Valid()) {
    state.SkipWithError("no instance");
    return;
  }
  LongRequest exchange(inst, fd, static_cast<uint8_t>(state.range(2)));
  MeasureThroughput(state, inst, exchange, "request not sent");
}
BENCHMARK(BM_SendThroughput)
    ->ArgNames({"log", "fd", "bs"})
    ->ArgsProduct({{0, 1}, {0, 1}, {0, 8}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// Round trip of a single-frame request (22 F1 90) answered at once with a
// single frame, with the 1 ms poll (ev:0) and with OXEL_OPTION_EVENT_WAIT.
void BM_RoundTrip(benchmark::State& state) {
  LogMode log(state.range(0) != 0);
  const bool eventWait = state.range(1) != 0;
  Instance inst(false, eventWait ? OXEL_OPTION_EVENT_WAIT : 0);
  if (!inst.Valid()) {
    state.SkipWithError("no instance");
    return;
  }
  ShortAnswer exchange(inst);

  std::vector<double> us;
  us.reserve(static_cast<size_t>(state.max_iterations));
  const int64_t cpu0 = ProcessCpuNs();
  const int64_t switches0 = VoluntarySwitches();
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const bool answered = exchange.Run();
    const auto t1 = std::chrono::steady_clock::now();
    if (!answered) {
      state.SkipWithError("wrong response");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  const int64_t cpu = ProcessCpuNs() - cpu0;
  const int64_t switches = VoluntarySwitches() - switches0;
  const Percentiles p = ComputePercentiles(us);
  state.counters["vcsw_per_exchange"] =
      Counter(static_cast<double>(switches) /
              static_cast<double>(std::max<int64_t>(1, state.iterations())));
  state.counters["median_us"] = Counter(p.median);
  state.counters["p99_us"] = Counter(p.p99);
  state.counters["cpu_us_per_req"] =
      Counter(static_cast<double>(cpu) / 1000.0 /
              static_cast<double>(std::max<int64_t>(1, state.iterations())));
}
BENCHMARK(BM_RoundTrip)
    ->ArgNames({"log", "ev"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Iterations(2000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoundTrip)
    ->ArgNames({"log", "ev"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(20000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// Tester present with period 0: keep-alive requests per second.
void BM_TesterPresentPeriod0(benchmark::State& state) {
  LogMode log(state.range(0) != 0);
  Instance inst(false, 0);
  if (!inst.Valid()) {
    state.SkipWithError("no instance");
    return;
  }
  inst.peer.mode = Peer::Mode::kSink;
  _OXEL_TESTER_PRESENT_PARAM tp{};
  tp.src = kTesterId;
  tp.period_ms = 0;
  tp.sups = 1;
  OXEL_SetTesterPresent(inst.handle, 1, &tp);
  const uint64_t n0 = inst.peer.sent;
  const int64_t cpu0 = ProcessCpuNs();
  for (auto _ : state)
    std::this_thread::sleep_for(milliseconds(100));
  const double n = static_cast<double>(inst.peer.sent - n0);
  const int64_t cpu = ProcessCpuNs() - cpu0;
  OXEL_SetTesterPresent(inst.handle, 0, nullptr);
  state.counters["requests_per_s"] = Counter(n, Counter::kIsRate);
  ReportCpu(state, cpu, n);
}
BENCHMARK(BM_TesterPresentPeriod0)
    ->ArgNames({"log"})
    ->Arg(0)
    ->Arg(1)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Footprint of idle instances: parameters and callback set, nothing running.
struct IdleInstances {
  explicit IdleInstances(int n) {
    for (int i = 0; i < n; ++i)
      all.push_back(std::make_unique<Instance>(false, 0));
  }
  bool Valid() const {
    for (const auto& i : all)
      if (!i->Valid())
        return false;
    return true;
  }
  std::vector<std::unique_ptr<Instance>> all;
};

void BM_IdleResident(benchmark::State& state) {
  LogMode log(state.range(0) != 0);
  const int n = static_cast<int>(state.range(1));
  for (auto _ : state) {
    const int64_t before = ResidentBytes();
    IdleInstances idle(n);
    // Let every thread reach its first wait before reading.
    std::this_thread::sleep_for(milliseconds(100));
    const int64_t after = ResidentBytes();
    if (!idle.Valid()) {
      state.SkipWithError("no instance");
      break;
    }
    state.counters["rss_MiB"] = Counter(static_cast<double>(after) / 1048576.0);
    state.counters["added_MiB"] = Counter(static_cast<double>(after - before) / 1048576.0);
    state.counters["KiB_per_inst"] =
        Counter(static_cast<double>(after - before) / 1024.0 / static_cast<double>(n));
  }
}
BENCHMARK(BM_IdleResident)
    ->ArgNames({"log", "n"})
    ->ArgsProduct({{0, 1}, {1, 100}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Memory after a large message: the resident size added while the data of a
// 64 MiB CAN FD answer are held, after a following 3-byte answer, and after
// OXEL_Release. The peer pushes every consecutive frame at once, faster than
// they are handled, making each frame as it pushes it.
double MiBSince(int64_t before) {
  return static_cast<double>(ResidentBytes() - before) / 1048576.0;
}

void BM_LargeAnswerResident(benchmark::State& state) {
  LogMode log(false);
  constexpr uint32_t kLength = 64u << 20;
  const uint8_t did[2] = {0xF1, 0x90};
  const _OXEL_REQUEST request = oxeltest::MakeRequest(kRequestId, kResponseId, 0x22, did, 2);
  for (auto _ : state) {
    const int64_t before = ResidentBytes();
    auto inst = std::make_unique<Instance>(true, OXEL_OPTION_EVENT_WAIT);
    inst->peer.mode = Peer::Mode::kGenerated;
    inst->peer.generatedLength = kLength;
    _OXEL_RESPONSE response{};
    OXEL_Request(inst->handle, &request, &response);
    if (response.status != OXEL_STATUS_OK || response.data_len != kLength - 1) {
      state.SkipWithError("wrong response");
      break;
    }
    // The request returns once the message is queued; the dispatch thread
    // lets go of the reassembly buffer just after.
    std::this_thread::sleep_for(milliseconds(100));
    state.counters["held_MiB"] = Counter(MiBSince(before));

    inst->peer.mode = Peer::Mode::kSingleAnswer;
    inst->peer.answer = {Frame(kResponseId, {0x03, 0x62, 0xF1, 0x90}, inst->Type())};
    OXEL_Request(inst->handle, &request, &response);
    if (response.status != OXEL_STATUS_OK || response.data_len != 2) {
      state.SkipWithError("wrong response");
      break;
    }
    state.counters["after_3B_MiB"] = Counter(MiBSince(before));
    inst.reset();
    state.counters["after_release_MiB"] = Counter(MiBSince(before));
  }
}
BENCHMARK(BM_LargeAnswerResident)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_IdleCpu(benchmark::State& state) {
  LogMode log(state.range(0) != 0);
  IdleInstances idle(100);
  if (!idle.Valid()) {
    state.SkipWithError("no instance");
    return;
  }
  std::this_thread::sleep_for(milliseconds(100));
  int64_t cpu = 0;
  int64_t others = 0;
  for (auto _ : state) {
    const int64_t cpu0 = ProcessCpuNs();
    const int64_t others0 = OtherThreadsRunNs();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    others = OtherThreadsRunNs() - others0;
    cpu = ProcessCpuNs() - cpu0;
  }
  // The whole process (this thread's sleeping and reading included), and the
  // run time of every other thread: the library's 200 idle threads.
  state.counters["cpu_us_per_s"] = Counter(static_cast<double>(cpu) / 1000.0);
  state.counters["lib_threads_us_per_s"] = Counter(static_cast<double>(others) / 1000.0);
}
BENCHMARK(BM_IdleCpu)
    ->ArgNames({"log"})
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// CPU of instances blocked in a request that no answer ends: each waits on
// its own thread for the 10 s request timeout while the run time of every
// thread but this one is read over one second; then OXEL_Stop ends them.
void BM_BlockedInRequestCpu(benchmark::State& state) {
  LogMode log(false);
  const bool eventWait = state.range(0) != 0;
  const int n = static_cast<int>(state.range(1));
  std::vector<std::unique_ptr<Instance>> all;
  for (int i = 0; i < n; ++i) {
    all.push_back(std::make_unique<Instance>(false, eventWait ? OXEL_OPTION_EVENT_WAIT : 0));
    _OXEL_SESSION_PARAM session =
        oxeltest::SessionParam(10000, 10000, eventWait ? OXEL_OPTION_EVENT_WAIT : 0);
    OXEL_SetParam(all.back()->handle, OXEL_PARAM_SESSION, &session);
    all.back()->peer.mode = Peer::Mode::kSink;
  }
  const uint8_t did[2] = {0xF1, 0x90};
  const _OXEL_REQUEST request = oxeltest::MakeRequest(kRequestId, kResponseId, 0x22, did, 2);
  std::vector<std::thread> waiting;
  for (auto& inst : all)
    waiting.emplace_back([&inst, &request] {
      _OXEL_RESPONSE response{};
      OXEL_Request(inst->handle, &request, &response);
    });
  // Every request is out before the reading starts.
  for (auto& inst : all)
    while (inst->peer.sent.load() == 0)
      std::this_thread::sleep_for(milliseconds(1));
  std::this_thread::sleep_for(milliseconds(50));
  int64_t others = 0;
  for (auto _ : state) {
    const int64_t others0 = OtherThreadsRunNs();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    others = OtherThreadsRunNs() - others0;
  }
  for (auto& inst : all)
    OXEL_Stop(inst->handle);
  for (auto& t : waiting)
    t.join();
  state.counters["cpu_us_per_s"] = Counter(static_cast<double>(others) / 1000.0);
  state.counters["cpu_us_per_s_per_inst"] =
      Counter(static_cast<double>(others) / 1000.0 / static_cast<double>(n));
}
BENCHMARK(BM_BlockedInRequestCpu)
    ->ArgNames({"ev", "n"})
    ->ArgsProduct({{0, 1}, {1, 100}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
  oxelbench::EnsureFirstInit();
  const int status = oxelbench::RunBenchmarksWithFloors(argc, argv);
  oxelbench::RemoveLogFile();
  return status;
}
