// SPDX-License-Identifier: MIT
// How closely the multi-frame sender keeps the separation time (STmin) that
// the peer asks for. A 4095-byte request goes over classic CAN (585
// consecutive frames, each a host call of its own) to a peer whose flow
// control asks for 100, 500 or 900 us (0xF1, 0xF5, 0xF9, read as ISO
// 15765-2 does with OXEL_OPTION_ISO_STRICT) or for 1 or 5 ms. The transmit
// callback stamps every consecutive frame on the steady clock; the figures
// are the gap between two stamps minus the separation asked:
//   - over_min_us:    never below 0 (the gap is never shorter than asked);
//   - over_median_us: a few tens of microseconds at most;
//   - over_p99_us:    reported;
//   - cpu_pct:        process CPU time over wall time while sending.
// A reference case measures a plain timed wait of a condition variable to an
// absolute deadline, the overshoot the sender's final spin takes away.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "benchsupport.h"
#include "cantransport.h"
#include "floor_report.h"

namespace {

using namespace oxelbench;
using benchmark::Counter;
using SteadyClock = std::chrono::steady_clock;

// The transmit callback of the instance: stamps the consecutive frames, then
// lets the peer answer as usual. Called from the sending worker only while
// the request runs; read after OXEL_Request has returned (the worker has been
// joined by then).
class Stamper {
public:
  explicit Stamper(Peer& answering) : peer(answering) {}

  static uint32_t Transmit(void* ctx, const _OXEL_FRAME* frames, uint32_t count) {
    auto* self = static_cast<Stamper*>(ctx);
    const auto now = SteadyClock::now();
    if (count != 0 && (frames[0].data[0] & 0xF0) == 0x20)
      self->stamps.push_back(now);
    return Peer::Transmit(&self->peer, frames, count);
  }

  Peer& peer;
  std::vector<SteadyClock::time_point> stamps;
};

double Microseconds(SteadyClock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

void ReportOvershoot(benchmark::State& state, double askedUs, std::vector<double> overshoot,
                     int64_t cpuNs, SteadyClock::duration wall) {
  if (overshoot.empty())
    return;
  const double least = *std::min_element(overshoot.begin(), overshoot.end());
  const Percentiles p = ComputePercentiles(std::move(overshoot));
  state.counters["asked_us"] = Counter(askedUs);
  state.counters["over_min_us"] = Counter(least);
  state.counters["over_median_us"] = Counter(p.median);
  state.counters["over_p99_us"] = Counter(p.p99);
  const double wallNs = std::chrono::duration<double, std::nano>(wall).count();
  if (wallNs > 0)
    state.counters["cpu_pct"] = Counter(100.0 * static_cast<double>(cpuNs) / wallNs);
}

// Argument: the STmin byte of the peer's flow control.
void BM_StMinAccuracy(benchmark::State& state) {
  LogMode log(false);
  const auto stMin = static_cast<uint8_t>(state.range(0));
  Instance inst(false, OXEL_OPTION_ISO_STRICT);
  if (!inst.Valid()) {
    state.SkipWithError("no instance");
    return;
  }
  LongRequest exchange(inst, false, 0);
  inst.peer.stMin = stMin;
  Stamper stamper(inst.peer);
  OXEL_SetTransmitHandler(inst.handle, &stamper, &Stamper::Transmit);

  const std::chrono::microseconds asked = oxel::StMinDuration(stMin, true);
  std::vector<double> overshoot;
  const int64_t cpu0 = ProcessCpuNs();
  const auto wall0 = SteadyClock::now();
  for (auto _ : state) {
    stamper.stamps.clear();
    if (!exchange.Run()) {
      state.SkipWithError("request not sent");
      break;
    }
    for (size_t i = 1; i < stamper.stamps.size(); ++i)
      overshoot.push_back(Microseconds(stamper.stamps[i] - stamper.stamps[i - 1] - asked));
  }
  ReportOvershoot(state, static_cast<double>(asked.count()), std::move(overshoot),
                  ProcessCpuNs() - cpu0, SteadyClock::now() - wall0);
}
// 100, 500, 900 us: five messages each; 1 and 5 ms: one message each.
BENCHMARK(BM_StMinAccuracy)
    ->ArgName("stmin")
    ->Arg(0xF1)
    ->Arg(0xF5)
    ->Arg(0xF9)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StMinAccuracy)
    ->ArgName("stmin")
    ->Arg(0x01)
    ->Arg(0x05)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Reference: a condition variable's timed wait to a deadline the given number
// of microseconds after the previous wake-up, 585 times, as a sender without
// the final spin would pause.
void BM_PlainTimedWaitOvershoot(benchmark::State& state) {
  const auto asked = std::chrono::microseconds(state.range(0));
  std::mutex mutex;
  std::condition_variable cond;
  std::vector<double> overshoot;
  const int64_t cpu0 = ProcessCpuNs();
  const auto wall0 = SteadyClock::now();
  for (auto _ : state) {
    auto previous = SteadyClock::now();
    for (int i = 0; i < 585; ++i) {
      const auto deadline = previous + asked;
      {
        std::unique_lock<std::mutex> lock(mutex);
        cond.wait_until(lock, deadline, [] { return false; });
      }
      const auto now = SteadyClock::now();
      overshoot.push_back(Microseconds(now - deadline));
      previous = now;
    }
  }
  ReportOvershoot(state, static_cast<double>(asked.count()), std::move(overshoot),
                  ProcessCpuNs() - cpu0, SteadyClock::now() - wall0);
}
BENCHMARK(BM_PlainTimedWaitOvershoot)
    ->ArgName("us")
    ->Arg(100)
    ->Arg(500)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
  return oxelbench::RunBenchmarksWithFloors(argc, argv);
}
