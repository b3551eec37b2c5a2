// SPDX-License-Identifier: MIT
// The fast clock of the fuzz build (oxelclock.h with OXEL_FUZZ_CLOCK): built
// on its own, without the library, whose objects read the real clock.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "oxelclock.h"

namespace {

using namespace std::chrono_literals;
static_assert(oxel::kClockSpeed > 1, "this test is built with OXEL_FUZZ_CLOCK");

// Waits in the library's time end on or after their deadline in the
// library's time (never a hair early, which would make a caller that checks
// the clock after a timeout wait again), and take a kClockSpeed-th of it in
// real time.
TEST(FastClock, WaitsEndAtTheirDeadlineOnTheFastClockAfterAFractionOfIt) {
  std::mutex mutex;
  std::condition_variable cond;
  for (const std::chrono::microseconds pause : {1us, 7us, 333us, 1000us, 20000us, 200000us}) {
    SCOPED_TRACE(pause.count());
    std::unique_lock<std::mutex> lock(mutex);
    const auto realStart = std::chrono::steady_clock::now();
    const oxel::SteadyTime deadline = oxel::SteadyNow() + pause;
    while (oxel::WaitUntil(cond, lock, deadline) != std::cv_status::timeout) {
    }
    EXPECT_GE(oxel::SteadyNow(), deadline);
    const auto realTaken = std::chrono::steady_clock::now() - realStart;
    EXPECT_GE(realTaken * oxel::kClockSpeed, pause - 1us); // a wait never ends early
    // Generous: a loaded machine wakes late, but not by a whole pause of 200 ms.
    if (pause == 200ms) {
      EXPECT_LT(realTaken, pause / 2);
    }
  }
}

TEST(FastClock, SleepsAndTimedWaitsWithAPredicateAreOnTheFastClock) {
  const oxel::SteadyTime before = oxel::SteadyNow();
  oxel::SleepFor(40ms);
  EXPECT_GE(oxel::SteadyNow() - before, 40ms);

  std::mutex mutex;
  std::condition_variable cond;
  std::unique_lock<std::mutex> lock(mutex);
  const oxel::SysTime sysBefore = oxel::SysNow();
  EXPECT_FALSE(oxel::WaitFor(cond, lock, 40ms, [] { return false; }));
  EXPECT_GE(oxel::SysNow() - sysBefore, 40ms);
  EXPECT_TRUE(oxel::WaitFor(cond, lock, 1h, [] { return true; })); // no wait at all
}

// Both clocks run at the same speed from one origin: a receive stamp and a
// deadline taken together agree on how much time passed.
TEST(FastClock, SystemAndSteadyTimeAdvanceTogether) {
  const oxel::SteadyTime steady0 = oxel::SteadyNow();
  const oxel::SysTime sys0 = oxel::SysNow();
  oxel::SleepFor(100ms);
  const oxel::SysTime sys1 = oxel::SysNow();
  const oxel::SteadyTime steady1 = oxel::SteadyNow();
  const auto steadyPassed = steady1 - steady0;
  const auto sysPassed = sys1 - sys0;
  EXPECT_GE(sysPassed, 100ms);
  EXPECT_LE(sysPassed, steadyPassed);
}

// What a condition variable is given: the real moment the fast clock reads
// the deadline, never later than a kClockSpeed-th of the time left.
TEST(FastClock, ARealDeadlineIsAFractionOfTheTimeLeftAway) {
  const oxel::SteadyTime deadline = oxel::SteadyNow() + 400ms;
  const auto realLeft = oxel::RealDeadline(deadline) - std::chrono::steady_clock::now();
  EXPECT_LE(realLeft, 400ms / oxel::kClockSpeed + 1us);
  EXPECT_GE(oxel::RealDeadline(oxel::SteadyNow() - 1h), oxel::RealDeadline(oxel::SteadyTime{}));
}

} // namespace
