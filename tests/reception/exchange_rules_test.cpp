// SPDX-License-Identifier: MIT
// The request exchange's two judgements, without threads: what a received
// message means to the request, and when a time limit is over.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cantransport.h"

namespace {

using oxel::AnswerKind;
using oxel::WaitVerdict;
using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

struct AnswerCase {
  const char* name;
  Bytes message;
  uint8_t sid;
  bool anyNrc;
  AnswerKind kind;
};

void PrintTo(const AnswerCase& c, std::ostream* os) {
  *os << c.name;
}

class Classify : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(Classify, MessageForTheRequest) {
  const AnswerCase& c = GetParam();
  EXPECT_EQ(oxel::ClassifyAnswer(c.message.data(), c.message.size(), c.sid, c.anyNrc), c.kind);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Classify,
    ::testing::Values(
        AnswerCase{"Positive", {0x62, 0xF1, 0x90}, 0x22, false, AnswerKind::Positive},
        AnswerCase{"PositiveSidAlone", {0x50}, 0x10, false, AnswerKind::Positive},
        AnswerCase{"OtherPositive", {0x67, 0x01}, 0x22, false, AnswerKind::NotOurs},
        AnswerCase{"Empty", {}, 0x22, false, AnswerKind::NotOurs},
        // A SID of 0xC0 and above has no positive answer in one byte.
        AnswerCase{"NoPositiveAbove0xBF", {0x00}, 0xC0, false, AnswerKind::NotOurs},
        AnswerCase{"NegativeOurs", {0x7F, 0x22, 0x31}, 0x22, false, AnswerKind::Negative},
        AnswerCase{"NegativeLonger", {0x7F, 0x22, 0x31, 0xAA}, 0x22, false, AnswerKind::Negative},
        AnswerCase{"NegativeOtherService", {0x7F, 0x10, 0x31}, 0x22, false, AnswerKind::NotOurs},
        AnswerCase{"NegativeOtherAnyNrc", {0x7F, 0x10, 0x31}, 0x22, true, AnswerKind::Negative},
        AnswerCase{"NegativeTooShort", {0x7F, 0x22}, 0x22, true, AnswerKind::NotOurs},
        AnswerCase{"PendingOurs", {0x7F, 0x22, 0x78}, 0x22, false, AnswerKind::Pending},
        // A pending answer for another service neither ends nor extends it,
        // even when any negative answer would end it.
        AnswerCase{"PendingOther", {0x7F, 0x10, 0x78}, 0x22, false, AnswerKind::NotOurs},
        AnswerCase{"PendingOtherAnyNrc", {0x7F, 0x10, 0x78}, 0x22, true, AnswerKind::NotOurs},
        // Service 0x3F: its positive SID is 0x7F, and that comes first.
        AnswerCase{"PositiveOf0x3F", {0x7F, 0x3F, 0x78}, 0x3F, false, AnswerKind::Positive}),
    [](const auto& p) { return std::string(p.param.name); });

struct WaitCase {
  const char* name;
  uint32_t rxState;
  int64_t sinceStartNs;     // now - waitStart
  uint16_t limitMs;         // P2 or P2*
  int64_t sinceLastFrameNs; // now - lastFrame
  WaitVerdict verdict;
};

void PrintTo(const WaitCase& c, std::ostream* os) {
  *os << c.name;
}

class Judge : public ::testing::TestWithParam<WaitCase> {};

TEST_P(Judge, TimeLimits) {
  const WaitCase& c = GetParam();
  const oxel::SysTime now{nanoseconds(1'700'000'000'000'000'000)};
  EXPECT_EQ(oxel::JudgeWait(c.rxState, now, now - nanoseconds(c.sinceStartNs),
                            milliseconds(c.limitMs), now - nanoseconds(c.sinceLastFrameNs)),
            c.verdict);
}

constexpr int64_t kMs = 1'000'000;

INSTANTIATE_TEST_SUITE_P(
    Table, Judge,
    ::testing::Values(
        // Idle: the limit is over once a whole millisecond more has passed.
        WaitCase{"IdleWithin", oxel::RX_IDLE, 50 * kMs, 50, 0, WaitVerdict::KeepWaiting},
        WaitCase{"IdleJustBelow", oxel::RX_IDLE, 51 * kMs - 1, 50, 0, WaitVerdict::KeepWaiting},
        WaitCase{"IdleOver", oxel::RX_IDLE, 51 * kMs, 50, 0, WaitVerdict::ResponseTimeout},
        WaitCase{"IdleZeroLimit", oxel::RX_IDLE, 1 * kMs, 0, 0, WaitVerdict::ResponseTimeout},
        WaitCase{"IdleClockBack", oxel::RX_IDLE, -5000 * kMs, 50, 0, WaitVerdict::KeepWaiting},
        // Between consecutive frames: 1000 ms, whatever P2 says.
        WaitCase{"CfWithin", oxel::RX_CONSECUTIVE, 9000 * kMs, 50, 1001 * kMs - 1,
                 WaitVerdict::KeepWaiting},
        WaitCase{"CfOver", oxel::RX_CONSECUTIVE, 0, 50, 1001 * kMs,
                 WaitVerdict::ConsecutiveFrameTimeout},
        WaitCase{"CfClockBack", oxel::RX_CONSECUTIVE, 0, 50, -5000 * kMs, WaitVerdict::KeepWaiting},
        // Our flow control on its way, a message just completed: no limit.
        WaitCase{"FlowControl", oxel::RX_FLOW_CONTROL, 9000 * kMs, 50, 9000 * kMs,
                 WaitVerdict::KeepWaiting},
        WaitCase{"Complete", oxel::RX_COMPLETE, 9000 * kMs, 50, 9000 * kMs,
                 WaitVerdict::KeepWaiting},
        WaitCase{"Error", oxel::RX_ERROR, 0, 50, 0, WaitVerdict::ReceiveFailed}),
    [](const auto& p) { return std::string(p.param.name); });

// The time an event waiter sleeps until: JudgeWait keeps waiting up to a
// nanosecond before it and changes its verdict at it, for every wait of the
// table above that has a limit, so a waiter neither wakes early nor misses
// the timeout.
TEST_P(Judge, VerdictDueIsTheFirstMomentTheVerdictChanges) {
  const WaitCase& c = GetParam();
  const oxel::SysTime now{nanoseconds(1'700'000'000'000'000'000)};
  const oxel::SysTime waitStart = now - nanoseconds(c.sinceStartNs);
  const oxel::SysTime lastFrame = now - nanoseconds(c.sinceLastFrameNs);
  const milliseconds limit(c.limitMs);
  const auto due = oxel::VerdictDue(c.rxState, now, waitStart, limit, lastFrame);
  if (c.rxState == oxel::RX_FLOW_CONTROL) {
    EXPECT_FALSE(due.has_value()); // only the event of our flow control frame ends it
    return;
  }
  ASSERT_TRUE(due.has_value());
  if (c.rxState == oxel::RX_COMPLETE || c.rxState == oxel::RX_ERROR) {
    EXPECT_EQ(*due, now); // look again at once
    return;
  }
  EXPECT_EQ(oxel::JudgeWait(c.rxState, *due - nanoseconds(1), waitStart, limit, lastFrame),
            WaitVerdict::KeepWaiting);
  EXPECT_NE(oxel::JudgeWait(c.rxState, *due, waitStart, limit, lastFrame),
            WaitVerdict::KeepWaiting);
}

// Which receive events wake a sleeping exchange: every one that may bring
// its verdict forward, and no other (our own flow control frame, a message
// that is not ours, while the waiter's deadline comes first anyway).
TEST(EventWake, OnlyEventsThatMayBringTheVerdictForward) {
  using oxel::ReceiveEvent;
  const oxel::SysTime t{nanoseconds(1'700'000'000'000'000'000)};
  struct Row {
    const char* what;
    ReceiveEvent event;
    std::optional<int64_t> dueMs; // the waiter's deadline after t (none: only an event)
    int64_t responseDueMs;        // its response timeout after t
    bool wakes;
  };
  const Row table[] = {
      {"an answer", ReceiveEvent::Answer, 50, 50, true},
      {"a stop", ReceiveEvent::Stop, 50, 50, true},
      {"our flow control failed", ReceiveEvent::FlowControlFailed, 1001, 50, true},
      // Our flow control frame at t: consecutive frames are due by t + 1001 ms.
      {"flow control, P2 due first", ReceiveEvent::FlowControlSent, 51, 51, false},
      {"flow control, next frame due at the same time", ReceiveEvent::FlowControlSent, 1001, 5001,
       false},
      {"flow control, a long P2 due later", ReceiveEvent::FlowControlSent, 5001, 5001, true},
      {"flow control while waiting for it", ReceiveEvent::FlowControlSent, std::nullopt, 51, true},
      // A message not ours takes the receiver back to idle, under P2.
      {"other message, waiting for P2 already", ReceiveEvent::OtherMessage, 51, 51, false},
      {"other message, P2 due before the next frame", ReceiveEvent::OtherMessage, 1001, 51, true},
      {"other message, the next frame due first", ReceiveEvent::OtherMessage, 1001, 5001, false},
      {"other message while our flow control goes", ReceiveEvent::OtherMessage, std::nullopt, 51,
       true},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.what);
    oxel::EventWaiter waiter;
    if (row.dueMs)
      waiter.due = t + milliseconds(*row.dueMs);
    waiter.responseDue = t + milliseconds(row.responseDueMs);
    EXPECT_EQ(oxel::EventWakesWaiter(row.event, t, waiter), row.wakes);
  }
}

// The STmin byte as the transmitter pauses: whole milliseconds, every value,
// by default; as ISO 15765-2 reads it with OXEL_OPTION_ISO_STRICT.
TEST(StMin, DefaultMillisecondsAndStrictIso) {
  struct Row {
    uint8_t byte;
    int64_t defaultUs;
    int64_t strictUs;
  };
  const Row table[] = {{0x00, 0, 0},           {0x01, 1000, 1000},     {0x7F, 127000, 127000},
                       {0x80, 128000, 127000}, {0xF0, 240000, 127000}, {0xF1, 241000, 100},
                       {0xF5, 245000, 500},    {0xF9, 249000, 900},    {0xFA, 250000, 127000},
                       {0xFF, 255000, 127000}};
  for (const Row& row : table) {
    SCOPED_TRACE(static_cast<int>(row.byte));
    EXPECT_EQ(oxel::StMinDuration(row.byte, false).count(), row.defaultUs);
    EXPECT_EQ(oxel::StMinDuration(row.byte, true).count(), row.strictUs);
  }
}

} // namespace
