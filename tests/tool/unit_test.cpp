// SPDX-License-Identifier: MIT
// oxeltool's pure parts: the command line, the SocketCAN frame conversion,
// the candump trace format and the timing analysis of recorded frames.
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <linux/can/error.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "analysis/decode.h"
#include "analysis/timing.h"
#include "analysis/trace.h"
#include "analysis/traceanalysis.h"
#include "base/input.h"
#include "base/names.h"
#include "base/options.h"
#include "buses/bus.h"
#include "buses/frameconv.h"
#include "cli/args.h"
#include "commands/commands.h"
#include "session/refusals.h"
#include "session/tester.h"

namespace {

using oxeltool::Options;
using oxeltool::ParseArgs;
using ::testing::HasSubstr;

// ------------------------------------------------------------ command line

// Each row: arguments, and a check of what they set.
struct OptionCase {
  // The words after the program name, in the order typed. ParseArgs gets them as they stand.
  std::vector<std::string> args;
  // Runs on the parsed options and returns true when they hold what the row set. A std::function
  // prints nothing useful when it fails, so the row also carries a label.
  std::function<bool(const Options&)> check;
  const char* what;
};

// Checks the spellings ParseArgs must accept. Rows name a command as well, because a line of
// options alone is an error of its own ("no command"). Two number rules show in the table: times
// take decimal or 0x hex, so 50 and 0x32 give the same P2, and a leading zero does not mean octal,
// so --stmin 010 is 10 and not 8.
TEST(ToolOptions, ValuesForms) {
  const OptionCase cases[] = {
      {{"--fd", "demo"}, [](const Options& o) { return o.fd && o.FrameLen() == 64; }, "fd 64"},
      {{"--fd", "--dlen", "12", "demo"},
       [](const Options& o) { return o.FrameLen() == 12; },
       "dlen"},
      {{"--p2=50", "demo"}, [](const Options& o) { return o.p2 == 50; }, "--opt=value"},
      {{"demo", "--p2", "0x32"}, [](const Options& o) { return o.p2 == 50; }, "after command, hex"},
      {{"--tx-id", "0x18DA10F1", "demo"},
       [](const Options& o) { return o.txId == 0x18DA10F1u; },
       "extended id"},
      {{"--tx-id", "0x1FFFFFFF", "demo"},
       [](const Options& o) { return o.txId == 0x1FFFFFFFu; },
       "largest id"},
      {{"--stmin", "010", "demo"}, [](const Options& o) { return o.stmin == 10; }, "decimal 010"},
      {{"--tester-present", "100", "--tp-id", "0x7DF", "demo"},
       [](const Options& o) { return o.testerPresent == 100 && o.TesterPresentId() == 0x7DFu; },
       "tester present"},
      {{"--ecu-nrc", "22:31", "--ecu-nrc", "10:7F", "demo"},
       [](const Options& o) {
         // The size comes first so that && stops before indexing a list that is too short. Both
         // halves of a pair are read as hex, and repeated options add up in the order given
         // instead of the last one winning.
         return o.ecuNrc.size() == 2 &&
                o.ecuNrc[0] == std::make_pair<uint8_t, uint8_t>(0x22, 0x31) &&
                o.ecuNrc[1] == std::make_pair<uint8_t, uint8_t>(0x10, 0x7F);
       },
       "ecu nrc repeated"},
      {{"download", "--size", "1000", "--address", "0x8000"},
       [](const Options& o) { return o.size == 1000u && o.address == 0x8000u && o.args.empty(); },
       "download options"},
      {{"request", "22F190", "--tx-id", "0x7E1"},
       [](const Options& o) { return o.txId == 0x7E1u && o.args.size() == 1; },
       "one hex string"},
      // Identifiers are hex with or without 0x, as can-utils writes them.
      {{"--tx-id", "7DF", "--rx-id", "18daf110", "--tp-id", "100", "demo"},
       [](const Options& o) {
         // Unlike the times, identifiers without 0x are not decimal: "100" must give 0x100 (256),
         // not 100. The lower-case 18daf110 shows that the case of the digits does not matter.
         return o.txId == 0x7DFu && o.rxId == 0x18DAF110u && o.TesterPresentId() == 0x100u;
       },
       "bare hex identifiers"},
      {{"--plain-iso", "--use-server-timing", "--max-bytes", "16", "--out", "a.txt", "demo"},
       [](const Options& o) {
         return o.plainIso && o.useServerTiming && o.maxBytes == 16 && o.out == "a.txt";
       },
       "session and output options"},
      {{"--bus", "replay:rec.log", "request", "3E00"},
       [](const Options& o) {
         // The rows are compared by address, so FindBus has to return a pointer into the BusRows
         // table itself and not to a copy. The index ties this test to the table's order: replay
         // is row 2 and socketcan row 1, and moving a row means changing the index here.
         // BusArgument gives what follows the colon.
         return oxeltool::FindBus(o.bus) == &oxeltool::BusRows()[2] &&
                oxeltool::BusArgument(o.bus) == "rec.log";
       },
       "replay bus"},
      {{"--bus", "socketcan:vcan0", "request", "3E00"},
       [](const Options& o) {
         return oxeltool::FindBus(o.bus) == &oxeltool::BusRows()[1] &&
                oxeltool::BusArgument(o.bus) == "vcan0";
       },
       "socketcan bus"},
      {{"decode", "-"}, [](const Options& o) { return o.command == "decode"; }, "decode"},
      {{"--tester-present", "0", "request", "3E00"},
       [](const Options& o) { return o.testerPresent == uint16_t{0}; },
       "period 0 on the simulated bus"},
  };
  // EXPECT instead of ASSERT in the loop lets the remaining rows run after one fails.
  for (const auto& c : cases) {
    const auto r = ParseArgs(c.args);
    // ParseArgs reports failure through the error text, so an empty string is what marks success.
    EXPECT_EQ(r.error, "") << c.what;
    EXPECT_TRUE(c.check(r.options)) << c.what;
  }
  // "--" ends the options: "-1" is then a (bad) byte, not an unknown option.
  EXPECT_THAT(ParseArgs({"request", "--", "22", "-1"}).error, HasSubstr("not a hex byte"));
}

TEST(ToolOptions, BadCommandLinesNameTheProblem) {
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{}, "no command"},
      {{"--p2", "5"}, "no command"},
      {{"reqest", "22"}, "unknown command 'reqest'"},
      {{"--frob", "demo"}, "unknown option '--frob'"},
      {{"request"}, "no bytes"},
      {{"request", "22F"}, "odd number of hex digits in '22F'"},
      {{"request", "22", "G1"}, "not a hex byte string: 'G1'"},
      {{"request", "0x22"}, "not a hex byte string"},
      {{"--tx-id", "0x20000000", "demo"}, "invalid CAN identifier"},
      {{"--rx-id", "99999999999999999999999", "demo"}, "invalid CAN identifier"},
      {{"--p2", "65536", "demo"}, "invalid time"},
      {{"--p2", "-1", "demo"}, "invalid time"},
      {{"--p2", "0x", "demo"}, "invalid time"},
      {{"--padding", "3", "demo"}, "invalid padding"},
      {{"--dlen", "13", "--fd", "demo"}, "invalid data length"},
      {{"--dlen", "64", "demo"}, "needs --fd"},
      {{"--ecu-nrc", "2231", "demo"}, "SID:NRC"},
      {{"--ecu-nrc", "22:3", "demo"}, "SID:NRC"},
      {{"--fd=1", "demo"}, "takes no value"},
      {{"demo", "--p2"}, "needs a value"},
      {{"--bus", "can0", "demo"}, "invalid bus"},
      {{"--bus", "socketcan:can0", "demo"}, "simulated ECU only"},
      {{"download", "f.bin", "--size", "10"}, "not both"},
      {{"download", "--size", "0"}, "invalid size"},
      {{"--block-length", "2", "download"}, "invalid block length"},
      {{"--ecu-max-block", "65536", "download"}, "invalid block length"},
      {{"script", "a", "b"}, "one FILE"},
      {{"request", ""}, "no bytes given (an empty argument)"},
      {{"request", "", ""}, "no bytes"},
      {{"decode"}, "decode: one FILE"},
      {{"decode", "a", "b"}, "decode: one FILE"},
      {{"--bus", "replay:", "request", "3E00"}, "invalid bus"},
      {{"--bus", "socketcan:", "request", "3E00"}, "invalid bus"},
      {{"--bus", "simulated", "request", "3E00"},
       "(sim, socketcan:<interface>, replay:<file> or unix:<socket path>)"},
      {{"--out", "", "request", "3E00"}, "empty file name"},
      {{"--tx-id", "7EG", "demo"}, "invalid CAN identifier"},
      {{"--bus", "socketcan:can0", "--tester-present", "0", "request", "3E00"}, "floods"},
  };
  for (const auto& [args, text] : cases) {
    const auto r = ParseArgs(args);
    EXPECT_THAT(r.error, HasSubstr(text)) << ::testing::PrintToString(args);
  }
}

