// SPDX-License-Identifier: MIT
// The shared helpers that need GoogleTest: byte comparisons that print
// little, the kinds of bus that end-to-end tests run on (named in test
// names), and the environment that keeps the default log closed.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>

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

// One kind of bus: the edition and frame length the tester sends with, and
// the frame type byte both sides use.
struct BusLink {
  const char* name;
  uint8_t version;
  uint8_t maxFrameLen;
  uint8_t frameType;
};

inline const BusLink kCan{"Can", 0, 8, 0};
inline const BusLink kCan2016{"Can2016", 1, 8, 0};
inline const BusLink kFd16{"Fd16", 1, 16, 1};
inline const BusLink kFd64{"Fd64", 1, 64, 1};

// Readable parameters in failure messages.
inline void PrintTo(const BusLink& link, std::ostream* os) {
  *os << link.name;
}

// Tests that do not read the log keep it closed: the first OXEL_Init of the
// process would otherwise open "/oxel.log" if it exists, and only its owner
// writes there.
class QuietLog : public ::testing::Environment {
public:
  void SetUp() override { LogCapture warmUp; }
};

} // namespace oxeltest
