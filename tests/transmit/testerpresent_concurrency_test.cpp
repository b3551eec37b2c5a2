// SPDX-License-Identifier: MIT
// OXEL_SetTesterPresent on one handle from several threads at once, and from
// the keep-alive's own transmit callback: starts and stops take turns, no
// thread is joined twice or replaced while it runs, and no call fails.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "oxel.h"
#include "testsupport.h"

namespace {

using namespace oxeltest;
using namespace std::chrono_literals;

constexpr uint32_t kKeepAlive = 0x7DF;

_OXEL_TESTER_PRESENT_PARAM KeepAlive(uint16_t periodMs, uint32_t src = kKeepAlive) {
  return TesterPresentParam(src, periodMs);
}

// One instance whose transmit callback records every call and runs a hook.
struct KeepAliveBench {
  KeepAliveBench() {
    handle = OXEL_Init(0);
    OXEL_SetTransmitHandler(handle, &rec, &Recorder::Transmit);
    auto tp = TransParam();
    OXEL_SetParam(handle, OXEL_PARAM_TRANSPORT, &tp);
  }
  ~KeepAliveBench() {
    OXEL_Release(handle);
    rec.SetHook(nullptr);
  }
  void Start(uint16_t periodMs, uint32_t src = kKeepAlive) {
    const auto p = KeepAlive(periodMs, src);
    OXEL_SetTesterPresent(handle, 1, &p);
  }
  void Stop() { OXEL_SetTesterPresent(handle, 0, nullptr); }
  // After a stop has returned no keep-alive runs: nothing more is sent.
  void ExpectSilentAfterStop() {
    Stop();
    const size_t sent = rec.Frames().size();
    const auto p = KeepAlive(5000, 0x123);
    // A fresh keep-alive sends at once; its frame is the next one only if
    // no older thread is still sending.
    OXEL_SetTesterPresent(handle, 1, &p);
    ASSERT_TRUE(rec.WaitForFrames(sent + 1));
    Stop();
    const auto frames = rec.Frames();
    ASSERT_EQ(frames.size(), sent + 1);
    EXPECT_EQ(frames.back().frame.id, 0x123u);
  }
  size_t Errors() const { return log.Count("[ERR]"); }

  LogCapture log; // first: the instance never writes to the default log
  Recorder rec;
  uint32_t handle = OXEL_INVALID_HANDLE;
};

// A restart and a stop from two threads while the keep-alive is inside the
// host's callback: both would join that one thread at the same time, and the
// restart's new thread could be assigned over by the other's. Gated so that
// both calls are under way before the callback returns.
TEST(TesterPresentConcurrency, RestartAndStopFromTwoThreadsWhileSending) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    KeepAliveBench bench;
    Gate entered;
    Gate release;
    std::atomic<bool> first{true};
    bench.rec.SetHook([&](const _OXEL_FRAME*, uint32_t, unsigned) {
      if (first.exchange(false)) {
        entered.Open();
        release.Wait();
      }
      return 0u;
    });
    bench.Start(5000);
    ASSERT_TRUE(entered.WaitFor(5000ms));

    std::thread restart([&] { bench.Start(5000, 0x7E0); });
    std::thread stop([&] { bench.Stop(); });
    // Both calls have logged their line and are on their way into the
    // keep-alive before the callback is let go.
    ASSERT_TRUE(Eventually([&] {
      return bench.log.Count("set tester present, start") == 2 &&
             bench.log.Count("set tester present, stop") == 1;
    }));
    release.Open();
    restart.join();
    stop.join();

    bench.ExpectSilentAfterStop();
    EXPECT_EQ(bench.Errors(), 0u);
  }
}

// Starts and stops from four threads with no pause between sends: whatever
// the order, every call succeeds and a final stop leaves nothing running.
TEST(TesterPresentConcurrency, ManyThreadsStartAndStop) {
  KeepAliveBench bench;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        if ((i + t) % 2)
          bench.Start(0, kKeepAlive + static_cast<uint32_t>(t));
        else
          bench.Stop();
      }
    });
  }
  for (auto& t : threads)
    t.join();
  bench.ExpectSilentAfterStop();
  EXPECT_EQ(bench.Errors(), 0u);
}

// The keep-alive's own callback stops it: the stop cannot join the thread it
// runs on, so the thread ends once the callback has returned, and the next
// start from the host joins it. A restart from inside is refused and logged.
TEST(TesterPresentConcurrency, StopFromTheKeepAliveCallback) {
  KeepAliveBench bench;
  std::atomic<int> calls{0};
  const auto restart = KeepAlive(5000, 0x111);
  bench.rec.SetHook([&](const _OXEL_FRAME*, uint32_t, unsigned) {
    if (calls.fetch_add(1) == 0) {
      OXEL_SetTesterPresent(bench.handle, 1, &restart);
      OXEL_SetTesterPresent(bench.handle, 0, nullptr);
    }
    return 0u;
  });
  bench.Start(0);
  ASSERT_TRUE(bench.rec.WaitForFrames(1));
  EXPECT_TRUE(
      Eventually([&] { return bench.log.Contains("restart from its own thread refused"); }));
  // Period 0: a keep-alive that had not stopped would keep sending; the
  // next start joins the ended thread and sends exactly one frame.
  bench.ExpectSilentAfterStop();
  EXPECT_EQ(bench.rec.Frames().front().frame.id, kKeepAlive);
  EXPECT_EQ(bench.log.Count("[ERR]"), 1u);
}

} // namespace
