// SPDX-License-Identifier: MIT
// The shared helpers that need GoogleTest: byte comparisons that print
// little, and the environment that keeps the default log closed.
#pragma once

#include <gtest/gtest.h>

#include "testsupport.h"

namespace oxeltest {

// Compares long messages without printing thousands of bytes.
inline ::testing::AssertionResult SameBytes(const Bytes& actual, const Bytes& expected) {
  if (actual.size() != expected.size())
    return ::testing::AssertionFailure()
           << "size " << actual.size() << ", expected " << expected.size();
  for (size_t i = 0; i < actual.size(); ++i)
    if (actual[i] != expected[i])
      return ::testing::AssertionFailure()
             << "byte " << i << " is " << int{actual[i]} << ", expected " << int{expected[i]};
  return ::testing::AssertionSuccess();
}

// Tests that do not read the log keep it closed: the first OXEL_Init of the
// process would otherwise open "/oxel.log" if it exists, and only its owner
// writes there.
class QuietLog : public ::testing::Environment {
public:
  void SetUp() override { LogCapture warmUp; }
};

} // namespace oxeltest
