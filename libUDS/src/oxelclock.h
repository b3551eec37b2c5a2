// SPDX-License-Identifier: MIT
// The library's time. Every deadline, timed wait, pause and receive stamp of
// the library is taken here, so that one build can run the whole library on
// a faster clock.
//
// The fuzz targets' build (OXEL_FUZZ_CLOCK) runs it kClockSpeed times as fast
// as real time: a 3 ms response timeout lasts 75 us, the 1 ms poll comes
// every 25 us, a 5 ms hold bound is 125 us, N_Cr 25 ms. Every rule, constant
// and ratio between them stays the same; only the host's own speed (the time
// a frame takes to be handled, a wake-up) looks forty times larger, as on a
// slow machine, which is a schedule the library must survive anyway. An input
// then costs a fortieth of the time it waits for. Every other build reads the
// clocks directly and the helpers below are the standard calls themselves.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace oxel {

#if defined(OXEL_FUZZ_CLOCK)
constexpr int kClockSpeed = 40;
#else
constexpr int kClockSpeed = 1;
#endif

// Wall-clock time with nanosecond resolution: the clock of receive stamps.
using SysTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace clockdetail {

// The moment the fast clock started, on both clocks; it runs from there.
struct Origin {
  SteadyTime steady = std::chrono::steady_clock::now();
  SysTime system =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
};

inline const Origin& TheOrigin() {
  static const Origin origin;
  return origin;
}

// Real time from the origin, as the library's time.
inline std::chrono::steady_clock::duration Elapsed() {
  return (std::chrono::steady_clock::now() - TheOrigin().steady) * kClockSpeed;
}

// The library's duration d in real time, rounded up: a wait never ends
// before its deadline on the library's clock.
template <typename Rep, typename Period>
std::chrono::nanoseconds RealDuration(std::chrono::duration<Rep, Period> d) {
  const auto ns = std::chrono::ceil<std::chrono::nanoseconds>(d);
  return (ns + std::chrono::nanoseconds(kClockSpeed - 1)) / kClockSpeed;
}

} // namespace clockdetail

// The steady clock: deadlines and pauses (a change of the wall clock moves
// none of them).
inline SteadyTime SteadyNow() {
  if constexpr (kClockSpeed == 1)
    return std::chrono::steady_clock::now();
  else
    return clockdetail::TheOrigin().steady + clockdetail::Elapsed();
}

inline SysTime SysNow() {
  if constexpr (kClockSpeed == 1)
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  else
    return clockdetail::TheOrigin().system +
           std::chrono::duration_cast<std::chrono::nanoseconds>(clockdetail::Elapsed());
}

// The real steady time at which the library's clock reads `deadline`.
inline SteadyTime RealDeadline(SteadyTime deadline) {
  if constexpr (kClockSpeed == 1) {
    return deadline;
  } else {
    const clockdetail::Origin& origin = clockdetail::TheOrigin();
    if (deadline <= origin.steady)
      return origin.steady;
    return origin.steady + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               clockdetail::RealDuration(deadline - origin.steady));
  }
}

template <typename Rep, typename Period> void SleepFor(std::chrono::duration<Rep, Period> d) {
  if constexpr (kClockSpeed == 1)
    std::this_thread::sleep_for(d);
  else
    std::this_thread::sleep_for(clockdetail::RealDuration(d));
}

// condition_variable::wait_until and wait_for on the library's clock.
template <typename Predicate>
bool WaitUntil(std::condition_variable& cond, std::unique_lock<std::mutex>& lock,
               SteadyTime deadline, Predicate done) {
  return cond.wait_until(lock, RealDeadline(deadline), std::move(done));
}

inline std::cv_status WaitUntil(std::condition_variable& cond, std::unique_lock<std::mutex>& lock,
                                SteadyTime deadline) {
  return cond.wait_until(lock, RealDeadline(deadline));
}

template <typename Rep, typename Period, typename Predicate>
bool WaitFor(std::condition_variable& cond, std::unique_lock<std::mutex>& lock,
             std::chrono::duration<Rep, Period> timeout, Predicate done) {
  if constexpr (kClockSpeed == 1)
    return cond.wait_for(lock, timeout, std::move(done));
  else
    return cond.wait_for(lock, clockdetail::RealDuration(timeout), std::move(done));
}

template <typename Rep, typename Period>
void WaitFor(std::condition_variable& cond, std::unique_lock<std::mutex>& lock,
             std::chrono::duration<Rep, Period> timeout) {
  if constexpr (kClockSpeed == 1)
    cond.wait_for(lock, timeout);
  else
    cond.wait_for(lock, clockdetail::RealDuration(timeout));
}

} // namespace oxel