// A second row of a name would never be reached: the first one wins.
TEST(ToolOptions, RowsNameEachOptionAndCommandOnce) {
  // One set serves both loops, so an option and a command may not share a name either.
  std::set<std::string> names;
  // insert().second is false when the name is already in the set, which is how a duplicate shows
  // up.
  for (const auto& row : oxeltool::OptionRows())
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
  for (const auto& row : oxeltool::CommandRows()) {
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    EXPECT_FALSE(row.usages.empty()) << row.name;
  }
}

// Covers the two ways bytes are read as text: words from the command line, and lines of a script
// with blanks, tabs, a carriage return and # comments.
TEST(ToolOptions, HexBytesAndScriptLines) {
  std::vector<uint8_t> b;
  std::string e;
  // Words may hold one byte or several and are joined in order: "22", "f190" and "AbCd" give 1 + 2
  // + 2 = 5 bytes. ASSERT stops here on failure, as b would then hold nothing worth comparing.
  ASSERT_TRUE(oxeltool::ParseHexBytes({"22", "f190", "AbCd"}, b, e)) << e;
  EXPECT_EQ(b, (std::vector<uint8_t>{0x22, 0xF1, 0x90, 0xAB, 0xCD}));

  const std::pair<const char*, std::vector<uint8_t>> good[] = {
      {"22 F1 90", {0x22, 0xF1, 0x90}},
      {"  22F190   # the VIN", {0x22, 0xF1, 0x90}},
      {"\t31 01\tFF00\r", {0x31, 0x01, 0xFF, 0x00}},
      {"# only a comment", {}},
      {"", {}},
      {"   ", {}},
  };
  for (const auto& [line, bytes] : good) {
    // b is reused between rows on purpose. After the third row it holds 31 01 FF 00, so the
    // comment line that follows passes only if ParseScriptLine empties its output first. A blank
    // or comment line counts as success with no bytes, so callers have to tell it from a request
    // by the empty result.
    EXPECT_TRUE(oxeltool::ParseScriptLine(line, b, e)) << line << ": " << e;
    EXPECT_EQ(b, bytes) << line;
  }
  // Rejected for three different reasons: an odd number of digits, letters that are not hex, and a
  // comma as separator.
  for (const char* line : {"22 F1 9", "22 XY", "22,F1"})
    EXPECT_FALSE(oxeltool::ParseScriptLine(line, b, e)) << line;
}

// The words of the outcome lines are the header's, for every status code.
TEST(ToolNames, StatusWordsAreTheHeaders) {
// OXEL_STATUS_WORDS takes the name of a macro and applies it to its pairs of code and word. A pair
// added to that list is therefore tested here without a change to this file.
#define OXEL_EXPECT_WORD(code, word) EXPECT_EQ(oxeltool::OutcomeName(code), word);
  OXEL_STATUS_WORDS(OXEL_EXPECT_WORD)
#undef OXEL_EXPECT_WORD
  EXPECT_EQ(oxeltool::OutcomeName(7), "status 7"); // a code the header does not know
}

// -------------------------------------------------------- frame conversion

_OXEL_FRAME LibFrame(uint32_t id, std::vector<uint8_t> data, uint8_t type = 0) {
  _OXEL_FRAME f;
  // Clears the whole structure, so data bytes past the payload are zero and no field is left
  // undefined.
  std::memset(&f, 0, sizeof f);
  f.id = id;
  f.type = type;
  // The length is narrowed to 8 bits and not checked against the room in f.data, so callers must
  // pass a payload that fits. The longest one used here has 64 bytes.
  f.len = static_cast<uint8_t>(data.size());
  // An empty vector may return a null data(), which memcpy must not be given even for a length of
  // 0.
  if (!data.empty())
    std::memcpy(f.data, data.data(), data.size());
  return f;
}

// Counts up from 0xA0, so 64 bytes end at 0xDF. The values are all different and include neither 0
// nor 0x55, which lets the tests tell payload from zero padding and from the filler they put into
// frames beforehand.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<uint8_t>(0xA0 + i);
  return v;
}

