// SPDX-License-Identifier: MIT
// How a message goes on the bus when it is sent: the exact bytes of single
// frames in both editions, the point where a message becomes segmented, and
// the transmit parameters that make sending fail without touching the bus.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "peer.h"

namespace rxtest {
namespace {

// ---------------------------------------------------------------------------
// Worked examples through the exported API: OXEL_Request with sups set and no
// options returns as soon as the request is out, so its single frame is the
// only thing on the bus. A segmented request is cut off at its first frame
// (the callback refuses it), which is all these examples look at.

struct Example {
  const char* name;
  uint8_t version;
  uint8_t maxFrameLen;
  uint8_t padding;
  Bytes message; // sid first
  Bytes frame;   // exactly what the first transmit call carries
  uint8_t fill = 0xCC;
};

void PrintTo(const Example& c, std::ostream* os) {
  *os << c.name;
}

Bytes P(size_t n) {
  return Pattern(n, 0x31);
}

std::vector<Example> Examples() {
  return {
      {"E0_M8_pad0", 0, 8, 0, {0x10, 0x03}, {0x02, 0x10, 0x03}},
      {"E0_M8_pad1", 0, 8, 1, {0x10, 0x03}, {0x02, 0x10, 0x03, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC}},
      {"E0_M8_pad2", 0, 8, 2, {0x10, 0x03}, {0x02, 0x10, 0x03, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC}},
      {"E0_M8_pad3_is_pad0", 0, 8, 3, {0x10, 0x03}, {0x02, 0x10, 0x03}},
      {"E0_M8_pad255_is_pad0", 0, 8, 255, {0x10, 0x03}, {0x02, 0x10, 0x03}},
      {"E0_M8_pad1_fill00", 0, 8, 1, {0x10, 0x03}, {0x02, 0x10, 0x03, 0, 0, 0, 0, 0}, 0x00},
      {"E0_M8_L7", 0, 8, 0, P(7), Concat({{0x07}, P(7)})},
      {"E0_M8_L8_segmented", 0, 8, 0, P(8), Concat({{0x10, 0x08}, P(6)})},
      {"E0_M8_L4095_segmented", 0, 8, 2, P(4095), Concat({{0x1F, 0xFF}, P(6)})},
      {"E1_M64_L3_pad2", 1, 64, 2, P(3), Concat({{0x03}, P(3), Fill(60)})},
      {"E1_M64_L20_pad0", 1, 64, 0, P(20), Concat({{0x00, 0x14}, P(20), Fill(2)})},
      {"E1_M64_L20_pad1", 1, 64, 1, P(20), Concat({{0x00, 0x14}, P(20), Fill(2)})},
      {"E1_M64_L62_pad0", 1, 64, 0, P(62), Concat({{0x00, 0x3E}, P(62)})},
      {"E1_M64_L62_pad1", 1, 64, 1, P(62), Concat({{0x00, 0x3E}, P(62)})},
      {"E1_M64_L62_pad2", 1, 64, 2, P(62), Concat({{0x00, 0x3E}, P(62)})},
      {"E1_M64_L63_segmented", 1, 64, 0, P(63), Concat({{0x10, 0x3F}, P(62)})},
      {"E1_M64_L5000_escape_ff", 1, 64, 0, P(5000),
       Concat({{0x10, 0x00, 0x00, 0x00, 0x13, 0x88}, P(58)})},
      {"E1_M8_L7", 1, 8, 0, P(7), Concat({{0x07}, P(7)})},
      {"E1_M8_L8_segmented", 1, 8, 0, P(8), Concat({{0x10, 0x08}, P(6)})},
      {"E1_M16_L14", 1, 16, 0, P(14), Concat({{0x00, 0x0E}, P(14)})},
      {"E1_M16_L15_segmented", 1, 16, 0, P(15), Concat({{0x10, 0x0F}, P(14)})},
      {"E1_M64_L7_pad2_short_form", 1, 64, 2, P(7), Concat({{0x07}, P(7), Fill(56)})},
      {"E1_M64_L7_pad0_short_form", 1, 64, 0, P(7), Concat({{0x07}, P(7)})},
      {"E1_M64_L9_pad0", 1, 64, 0, P(9), Concat({{0x00, 0x09}, P(9), Fill(1)})},
      {"E1_M64_L8_pad1", 1, 64, 1, P(8), Concat({{0x00, 0x08}, P(8), Fill(2)})},
      {"E1_M12_L10_pad0", 1, 12, 0, P(10), Concat({{0x00, 0x0A}, P(10)})},
      {"E1_M12_L11_segmented", 1, 12, 0, P(11), Concat({{0x10, 0x0B}, P(10)})},
      {"E1_M20_L13_pad0", 1, 20, 0, P(13), Concat({{0x00, 0x0D}, P(13), Fill(1)})},
      {"E1_M64_L30_pad0", 1, 64, 0, P(30), Concat({{0x00, 0x1E}, P(30)})},
      {"E1_M64_L31_pad0", 1, 64, 0, P(31), Concat({{0x00, 0x1F}, P(31), Fill(15)})},
      {"E1_M64_L46_pad3_is_pad0", 1, 64, 3, P(46), Concat({{0x00, 0x2E}, P(46)})},
      {"E1_M64_L47_pad0", 1, 64, 0, P(47), Concat({{0x00, 0x2F}, P(47), Fill(15)})},
  };
}

class SingleFrameExample : public ::testing::TestWithParam<Example> {};

TEST_P(SingleFrameExample, RequestGoesOutAsTheseBytes) {
  const Example& e = GetParam();
  _OXEL_TRANS_PARAM tp = TransParam(e.version, e.maxFrameLen, e.padding, e.fill);
  Bench bench(Mode::Api, tp, SessionParam(2000, 2000, 0));
  const bool segmented = (e.frame[0] & 0xF0) == 0x10;
  bench.On(0, {}, segmented ? 1 : 0); // refuse a first frame: no flow control will come

  const Bytes rest(e.message.begin() + 1, e.message.end());
  const auto o = bench.Request(e.message[0], rest, /*sups=*/1);

  EXPECT_EQ(o.response.status, segmented ? OXEL_STATUS_SEND_FAIL : OXEL_STATUS_SUPPRESS_RESPONSE);
  const auto frames = bench.rec.Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(bench.rec.CallSizes(), std::vector<uint32_t>{1});
  EXPECT_EQ(uint32_t{frames[0].frame.id}, kSrc);
  EXPECT_EQ(frames[0].frame.type, 0);
  EXPECT_EQ(Hex(DataOf(frames[0].frame)), Hex(e.frame));
}

INSTANTIATE_TEST_SUITE_P(Examples, SingleFrameExample, ::testing::ValuesIn(Examples()),
                         [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// The whole table, every length up to one past the frame, straight through
// CANTransport::Send (which also reaches the empty message):
//   single frame when L <= 7, or with the 2016 edition, M > 8 and L <= M - 2;
//   short form "L data" for L <= 7, escape form "00 L data" above;
//   length: short form L + 1 (padding 0 and unknown values), 8 (padding 1),
//   M (padding 2); escape form the CAN FD length of L + 2 (padding 0, 1 and
//   unknown values) or M (padding 2); padding bytes are fill_byte;
//   otherwise a first frame of M bytes.

constexpr uint8_t kFill = 0x5A;

uint32_t CanFdLengthOf(uint32_t k) {
  for (uint32_t length : {8u, 12u, 16u, 20u, 24u, 32u, 48u, 64u})
    if (k <= length)
      return length;
  ADD_FAILURE() << "no CAN FD frame holds " << k << " bytes";
  return 0;
}

// The first frame the table asks for; `segmented` tells which kind it is.
Bytes ExpectedFirstFrame(uint8_t version, uint8_t m, uint8_t padding, const Bytes& data,
                         bool& segmented) {
  const uint32_t len = static_cast<uint32_t>(data.size());
  segmented = !(len <= 7 || (version == 1 && m > 8 && len + 2 <= m));
  if (segmented) {
    Bytes ff{static_cast<uint8_t>(0x10 | (len >> 8)), static_cast<uint8_t>(len)};
    ff.insert(ff.end(), data.begin(), data.begin() + (m - 2));
    return ff;
  }
  Bytes frame;
  uint32_t length;
  if (len <= 7) {
    frame.push_back(static_cast<uint8_t>(len));
    length = padding == 1 ? 8u : padding == 2 ? m : len + 1;
  } else {
    frame = {0x00, static_cast<uint8_t>(len)};
    length = padding == 2 ? m : CanFdLengthOf(len + 2);
  }
  frame.insert(frame.end(), data.begin(), data.end());
  frame.resize(length, kFill);
  return frame;
}

using TableCase = std::tuple<uint8_t, uint8_t, uint8_t>; // version, max_frame_len, padding

class SingleFrameTable : public ::testing::TestWithParam<TableCase> {};

TEST_P(SingleFrameTable, EveryLengthFollowsTheFrameTable) {
  const auto [version, m, padding] = GetParam();
  Bench bench(Mode::Inner, TransParam(version, m, padding, kFill));
  _OXEL_ADDRESS_PARAM address{};
  address.src = kSrc;
  address.dst = kDst;
  bench.SetParam(OXEL_PARAM_ADDRESS, &address);
  // A first frame is refused so that Send returns at once instead of waiting
  // for the peer's flow control.
  bench.rec.SetHook([](const _OXEL_FRAME* f, uint32_t, unsigned) -> uint32_t {
    return (f[0].data[0] & 0xF0) == 0x10 ? 1 : 0;
  });

  const bool valid = version == 1 || m == 8;
  for (uint32_t len = 0; len <= m + 1u; ++len) {
    SCOPED_TRACE("L=" + std::to_string(len));
    bench.rec.Clear();
    const Bytes data = Pattern(len, 0x80);
    const uint32_t result = bench.Transport().Send(data.data(), len);
    const auto frames = bench.rec.Frames();
    if (!valid) {
      EXPECT_EQ(result, 1u);
      EXPECT_TRUE(frames.empty());
      continue;
    }
    bool segmented = false;
    const Bytes expected = ExpectedFirstFrame(version, m, padding, data, segmented);
    EXPECT_EQ(result, segmented ? 1u : 0u);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(uint32_t{frames[0].frame.id}, kSrc);
    EXPECT_EQ(Hex(DataOf(frames[0].frame)), Hex(expected));
  }
}

INSTANTIATE_TEST_SUITE_P(AllParams, SingleFrameTable,
                         ::testing::Combine(::testing::Values<uint8_t>(0, 1),
                                            ::testing::Values<uint8_t>(8, 12, 16, 20, 24, 32, 48,
                                                                       64),
                                            ::testing::Values<uint8_t>(0, 1, 2, 3, 255)),
                         [](const auto& p) {
                           return "E" + std::to_string(std::get<0>(p.param)) + "_M" +
                                  std::to_string(std::get<1>(p.param)) + "_pad" +
                                  std::to_string(std::get<2>(p.param));
                         });

// ---------------------------------------------------------------------------
// Parameters the frames cannot be built with: Send fails and the bus stays
// quiet, for a single frame and for a segmented message alike.

struct InvalidCase {
  const char* name;
  uint8_t version;
  uint8_t maxFrameLen;
  uint32_t length;
};

void PrintTo(const InvalidCase& c, std::ostream* os) {
  *os << c.name;
}

class InvalidTransmitParams : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(InvalidTransmitParams, SendFailsWithNothingOnTheBus) {
  const InvalidCase& c = GetParam();
  Bench bench(Mode::Inner, TransParam(c.version, c.maxFrameLen, 2));
  _OXEL_ADDRESS_PARAM address{};
  address.src = kSrc;
  address.dst = kDst;
  bench.SetParam(OXEL_PARAM_ADDRESS, &address);
  const Bytes data = Pattern(c.length);
  EXPECT_EQ(bench.Transport().Send(data.data(), c.length), 1u);
  EXPECT_TRUE(bench.rec.Frames().empty());
  EXPECT_TRUE(bench.rec.CallSizes().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, InvalidTransmitParams,
    ::testing::Values(InvalidCase{"version2_single", 2, 8, 3},
                      InvalidCase{"version2_segmented", 2, 8, 20},
                      InvalidCase{"version255", 255, 8, 3}, InvalidCase{"M0", 1, 0, 3},
                      InvalidCase{"M7", 1, 7, 3}, InvalidCase{"M9", 1, 9, 3},
                      InvalidCase{"M9_segmented", 1, 9, 30}, InvalidCase{"M63", 1, 63, 3},
                      InvalidCase{"M65", 1, 65, 3}, InvalidCase{"M100", 1, 100, 3},
                      InvalidCase{"E0_M64", 0, 64, 3}, InvalidCase{"E0_M12", 0, 12, 10},
                      InvalidCase{"E0_L4096", 0, 8, 4096}, InvalidCase{"E0_L70000", 0, 8, 70000}),
    [](const auto& p) { return std::string(p.param.name); });

// The same through the exported API: the request reports a send failure and
// nothing reaches the callback.
TEST(InvalidTransmitParamsApi, RequestReportsSendFail) {
  Bench bench(Mode::Api, TransParam(0, 64, 0));
  const auto o = bench.Request(0x3E, {0x00});
  _OXEL_RESPONSE expected = Record(OXEL_STATUS_SEND_FAIL);
  EXPECT_EQ(RecordHex(o.response), RecordHex(expected));
  EXPECT_TRUE(bench.rec.Frames().empty());
  EXPECT_TRUE(bench.logs.Contains("response=send fail"));
}

} // namespace
} // namespace rxtest
