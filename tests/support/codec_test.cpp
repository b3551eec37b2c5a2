// SPDX-License-Identifier: MIT
// The test side's own ISO 15765-2 codec (simecu/isotpcodec.h), on its own and
// without threads: the peers, the simulated ECU and the benchmarks judge the
// library by it, so a fault here would hide one there.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "isotpcodec.h"
#include "testbytes.h"

namespace {

using isotp::FrameFormat;
using isotp::FrameKind;
using isotp::Pci;
using oxeltest::Bytes;
using oxeltest::Concat;
using oxeltest::Hex;
using oxeltest::Padded;
using oxeltest::Pattern;

// One received frame and what ParsePci must make of it. Rows that expect Invalid are compared on
// kind alone, so their remaining fields are zero or false only to fill the initializer.
struct PciCase {
  const char* name;
  Bytes frame;
  FrameKind kind;
  uint32_t length; // Single, First
  // Index of the first payload byte, after the length bytes: 1 for a short single frame, 2 for an
  // escaped single frame or a first frame with a 12-bit length, 6 for a first frame with a 32-bit
  // length.
  size_t dataOffset;
  bool escape;
  bool strictForm; // Single: the 2016 edition's form for this frame length
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// PciCase. Without it a failing row would be dumped as raw bytes.
void PrintTo(const PciCase& c, std::ostream* os) {
  *os << c.name;
}

// The PCI of c.frame, read after `addressBytes` address bytes, as the case says.
void ExpectPci(const PciCase& c, size_t addressBytes) {
  const Pci pci = isotp::ParsePci(c.frame, addressBytes);
  ASSERT_EQ(pci.kind, c.kind) << Hex(c.frame);
  if (c.kind == FrameKind::Invalid)
    return;
  EXPECT_EQ(pci.length, c.length);
  EXPECT_EQ(pci.dataOffset, c.dataOffset);
  EXPECT_EQ(pci.escape, c.escape);
  if (c.kind == FrameKind::Single) {
    EXPECT_EQ(isotp::StrictSingleFrameForm(pci, c.frame.size()), c.strictForm);
  }
}

class ParsePci : public ::testing::TestWithParam<PciCase> {};

TEST_P(ParsePci, ReadsTheProtocolControlInformation) {
  ExpectPci(GetParam(), 0);
}

// The rows sit on both sides of each length limit. A single frame must hold all the bytes it
// claims: 0x3E (62) fits behind two header bytes in 64, 0x3F does not. A first frame must announce
// more than a single frame of its size could carry: at least 8 in 8 bytes, 11 in 12, 63 in 64. The
// 32-bit length is accepted even for values that twelve bits could hold, such as 0x67, but zero is
// refused. The generator at the end makes each name part of the test name, so names must be unique
// and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ParsePci,
    ::testing::Values(
        PciCase{"empty", {}, FrameKind::Invalid, 0, 0, false, false},
        PciCase{"sf_3_in_8", Padded({0x03, 1, 2, 3}, 8), FrameKind::Single, 3, 1, false, true},
        PciCase{"sf_3_unpadded", {0x03, 1, 2, 3}, FrameKind::Single, 3, 1, false, true},
        PciCase{"sf_3_short_by_one", {0x03, 1, 2}, FrameKind::Invalid, 0, 0, false, false},
        PciCase{"sf_7_in_8", Concat({{0x07}, Pattern(7)}), FrameKind::Single, 7, 1, false, true},
        PciCase{"sf_dl_0_reserved", Padded({0x00}, 8), FrameKind::Invalid, 0, 0, false, false},
        PciCase{"sf_dl_8_reserved", Padded({0x08}, 12), FrameKind::Invalid, 0, 0, false, false},
        PciCase{"sf_dl_15_reserved", Padded({0x0F}, 16), FrameKind::Invalid, 0, 0, false, false},
        PciCase{"sf_short_in_64", Padded({0x03, 1, 2, 3}, 64), FrameKind::Single, 3, 1, false,
                false},
        PciCase{"sf_escape_20_in_24", Padded(Concat({{0x00, 0x14}, Pattern(20)}), 24),
                FrameKind::Single, 20, 2, true, true},
        PciCase{"sf_escape_62_in_64", Concat({{0x00, 0x3E}, Pattern(62)}), FrameKind::Single, 62, 2,
                true, true},
        PciCase{"sf_escape_63_in_64", Concat({{0x00, 0x3F}, Pattern(62)}), FrameKind::Invalid, 0, 0,
                false, false},
        PciCase{"sf_escape_3_in_64", Padded({0x00, 0x03, 1, 2, 3}, 64), FrameKind::Single, 3, 2,
                true, true},
        PciCase{"sf_escape_in_8", Padded({0x00, 0x05, 1, 2, 3, 4, 5}, 8), FrameKind::Single, 5, 2,
                true, false},
        PciCase{"sf_escape_two_bytes", {0x00, 0x01}, FrameKind::Invalid, 0, 0, false, false},
        PciCase{"ff_8_in_8", Concat({{0x10, 0x08}, Pattern(6)}), FrameKind::First, 8, 2, false,
                false},
        PciCase{"ff_7_below_min", Concat({{0x10, 0x07}, Pattern(6)}), FrameKind::Invalid, 0, 0,
                false, false},
        PciCase{"ff_4095", Concat({{0x1F, 0xFF}, Pattern(6)}), FrameKind::First, 4095, 2, false,
                false},
        PciCase{"ff_short_frame", {0x10, 0x14, 1, 2, 3}, FrameKind::Invalid, 0, 0, false, false},
        PciCase{"ff_63_in_64", Concat({{0x10, 0x3F}, Pattern(62)}), FrameKind::First, 63, 2, false,
                false},
        PciCase{"ff_62_in_64_below_min", Concat({{0x10, 0x3E}, Pattern(62)}), FrameKind::Invalid, 0,
                0, false, false},
        PciCase{"ff_11_in_12", Concat({{0x10, 0x0B}, Pattern(10)}), FrameKind::First, 11, 2, false,
                false},
        PciCase{"ff_escape_4096", Concat({{0x10, 0x00, 0x00, 0x00, 0x10, 0x00}, Pattern(2)}),
                FrameKind::First, 4096, 6, true, false},
        PciCase{"ff_escape_4g", Concat({{0x10, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}, Pattern(58)}),
                FrameKind::First, 0xFFFFFFFFu, 6, true, false},
        PciCase{"ff_escape_small_but_valid",
                Concat({{0x10, 0x00, 0x00, 0x00, 0x00, 0x67}, Pattern(2)}), FrameKind::First, 0x67,
                6, true, false},
        PciCase{"ff_escape_zero", Concat({{0x10, 0x00, 0x00, 0x00, 0x00, 0x00}, Pattern(2)}),
                FrameKind::Invalid, 0, 0, false, false},
        PciCase{"ff_escape_63_in_64_below_min",
                Concat({{0x10, 0x00, 0x00, 0x00, 0x00, 0x3E}, Pattern(58)}), FrameKind::Invalid, 0,
                0, false, false},
        PciCase{"cf", {0x2F, 1, 2}, FrameKind::Consecutive, 0, 1, false, false},
        PciCase{"fc", {0x31, 0x08, 0xF1}, FrameKind::FlowControl, 0, 0, false, false},
        PciCase{"fc_two_bytes", {0x30, 0x00}, FrameKind::Invalid, 0, 0, false, false},
        PciCase{"reserved_nibble", Padded({0x40}, 8), FrameKind::Invalid, 0, 0, false, false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ParsePciFields, SequenceNumberAndFlowControlParameters) {
  // The low nibble of the first byte is the sequence number: 0x2A gives 0x0A.
  EXPECT_EQ(isotp::ParsePci(Bytes{0x2A, 1}).sequence, 0x0A);
  // The low nibble 2 is the flow status; block size and separation time are the next two bytes,
  // and the padding after them is ignored.
  const Pci fc = isotp::ParsePci(Padded({0x32, 0x05, 0x7F}, 8));
  EXPECT_EQ(fc.flowStatus, isotp::kOverflow);
  EXPECT_EQ(fc.blockSize, 5);
  EXPECT_EQ(fc.stMin, 0x7F);
}

TEST(ReassemblerAfterAnAddressByte, TakesNoAddressIntoTheMessage) {
  using Result = isotp::Reassembler::Result;
  isotp::Reassembler r(100, 1);
  EXPECT_EQ(r.Feed(Concat({{0xF1, 0x10, 0x0C}, Pattern(5, 1)})), Result::Started);
  EXPECT_EQ(r.Feed(Bytes{0xF1, 0x21}), Result::Ignored); // no data
  EXPECT_EQ(r.Feed(Concat({{0xF1, 0x21}, Pattern(6, 6)})), Result::Continued);
  EXPECT_EQ(r.Feed(Concat({{0xF1, 0x22}, Pattern(1, 12), {0xAA, 0xAA}})), Result::Complete);
  EXPECT_EQ(r.Message(), Pattern(12, 1));
  EXPECT_EQ(r.Feed(Concat({{0xF1, 0x03}, Pattern(3, 7), {0xAA, 0xAA, 0xAA}})), Result::Complete);
  EXPECT_EQ(r.Message(), Pattern(3, 7));
}

TEST(StMinDuration, MillisecondsMicrosecondsAndReservedValues) {
  using std::chrono::microseconds;
  // Up to 0x7F the byte counts milliseconds; 0xF1 to 0xF9 count steps of 100 microseconds, so 0xF9
  // is 900. The reserved values on either side of that range fall back to the longest time, 127
  // ms.
  const std::pair<uint8_t, microseconds> cases[] = {
      {0x00, microseconds(0)},      {0x01, microseconds(1000)},   {0x7F, microseconds(127000)},
      {0x80, microseconds(127000)}, {0xF0, microseconds(127000)}, {0xF1, microseconds(100)},
      {0xF9, microseconds(900)},    {0xFA, microseconds(127000)}, {0xFF, microseconds(127000)},
  };
  for (const auto& [byte, expected] : cases)
    EXPECT_EQ(isotp::StMinDuration(byte), expected) << int{byte};
}

TEST(FrameLengths, CanFdStepsAndThePaddingModes) {
  // Lengths round up to the next size a CAN FD frame can have, and anything below 8 gives 8: 33
  // becomes 48, 49 becomes 64.
  const std::pair<size_t, size_t> fd[] = {{1, 8},   {8, 8},   {9, 12},  {12, 12}, {13, 16},
                                          {20, 20}, {21, 24}, {25, 32}, {33, 48}, {49, 64}};
  for (const auto& [k, expected] : fd)
    EXPECT_EQ(isotp::CanFdLength(k), expected) << k;
  struct Case {
    uint8_t padding, maxFrameLen;
    size_t k, expected;
  };
  // Mode 0 leaves frames of up to 8 bytes as they are, mode 1 fills them to 8, and mode 2 fills
  // every frame to maxFrameLen. Above 8 bytes modes 0 and 1 still round up to a CAN FD length, so
  // 22 becomes 24. The unknown mode 7 acts like mode 0.
  const Case cases[] = {{0, 8, 3, 3},    {1, 8, 3, 8},    {2, 8, 3, 8},    {0, 64, 3, 3},
                        {1, 64, 3, 8},   {2, 64, 3, 64},  {0, 64, 22, 24}, {1, 64, 22, 24},
                        {2, 64, 22, 64}, {7, 64, 10, 12}, {7, 8, 2, 2}};
  for (const auto& c : cases) {
    FrameFormat f;
    f.padding = c.padding;
    f.maxFrameLen = c.maxFrameLen;
    EXPECT_EQ(isotp::PaddedLength(c.k, f), c.expected)
        << "padding " << int{c.padding} << " M " << int{c.maxFrameLen} << " k " << c.k;
  }
}

// A message, given by its length alone, and the exact frames Segment must cut it into under the
// given format.
struct BuildCase {
  const char* name;
  FrameFormat format;
  size_t messageLength;
  std::vector<std::string> frames; // Segment's output, as hex
};

void PrintTo(const BuildCase& c, std::ostream* os) {
  *os << c.name;
}

// The fill is 0xCC so that padding stands out from the counting payload bytes in the expected hex
// strings.
FrameFormat Format(uint8_t maxFrameLen, uint8_t padding, bool strictSingleFrame = false,
                   bool escapeFirstFrame = false) {
  FrameFormat f;
  f.maxFrameLen = maxFrameLen;
  f.padding = padding;
  f.fill = 0xCC;
  f.strictSingleFrame = strictSingleFrame;
  f.escapeFirstFrame = escapeFirstFrame;
  return f;
}

// Every message is Pattern(n, 1): bytes 01 02 03 ... Segment makes the
// case's frames of it, and `r` rebuilds the message from them.
void ExpectSegmentsAndReassembly(const BuildCase& c, isotp::Reassembler& r) {
  const Bytes message = Pattern(c.messageLength, 1);
  std::vector<std::string> frames;
  for (const auto& f : isotp::Segment(message, c.format))
    frames.push_back(Hex(f));
  EXPECT_EQ(frames, c.frames);

  isotp::Reassembler::Result last = isotp::Reassembler::Result::Ignored;
  for (const auto& f : isotp::Segment(message, c.format))
    last = r.Feed(f);
  EXPECT_EQ(last, isotp::Reassembler::Result::Complete);
  EXPECT_EQ(r.Message(), message);
}

class Segmenting : public ::testing::TestWithParam<BuildCase> {};

TEST_P(Segmenting, FramesOfOneMessage) {
  isotp::Reassembler r;
  ExpectSegmentsAndReassembly(GetParam(), r);
}

// With 16-byte frames, a 24-byte message puts 14 bytes in the first frame. The other 10 and their
// header byte make 11, which rounds up to 12 with one fill byte. A 20-byte message leaves 6, so
// its last frame is 7 bytes long and goes out unpadded.
INSTANTIATE_TEST_SUITE_P(
    Table, Segmenting,
    ::testing::Values(
        BuildCase{"sf_unpadded", Format(8, 0), 2, {"02 01 02"}},
        BuildCase{"sf_padded", Format(8, 1), 2, {"02 01 02 CC CC CC CC CC"}},
        BuildCase{"sf_7", Format(8, 0), 7, {"07 01 02 03 04 05 06 07"}},
        BuildCase{"sf_short_form_in_fd", Format(64, 0), 3, {"03 01 02 03"}},
        BuildCase{"sf_strict_escape_in_64",
                  Format(64, 2, true),
                  3,
                  {Hex(Padded({0x00, 0x03, 1, 2, 3}, 64, 0xCC))}},
        BuildCase{"sf_escape_9_in_12", Format(64, 0), 9, {"00 09 01 02 03 04 05 06 07 08 09 CC"}},
        BuildCase{"ff_cf_classic", Format(8, 0), 10, {"10 0A 01 02 03 04 05 06", "21 07 08 09 0A"}},
        BuildCase{"ff_cf_classic_padded",
                  Format(8, 1),
                  10,
                  {"10 0A 01 02 03 04 05 06", "21 07 08 09 0A CC CC CC"}},
        BuildCase{"ff_forced_escape",
                  Format(8, 0, false, true),
                  9,
                  {"10 00 00 00 00 09 01 02", "21 03 04 05 06 07 08 09"}},
        BuildCase{"fd_ff_cf_to_can_fd_length",
                  Format(16, 0),
                  24,
                  {"10 18 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E",
                   "21 0F 10 11 12 13 14 15 16 17 18 CC"}},
        BuildCase{"fd_last_cf_of_8_bytes_unpadded",
                  Format(16, 0),
                  20,
                  {"10 14 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E", "21 0F 10 11 12 13 14"}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Segmenting, EscapeFirstFrameAboveTwelveBitsAndSequenceWrap) {
  // 4096 is the first length that no longer fits in twelve bits. The header then takes six bytes,
  // and the first frame has room for only two bytes of data.
  const Bytes message = Pattern(4096, 0);
  const auto frames = isotp::Segment(message, Format(8, 0));
  EXPECT_EQ(Hex(frames[0]), "10 00 00 00 10 00 00 01");
  ASSERT_GT(frames.size(), 17u);
  // The first frame counts as number 0, so frames[n] carries n modulo 16: index 15 gives 0x2F, and
  // index 16 wraps to 0x20 rather than 0x21.
  EXPECT_EQ(frames[15][0], 0x2F);
  EXPECT_EQ(frames[16][0], 0x20);
  EXPECT_EQ(frames[17][0], 0x21);
  // 4095 is the largest length the two-byte header can hold, leaving six data bytes.
  EXPECT_EQ(Hex(isotp::Segment(Pattern(4095, 0), Format(8, 0))[0]), "1F FF 00 01 02 03 04 05");
}

TEST(SingleAndFlowControlFrames, Forms) {
  const Bytes three{1, 2, 3};
  // Without the strict flag the short header is kept even when the frame is filled to 64 bytes.
  EXPECT_EQ(Hex(isotp::SingleFrame(three.data(), 3, Format(64, 2))),
            Hex(Padded({0x03, 1, 2, 3}, 64, 0xCC)));
  EXPECT_EQ(Hex(isotp::SingleFrame(three.data(), 3, Format(64, 2, true))),
            Hex(Padded({0x00, 0x03, 1, 2, 3}, 64, 0xCC)));
  // A strict frame of at most 8 bytes keeps the short form.
  EXPECT_EQ(Hex(isotp::SingleFrame(three.data(), 3, Format(64, 1, true))),
            "03 01 02 03 CC CC CC CC");
  EXPECT_EQ(Hex(isotp::FlowControlFrame(isotp::kWait, 4, 0x0A, Format(8, 0))), "31 04 0A");
  // Flow control is filled to 8 bytes only, even in the mode that fills other frames to
  // maxFrameLen.
  EXPECT_EQ(Hex(isotp::FlowControlFrame(isotp::kClearToSend, 0, 0, Format(64, 2))),
            "30 00 00 CC CC CC CC CC");
  // The caller may pass a running count: 17 is reduced to its low nibble, 1.
  EXPECT_EQ(Hex(isotp::ConsecutiveFrame(17, three.data(), 3, Format(8, 2))),
            "21 01 02 03 CC CC CC CC");
}

// The reassembler follows ISO 15765-2's receiver: a single or a first frame
// ends a message in progress, a consecutive frame out of sequence drops it,
// a first frame above the limit is refused.
TEST(Reassembler, SequenceRestartAndLimit) {
  using Result = isotp::Reassembler::Result;
  struct Step {
    Bytes frame;
    Result result;
  };
  // Announces 10 bytes and carries 1 to 6, so one consecutive frame with the last four completes
  // it.
  const Bytes ff = Concat({{0x10, 0x0A}, Pattern(6, 1)});
  // The steps share one reassembler, so each result depends on the rows before it; adding or
  // moving a row can change what later rows must expect.
  const std::vector<Step> steps = {
      {{0x21, 1}, Result::Ignored}, // nothing in progress
      {ff, Result::Started},
      {{0x30, 0, 0}, Result::Ignored},
      {{0x22, 9, 9, 9, 9}, Result::SequenceError},
      {{0x21, 7, 8, 9, 10}, Result::Ignored}, // the message was dropped
      {ff, Result::Started},
      {Padded({0x02, 0x3E, 0x00}, 8), Result::Complete}, // a single frame ends it
      {{0x21, 7, 8, 9, 10}, Result::Ignored},
      {ff, Result::Started},
      {ff, Result::Started}, // a first frame restarts it
      {{0x21, 7, 8, 9, 10, 0xEE, 0xEE}, Result::Complete},
  };
  isotp::Reassembler r(100);
  // A mismatch does not stop the loop, and the step number tells which row failed; the first
  // failing step is the one to look at, as later ones may only follow from it.
  for (size_t i = 0; i < steps.size(); ++i)
    EXPECT_EQ(r.Feed(steps[i].frame), steps[i].result) << "step " << i;
  EXPECT_EQ(r.Message(), Pattern(10, 1)) << "the fill bytes of the last frame are not taken";
  // 0x65 is 101, one above the limit of 100 given to the constructor. The frame itself is well
  // formed, so only the limit can refuse it.
  EXPECT_EQ(r.Feed(Concat({{0x10, 0x65}, Pattern(6)})), Result::TooLong);
  // A refused first frame must not leave a message in progress.
  EXPECT_FALSE(r.Active());
}

} // namespace

// ---------------------------------------------------------------------------
// Extended and mixed addressing: one address byte in front of the PCI, with
// every length rule counting that byte

class ParseAddressedPci : public ::testing::TestWithParam<PciCase> {};

TEST_P(ParseAddressedPci, ReadsThePciAfterTheAddressByte) {
  ExpectPci(GetParam(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseAddressedPci,
    ::testing::Values(
        PciCase{"address_alone", {0x12}, FrameKind::Invalid, 0, 0, false, false},
        PciCase{"sf_6_in_8", Concat({{0x12, 0x06}, Pattern(6)}), FrameKind::Single, 6, 2, false,
                true},
        // Seven bytes do not fit the short form behind an address byte.
        PciCase{"sf_dl_7_reserved", Padded({0x12, 0x07}, 12), FrameKind::Invalid, 0, 0, false,
                false},
        PciCase{"sf_7_in_8_too_long", Concat({{0x12, 0x07}, Pattern(6)}), FrameKind::Invalid, 0, 0,
                false, false},
        PciCase{"sf_escape_61_in_64", Concat({{0x12, 0x00, 0x3D}, Pattern(61)}), FrameKind::Single,
                61, 3, true, true},
        PciCase{"sf_escape_62_in_64", Concat({{0x12, 0x00, 0x3E}, Pattern(61)}), FrameKind::Invalid,
                0, 0, false, false},
        PciCase{"sf_escape_in_8", Padded({0x12, 0x00, 0x02, 1, 2}, 8), FrameKind::Single, 2, 3,
                true, false},
        // FF_DLmin counts the address byte: 7 on classic CAN, 62 in 64.
        PciCase{"ff_7_in_8", Concat({{0x12, 0x10, 0x07}, Pattern(5)}), FrameKind::First, 7, 3,
                false, false},
        PciCase{"ff_6_below_min", Concat({{0x12, 0x10, 0x06}, Pattern(5)}), FrameKind::Invalid, 0,
                0, false, false},
        PciCase{"ff_62_in_64", Concat({{0x12, 0x10, 0x3E}, Pattern(61)}), FrameKind::First, 62, 3,
                false, false},
        PciCase{"ff_61_in_64_below_min", Concat({{0x12, 0x10, 0x3D}, Pattern(61)}),
                FrameKind::Invalid, 0, 0, false, false},
        PciCase{"ff_escape_4096", Concat({{0x12, 0x10, 0x00, 0x00, 0x00, 0x10, 0x00}, {1}}),
                FrameKind::First, 4096, 7, true, false},
        PciCase{"ff_short_frame", Concat({{0x12, 0x10, 0x14}, Pattern(4)}), FrameKind::Invalid, 0,
                0, false, false},
        PciCase{"cf", {0x12, 0x2F, 1}, FrameKind::Consecutive, 0, 2, false, false},
        PciCase{"cf_sequence_1", {0x12, 0x21, 1}, FrameKind::Consecutive, 0, 2, false, false},
        PciCase{"fc", {0x12, 0x30, 0x08, 0xF1}, FrameKind::FlowControl, 0, 0, false, false},
        PciCase{"fc_tester_address",
                {0xF1, 0x30, 0x08, 0x00},
                FrameKind::FlowControl,
                0,
                0,
                false,
                false},
        PciCase{"fc_two_bytes", {0x12, 0x30, 0x00}, FrameKind::Invalid, 0, 0, false, false},
        PciCase{"fc_tester_address_two_bytes",
                {0xF1, 0x30, 0x08},
                FrameKind::Invalid,
                0,
                0,
                false,
                false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ParseAddressedPciFields, FlowControlParametersAfterTheAddressByte) {
  EXPECT_EQ(isotp::ParsePci(Bytes{0xF1, 0x30, 0x08, 0x7F}, 1).stMin, 0x7F);
}

FrameFormat Addressed(FrameFormat f, uint8_t address) {
  f.address = address;
  return f;
}

class SegmentingAddressed : public ::testing::TestWithParam<BuildCase> {};

TEST_P(SegmentingAddressed, FramesOfOneMessage) {
  isotp::Reassembler r(size_t{1} << 20, 1);
  ExpectSegmentsAndReassembly(GetParam(), r);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SegmentingAddressed,
    ::testing::Values(
        BuildCase{"sf_6", Addressed(Format(8, 0), 0x12), 6, {"12 06 01 02 03 04 05 06"}},
        BuildCase{"sf_padded", Addressed(Format(8, 1), 0x5A), 2, {"5A 02 01 02 CC CC CC CC"}},
        BuildCase{"ff_cf_7",
                  Addressed(Format(8, 0), 0x12),
                  7,
                  {"12 10 07 01 02 03 04 05", "12 21 06 07"}},
        BuildCase{"sf_escape_7_in_12",
                  Addressed(Format(64, 0), 0x12),
                  7,
                  {"12 00 07 01 02 03 04 05 06 07 CC CC"}},
        // Six bytes stay in the short form under the strict rule: with the
        // address byte the frame is 8 bytes long.
        BuildCase{"sf_strict_6_in_8",
                  Addressed(Format(64, 0, true), 0x12),
                  6,
                  {"12 06 01 02 03 04 05 06"}},
        BuildCase{"ff_forced_escape",
                  Addressed(Format(8, 0, false, true), 0x12),
                  7,
                  {"12 10 00 00 00 00 07 01", "12 21 02 03 04 05 06 07"}},
        BuildCase{"fd16_ff_cf",
                  Addressed(Format(16, 0), 0x5A),
                  20,
                  {"5A 10 14 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D",
                   "5A 21 0E 0F 10 11 12 13 14 CC CC CC"}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(AddressedFrames, CapacitiesAndFlowControl) {
  const FrameFormat classic = Addressed(Format(8, 0), 0x12);
  const FrameFormat fd = Addressed(Format(64, 0), 0x12);
  EXPECT_EQ(isotp::SingleFrameCapacity(classic), 6u);
  EXPECT_EQ(isotp::SingleFrameCapacity(fd), 61u);
  EXPECT_EQ(isotp::FirstFrameCapacity(100, classic), 5u);
  EXPECT_EQ(isotp::FirstFrameCapacity(5000, fd), 57u);
  EXPECT_EQ(isotp::ConsecutiveFrameCapacity(fd), 62u);
  EXPECT_EQ(Hex(isotp::FlowControlFrame(isotp::kWait, 4, 0x0A, classic)), "12 31 04 0A");
  EXPECT_EQ(Hex(isotp::FlowControlFrame(isotp::kClearToSend, 2, 1, Addressed(Format(64, 2), 0x5A))),
            "5A 30 02 01 CC CC CC CC");
  // The reassembler reads consecutive frames after the address byte.
  isotp::Reassembler r(100, 1);
  EXPECT_EQ(r.Feed(Bytes{0x12, 0x10, 0x07, 1, 2, 3, 4, 5}), isotp::Reassembler::Result::Started);
  EXPECT_EQ(r.Feed(Bytes{0x12, 0x21}), isotp::Reassembler::Result::Ignored);
  EXPECT_EQ(r.Feed(Bytes{0x12, 0x21, 6, 7, 0xCC}), isotp::Reassembler::Result::Complete);
  EXPECT_EQ(r.Message(), Pattern(7, 1));
}