// The library frame carries a bare identifier, while SocketCAN marks 29-bit ones with
// CAN_EFF_FLAG. The flag is derived from the value alone: 0x7FF goes out without it and 0x800 with
// it.
TEST(ToolFrameConversion, IdentifiersGetTheExtendedFlagAbove11Bits) {
  const std::pair<uint32_t, canid_t> cases[] = {
      {0x000, 0x000},
      {0x7E0, 0x7E0},
      {0x7FF, 0x7FF},
      {0x800, 0x800 | CAN_EFF_FLAG},
      {0x18DA10F1, 0x18DA10F1 | CAN_EFF_FLAG},
      {0x1FFFFFFF, 0x1FFFFFFF | CAN_EFF_FLAG},
  };
  for (const auto& [id, wire] : cases) {
    can_frame c;
    ASSERT_TRUE(oxeltool::ToCanFrame(LibFrame(id, {1, 2, 3}), c)) << std::hex << id;
    EXPECT_EQ(c.can_id, wire) << std::hex << id;
    canfd_frame fd;
    // Same identifier through the CAN FD path: the final 1 makes a type 1 frame, and the 0 stands
    // for no FD flags.
    ASSERT_TRUE(oxeltool::ToCanFdFrame(LibFrame(id, {1, 2, 3}, 1), 0, fd));
    EXPECT_EQ(fd.can_id, wire) << std::hex << id;
    // And back: the flag is gone, the 29 or 11 bits stay.
    _OXEL_FRAME back;
    ASSERT_TRUE(oxeltool::FromCanFrame(c, back));
    EXPECT_EQ(back.id, id);
    ASSERT_TRUE(oxeltool::FromCanFdFrame(fd, back));
    EXPECT_EQ(back.id, id);
  }
  can_frame c;
  canfd_frame fd;
  // Bit 29 is the first one beyond an identifier and is CAN_ERR_FLAG in a SocketCAN can_id.
  // Passing it through would turn a data frame into an error frame, so both conversions have to
  // refuse it.
  EXPECT_FALSE(oxeltool::ToCanFrame(LibFrame(0x20000000, {1}), c));
  EXPECT_FALSE(oxeltool::ToCanFdFrame(LibFrame(0x20000000, {1}, 1), 0, fd));
}

TEST(ToolFrameConversion, ClassicFramesCarryUpTo8Bytes) {
  for (size_t n = 0; n <= 8; ++n) {
    can_frame c;
    // Fills the target with a non-zero value first, so a byte that ToCanFrame leaves unwritten
    // shows up as 0x55 in the tail check below.
    std::memset(&c, 0x55, sizeof c);
    ASSERT_TRUE(oxeltool::ToCanFrame(LibFrame(0x7E0, Pattern(n)), c)) << n;
    EXPECT_EQ(c.can_dlc, n);
    EXPECT_EQ(std::vector<uint8_t>(c.data, c.data + n), Pattern(n));
    for (size_t i = n; i < 8; ++i)
      EXPECT_EQ(c.data[i], 0) << "byte " << i << " of a frame of " << n;
    _OXEL_FRAME back;
    ASSERT_TRUE(oxeltool::FromCanFrame(c, back));
    EXPECT_EQ(back.type, 0);
    EXPECT_EQ(back.len, n);
    EXPECT_EQ(std::vector<uint8_t>(back.data, back.data + n), Pattern(n));
  }
  can_frame c;
  // Nine bytes are refused, not cut to eight.
  EXPECT_FALSE(oxeltool::ToCanFrame(LibFrame(0x7E0, Pattern(9)), c));
}

// CAN FD has no lengths between 8, 12, 16, 20, 24, 32, 48 and 64, so the table tries both sides of
// these steps. A frame of 9 bytes goes out as 12, with three bytes of padding that the receiver
// sees.
TEST(ToolFrameConversion, FdLengthsRoundUpToTheNextValidLength) {
  const std::pair<size_t, uint8_t> cases[] = {{0, 0},   {1, 1},   {7, 7},   {8, 8},   {9, 12},
                                              {12, 12}, {13, 16}, {16, 16}, {17, 20}, {20, 20},
                                              {21, 24}, {24, 24}, {25, 32}, {32, 32}, {33, 48},
                                              {48, 48}, {49, 64}, {63, 64}, {64, 64}};
  for (const auto& [n, wire] : cases) {
    EXPECT_EQ(oxeltool::FdLength(n), wire) << n;
    canfd_frame fd;
    std::memset(&fd, 0x55, sizeof fd);
    ASSERT_TRUE(oxeltool::ToCanFdFrame(LibFrame(0x7E0, Pattern(n), 1), CANFD_BRS, fd)) << n;
    EXPECT_EQ(fd.len, wire) << n;
    EXPECT_EQ(fd.flags, CANFD_BRS);
    // The payload stays in front, and the zeros must reach the end of the 64-byte array, not just
    // the rounded length. For 9 bytes that means positions 9 to 11, which are sent, and 12 to 63,
    // which are not.
    EXPECT_EQ(std::vector<uint8_t>(fd.data, fd.data + n), Pattern(n));
    for (size_t i = n; i < CANFD_MAX_DLEN; ++i)
      ASSERT_EQ(fd.data[i], 0) << "byte " << i << " of a frame of " << n;
  }
  canfd_frame fd;
  _OXEL_FRAME tooLong = LibFrame(0x7E0, Pattern(64), 1);
  // The length is raised by hand after the frame is built. LibFrame thus copies 64 bytes only,
  // while the frame claims 65.
  tooLong.len = 65;
  EXPECT_FALSE(oxeltool::ToCanFdFrame(tooLong, 0, fd));
}

TEST(ToolFrameConversion, ReceivedFrames) {
  // Remote and error frames are not ISO-TP traffic.
  can_frame c{};
  // A remote frame asks for data and carries none, so it is dropped although its identifier is the
  // ECU's.
  c.can_id = 0x7E8 | CAN_RTR_FLAG;
  _OXEL_FRAME f;
  EXPECT_FALSE(oxeltool::FromCanFrame(c, f));
  c.can_id = CAN_ERR_FLAG | CAN_ERR_BUSOFF;
  EXPECT_FALSE(oxeltool::FromCanFrame(c, f));
  canfd_frame fd{};
  fd.can_id = CAN_ERR_FLAG;
  EXPECT_FALSE(oxeltool::FromCanFdFrame(fd, f));

  // A classic DLC above 8 still carries 8 bytes.
  c = can_frame{};
  c.can_id = 0x7E8;
  c.can_dlc = 15;
  ASSERT_TRUE(oxeltool::FromCanFrame(c, f));
  EXPECT_EQ(f.len, 8);

  // CAN FD frames become type 1 with their flags; read() sizes pick the kind.
  fd = canfd_frame{};
  fd.can_id = 0x18DAF110 | CAN_EFF_FLAG;
  fd.len = 12;
  fd.flags = CANFD_BRS | CANFD_ESI;
  for (int i = 0; i < 12; ++i)
    fd.data[i] = static_cast<uint8_t>(i + 1);
  bool isFd = false;
  uint8_t flags = 0;
  // The byte count of a raw socket read tells the two kinds apart: CANFD_MTU for a canfd_frame,
  // CAN_MTU for a can_frame. FromRawRead gets that count and reports the kind through isFd.
  ASSERT_TRUE(oxeltool::FromRawRead(&fd, CANFD_MTU, f, isFd, flags));
  EXPECT_TRUE(isFd);
  EXPECT_EQ(flags, CANFD_BRS | CANFD_ESI);
  EXPECT_EQ(f.type, 1);
  EXPECT_EQ(f.id, 0x18DAF110u);
  EXPECT_EQ(f.len, 12);
  EXPECT_EQ(f.data[11], 12);
  EXPECT_EQ(f.data[12], 0);

  c = can_frame{};
  c.can_id = 0x7E8;
  c.can_dlc = 3;
  c.data[0] = 0x02;
  // isFd and flags still hold the values of the FD frame above, so the checks below prove that a
  // classic frame resets both.
  ASSERT_TRUE(oxeltool::FromRawRead(&c, CAN_MTU, f, isFd, flags));
  EXPECT_FALSE(isFd);
  EXPECT_EQ(flags, 0);
  EXPECT_EQ(f.type, 0);
  EXPECT_EQ(f.len, 3);
  // A size of 10 matches neither structure, so such a read is refused whatever the buffer holds.
  EXPECT_FALSE(oxeltool::FromRawRead(&fd, 10, f, isFd, flags));
}

