// SPDX-License-Identifier: MIT
// CPU of instances whose request is waiting for an answer that does not
// come (a silent peer, request timeout 10 s), beside that of idle instances:
// 1 and 100 instances, with the 1 ms poll and with OXEL_OPTION_EVENT_WAIT.
// Over one second of waiting: the CPU of the whole process (the benchmark
// thread only sleeps) and the wake-ups (voluntary context switches; each
// sleep that ends is one).
#include <benchmark/benchmark.h>

#include <memory>
#include <thread>

#include "benchsupport.h"

namespace {

using namespace oxelbench;
using benchmark::Counter;

enum class Waiting { kIdle = 0, kPoll = 1, kEventWait = 2 };

void BM_BlockedInRequest(benchmark::State& state) {
  LogMode log(false);
  const Waiting waiting = static_cast<Waiting>(state.range(0));
  const int n = static_cast<int>(state.range(1));
  std::vector<std::unique_ptr<Instance>> all;
  for (int i = 0; i < n; ++i) {
    all.push_back(std::make_unique<Instance>(
        false, waiting == Waiting::kEventWait ? OXEL_OPTION_EVENT_WAIT : 0));
    if (!all.back()->Valid()) {
      state.SkipWithError("no instance");
      return;
    }
    all.back()->peer.mode = Peer::Mode::kSink;
    _OXEL_SESSION_PARAM session = oxeltest::SessionParam(
        10000, 10000, waiting == Waiting::kEventWait ? OXEL_OPTION_EVENT_WAIT : 0);
    OXEL_SetParam(all.back()->handle, OXEL_PARAM_SESSION, &session);
  }
  const uint8_t data[1] = {0x00};
  const _OXEL_REQUEST req = oxeltest::MakeRequest(kRequestId, kResponseId, 0x3E, data, 1);
  std::vector<std::thread> requests;
  std::atomic<int> cancelled{0};
  if (waiting != Waiting::kIdle) {
    for (auto& inst : all)
      requests.emplace_back([&, h = inst->handle] {
        _OXEL_RESPONSE rsp{};
        OXEL_Request(h, &req, &rsp);
        if (rsp.status == OXEL_STATUS_CANCEL)
          ++cancelled;
      });
  }
  // Every request sent and waiting.
  for (auto& inst : all)
    while (waiting != Waiting::kIdle && inst->peer.sent.load() == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  int64_t cpu = 0;
  int64_t wakeups = 0;
  for (auto _ : state) {
    const int64_t cpu0 = ProcessCpuNs();
    const int64_t switches0 = VoluntarySwitches();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    wakeups = VoluntarySwitches() - switches0;
    cpu = ProcessCpuNs() - cpu0;
  }
  for (auto& inst : all)
    OXEL_Stop(inst->handle);
  for (auto& t : requests)
    t.join();
  if (cancelled.load() != static_cast<int>(requests.size()))
    state.SkipWithError("a request ended before it was stopped");
  state.counters["cpu_us_per_s"] = Counter(static_cast<double>(cpu) / 1000.0);
  state.counters["cpu_us_per_s_per_inst"] =
      Counter(static_cast<double>(cpu) / 1000.0 / static_cast<double>(n));
  // Less the benchmark thread's own wake-up at the end of its sleep.
  state.counters["wakeups_per_s_per_inst"] =
      Counter(static_cast<double>(std::max<int64_t>(0, wakeups - 1)) / static_cast<double>(n));
}
BENCHMARK(BM_BlockedInRequest)
    ->ArgNames({"wait", "n"})
    ->ArgsProduct({{0, 1, 2}, {1, 100}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
