// SPDX-License-Identifier: MIT
// Floors to compare the library with, as benchmarks of their own (floors.h):
// the single-threaded segment-and-reassemble loop per frame, and the
// condition-variable round trip between two threads.
#include <benchmark/benchmark.h>

#include <chrono>

#include "floors.h"

namespace oxelbench {

namespace {

using benchmark::Counter;
using Clock = std::chrono::steady_clock;

void BM_FloorSegmentReassemble(benchmark::State& state) {
  size_t frames = 0;
  const auto t0 = Clock::now();
  for (auto _ : state) {
    const size_t n = SegmentAndReassemble(1);
    if (n == 0) {
      state.SkipWithError("reassembly failed");
      break;
    }
    frames += n;
  }
  const std::chrono::duration<double, std::nano> elapsed = Clock::now() - t0;
  if (frames > 0)
    state.counters["ns_per_frame"] = Counter(elapsed.count() / static_cast<double>(frames));
}
BENCHMARK(BM_FloorSegmentReassemble)->Unit(benchmark::kMicrosecond);

void BM_FloorCondVarRoundTrip(benchmark::State& state) {
  CondVarEcho echo;
  for (auto _ : state)
    echo.RoundTrip();
}
BENCHMARK(BM_FloorCondVarRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

} // namespace oxelbench