// ------------------------------------------------------------ trace format

TEST(ToolTrace, CandumpLines) {
  // One buffer serves the calls below; the last number says how many of its bytes are printed. The
  // expected lines fix the widths: microseconds padded to six digits, identifiers in three digits
  // up to 7FF and in eight above, and for CAN FD a "##" followed by one digit of flags before the
  // data.
  const uint8_t sf[] = {0x03, 0x22, 0xF1, 0x90, 0xCC, 0xCC, 0xCC, 0xCC};
  EXPECT_EQ(oxeltool::FormatTraceLine(1700000000, 42, "can0", 0x7E0, false, 0, sf, 8),
            "(1700000000.000042) can0 7E0#0322F190CCCCCCCC");
  EXPECT_EQ(oxeltool::FormatTraceLine(5, 999999, "sim", 0x18DAF110, false, 0, sf, 4),
            "(5.999999) sim 18DAF110#0322F190");
  EXPECT_EQ(oxeltool::FormatTraceLine(1, 0, "sim", 0x7FF, false, 0, sf, 0), "(1.000000) sim 7FF#");
  EXPECT_EQ(oxeltool::FormatTraceLine(1, 0, "sim", 0x800, false, 0, sf, 1),
            "(1.000000) sim 00000800#03");
  EXPECT_EQ(oxeltool::FormatTraceLine(1, 0, "vcan0", 0x7E8, true, 1, sf, 3),
            "(1.000000) vcan0 7E8##10322F1");
  EXPECT_EQ(oxeltool::FormatTraceLine(1, 0, "vcan0", 0x7E8, true, 0, sf, 2),
            "(1.000000) vcan0 7E8##00322");
}

// A round trip: what FormatTraceLine writes, ParseTraceLine must give back field by field. The
// cases include empty frames of both kinds and identifiers at 0 and at the 29-bit maximum.
TEST(ToolTrace, LinesReadBack) {
  std::vector<uint8_t> data = Pattern(64);
  struct Case {
    uint32_t id;
    bool fd;
    uint8_t flags;
    size_t len;
  };
  const Case cases[] = {{0x7E0, false, 0, 8}, {0x7E8, false, 0, 0}, {0x1FFFFFFF, false, 0, 5},
                        {0x7E8, true, 1, 64}, {0x800, true, 3, 12}, {0x000, true, 0, 0}};
  for (const auto& c : cases) {
    const std::string line = oxeltool::FormatTraceLine(1712345678, 123456, "can1", c.id, c.fd,
                                                       c.flags, data.data(), c.len);
    const auto t = oxeltool::ParseTraceLine(line);
    ASSERT_TRUE(t.has_value()) << line;
    EXPECT_EQ(t->seconds, 1712345678);
    EXPECT_EQ(t->micros, 123456u);
    EXPECT_EQ(t->iface, "can1");
    EXPECT_EQ(t->id, c.id);
    // The line has no mark for extended identifiers other than their eight digits, and the writer
    // uses these above 0x7FF. That is why 0x800 reads back as extended.
    EXPECT_EQ(t->extended, c.id > 0x7FF);
    EXPECT_EQ(t->fd, c.fd);
    EXPECT_EQ(t->flags, c.flags);
    EXPECT_EQ(t->data, std::vector<uint8_t>(data.begin(), data.begin() + static_cast<long>(c.len)));
  }
  // Each of these breaks one part of the format, such as a missing timestamp, a fraction that is
  // not six digits long, an identifier of four digits, half a byte, or "##" without its flags
  // digit.
  for (const char* bad :
       {"", "7E0#00", "(1.5) can0 7E0#00", "(1.000000) can0 7E00#00", "(1.000000) can0 7E0#0",
        "(1.000000) can0 7E0#ZZ", "(1.000000) can0 7E0##", "(1.000000) can0 7E0-00"})
    EXPECT_FALSE(oxeltool::ParseTraceLine(bad).has_value()) << bad;
}

// The mark is an optional last argument when writing. When reading, a line without one gives
// direction 0, so old and foreign traces stay readable.
TEST(ToolTrace, DirectionMarks) {
  const uint8_t d[] = {0x02, 0x3E, 0x00};
  EXPECT_EQ(oxeltool::FormatTraceLine(1, 5, "sim", 0x7E0, false, 0, d, 3, 'T'),
            "(1.000005) sim 7E0#023E00 T");
  EXPECT_EQ(oxeltool::FormatTraceLine(1, 5, "sim", 0x7E8, true, 1, d, 3, 'R'),
            "(1.000005) sim 7E8##1023E00 R");
  // Read back with the mark, without it, and with the padding of the
  // interface column that candump -x writes.
  const std::pair<const char*, char> lines[] = {{"(1.000005) sim 7E0#023E00 T", 'T'},
                                                {"(1.000005) sim 7E8##1023E00 R", 'R'},
                                                {"(1.000005) can0 7E0#023E00", 0},
                                                {"(1.000005)  can0 7E0#023E00 R", 'R'}};
  for (const auto& [line, direction] : lines) {
    const auto t = oxeltool::ParseTraceLine(line);
    ASSERT_TRUE(t.has_value()) << line;
    EXPECT_EQ(t->direction, direction) << line;
    EXPECT_EQ(t->data, std::vector<uint8_t>(d, d + 3)) << line;
  }
  // A trailing letter other than T or R makes the whole line invalid instead of being ignored.
  EXPECT_FALSE(oxeltool::ParseTraceLine("(1.000005) sim 7E0#023E00 X").has_value());
}

