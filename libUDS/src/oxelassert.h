// SPDX-License-Identifier: MIT
// OXEL_ASSERT(condition): an invariant the code relies on.
//
// The release build leaves it out (the condition is not even evaluated), so
// it costs nothing where speed counts. The sanitizer and fuzz builds keep it
// (CMake option OXEL_ASSERTIONS, which defines OXEL_ASSERTIONS=1): they build
// with NDEBUG like the release, so a plain assert would be off exactly where
// a broken invariant is worth stopping the run for. A failed assertion
// writes the condition and its place to standard error (and, in the library,
// to the log, which the host may be reading instead) and aborts.
//
// For the library, the tools and the simulated ECU alike: link the CMake
// target oxel_assert and include "oxelassert.h".
#pragma once

#include <cstdio>
#include <cstdlib>

namespace oxel {

// Outside the library: standard error only.
[[noreturn]] inline void AssertionFailed(const char* condition, const char* file, int line,
                                         const char* function) noexcept {
  std::fprintf(stderr, "%s:%d: %s: assertion failed: %s\n", file, line, function, condition);
  std::fflush(stderr);
  std::abort();
}

// In the library: the log line too (log.cpp).
[[noreturn]] void LibraryAssertionFailed(const char* condition, const char* file, int line,
                                         const char* function) noexcept;

} // namespace oxel

#if defined(OXEL_BUILDING_LIBRARY)
#define OXEL_ASSERTION_FAILED ::oxel::LibraryAssertionFailed
#else
#define OXEL_ASSERTION_FAILED ::oxel::AssertionFailed
#endif

#if defined(OXEL_ASSERTIONS) && OXEL_ASSERTIONS
#define OXEL_ASSERT(condition)                                                                     \
  ((condition) ? static_cast<void>(0)                                                              \
               : OXEL_ASSERTION_FAILED(#condition, __FILE__, __LINE__, __func__))
#else
// Checked by the compiler, never run.
#define OXEL_ASSERT(condition) static_cast<void>(sizeof(!(condition)))
#endif
