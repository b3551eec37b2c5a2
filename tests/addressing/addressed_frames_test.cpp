// SPDX-License-Identifier: MIT
// Extended and mixed addressing on the wire: every byte of the frames both
// sides send in each form, the capacities of single, first and consecutive
// frames at their boundaries, padding, the CAN FD length rule and the
// single-frame rule of OXEL_OPTION_ISO_STRICT with the address byte counted.
#include "addressing.h"

#include <functional>
#include <string>
#include <vector>

namespace addrtest {
namespace {

[[maybe_unused]] auto* const kQuietLog =
    ::testing::AddGlobalTestEnvironment(new oxeltest::QuietLog);

using oxeltest::Fill;
using oxeltest::Slice;

// ---------------------------------------------------------------------------
// Every byte of short exchanges

struct WireCase {
  const char* name;
  Form form;
  Link link;
  uint8_t padding;
  uint8_t options;
  size_t requestLength;
  size_t answerLength;
  // The tester's frames on the request id and the ECU's, in order, for the
  // request r and the answer a.
  std::function<std::vector<Bytes>(const Bytes& r)> tester;
  std::function<std::vector<Bytes>(const Bytes& a)> ecu;
};

void PrintTo(const WireCase& c, std::ostream* os) {
  *os << c.name;
}

class Wire : public ::testing::TestWithParam<WireCase> {};

TEST_P(Wire, EveryByteOfTheExchange) {
  const WireCase& c = GetParam();
  Bench bench(Mode::Inline, c.form, c.link, c.padding);
  bench.session.options = static_cast<uint8_t>(bench.session.options | c.options);
  bench.ApplySession();
  bench.answerLength = c.answerLength;
  const Bytes request = RequestOf(c.requestLength);

  const Outcome out = bench.Request(request);

  ASSERT_EQ(out.status, OXEL_STATUS_OK);
  EXPECT_EQ(out.responseSid, 0x71);
  EXPECT_EQ(Hex(out.data), Hex(Slice(AnswerOf(c.answerLength), 1, c.answerLength - 1)));
  EXPECT_TRUE(SameFrames(bench.TesterFrames(), c.tester(request)));
  EXPECT_TRUE(SameFrames(bench.EcuFrames(), c.ecu(AnswerOf(c.answerLength))));
  for (const auto& f : bench.ecu->Received())
    EXPECT_EQ(f.frame.type, c.link.frameType);
}

Bytes T(std::initializer_list<uint8_t> bytes) {
  return Bytes(bytes);
}
Bytes operator+(const Bytes& a, const Bytes& b) {
  return Concat(a, b);
}

INSTANTIATE_TEST_SUITE_P(
    Addressing, Wire,
    ::testing::Values(
        // Six bytes are the longest single frame of classic CAN behind N_TA.
        WireCase{"ExtendedClassicSingleFrameOfSix", kExtended11, kCan, 0, 0, 6, 6,
                 [](const Bytes& r) {
                   return std::vector<Bytes>{Concat({0x12, 0x06}, r)};
                 },
                 [](const Bytes& a) {
                   return std::vector<Bytes>{Concat({0xF1, 0x06}, a)};
                 }},
        // Seven are segmented: 5 in the first frame, the flow control frames
        // carry the address and 3 bytes (the ECU unpadded, the tester padded
        // to 8 as always).
        WireCase{"ExtendedClassicSevenAreSegmented", kExtended11, kCan, 0, 0, 7, 7,
                 [](const Bytes& r) {
                   return std::vector<Bytes>{Concat({0x12, 0x10, 0x07}, Slice(r, 0, 4)),
                                             Concat({0x12, 0x21}, Slice(r, 5, 6)),
                                             T({0x12, 0x30, 0x00, 0x00}) + Fill(4, kTesterFill)};
                 },
                 [](const Bytes& a) {
                   return std::vector<Bytes>{T({0xF1, 0x30, 0x00, 0x00}),
                                             Concat({0xF1, 0x10, 0x07}, Slice(a, 0, 4)),
                                             Concat({0xF1, 0x21}, Slice(a, 5, 6))};
                 }},
        // Mixed on 29-bit identifiers, padded to 8: 6 bytes a consecutive
        // frame, the last one filled.
        WireCase{"Mixed29ClassicPadded", kMixed29, kCan, 1, 0, 13, 2,
                 [](const Bytes& r) {
                   return std::vector<Bytes>{Concat({0x5A, 0x10, 0x0D}, Slice(r, 0, 4)),
                                             Concat({0x5A, 0x21}, Slice(r, 5, 10)),
                                             Concat({0x5A, 0x22}, Slice(r, 11, 12)) +
                                                 Fill(4, kTesterFill)};
                 },
                 [](const Bytes& a) {
                   return std::vector<Bytes>{T({0x5A, 0x30, 0x00, 0x00}) + Fill(4, kEcuFill),
                                             Concat({0x5A, 0x02}, a) + Fill(4, kEcuFill)};
                 }},
        // CAN FD 64: 61 bytes in the escape form (address, 00, length).
        WireCase{"ExtendedFdSingleFrameOf61", kExtended11, kFd64, 0, 0, 61, 61,
                 [](const Bytes& r) {
                   return std::vector<Bytes>{Concat({0x12, 0x00, 0x3D}, r)};
                 },
                 [](const Bytes& a) {
                   return std::vector<Bytes>{Concat({0xF1, 0x00, 0x3D}, a)};
                 }},
        // 62 bytes: a first frame of 61 and a consecutive frame of 3 bytes.
        WireCase{"ExtendedFd62AreSegmented", kExtended29, kFd64, 0, 0, 62, 3,
                 [](const Bytes& r) {
                   return std::vector<Bytes>{Concat({0x12, 0x10, 0x3E}, Slice(r, 0, 60)),
                                             T({0x12, 0x21, r[61]})};
                 },
                 [](const Bytes& a) {
                   return std::vector<Bytes>{T({0xF1, 0x30, 0x00, 0x00}), Concat({0xF1, 0x03}, a)};
                 }},
        // Seven bytes do not fit the short form behind an address byte: the
        // escape form, 10 bytes, in the CAN FD frame of 12.
        WireCase{"ExtendedFdSevenTakeTheEscapeForm", kExtended11, kFd64, 0, 0, 7, 7,
                 [](const Bytes& r) {
                   return std::vector<Bytes>{Concat({0x12, 0x00, 0x07}, r) + Fill(2, kTesterFill)};
                 },
                 [](const Bytes& a) {
                   return std::vector<Bytes>{Concat({0xF1, 0x00, 0x07}, a) + Fill(2, kEcuFill)};
                 }},
        // Padding 2 on CAN FD: by default the short form in the frame of 64,
        // as older peers expect it; the ISO option takes the escape form
        // there, since the frame, address byte included, is longer than 8.
        WireCase{"MixedFdPaddedShortForm", kMixed11, kFd64, 2, 0, 5, 5,
                 [](const Bytes& r) {
                   return std::vector<Bytes>{Concat({0x5A, 0x05}, r) + Fill(57, kTesterFill)};
                 },
                 [](const Bytes& a) {
                   return std::vector<Bytes>{Concat({0x5A, 0x05}, a) + Fill(57, kEcuFill)};
                 }},
        WireCase{"MixedFdPaddedIsoStrict", kMixed11, kFd64, 2, OXEL_OPTION_ISO_STRICT, 5, 5,
                 [](const Bytes& r) {
                   return std::vector<Bytes>{Concat({0x5A, 0x00, 0x05}, r) + Fill(56, kTesterFill)};
                 },
                 [](const Bytes& a) {
                   return std::vector<Bytes>{Concat({0x5A, 0x05}, a) + Fill(57, kEcuFill)};
                 }},
        // The ISO option keeps the short form where the frame stays at 8
        // bytes with its address byte: 6 bytes unpadded; 7 take the escape
        // form in any case.
        WireCase{"ExtendedFdIsoStrictSixShort", kExtended11, kFd64, 0, OXEL_OPTION_ISO_STRICT, 6, 6,
                 [](const Bytes& r) {
                   return std::vector<Bytes>{Concat({0x12, 0x06}, r)};
                 },
                 [](const Bytes& a) {
                   return std::vector<Bytes>{Concat({0xF1, 0x06}, a)};
                 }},
        WireCase{"ExtendedFdIsoStrictPadded1Seven", kExtended11, kFd64, 1, OXEL_OPTION_ISO_STRICT,
                 7, 2,
                 [](const Bytes& r) {
                   return std::vector<Bytes>{Concat({0x12, 0x00, 0x07}, r) + Fill(2, kTesterFill)};
                 },
                 [](const Bytes& a) {
                   return std::vector<Bytes>{Concat({0xF1, 0x02}, a) + Fill(4, kEcuFill)};
                 }}),
    [](const ::testing::TestParamInfo<WireCase>& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// Capacities at the boundaries, both directions

struct BoundaryCase {
  const char* name;
  Link link;
  size_t length;       // of the request and of the answer
  bool single;         // one single frame
  Bytes firstPci;      // the first frame's PCI bytes after the address
  size_t firstCarries; // message bytes in the first frame
};

void PrintTo(const BoundaryCase& c, std::ostream* os) {
  *os << c.name;
}

// The length of an unpadded frame of k bytes (the CAN FD length rule).
size_t Unpadded(size_t k, const Link& link) {
  isotp::FrameFormat format;
  format.maxFrameLen = link.maxFrameLen;
  format.padding = 0;
  return isotp::PaddedLength(k, format);
}

class Boundaries : public ::testing::TestWithParam<std::tuple<Form, BoundaryCase>> {};

// The request as the ECU received it (address byte, PCI, every
// consecutive frame full but the last, which is as short as the CAN FD
// length rule allows with padding 0) and the answer of the same length,
// both reassembled whole.
TEST_P(Boundaries, FramesCarryWhatTheAddressByteLeaves) {
  const auto& [form, c] = GetParam();
  Bench bench(Mode::Threaded, form, c.link, 0);
  bench.answerLength = c.length;
  const Bytes request = RequestOf(c.length);

  const Outcome out = bench.Request(request);

  ASSERT_EQ(out.status, OXEL_STATUS_OK);
  EXPECT_TRUE(oxeltest::SameBytes(out.data, Slice(AnswerOf(c.length), 1, c.length - 1)));
  ASSERT_TRUE(bench.ecu->WaitForRequests(1, 5s));
  EXPECT_TRUE(oxeltest::SameBytes(bench.ecu->Requests().at(0), request));

  // The request's frames; the tester's flow control frames of the answer
  // carry its address byte too.
  std::vector<Bytes> frames;
  for (const Bytes& f : bench.TesterFrames()) {
    ASSERT_GE(f.size(), 2u);
    ASSERT_EQ(f[0], TesterByte(form));
    if (f[1] >> 4 != 3)
      frames.push_back(f);
  }
  if (c.single) {
    // The short form up to 6 bytes, the escape form above.
    const size_t header = c.length <= 6 ? 2 : 3;
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].size(), Unpadded(header + c.length, c.link));
    return;
  }
  const size_t m = c.link.maxFrameLen;
  ASSERT_EQ(frames[0].size(), m);
  EXPECT_EQ(Hex(Slice(frames[0], 1, c.firstPci.size())), Hex(c.firstPci));
  EXPECT_EQ(m - 1 - c.firstPci.size(), c.firstCarries);
  const size_t cfs = (c.length - c.firstCarries + m - 3) / (m - 2);
  ASSERT_EQ(frames.size(), 1 + cfs);
  for (size_t i = 1; i + 1 < frames.size(); ++i)
    ASSERT_EQ(frames[i].size(), m) << "frame " << i;
  const size_t last = c.length - c.firstCarries - (cfs - 1) * (m - 2);
  EXPECT_EQ(frames.back().size(), Unpadded(2 + last, c.link));
}

INSTANTIATE_TEST_SUITE_P(
    Addressing, Boundaries,
    ::testing::Combine(
        ::testing::ValuesIn(kForms),
        ::testing::Values(
            BoundaryCase{"Can6", kCan, 6, true, {}, 0},
            BoundaryCase{"Can7", kCan, 7, false, {0x10, 0x07}, 5},
            BoundaryCase{"Can4095", kCan, 4095, false, {0x1F, 0xFF}, 5},
            // The 32-bit length on classic frames leaves one byte.
            BoundaryCase{
                "Can2016_4096", kCan2016, 4096, false, {0x10, 0x00, 0x00, 0x00, 0x10, 0x00}, 1},
            BoundaryCase{"Fd16_13", kFd16, 13, true, {}, 0},
            BoundaryCase{"Fd16_14", kFd16, 14, false, {0x10, 0x0E}, 13},
            BoundaryCase{"Fd64_61", kFd64, 61, true, {}, 0},
            BoundaryCase{"Fd64_62", kFd64, 62, false, {0x10, 0x3E}, 61},
            BoundaryCase{"Fd64_4095", kFd64, 4095, false, {0x1F, 0xFF}, 61},
            BoundaryCase{
                "Fd64_4096", kFd64, 4096, false, {0x10, 0x00, 0x00, 0x00, 0x10, 0x00}, 57})),
    [](const ::testing::TestParamInfo<std::tuple<Form, BoundaryCase>>& p) {
      return std::string(std::get<0>(p.param).name) + "_" + std::get<1>(p.param).name;
    });

} // namespace
} // namespace addrtest