// --------------------------------------------------------- timing analysis

oxeltool::TimedFrame Tx(double ms, std::vector<uint8_t> d, uint32_t id = 0x7E0) {
  // The second field is true for a frame the tester sent. Times are in milliseconds.
  return {ms, true, id, std::move(d)};
}
oxeltool::TimedFrame Rx(double ms, std::vector<uint8_t> d, uint32_t id = 0x7E8) {
  return {ms, false, id, std::move(d)};
}

// Follows one request through a segmented answer. The first frame announces 0x014 = 20 bytes and
// brings 6, and the two consecutive frames add 7 each, so the message is complete at 19.0 ms and
// later frames must not stretch any figure.
TEST(ToolTiming, MultiFrameAnswer) {
  // 22 01 00 answered by 20 bytes: FF (6 bytes) and 2 CFs (7 each).
  const std::vector<oxeltool::TimedFrame> frames = {
      Tx(10.0, {0x03, 0x22, 0x01, 0x00, 0xCC, 0xCC, 0xCC, 0xCC}),
      Rx(12.5, {0x10, 0x14, 0x62, 0x01, 0x00, 1, 2, 3}),
      Tx(12.7, {0x30, 0x00, 0x05, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC}),
      Rx(13.0, {0x21, 4, 5, 6, 7, 8, 9, 10}),
      Rx(19.0, {0x22, 11, 12, 13, 14, 15, 16, 17}),
      Rx(25.0, {0x23, 0xAA}),              // after the message: not counted
      Rx(11.0, {0x02, 0x7E, 0x00}, 0x123), // another identifier
  };
  const auto r = oxeltool::AnalyzeTiming(frames, 0x7E0, 0x7E8);
  ASSERT_TRUE(r.requestSeen);
  EXPECT_EQ(r.requestBytes, 3u);
  EXPECT_EQ(r.responseBytes, 20u);
  ASSERT_TRUE(r.firstAnswerMs);
  // From the request at 10.0 to the first frame at 12.5.
  EXPECT_DOUBLE_EQ(*r.firstAnswerMs, 2.5);
  ASSERT_TRUE(r.theirFfToOurFcMs);
  // 12.7 - 12.5 is not exactly 0.2 in binary floating point, hence the tolerance here and the
  // exact comparison for halves and whole numbers.
  EXPECT_NEAR(*r.theirFfToOurFcMs, 0.2, 1e-9);
  // The request fitted into a single frame, so there was no flow control from the ECU to time.
  EXPECT_FALSE(r.ourFfToTheirFcMs);
  // One gap, from 13.0 to 19.0. Counting the frame at 25.0 would make it two.
  EXPECT_EQ(r.theirCfs.gaps, 1u);
  EXPECT_DOUBLE_EQ(r.theirCfs.minMs, 6.0);
  ASSERT_TRUE(r.theirCfs.stMin);
  // The separation time that binds the ECU is the one our own flow control asked for, its third
  // byte.
  EXPECT_EQ(*r.theirCfs.stMin, 5);
  ASSERT_TRUE(r.responseTransferMs);
  // First frame to last needed consecutive frame, 19.0 - 12.5; the exchange below starts at the
  // request instead and gives 19.0 - 10.0.
  EXPECT_DOUBLE_EQ(*r.responseTransferMs, 6.5);
  ASSERT_TRUE(r.exchangeMs);
  EXPECT_DOUBLE_EQ(*r.exchangeMs, 9.0);
  // The summary counts frames and not message bytes, so it includes the late third one that the
  // timing leaves out. The frame from 0x123 appears in neither.
  EXPECT_EQ(oxeltool::FrameSummary(frames, 0x7E0, 0x7E8), "-> SF, <- FF, -> FC, <- 3 CF");
}

// Extended addressing: the PCI after the address byte, every length rule
// counting it (a first frame of 8 bytes carries 5 of the message).
TEST(ToolTiming, MultiFrameAnswerAfterAnAddressByte) {
  const std::vector<oxeltool::TimedFrame> frames = {
      Tx(10.0, {0x12, 0x03, 0x22, 0x01, 0x00, 0xCC, 0xCC, 0xCC}, 0x6F1),
      Rx(12.5, {0xF1, 0x10, 0x14, 0x62, 0x01, 0x00, 1, 2}, 0x612),
      Tx(12.7, {0x12, 0x30, 0x00, 0x05, 0xCC, 0xCC, 0xCC, 0xCC}, 0x6F1),
      Rx(13.0, {0xF1, 0x21, 3, 4, 5, 6, 7, 8}, 0x612),
      Rx(19.0, {0xF1, 0x22, 9, 10, 11, 12, 13, 14}, 0x612),
      Rx(25.0, {0xF1, 0x23, 15, 16, 17, 0xAA, 0xAA, 0xAA}, 0x612),
  };
  const auto r = oxeltool::AnalyzeTiming(frames, 0x6F1, 0x612, 1);
  ASSERT_TRUE(r.requestSeen);
  EXPECT_EQ(r.requestBytes, 3u);
  EXPECT_EQ(r.responseBytes, 20u);
  ASSERT_TRUE(r.firstAnswerMs);
  EXPECT_DOUBLE_EQ(*r.firstAnswerMs, 2.5);
  EXPECT_EQ(r.theirCfs.gaps, 2u);
  ASSERT_TRUE(r.theirCfs.stMin);
  EXPECT_EQ(*r.theirCfs.stMin, 5);
  ASSERT_TRUE(r.responseTransferMs);
  EXPECT_DOUBLE_EQ(*r.responseTransferMs, 12.5);
  EXPECT_EQ(oxeltool::FrameSummary(frames, 0x6F1, 0x612, 1), "-> SF, <- FF, -> FC, <- 3 CF");
}

