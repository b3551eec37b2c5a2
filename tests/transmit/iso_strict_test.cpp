// SPDX-License-Identifier: MIT
// OXEL_OPTION_ISO_STRICT against the default: the form of single frames in
// frames longer than 8 bytes, and how the STmin of the peer's flow control is
// read, as the host's transmit callback sees them. The default must stay
// exactly what older peers rely on.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "cantransport.h"
#include "isotpcodec.h"
#include "oxel.h"
#include "testsupport.h"
#include "txpeer.h"

namespace {

using namespace txtest;
using std::chrono::microseconds;

[[maybe_unused]] auto* const kQuietLog = ::testing::AddGlobalTestEnvironment(new QuietLog);

constexpr uint8_t kFill = 0xCC;

_OXEL_SESSION_PARAM Session(bool isoStrict) {
  return SessionParam(1000, 5000, isoStrict ? OXEL_OPTION_ISO_STRICT : 0);
}

// A standalone transport with the option set, or not.
class StrictLink : public Link {
public:
  StrictLink(const _OXEL_TRANS_PARAM& tp, bool isoStrict) : Link(tp) {
    auto session = Session(isoStrict);
    transport.SetParam(OXEL_PARAM_SESSION, &session);
  }
};

// ---------------------------------------------------------------------------
// The STmin byte, all 256 values

// Strict, the pause is what an independent reading of ISO 15765-2 says; by
// default every value is that many milliseconds.
TEST(StMinDuration, StrictReadsIsoAndTheDefaultReadsMilliseconds) {
  for (unsigned v = 0; v <= 0xFF; ++v) {
    const auto byte = static_cast<uint8_t>(v);
    SCOPED_TRACE("STmin " + std::to_string(v));
    EXPECT_EQ(oxel::StMinDuration(byte, true), isotp::StMinDuration(byte));
    EXPECT_EQ(oxel::StMinDuration(byte, false), std::chrono::milliseconds(v));
  }
}

// ---------------------------------------------------------------------------
// Single frames, every length and padding mode

enum class Form { Short, Escape };
constexpr size_t kLPlus1 = 0; // a frame of length + 1 bytes (no padding)

struct LengthRun {
  size_t from, to; // message lengths
  Form form;
  size_t frameLen; // or kLPlus1
};

struct SingleFrameCase {
  const char* name;
  uint8_t version;
  uint8_t m;
  uint8_t padding;
  bool strict;
  std::vector<LengthRun> runs; // every length from 1 to the longest single frame
};

std::ostream& operator<<(std::ostream& os, const SingleFrameCase& c) {
  return os << c.name;
}

Bytes ExpectedFrame(const LengthRun& run, const Bytes& message) {
  Bytes frame;
  if (run.form == Form::Short)
    frame = {static_cast<uint8_t>(message.size())};
  else
    frame = {0x00, static_cast<uint8_t>(message.size())};
  frame.insert(frame.end(), message.begin(), message.end());
  const size_t length = run.frameLen == kLPlus1 ? message.size() + 1 : run.frameLen;
  frame.resize(length, kFill);
  return frame;
}

class SingleFrames : public ::testing::TestWithParam<SingleFrameCase> {};

// Each length goes as exactly the frame of the table, which the independent
// codec reads back as the message; one byte more needs a first frame.
TEST_P(SingleFrames, FormAndLengthOfEveryMessage) {
  const SingleFrameCase& c = GetParam();
  StrictLink link(TransParam(c.version, c.m, c.padding, kFill), c.strict);
  size_t next = 1;
  for (const LengthRun& run : c.runs) {
    ASSERT_EQ(run.from, next) << "the table leaves a gap";
    for (size_t len = run.from; len <= run.to; ++len) {
      SCOPED_TRACE("length " + std::to_string(len));
      link.rec.Clear();
      const Bytes message = Pattern(len, 0x40);
      ASSERT_EQ(link.Send(message), 0u);
      const std::vector<Bytes> sent = link.Sent();
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(Hex(sent[0]), Hex(ExpectedFrame(run, message)));
      const isotp::Pci pci = isotp::ParsePci(sent[0]);
      EXPECT_EQ(pci.kind, isotp::FrameKind::Single);
      EXPECT_EQ(pci.length, len);
      EXPECT_EQ(pci.escape, run.form == Form::Escape);
    }
    next = run.to + 1;
  }

  link.rec.Clear();
  link.peer.ScriptFcs({Fc(0)});
  ASSERT_EQ(link.Send(Pattern(next)), 0u);
  const std::vector<Bytes> sent = link.Sent();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(isotp::ParsePci(sent[0]).kind, isotp::FrameKind::First);
}

constexpr Form S = Form::Short;
constexpr Form E = Form::Escape;

// Above 8 bytes a frame takes the next CAN FD length: 12, 16, 20, 24, 32, 48, 64.
const std::vector<LengthRun> kEscapeSteps64{{8, 10, E, 12},  {11, 14, E, 16}, {15, 18, E, 20},
                                            {19, 22, E, 24}, {23, 30, E, 32}, {31, 46, E, 48},
                                            {47, 62, E, 64}};

std::vector<LengthRun> Join(std::vector<LengthRun> head, const std::vector<LengthRun>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

INSTANTIATE_TEST_SUITE_P(
    Transmit, SingleFrames,
    ::testing::Values(
        // Classic CAN: nothing changes, every frame is at most 8 bytes.
        SingleFrameCase{"Can_P0", 0, 8, 0, false, {{1, 7, S, kLPlus1}}},
        SingleFrameCase{"Can_P0_Strict", 0, 8, 0, true, {{1, 7, S, kLPlus1}}},
        SingleFrameCase{"Can_P2_Strict", 0, 8, 2, true, {{1, 7, S, 8}}},
        SingleFrameCase{"Fd8_P2_Strict", 1, 8, 2, true, {{1, 7, S, 8}}},
        // 12-byte frames.
        SingleFrameCase{"Fd12_P0", 1, 12, 0, false, {{1, 7, S, kLPlus1}, {8, 10, E, 12}}},
        SingleFrameCase{"Fd12_P0_Strict", 1, 12, 0, true, {{1, 7, S, kLPlus1}, {8, 10, E, 12}}},
        SingleFrameCase{"Fd12_P1", 1, 12, 1, false, {{1, 7, S, 8}, {8, 10, E, 12}}},
        SingleFrameCase{"Fd12_P1_Strict", 1, 12, 1, true, {{1, 7, S, 8}, {8, 10, E, 12}}},
        SingleFrameCase{"Fd12_P2", 1, 12, 2, false, {{1, 7, S, 12}, {8, 10, E, 12}}},
        SingleFrameCase{"Fd12_P2_Strict", 1, 12, 2, true, {{1, 10, E, 12}}},
        // 16-byte frames.
        SingleFrameCase{
            "Fd16_P0", 1, 16, 0, false, {{1, 7, S, kLPlus1}, {8, 10, E, 12}, {11, 14, E, 16}}},
        SingleFrameCase{"Fd16_P0_Strict",
                        1,
                        16,
                        0,
                        true,
                        {{1, 7, S, kLPlus1}, {8, 10, E, 12}, {11, 14, E, 16}}},
        SingleFrameCase{
            "Fd16_P1", 1, 16, 1, false, {{1, 7, S, 8}, {8, 10, E, 12}, {11, 14, E, 16}}},
        SingleFrameCase{
            "Fd16_P1_Strict", 1, 16, 1, true, {{1, 7, S, 8}, {8, 10, E, 12}, {11, 14, E, 16}}},
        SingleFrameCase{"Fd16_P2", 1, 16, 2, false, {{1, 7, S, 16}, {8, 14, E, 16}}},
        SingleFrameCase{"Fd16_P2_Strict", 1, 16, 2, true, {{1, 14, E, 16}}},
        // 64-byte frames.
        SingleFrameCase{"Fd64_P0", 1, 64, 0, false, Join({{1, 7, S, kLPlus1}}, kEscapeSteps64)},
        SingleFrameCase{"Fd64_P0_Strict", 1, 64, 0, true,
                        Join({{1, 7, S, kLPlus1}}, kEscapeSteps64)},
        SingleFrameCase{"Fd64_P1", 1, 64, 1, false, Join({{1, 7, S, 8}}, kEscapeSteps64)},
        SingleFrameCase{"Fd64_P1_Strict", 1, 64, 1, true, Join({{1, 7, S, 8}}, kEscapeSteps64)},
        SingleFrameCase{"Fd64_P2", 1, 64, 2, false, {{1, 7, S, 64}, {8, 62, E, 64}}},
        SingleFrameCase{"Fd64_P2_Strict", 1, 64, 2, true, {{1, 62, E, 64}}}),
    [](const ::testing::TestParamInfo<SingleFrameCase>& p) { return std::string(p.param.name); });

// Two of the frames above byte by byte, as a reader of the bus sees them.
TEST(SingleFrameBytes, ShortRequestInA64ByteFrame) {
  const Bytes request{0x22, 0xF1, 0x90};
  for (const bool strict : {false, true}) {
    StrictLink link(TransParam(1, 64, 2, kFill), strict);
    ASSERT_EQ(link.Send(request), 0u);
    const Bytes expected = strict ? Concat({{0x00, 0x03, 0x22, 0xF1, 0x90}, Fill(59)})
                                  : Concat({{0x03, 0x22, 0xF1, 0x90}, Fill(60)});
    ASSERT_EQ(link.Sent().size(), 1u);
    EXPECT_EQ(Hex(link.Sent()[0]), Hex(expected)) << (strict ? "strict" : "default");
  }
}

// The keep-alive is a single frame too, on the tester transport, which gets
// the same session record.
TEST(SingleFrameBytes, TesterPresentTakesTheEscapeFormWhenStrict) {
  auto tp = TransParam(1, 64, 2, kFill);
  Instance inst(tp, Session(true));
  inst.TesterPresent(0x7DF, 20, 1);
  ASSERT_TRUE(inst.rec.WaitForFrames(1));
  inst.StopTesterPresent();
  const auto frames = inst.FramesOn(0x7DF);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(Hex(DataOf(frames[0].frame)), Hex(Concat({{0x00, 0x02, 0x3E, 0x80}, Fill(60)})));
}

// ---------------------------------------------------------------------------
// The peer's STmin

struct GapCase {
  const char* name;
  uint8_t stMin; // in the peer's flow control frame (or tx_st_min when fixed)
  bool strict;
  bool fixed;               // fixed_st_min: our own separation, always milliseconds
  size_t cfs;               // consecutive frames of the message
  microseconds atLeast;     // every gap
  microseconds shorterThan; // every gap, when not zero: what the other reading would give
};

std::ostream& operator<<(std::ostream& os, const GapCase& c) {
  return os << c.name;
}

class PeerStMin : public ::testing::TestWithParam<GapCase> {};

// The gaps between the consecutive frames handed to the host (the stamps of
// its callback), each frame a call of its own.
TEST_P(PeerStMin, GapsBetweenConsecutiveFrames) {
  const GapCase& c = GetParam();
  auto tp = TransParam(0, 8, 0, kFill);
  tp.fc_timeout = 5000;
  tp.fixed_st_min = c.fixed ? 1 : 0;
  tp.tx_st_min = c.fixed ? c.stMin : 0;
  StrictLink link(tp, c.strict);
  link.peer.ScriptFcs({Fc(0, 0, c.fixed ? 0 : c.stMin)});
  const Bytes message = Pattern(6 + 7 * c.cfs);

  ASSERT_EQ(link.Send(message), 0u);

  std::string error;
  EXPECT_EQ(Reassemble(link.Sent(), error), message) << error;
  std::vector<RecordedFrame> cfs;
  for (const auto& f : link.rec.Frames())
    if ((f.frame.data[0] & 0xF0) == 0x20)
      cfs.push_back(f);
  ASSERT_EQ(cfs.size(), c.cfs);
  for (size_t i = 1; i < cfs.size(); ++i) {
    SCOPED_TRACE("CF " + std::to_string(i) + " to " + std::to_string(i + 1));
    EXPECT_NE(cfs[i].call, cfs[i - 1].call);
    const auto gap = std::chrono::duration_cast<microseconds>(cfs[i].time - cfs[i - 1].time);
    EXPECT_GE(gap.count(), c.atLeast.count());
    if (c.shorterThan.count() != 0) {
      EXPECT_LT(gap.count(), c.shorterThan.count());
    }
  }
}

// Sub-millisecond cases run 10 frames; the long ones 2 or 3, to stay short.
INSTANTIATE_TEST_SUITE_P(
    Transmit, PeerStMin,
    ::testing::Values(
        GapCase{"F1", 0xF1, false, false, 2, microseconds(241000), {}},
        GapCase{"F1_Strict", 0xF1, true, false, 10, microseconds(100), microseconds(241000)},
        GapCase{"F5", 0xF5, false, false, 2, microseconds(245000), {}},
        GapCase{"F5_Strict", 0xF5, true, false, 10, microseconds(500), microseconds(245000)},
        GapCase{"F9", 0xF9, false, false, 2, microseconds(249000), {}},
        GapCase{"F9_Strict", 0xF9, true, false, 10, microseconds(900), microseconds(249000)},
        GapCase{"7F", 0x7F, false, false, 2, microseconds(127000), {}},
        GapCase{"7F_Strict", 0x7F, true, false, 2, microseconds(127000), {}},
        GapCase{"Reserved80", 0x80, false, false, 2, microseconds(128000), {}},
        GapCase{"Reserved80_Strict", 0x80, true, false, 2, microseconds(127000), {}},
        GapCase{"ReservedFA", 0xFA, false, false, 2, microseconds(250000), {}},
        GapCase{"ReservedFA_Strict", 0xFA, true, false, 3, microseconds(127000),
                microseconds(250000)},
        GapCase{"Ms2", 0x02, false, false, 10, microseconds(2000), {}},
        GapCase{"Ms2_Strict", 0x02, true, false, 10, microseconds(2000), {}},
        // Our own fixed separation is milliseconds whatever the option says.
        GapCase{"FixedF1_Strict", 0xF1, true, true, 2, microseconds(241000), {}}),
    [](const ::testing::TestParamInfo<GapCase>& p) { return std::string(p.param.name); });

} // namespace
