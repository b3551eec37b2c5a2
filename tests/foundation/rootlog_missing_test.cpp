// SPDX-License-Identifier: MIT
// Without "/oxel.log" a process does not trace: its first OXEL_Init says so
// once on stdout and creates no file. Own executable: the log is opened once
// per process, at the first OXEL_Init, and this case must be that first one.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "log.h"
#include "oxel.h"

namespace {

bool RootLogExists() {
  struct stat st;
  return ::stat("/oxel.log", &st) == 0;
}

TEST(RootLogMissing, FirstInitReportsOnceAndCreatesNothing) {
  if (RootLogExists())
    GTEST_SKIP() << "/oxel.log exists on this machine; this case needs it absent and does not "
                    "touch a file it did not create";

  testing::internal::CaptureStdout();
  const uint32_t first = OXEL_Init(0);
  const std::string firstOut = testing::internal::GetCapturedStdout();

  testing::internal::CaptureStdout();
  const uint32_t second = OXEL_Init(0);
  OXEL_Release(first);
  const uint32_t third = OXEL_Init(1);
  OXEL_Release(second);
  OXEL_Release(third);
  const std::string laterOut = testing::internal::GetCapturedStdout();

  EXPECT_EQ(first, 0u);
  EXPECT_EQ(second, 1u);
  EXPECT_EQ(third, 0u);
  EXPECT_EQ(firstOut, "[ERR] The log file open failed! \n");
  EXPECT_EQ(laterOut, "");
  EXPECT_FALSE(oxel::TheLog().IsOpen());
  EXPECT_FALSE(RootLogExists()) << "the library created /oxel.log";
}

} // namespace