TEST(ToolTiming, MultiFrameRequestWithWaitAndBlocks) {
  // A 20-byte request: FF + 2 CFs; the ECU sends WAIT, then CTS BS 1 STmin
  // 3, then CTS again for the second block.
  const std::vector<oxeltool::TimedFrame> frames = {
      Tx(0.0, {0x10, 0x14, 0x2E, 0xF1, 0x90, 1, 2, 3}),
      Rx(1.0, {0x31, 0x00, 0x00}),
      Rx(11.0, {0x30, 0x01, 0x03}),
      Tx(12.0, {0x21, 1, 2, 3, 4, 5, 6, 7}),
      Rx(14.0, {0x30, 0x01, 0x03}),
      Tx(15.0, {0x22, 1, 2, 3, 4, 5, 6, 7}),
      Rx(16.0, {0x03, 0x6E, 0xF1, 0x90}),
  };
  const auto r = oxeltool::AnalyzeTiming(frames, 0x7E0, 0x7E8);
  ASSERT_TRUE(r.ourFfToTheirFcMs);
  EXPECT_DOUBLE_EQ(*r.ourFfToTheirFcMs, 1.0); // the WAIT frame is their first answer
  EXPECT_EQ(r.theirWaitFrames, 1u);
  // A flow control between two CFs starts a new block: no gap across it.
  EXPECT_EQ(r.ourCfs.gaps, 0u);
  ASSERT_TRUE(r.ourCfs.stMin);
  // Taken from the frames that let us send, whose third byte is 3, and not from the WAIT frame,
  // which carries 0.
  EXPECT_EQ(*r.ourCfs.stMin, 3);
  ASSERT_TRUE(r.firstAnswerMs);
  EXPECT_DOUBLE_EQ(*r.firstAnswerMs, 1.0); // from the last CF at 15
  // The answer time starts when the request is complete: 16.0 - 15.0, not counted from the first
  // frame at 0.
  EXPECT_EQ(r.requestBytes, 20u);
  EXPECT_EQ(r.responseBytes, 3u);
}

// Keep-alive messages share the identifiers of the real exchange and have to be told apart by
// content. Here 3E 80 comes before the request, and 3E 00 with its answer 7E 00 falls between two
// pending answers.
TEST(ToolTiming, PendingAnswersAndKeepAliveTraffic) {
  const std::vector<oxeltool::TimedFrame> frames = {
      Tx(0.0, {0x02, 0x3E, 0x80}), // keep-alive before the request
      Tx(1.0, {0x04, 0x31, 0x01, 0xFF, 0x00}),
      Rx(2.0, {0x03, 0x7F, 0x31, 0x78}),
      Tx(5.0, {0x02, 0x3E, 0x00}),
      Rx(5.5, {0x02, 0x7E, 0x00}), // its answer
      Rx(12.0, {0x03, 0x7F, 0x31, 0x78}),
      Rx(22.0, {0x05, 0x71, 0x01, 0xFF, 0x00, 0x00}),
  };
  const auto r = oxeltool::AnalyzeTiming(frames, 0x7E0, 0x7E8);
  // Four bytes means that 31 01 FF 00 was taken as the request, although the keep-alive was sent
  // first.
  EXPECT_EQ(r.requestBytes, 4u);
  EXPECT_EQ(r.responseBytes, 5u);
  ASSERT_TRUE(r.firstAnswerMs);
  EXPECT_DOUBLE_EQ(*r.firstAnswerMs, 1.0);
  EXPECT_EQ(r.pending, 2u);
  ASSERT_TRUE(r.pendingAddedMs);
  // Measured from the first pending answer at 2.0 to the final one at 22.0. The whole exchange,
  // from the request at 1.0, takes 21.0.
  EXPECT_DOUBLE_EQ(*r.pendingAddedMs, 20.0);
  ASSERT_TRUE(r.exchangeMs);
  EXPECT_DOUBLE_EQ(*r.exchangeMs, 21.0);
  // One frame out and three back: both keep-alives and the 7E 00 are left out.
  EXPECT_EQ(oxeltool::FrameSummary(frames, 0x7E0, 0x7E8), "-> SF, <- SF, <- SF, <- SF");
  EXPECT_THAT(oxeltool::FormatTiming(r), HasSubstr("2 answers (NRC 0x78), added 20.000 ms"));
}

// The other side of skipping keep-alives: when nothing else was sent, 3E 00 is the request itself
// and its answer gets timed.
TEST(ToolTiming, TesterPresentAsTheRequestAndNoAnswer) {
  auto r = oxeltool::AnalyzeTiming({Tx(0.0, {0x02, 0x3E, 0x00}), Rx(0.4, {0x02, 0x7E, 0x00})},
                                   0x7E0, 0x7E8);
  ASSERT_TRUE(r.firstAnswerMs);
  EXPECT_DOUBLE_EQ(*r.firstAnswerMs, 0.4);

  r = oxeltool::AnalyzeTiming({Tx(0.0, {0x03, 0x22, 0xF1, 0x90})}, 0x7E0, 0x7E8);
  EXPECT_TRUE(r.requestSeen);
  // Times that were not observed stay empty instead of becoming 0, which would read as an instant
  // answer.
  EXPECT_FALSE(r.firstAnswerMs);
  EXPECT_FALSE(r.exchangeMs);
  EXPECT_THAT(oxeltool::FormatTiming(r), HasSubstr("no answer frame"));
}

// Strict: as ISO 15765-2 reads the byte; plain: as the library reads it
// without OXEL_OPTION_ISO_STRICT, a number of milliseconds.
TEST(ToolTiming, StMinValues) {
  // Both expected values are in microseconds. The byte 0x14 is 20 ms either way, but 0xF1 is 100
  // us when strict and 241 ms when plain, and the reserved 0x80 and 0xFA count as 127 ms when
  // strict.
  struct Case {
    uint8_t value;
    double strictUs, plainUs;
  };
  const Case cases[] = {{0x00, 0, 0},           {0x14, 20000, 20000},  {0x7F, 127000, 127000},
                        {0x80, 127000, 128000}, {0xF1, 100, 241000},   {0xF5, 500, 245000},
                        {0xF9, 900, 249000},    {0xFA, 127000, 250000}};
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(oxeltool::StMinUs(c.value, true), c.strictUs) << int(c.value);
    EXPECT_DOUBLE_EQ(oxeltool::StMinUs(c.value, false), c.plainUs) << int(c.value);
  }
}

// ----------------------------------------------------------- session bits

TEST(ToolSession, StrictIsoUnlessPlainIsAsked) {
  Options o;
  // Event wait is the default; --poll takes it away.
  EXPECT_EQ(oxeltool::SessionOptions(o), OXEL_OPTION_ISO_STRICT | OXEL_OPTION_EVENT_WAIT);
  // The same object is changed step by step, so plainIso stays set to the end of the test and the
  // strict flag is missing from the last sum as well.
  o.eventWait = false;
  o.plainIso = true;
  EXPECT_EQ(oxeltool::SessionOptions(o), 0);
  o.anyNrc = o.waitSuppressed = o.eventWait = true;
  EXPECT_EQ(oxeltool::SessionOptions(o),
            OXEL_OPTION_ANY_NRC | OXEL_OPTION_WAIT_SUPPRESSED | OXEL_OPTION_EVENT_WAIT);
}

