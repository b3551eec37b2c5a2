// SPDX-License-Identifier: MIT
// The bytes of segmented messages as they reach the bus: first frame forms,
// consecutive frame lengths and padding, sequence numbers, blocks under the
// peer's block size, and how consecutive frames are grouped into host calls.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cantransport.h"
#include "oxel.h"
#include "testsupport.h"
#include "txpeer.h"

namespace {

using namespace txtest;

[[maybe_unused]] auto* const kQuietLog = ::testing::AddGlobalTestEnvironment(new QuietLog);

// Names parameterised cases after their table entry.
struct ByName {
  template <typename Case> std::string operator()(const ::testing::TestParamInfo<Case>& c) const {
    return c.param.name;
  }
};

_OXEL_TRANS_PARAM Tp(uint8_t version, uint8_t m, uint8_t padding = 0, uint8_t fill = 0xCC) {
  auto p = TransParam(version, m, padding, fill);
  p.fc_timeout = 5000; // a missing flow control frame fails the case, slowly but surely
  return p;
}

// ---------------------------------------------------------------------------
// Every byte of short messages

struct ExactCase {
  const char* name;
  _OXEL_TRANS_PARAM tp;
  size_t length;
  std::vector<Bytes> fcs; // the peer's flow control frames, in order
  std::function<std::vector<Bytes>(const Bytes& m)> frames;
  std::vector<uint32_t> callSizes;
};

std::ostream& operator<<(std::ostream& os, const ExactCase& c) {
  return os << c.name;
}

class ExactFrames : public ::testing::TestWithParam<ExactCase> {};

TEST_P(ExactFrames, FramesAndCallsAreExact) {
  const ExactCase& c = GetParam();
  Link link(c.tp);
  link.peer.ScriptFcs(c.fcs);
  const Bytes message = Pattern(c.length);

  ASSERT_EQ(link.Send(message), 0u);

  const std::vector<Bytes> expected = c.frames(message);
  const std::vector<Bytes> sent = link.Sent();
  ASSERT_EQ(sent.size(), expected.size());
  for (size_t i = 0; i < sent.size(); ++i)
    EXPECT_EQ(Hex(sent[i]), Hex(expected[i])) << "frame " << i;
  EXPECT_EQ(link.rec.CallSizes(), c.callSizes);
  for (const auto& f : link.rec.Frames()) {
    EXPECT_EQ(Val(f.frame.id), kSrc);
    EXPECT_EQ(f.frame.type, 0);
  }
}

// The 21-byte classic message: the first frame carries bytes 0..5; the rest
// (15 bytes) goes as ceil(15 / 8) = 2 frames in the first call, leaving one
// byte for a call of its own.
std::vector<Bytes> Classic21(const Bytes& m, const Bytes& lastFill) {
  return {Concat({{0x10, 0x15}, Slice(m, 0, 5)}), Concat({{0x21}, Slice(m, 6, 12)}),
          Concat({{0x22}, Slice(m, 13, 19)}), Concat({{0x23, m[20]}, lastFill})};
}

INSTANTIATE_TEST_SUITE_P(
    Transmit, ExactFrames,
    ::testing::Values(
        ExactCase{"Classic21NoPadding",
                  Tp(0, 8, 0),
                  21,
                  {Fc(0)},
                  [](const Bytes& m) { return Classic21(m, {}); },
                  {1, 2, 1}},
        ExactCase{"Classic21PaddedTo8",
                  Tp(0, 8, 1),
                  21,
                  {Fc(0)},
                  [](const Bytes& m) { return Classic21(m, Fill(6)); },
                  {1, 2, 1}},
        ExactCase{"Classic21PaddedToMax",
                  Tp(0, 8, 2),
                  21,
                  {Fc(0)},
                  [](const Bytes& m) { return Classic21(m, Fill(6)); },
                  {1, 2, 1}},
        // Eight bytes are the shortest classic multi-frame message.
        ExactCase{
            "Classic8",
            Tp(0, 8, 0),
            8,
            {Fc(0)},
            [](const Bytes& m) {
              return std::vector<Bytes>{Concat({{0x10, 0x08}, Slice(m, 0, 5)}), {0x21, m[6], m[7]}};
            },
            {1, 1}},
        // The last consecutive frame of a CAN FD message takes the next CAN
        // FD length (39 -> 48 bytes), filled with the fill byte.
        ExactCase{"Fd100",
                  Tp(1, 64, 0),
                  100,
                  {Fc(0)},
                  [](const Bytes& m) {
                    return std::vector<Bytes>{Concat({{0x10, 0x64}, Slice(m, 0, 61)}),
                                              Concat({{0x21}, Slice(m, 62, 99), Fill(9)})};
                  },
                  {1, 1}},
        ExactCase{"Fd100PaddedToMax",
                  Tp(1, 64, 2, 0x55),
                  100,
                  {Fc(0)},
                  [](const Bytes& m) {
                    return std::vector<Bytes>{Concat({{0x10, 0x64}, Slice(m, 0, 61)}),
                                              Concat({{0x21}, Slice(m, 62, 99), Fill(25, 0x55)})};
                  },
                  {1, 1}},
        // 63 bytes no longer fit a single frame of 64 (escape 00 LL + 62).
        ExactCase{
            "Fd63",
            Tp(1, 64, 0),
            63,
            {Fc(0)},
            [](const Bytes& m) {
              return std::vector<Bytes>{Concat({{0x10, 0x3F}, Slice(m, 0, 61)}), {0x21, m[62]}};
            },
            {1, 1}},
        // TX_DL 12: 10 bytes in the first frame, then 11 per frame; the
        // last (10 bytes) is filled up to 12.
        ExactCase{"Fd12",
                  Tp(1, 12, 0, 0x55),
                  30,
                  {Fc(0)},
                  [](const Bytes& m) {
                    return std::vector<Bytes>{Concat({{0x10, 0x1E}, Slice(m, 0, 9)}),
                                              Concat({{0x21}, Slice(m, 10, 20)}),
                                              Concat({{0x22}, Slice(m, 21, 29), Fill(2, 0x55)})};
                  },
                  {1, 2}},
        // Blocks of two: one call per block, a flow control frame before
        // each; none is awaited after the last frame.
        ExactCase{"Classic37InBlocksOfTwo",
                  Tp(0, 8, 0),
                  37,
                  {Fc(0, 2), Fc(0, 2), Fc(0, 2)},
                  [](const Bytes& m) {
                    return std::vector<Bytes>{
                        Concat({{0x10, 0x25}, Slice(m, 0, 5)}), Concat({{0x21}, Slice(m, 6, 12)}),
                        Concat({{0x22}, Slice(m, 13, 19)}),     Concat({{0x23}, Slice(m, 20, 26)}),
                        Concat({{0x24}, Slice(m, 27, 33)}),     Concat({{0x25}, Slice(m, 34, 36)})};
                  },
                  {1, 2, 2, 1}},
        // The peer may change its block size from one flow control frame to
        // the next: 1, then 3.
        ExactCase{"Classic37BlockSizeChanges",
                  Tp(0, 8, 0),
                  37,
                  {Fc(0, 1), Fc(0, 3), Fc(0, 3)},
                  [](const Bytes& m) {
                    return std::vector<Bytes>{
                        Concat({{0x10, 0x25}, Slice(m, 0, 5)}), Concat({{0x21}, Slice(m, 6, 12)}),
                        Concat({{0x22}, Slice(m, 13, 19)}),     Concat({{0x23}, Slice(m, 20, 26)}),
                        Concat({{0x24}, Slice(m, 27, 33)}),     Concat({{0x25}, Slice(m, 34, 36)})};
                  },
                  {1, 1, 3, 1}}),
    ByName());

// The length of an unpadded frame that must hold k bytes: k up to 8, above
// that the next length CAN FD has.
size_t ShortestFrame(size_t k) {
  for (size_t length : {8, 12, 16, 20, 24, 32, 48, 64})
    if (k <= length)
      return k <= 8 ? k : length;
  return 0;
}

// ---------------------------------------------------------------------------
// Long messages: first frame form, batching and the whole content

struct LongCase {
  const char* name;
  _OXEL_TRANS_PARAM tp;
  size_t length;
  Bytes ffHeader; // the PCI bytes of the first frame
  // A batch holds min(1000, ceil(remaining / TX_DL)) frames: the division
  // by TX_DL rather than by the TX_DL - 1 bytes a frame carries leaves a
  // tail for further, smaller batches.
  std::vector<uint32_t> callSizes;
};

std::ostream& operator<<(std::ostream& os, const LongCase& c) {
  return os << c.name;
}

class LongMessages : public ::testing::TestWithParam<LongCase> {};

TEST_P(LongMessages, FirstFrameBatchesAndContent) {
  const LongCase& c = GetParam();
  Link link(c.tp);
  link.peer.ScriptFcs({Fc(0)});
  const Bytes message = Pattern(c.length, 0x11);

  ASSERT_EQ(link.Send(message), 0u);

  const std::vector<Bytes> sent = link.Sent();
  const uint32_t m = c.tp.max_frame_len;
  ASSERT_GE(sent.size(), 2u);
  const size_t carried = m - c.ffHeader.size();
  EXPECT_EQ(Hex(sent[0]), Hex(Concat({c.ffHeader, Slice(message, 0, carried - 1)})));

  const std::vector<uint32_t> calls = link.rec.CallSizes();
  EXPECT_EQ(calls, c.callSizes);
  for (uint32_t n : calls)
    EXPECT_LE(n, 1000u);

  // Full frames up to the last, which is as short as the CAN length rule
  // allows.
  const size_t cfs = (c.length - carried + m - 2) / (m - 1);
  ASSERT_EQ(sent.size(), cfs + 1);
  for (size_t i = 1; i + 1 < sent.size(); ++i)
    ASSERT_EQ(sent[i].size(), m) << "frame " << i;
  const size_t lastBytes = c.length - carried - (cfs - 1) * (m - 1) + 1;
  EXPECT_EQ(sent.back().size(), ShortestFrame(lastBytes));

  std::string error;
  EXPECT_EQ(Reassemble(sent, error), message) << error;
  EXPECT_EQ(link.peer.Completed(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Transmit, LongMessages,
    ::testing::Values(
        // 4095 bytes still have a 12-bit length in either edition.
        LongCase{"Classic4095", Tp(0, 8), 4095, {0x1F, 0xFF}, {1, 512, 64, 8, 1}},
        LongCase{"Fd4095", Tp(1, 64), 4095, {0x1F, 0xFF}, {1, 64, 1}},
        // From 4096 bytes the 2016 edition's escape form: 10 00 + 32 bits.
        LongCase{"Fd4096", Tp(1, 64), 4096, {0x10, 0x00, 0x00, 0x00, 0x10, 0x00}, {1, 64, 1}},
        LongCase{"Fd5000", Tp(1, 64), 5000, {0x10, 0x00, 0x00, 0x00, 0x13, 0x88}, {1, 78, 1}},
        // The escape form on classic frames leaves two message bytes.
        LongCase{"Classic2016Edition5000",
                 Tp(1, 8),
                 5000,
                 {0x10, 0x00, 0x00, 0x00, 0x13, 0x88},
                 {1, 625, 78, 10, 1}},
        // 1039 full frames and a tail: the first batch is cut at 1000.
        LongCase{
            "Fd64KiB", Tp(1, 64), 65536, {0x10, 0x00, 0x00, 0x01, 0x00, 0x00}, {1, 1000, 39, 1}},
        LongCase{"Classic130", Tp(0, 8), 130, {0x10, 0x82}, {1, 16, 2}}),
    ByName());

TEST(TransmitSequence, NumbersWrapFromFifteenToZero) {
  Link link(Tp(0, 8));
  link.peer.ScriptFcs({Fc(0)});
  ASSERT_EQ(link.Send(Pattern(130)), 0u);
  const std::vector<Bytes> sent = link.Sent();
  ASSERT_EQ(sent.size(), 19u); // FF + 18 CFs
  EXPECT_EQ(sent[15][0], 0x2F);
  EXPECT_EQ(sent[16][0], 0x20);
  EXPECT_EQ(sent[17][0], 0x21);
  EXPECT_EQ(sent[18][0], 0x22);
  for (size_t i = 1; i < sent.size(); ++i)
    EXPECT_EQ(sent[i][0], 0x20 | (i & 0x0F)) << "CF " << i;
}

// Blocks larger than a batch: 255 frames a block with 584 frames to send.
TEST(TransmitBlocks, LargeBlocksAreCutAtTheBlockBoundary) {
  Link link(Tp(0, 8));
  link.peer.ScriptFcs({Fc(0, 255), Fc(0, 255), Fc(0, 255)});
  const Bytes message = Pattern(4095, 3);
  ASSERT_EQ(link.Send(message), 0u);
  // Blocks 1 and 2 of 255 frames each; the third block's 75 frames in
  // batches cut as in LongMessages.
  EXPECT_EQ(link.rec.CallSizes(), (std::vector<uint32_t>{1, 255, 255, 65, 8, 1, 1}));
  std::string error;
  EXPECT_EQ(Reassemble(link.Sent(), error), message) << error;
}

// ---------------------------------------------------------------------------
// Messages the transmitter refuses without touching the bus

struct RefusedCase {
  const char* name;
  _OXEL_TRANS_PARAM tp;
  size_t length;
};

std::ostream& operator<<(std::ostream& os, const RefusedCase& c) {
  return os << c.name;
}

class Refused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(Refused, NothingIsSent) {
  const RefusedCase& c = GetParam();
  Link link(c.tp);
  link.peer.ScriptFcs({Fc(0)});
  EXPECT_EQ(link.Send(Pattern(c.length)), 1u);
  EXPECT_TRUE(link.rec.CallSizes().empty());
}

INSTANTIATE_TEST_SUITE_P(Transmit, Refused,
                         ::testing::Values(RefusedCase{"Version0Above4095", Tp(0, 8), 4096},
                                           RefusedCase{"Version0FarAbove4095", Tp(0, 8), 70000},
                                           RefusedCase{"UnknownVersion", Tp(2, 8), 100},
                                           RefusedCase{"Version0WithFdLength", Tp(0, 64), 100},
                                           RefusedCase{"NotAnFdLength", Tp(1, 13), 100}),
                         ByName());

} // namespace
