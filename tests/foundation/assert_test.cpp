// SPDX-License-Identifier: MIT
// OXEL_ASSERT: on in the sanitizer and fuzz builds, where a broken invariant
// must stop the run with its place, and compiled out of the release build.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "log.h"
#include "oxelassert.h"

namespace {

#if defined(OXEL_ASSERTIONS) && OXEL_ASSERTIONS
constexpr bool kAssertionsOn = true;
#else
constexpr bool kAssertionsOn = false;
#endif

class AssertTest : public ::testing::Test {
protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(AssertTest, AHoldingConditionPassesAndABrokenOneAbortsWithItsPlaceWhenOn) {
  int evaluated = 0;
  OXEL_ASSERT(++evaluated == 1);
  EXPECT_EQ(evaluated, kAssertionsOn ? 1 : 0) << "release must not even evaluate the condition";
  if (!kAssertionsOn)
    GTEST_SKIP() << "assertions are off in this build (OXEL_ASSERTIONS)";
  const int received = 9;
  const int announced = 8;
  EXPECT_DEATH(OXEL_ASSERT(received <= announced),
               "assert_test\\.cpp:[0-9]+: .*: assertion failed: received <= announced");
}

// The library's own failures also go to the log, which a host may read
// where its standard error is lost.
TEST_F(AssertTest, TheLibrarysFailureIsLoggedAndAborts) {
  // The child of a fork (no thread of the library runs here) writes the
  // file this test made; a re-executed child would make its own.
  GTEST_FLAG_SET(death_test_style, "fast");
  char path[] = "/tmp/oxel_assert_test_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_DEATH(
      {
        oxel::TheLog().SetFileName(path);
        oxel::LibraryAssertionFailed("count <= capacity", "queue.cpp", 12, "PushBack");
      },
      "queue\\.cpp:12: PushBack: assertion failed: count <= capacity");
  std::ifstream in(path);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::remove(path);
  EXPECT_NE(text.find("[ERR] queue.cpp:12: PushBack: assertion failed: count <= capacity"),
            std::string::npos)
      << text;
}

} // namespace