TEST(ToolNames, SuppressBitOnlyWhereThereIsASubFunction) {
  const std::pair<std::vector<uint8_t>, bool> cases[] = {{{0x3E, 0x80}, true},
                                                         {{0x3E, 0x00}, false},
                                                         {{0x10, 0x83}, true},
                                                         {{0x31, 0x81, 0xFF, 0x00}, true},
                                                         {{0x85, 0x82}, true},
                                                         {{0x22, 0xF1, 0x80}, false},
                                                         {{0x2E, 0x80, 0x00, 0x01}, false},
                                                         {{0x3E}, false},
                                                         {{0x19, 0x82, 0xFF}, true},
                                                         // SecuredDataTransmission: no sub-function
                                                         {{0x84, 0x80, 0x01}, false}};
  for (const auto& [request, set] : cases)
    EXPECT_EQ(oxeltool::SuppressBitSet(request), set) << oxeltool::Hex(request);
}

TEST(ToolOutcome, OwnStopTurnsAFailedSendIntoACancel) {
  struct Case {
    bool stopped;
    uint8_t status, expected;
    const char* reason;
  };
  const Case cases[] = {
      {true, OXEL_STATUS_SEND_FAIL, OXEL_STATUS_CANCEL,
       "interrupted while the request was being sent"},
      {true, OXEL_STATUS_CANCEL, OXEL_STATUS_CANCEL, ""},
      // The request had its outcome before the stop took: it keeps it.
      {true, OXEL_STATUS_TIMEOUT, OXEL_STATUS_TIMEOUT, ""},
      {true, OXEL_STATUS_OK, OXEL_STATUS_OK, ""},
      {false, OXEL_STATUS_SEND_FAIL, OXEL_STATUS_SEND_FAIL, ""},
  };
  for (const Case& c : cases) {
    oxeltool::Outcome o;
    o.status = c.status;
    oxeltool::TakeOwnStop(c.stopped, o);
    EXPECT_EQ(o.status, c.expected) << c.stopped << " " << int{c.status};
    EXPECT_EQ(o.reason, c.reason) << c.stopped << " " << int{c.status};
  }
}

// ----------------------------------------------------------- trace decoder

// What the analyser finds, kept for the test.
struct Collected : oxeltool::TraceSink {
  // In the order the analyser reports them, which is the order of completion and not of the first
  // frames. Entry i of paired belongs to entry i here.
  std::vector<oxeltool::TraceMessage> messages;
  std::vector<bool> paired; // per message: it belongs to an exchange
  // Keyed by the exchange's number. A second report under the same number would replace the first.
  std::map<uint64_t, oxeltool::TraceExchange> exchanges;
  // A null e means the message belongs to no exchange. The pointer is only tested and not kept,
  // while the message is copied.
  void OnMessage(const oxeltool::TraceMessage& m, const oxeltool::TraceExchange* e) override {
    messages.push_back(m);
    paired.push_back(e != nullptr);
  }
  void OnExchange(const oxeltool::TraceExchange& e) override { exchanges[e.number] = e; }
  void OnBroken(const oxeltool::TraceBroken&) override {}
  void OnViolation(const oxeltool::TraceViolation&) override {}
  void OnOther(const oxeltool::CanFrame&) override {}
  void OnErrorFrame(const oxeltool::CanFrame&) override {}
};

TEST(ToolDecode, MessagesOfInterleavedStreamsAndTheirExchanges) {
  // Declared before the analyser, which is handed a reference to it, so it is also destroyed after
  // the analyser.
  Collected found;
  oxeltool::TraceAnalyser analyser({}, found);
  unsigned line = 0;
  // Numbers the frames from 1 and turns milliseconds into the microseconds the analyser works in,
  // so 1001 becomes 1001000 in the checks below.
  auto feed = [&](double ms, uint32_t id, std::vector<uint8_t> data) {
    oxeltool::CanFrame f;
    f.line = ++line;
    f.us = static_cast<int64_t>(ms * 1000);
    f.timed = true;
    f.id = id;
    f.data = std::move(data);
    analyser.Feed(f);
  };
  // A functional request answered by two ECUs, one of them in frames that
  // interleave with the other's single frame; then a pending answer and its
  // final one; then an answer nobody asked for.
  feed(1000, 0x7DF, {0x02, 0x3E, 0x00});
  // Announces 0x00A = 10 bytes and brings 6 of them. The consecutive frame at 1004 supplies the
  // other 4 (5 to 8), and its last two bytes are padding that must not reach the message.
  feed(1001, 0x7E8, {0x10, 0x0A, 0x7E, 0x00, 1, 2, 3, 4});
  feed(1002, 0x7E9, {0x02, 0x7E, 0x00});
  feed(1003, 0x7E0, {0x30, 0x00, 0x00}); // flow control: no message
  feed(1004, 0x7E8, {0x21, 5, 6, 7, 8, 9, 10});
  feed(2000, 0x7E0, {0x02, 0x11, 0x01});
  feed(2010, 0x7E8, {0x03, 0x7F, 0x11, 0x78});
  feed(2050, 0x7E8, {0x02, 0x51, 0x01});
  feed(3000, 0x7E8, {0x02, 0x62, 0x01});
  // Tells the analyser that the input has ended. The test looks at what was collected only after
  // this call.
  analyser.Finish();
  const auto& messages = found.messages;
  // Nine frames make seven messages: the flow control is none, and the consecutive frame joins its
  // first frame. ASSERT protects the indexing up to 6 below.
  ASSERT_EQ(messages.size(), 7u);
  EXPECT_EQ(messages[1].id, 0x7E9u); // the single frame completes first
  EXPECT_EQ(messages[2].bytes, (std::vector<uint8_t>{0x7E, 0x00, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(messages[2].startUs, 1001000);
  EXPECT_EQ(messages[2].endUs, 1004000);
  EXPECT_EQ(messages[2].startLine, 2u);

  const auto& ex = found.exchanges;
  ASSERT_EQ(ex.size(), 2u);
  const auto& functional = ex.at(1);
  EXPECT_TRUE(functional.functional);
  ASSERT_EQ(functional.answers.size(), 2u); // both responders, each on its own pair
  // The request went to 7DF, yet an answer is filed under the responder's own pair of identifiers.
  // 7E9 comes first because its single frame was complete earlier.
  EXPECT_EQ(functional.answers[0].link, "7E1/7E9");
  EXPECT_EQ(functional.answers[1].link, "7E0/7E8");
  const auto& reset = ex.at(2);
  EXPECT_EQ(reset.link, "7E0/7E8");
  ASSERT_EQ(reset.answers.size(), 2u);
  // A pending answer does not end the exchange: the final 51 01 is added to the same one as a
  // second answer.
  EXPECT_TRUE(oxeltool::IsPending(reset.answers[0].bytes));
  EXPECT_EQ(reset.answers[1].bytes, (std::vector<uint8_t>{0x51, 0x01}));
  EXPECT_FALSE(found.paired[6]); // 62 01: no 22 request seen
  // The message 62 01 must not count here, since it is an answer without a request and not the
  // reverse.
  EXPECT_EQ(analyser.Counts().unanswered, 0u);

  using oxeltool::MessageRole;
  // A positive answer carries the request's service byte plus 0x40, so 0x85 is a request and 0xC5
  // its answer. A 7F needs a third byte with the reason, so 7F 22 alone has no role.
  EXPECT_EQ(oxeltool::RoleOf({0x22, 0x01}), MessageRole::Request);
  EXPECT_EQ(oxeltool::RoleOf({0x85, 0x01}), MessageRole::Request);
  EXPECT_EQ(oxeltool::RoleOf({0xC5, 0x01}), MessageRole::Positive);
  EXPECT_EQ(oxeltool::RoleOf({0x7F, 0x22}), MessageRole::Unknown);
  EXPECT_EQ(oxeltool::RoleOf({}), MessageRole::Unknown);
}

// ------------------------------------------------------------ refusals

// A frame received on the bus, as a bus records it.
void Receive(oxeltool::FrameLog& log, uint32_t id, std::vector<uint8_t> data) {
  _OXEL_FRAME f{};
  f.id = id;
  f.len = static_cast<uint8_t>(data.size());
  std::memcpy(f.data, data.data(), data.size());
  log.Record(false, f, false, 0);
}

// Each negative answer goes to the oldest suppressed request of its ECU and
// service; a response-pending one only extends its wait; a functional one
// with an NRC the ECU keeps quiet with is no refusal; the watch stays
// bounded however many go unanswered.
TEST(ToolRefusalWatch, EachRefusalFindsItsSuppressedRequest) {
  oxeltool::FrameLog log;
  oxeltool::RefusalWatch watch(log);
  const oxeltool::EcuIds ecu{0x7E0, 0x7E8}, other{0x7E1, 0x7E9};
  watch.Open(1, ecu, false, {0x10, 0x83}, 1000, 5000);
  watch.Open(2, ecu, false, {0x11, 0x81}, 1000, 5000);
  watch.Open(3, other, true, {0x85, 0x82}, 1000, 5000);
  watch.Open(4, other, true, {0x31, 0x81, 0x02}, 1000, 5000);
  Receive(log, 0x7E8, {0x03, 0x7F, 0x11, 0x78}); // more time for 11 81
  Receive(log, 0x7E9, {0x03, 0x7F, 0x10, 0x22}); // no 10 of 7E1 is open
  Receive(log, 0x7E8, {0x03, 0x7F, 0x11, 0x22});
  Receive(log, 0x7E9, {0x03, 0x7F, 0x85, 0x31}); // quiet for a functional request
  Receive(log, 0x7E9, {0x03, 0x7F, 0x31, 0x22});
  const std::vector<oxeltool::Refusal> found = watch.Take();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].tag, 2u);
  EXPECT_EQ(found[0].answer, (std::vector<uint8_t>{0x7F, 0x11, 0x22}));
  EXPECT_EQ(found[0].pending, 1u);
  EXPECT_EQ(found[1].tag, 4u);
  EXPECT_TRUE(found[1].functional);
  EXPECT_EQ(watch.OpenCount(), 1u);     // 10 83, still waiting
  watch.AwaitOpen([] { return true; }); // a cancel ends the wait at once
  EXPECT_EQ(watch.OpenCount(), 0u);

  for (unsigned k = 0; k < 3 * oxeltool::RefusalWatch::kMaxOpen; ++k)
    watch.Open(k, ecu, false, {0x3E, 0x80}, 0, 0);
  EXPECT_EQ(watch.OpenCount(), oxeltool::RefusalWatch::kMaxOpen);
  Receive(log, 0x7E8, {0x03, 0x7F, 0x3E, 0x12});
  ASSERT_EQ(watch.Take().size(), 1u);
}

// An answer to a request that waited for it closes the suppressed requests
// of its own ECU only: another ECU's refusal of a functional request may
// still be on its way.
TEST(ToolRefusalWatch, AnAnswerClosesOnlyItsOwnEcusRequests) {
  oxeltool::FrameLog log;
  oxeltool::RefusalWatch watch(log);
  const oxeltool::EcuIds ecu{0x7E0, 0x7E8}, other{0x7E1, 0x7E9};
  watch.Open(1, ecu, true, {0x85, 0x82}, 1000, 5000);
  watch.Open(1, other, true, {0x85, 0x82}, 1000, 5000);
  watch.CloseOf(0x7E8); // 10 02 to 7E0 answered
  EXPECT_EQ(watch.OpenCount(), 1u);
  Receive(log, 0x7E8, {0x03, 0x7F, 0x85, 0x22}); // too late for 7E0's
  Receive(log, 0x7E9, {0x03, 0x7F, 0x85, 0x22});
  const std::vector<oxeltool::Refusal> found = watch.Take();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].ecu, other);
}

// ------------------------------------------------------------ input files

TEST(ToolInputFile, LinesAreBoundedAndEndlessInputsStopAtTheLimit) {
  oxeltool::InputFile zero;
  std::string error;
  ASSERT_TRUE(zero.Open("/dev/zero", error)) << error;
  EXPECT_FALSE(zero.Regular());
  std::vector<uint8_t> all;
  EXPECT_FALSE(oxeltool::ReadAll(zero, 100000, all, error));
  EXPECT_THAT(error, HasSubstr("gives more than 100000 bytes"));
  EXPECT_LE(all.size(), 100001u);

  // /dev/zero as lines: one endless line, cut at the bound.
  oxeltool::InputFile again;
  ASSERT_TRUE(again.Open("/dev/zero", error, "script"));
  oxeltool::LineReader lines(again, 1000);
  std::string line;
  error.clear();
  EXPECT_FALSE(lines.Next(line, error));
  EXPECT_TRUE(lines.LineTooLong());
  EXPECT_THAT(error, HasSubstr("/dev/zero:1: line longer than 1000 bytes"));
  // Passing over long lines, an endless one still ends.
  oxeltool::InputFile skipped;
  ASSERT_TRUE(skipped.Open("/dev/zero", error, "trace"));
  oxeltool::LineReader skipping(skipped, 1000, oxeltool::LineReader::Overlong::Skip);
  error.clear();
  EXPECT_FALSE(skipping.Next(line, error));
  EXPECT_TRUE(skipping.LineTooLong());
  EXPECT_THAT(error, HasSubstr("/dev/zero:1: line longer than 1048576 bytes"));

  oxeltool::InputFile dir;
  EXPECT_FALSE(dir.Open("/", error, "script"));
  EXPECT_EQ(error, "cannot read script '/': it is a directory");
  EXPECT_FALSE(dir.Open("/nonexistent/oxeltool", error));
  EXPECT_THAT(error, HasSubstr("No such file or directory"));
}

} // namespace
