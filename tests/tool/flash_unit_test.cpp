// SPDX-License-Identifier: MIT
// The pure parts of oxeltool's field jobs: the Intel HEX and S-record
// readers, the script language, the ECU lists of functional requests and the
// layouts of the memory requests, the length of a download's blocks.
#include <cctype>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include "base/options.h"
#include "crc32.h"
#include "script/script.h"
#include "script/verbs.h"
#include "transfer/blocklength.h"
#include "transfer/hexfile.h"
#include "transfer/transfer.h"

namespace {

using namespace oxeltool;
using ::testing::HasSubstr;
using Bytes = std::vector<uint8_t>;

// Wraps a string literal in a stream, so a test can state a whole HEX file inline. The reader's
// verdict is passed on, and image and error come back through the references.
bool ReadHex(const std::string& text, Image& image, std::string& error) {
  std::istringstream in(text);
  return ParseIntelHex(in, image, error);
}

// The S-record twin of ReadHex, with the same contract: false means that error holds the message
// the tests compare.
bool ReadSRecord(const std::string& text, Image& image, std::string& error) {
  std::istringstream in(text);
  return ParseSRecord(in, image, error);
}

// ------------------------------------------------------------- Intel HEX

TEST(ToolIntelHex, AddressRecordsJoinedAndSortedRegions) {
  // Records out of order; an extended linear address (04) moves the second
  // run to 0x00020000, an extended segment address (02) the third to
  // 0x00012340; start address records (03, 05) carry nothing to load.
  const std::string text = ":020000040000FA\n" // base 0
                           ":02000200AABB97\n" // 0x0002: AA BB (after the next)
                           ":020000001122CB\n" // 0x0000: 11 22, touches the one above
                           ":020000040002F8\n" // base 0x00020000
                           ":01000000CC33\n"
                           ":020000021234B6\n" // base 0x12340
                           ":01000000DD22\n"
                           ":0400000300001000E9\n"
                           ":04000005000000FFF8\r\n"
                           "\n"
                           ":00000001FF\n";
  Image image;
  std::string error;
  ASSERT_TRUE(ReadHex(text, image, error)) << error;
  // Four data records give three regions, because 0x0000 to 0x0001 and 0x0002 to 0x0003 touch and
  // are joined. The size is asserted first because indexing a shorter vector would be undefined.
  ASSERT_EQ(image.regions.size(), 3u);
  EXPECT_EQ(image.regions[0].address, 0u);
  EXPECT_EQ(image.regions[0].data, (Bytes{0x11, 0x22, 0xAA, 0xBB}));
  // A segment base counts in units of 16 bytes: 0x1234 * 16 = 0x12340. It replaces the linear base
  // set before it; added to that base the byte would land at 0x32340. The region sorts ahead of
  // 0x20000 although its record comes later in the file.
  EXPECT_EQ(image.regions[1].address, 0x12340u);
  EXPECT_EQ(image.regions[1].data, (Bytes{0xDD}));
  EXPECT_EQ(image.regions[2].address, 0x20000u);
  EXPECT_EQ(image.regions[2].data, (Bytes{0xCC}));
  // Only loaded bytes count, not the gaps between regions: 4 + 1 + 1 = 6.
  EXPECT_EQ(image.Bytes(), 6u);
}

// One refused file, used by the HEX and the S-record tables alike. The name ends up in the test's
// name, so it must be unique within its table, also after CaseName has replaced characters.
struct BadFile {
  const char* name;
  std::string text;
  const char* error; // the whole message
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of BadFile. Without it a failure would print the struct as raw bytes.
void PrintTo(const BadFile& c, std::ostream* os) {
  *os << c.name;
}

// GoogleTest accepts only letters, digits and underscores in the name of a parameterized test, so
// "bad checksum" becomes "bad_checksum".
std::string CaseName(const ::testing::TestParamInfo<BadFile>& p) {
  std::string n = p.param.name;
  // The loop variable is a reference because the characters are replaced in place. The cast
  // matters where char is signed: std::isalnum is undefined for negative values other than EOF.
  for (auto& c : n)
    c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return n;
}

// An empty fixture of its own per format, so that each table is instantiated only for the reader
// it was written for.
class ToolIntelHexBad : public ::testing::TestWithParam<BadFile> {};

TEST_P(ToolIntelHexBad, RefusedWithTheLine) {
  Image image;
  std::string error;
  EXPECT_FALSE(ReadHex(GetParam().text, image, error));
  // The whole message is compared, line number included, so rewording a message in the reader
  // means changing the table too.
  EXPECT_EQ(error, GetParam().error);
}

// A HEX checksum makes the record's bytes sum to 0 modulo 256: 02+00+02+00+33+44 = 7B, so the
// first case needs 85. In "length byte" the checksum is wrong as well (CA would fit), so the case
// also pins that the length is checked first. In "past the segment" two bytes at offset FFFF would
// reach 0x10000. "only the end" has no line number, as no single line is at fault.
INSTANTIATE_TEST_SUITE_P(
    Records, ToolIntelHexBad,
    ::testing::Values(BadFile{"bad checksum", ":020000001122CB\n:0200020033449C\n:00000001FF\n",
                              "line 2: bad checksum 9C (the bytes need 85)"},
                      BadFile{"no record mark", ":020000001122CB\n0200020033449C\n",
                              "line 2: does not start with ':'"},
                      BadFile{"odd digits", ":0200000011229\n", "line 1: odd number of hex digits"},
                      BadFile{"not hex", ":02000000112G9B\n", "line 1: not a hex digit: 'G'"},
                      BadFile{"too short", ":00000001\n", "line 1: too short for a record"},
                      BadFile{"length byte", ":0300000011229A\n",
                              "line 1: length byte says 3 data bytes, the record has 2"},
                      BadFile{"unknown type", ":00000006FA\n", "line 1: unknown record type 06"},
                      BadFile{"overlap", ":040000001122334452\n:02000200556641\n:00000001FF\n",
                              "line 2: its bytes at 0x00000002 overlap those of line 1"},
                      BadFile{"the same bytes twice", ":0100000011EE\n:0100000011EE\n:00000001FF\n",
                              "line 2: its bytes at 0x00000000 overlap those of line 1"},
                      BadFile{"past the segment", ":02FFFF001122CD\n:00000001FF\n",
                              "line 1: data run past the end of their 64 KiB segment"},
                      BadFile{"extended address length", ":03000004000100F8\n",
                              "line 1: an extended address record carries 2 bytes"},
                      BadFile{"start address length", ":0200000500FFFA\n",
                              "line 1: a start address record carries 4 bytes"},
                      BadFile{"end with data", ":01000001AA54\n",
                              "line 1: an end-of-file record carries no data"},
                      BadFile{"record after the end", ":00000001FF\n:0100000011EE\n",
                              "line 2: a record after the end-of-file record of line 1"},
                      BadFile{"no end", ":0100000011EE\n",
                              "line 1: no end-of-file record (:00000001FF)"},
                      BadFile{"only the end", ":00000001FF\n", "no data records"}),
    CaseName);

// -------------------------------------------------------------- S-record

TEST(ToolSRecord, AllAddressSizesCountAndNoTerminationNeeded) {
  // S1, S2 and S3 carry 2, 3 and 4 address bytes, and the count byte covers address, data and
  // checksum: 05 = 2 + 2 + 1. The checksum is the complement of the low byte of the sum:
  // 05+00+00+11+22 = 38 gives C7. The S5 record counts the S1, S2 and S3 before it, not the S0
  // header, and more data may follow it.
  const std::string text = "S00600004844521B\n"   // header "HDR"
                           "S10500001122C7\n"     // 0x0000: 11 22
                           "S206012345AABB2B\n"   // 0x012345: AA BB
                           "S307020000000102F3\n" // 0x02000000: 01 02
                           "S5030003F9\n"         // three data records so far
                           "S1050002334481\n"     // 0x0002: 33 44 (joins 0x0000)
                           "S9030000FC\n";
  Image image;
  std::string error;
  ASSERT_TRUE(ReadSRecord(text, image, error)) << error;
  // The last S1 starts at 0x0002, where the first one ends, so the two merge even though records
  // for higher addresses stand between them.
  ASSERT_EQ(image.regions.size(), 3u);
  EXPECT_EQ(image.regions[0].address, 0u);
  EXPECT_EQ(image.regions[0].data, (Bytes{0x11, 0x22, 0x33, 0x44}));
  EXPECT_EQ(image.regions[1].address, 0x012345u);
  EXPECT_EQ(image.regions[2].address, 0x02000000u);
  // Tools leave S7/S8/S9 out when there is no start address.
  ASSERT_TRUE(ReadSRecord("S10500001122C7\n", image, error)) << error;
  // The same image is parsed into twice. One region shows that a parse replaces the earlier
  // contents; otherwise the regions at 0x012345 and 0x02000000 would still be there.
  EXPECT_EQ(image.regions.size(), 1u);
}

class ToolSRecordBad : public ::testing::TestWithParam<BadFile> {};

// As for HEX, the reader must both return false and give exactly the message in the table.
TEST_P(ToolSRecordBad, RefusedWithTheLine) {
  Image image;
  std::string error;
  EXPECT_FALSE(ReadSRecord(GetParam().text, image, error));
  EXPECT_EQ(error, GetParam().error);
}

// The order of checks shows here too: the "unknown type" and "count byte" records also have
// checksums that do not fit, yet the type and the count are what gets reported. In "overlap" the
// first record fills 0x0000 to 0x0003 and the second starts at 0x0003, so a single shared byte is
// enough. "count with data" is refused for its extra byte before its count of 1 is held against
// the zero records seen.
INSTANTIATE_TEST_SUITE_P(
    Records, ToolSRecordBad,
    ::testing::Values(
        BadFile{"bad checksum", "S10500001122C7\nS1050002334482\n",
                "line 2: bad checksum 82 (the bytes need 81)"},
        BadFile{"no S", "S10500001122C7\nX1050002334481\n", "line 2: does not start with 'S'"},
        BadFile{"unknown type", "S4050000112297\n", "line 1: unknown record type S4"},
        BadFile{"too short", "S1\n", "line 1: too short for an S1 record"},
        BadFile{"count byte", "S1060000112296\n",
                "line 1: count byte says 6 bytes, the record has 5"},
        BadFile{"odd digits", "S105000011229\n", "line 1: odd number of hex digits"},
        BadFile{"not hex", "S10500001122Z7\n", "line 1: not a hex digit: 'Z'"},
        BadFile{"overlap", "S1070000112233444E\nS105000355663C\n",
                "line 2: its bytes at 0x00000003 overlap those of line 1"},
        BadFile{"wrong count", "S10500001122C7\nS5030002FA\n",
                "line 2: count record says 2 data records, there were 1"},
        BadFile{"count with data", "S504000100FA\n", "line 1: a count record carries no data"},
        BadFile{"termination with data", "S10500001122C7\nS9040000AA51\n",
                "line 2: a termination record carries no data"},
        BadFile{"record after the end", "S9030000FC\nS10500001122C7\n",
                "line 2: a record after the termination record of line 1"},
        BadFile{"header only", "S00600004844521B\n", "no data records"}),
    CaseName);

TEST(ToolImageFormat, ByNameThenByFirstLine) {
  // The extension is compared without regard to case and wins over contents that look like the
  // other format.
  EXPECT_EQ(DetectFormat("fw.HEX", "S1"), ImageFormat::IntelHex);
  EXPECT_EQ(DetectFormat("fw.s19", ":0"), ImageFormat::SRecord);
  EXPECT_EQ(DetectFormat("fw.mot", ""), ImageFormat::SRecord);
  EXPECT_EQ(DetectFormat("dir.hex/fw", ":0"), ImageFormat::IntelHex);
  // With an extension that says nothing, the contents decide. An 'S' must be followed by a digit,
  // so "SX" in the next case is binary.
  EXPECT_EQ(DetectFormat("fw.img", "S3"), ImageFormat::SRecord);
  EXPECT_EQ(DetectFormat("fw.img", "SX"), ImageFormat::Binary);
  // The literal is split because a hex escape takes every hex digit that follows: "\x7FE" would be
  // one escape too large for a char.
  EXPECT_EQ(DetectFormat("fw.bin", "\x7F"
                                   "E"),
            ImageFormat::Binary);
}

// ---------------------------------------------------------------- script

TEST(ToolScriptParse, StepsWithTheirArguments) {
  // Beyond the steps themselves, the text covers a trailing comment, leading blanks, a keyword in
  // capitals, and sizes in both decimal and hex.
  const std::string text = "10 02\n"
                           "expect 50 02 ?? ?? *   # any timing\n"
                           "  DELAY 250\n"
                           "seedkey 03\n"
                           "timeout 3000 erase 0x8000 0x100\n"
                           "check 0x8000 256 0xCBF43926\n"
                           "upload 0 16 out.bin\n"
                           "timeout 20 3E 00\n";
  std::vector<ScriptStep> steps;
  int status = 0;
  std::string error;
  ASSERT_TRUE(ParseScript(text, "s", Options{}, steps, status, error)) << error;
  // Eight lines make eight steps: a "timeout MS" prefix is stored in the step it precedes and is
  // no step of its own.
  ASSERT_EQ(steps.size(), 8u);
  ASSERT_TRUE(std::holds_alternative<RequestStep>(steps[0].body));
  EXPECT_EQ(*std::get<RequestStep>(steps[0].body).bytes, (Bytes{0x10, 0x02}));
  ASSERT_TRUE(std::holds_alternative<ExpectStep>(steps[1].body));
  // Formatting the parsed pattern back to text checks every element at once, and that the comment
  // after '#' did not become part of it.
  EXPECT_EQ(FormatPattern(*std::get<ExpectStep>(steps[1].body).pattern), "50 02 ?? ?? *");
  ASSERT_TRUE(std::holds_alternative<DelayStep>(steps[2].body));
  EXPECT_EQ(std::get<DelayStep>(steps[2].body).ms, 250u);
  // Lines count from 1 while steps are indexed from 0.
  EXPECT_EQ(steps[2].line, 3u);
  // No kind check is needed before this one: std::get throws std::bad_variant_access for another
  // kind, which GoogleTest reports as a failure.
  EXPECT_EQ(std::get<SeedKeyStep>(steps[3].body).level, 0x03);
  ASSERT_TRUE(std::holds_alternative<EraseStep>(steps[4].body));
  // timeoutMs is an optional, so a step that lost its prefix compares unequal here instead of
  // reading as 0.
  EXPECT_EQ(steps[4].timeoutMs, uint16_t{3000});
  const auto& erase = *std::get<EraseStep>(steps[4].body).ranges;
  ASSERT_EQ(erase.size(), 1u);
  EXPECT_EQ(erase[0].address, 0x8000u);
  EXPECT_EQ(erase[0].size, 0x100u);
  EXPECT_EQ((*std::get<CheckStep>(steps[5].body).ranges)[0].crc, 0xCBF43926u);
  ASSERT_TRUE(std::holds_alternative<UploadStep>(steps[6].body));
  EXPECT_EQ(std::get<UploadStep>(steps[6].body).target->file, "out.bin");
  ASSERT_TRUE(std::holds_alternative<RequestStep>(steps[7].body));
  EXPECT_EQ(steps[7].timeoutMs, uint16_t{20});
  // Without a prefix the optional stays empty, which keeps "not given" apart from an explicit
  // value.
  EXPECT_FALSE(steps[0].timeoutMs.has_value());
}

// A long script repeats itself: each payload, pattern and image file is
// kept once however many lines name it.
TEST(ToolScriptParse, RepeatedPayloadsPatternsAndImagesAreSharedOnce) {
  const std::string image = ::testing::TempDir() + "oxel_shared_image.bin";
  { std::ofstream(image, std::ios::binary) << std::string(100, 'x'); }
  std::string text;
  // Round i adds steps 3i (request), 3i+1 (expect) and 3i+2 (download). The two lines after the
  // loop become steps 9 and 10, which makes 11 in all.
  for (int i = 0; i < 3; ++i)
    text += "22 F1 90\nexpect 62 F1 90 *\ndownload " + image + "\n";
  text += "22F190\ndownload " + image + " 0x100\n";
  std::vector<ScriptStep> steps;
  int status = 0;
  std::string error;
  ASSERT_TRUE(ParseScript(text, "s", Options{}, steps, status, error)) << error;
  ASSERT_EQ(steps.size(), 11u);
  // These helpers return raw pointers, so the comparisons below test whether two steps hold the
  // same object; equal contents in two copies would not pass.
  const auto bytes = [&](size_t i) { return std::get<RequestStep>(steps[i].body).bytes.get(); };
  const auto image_of = [&](size_t i) { return std::get<DownloadStep>(steps[i].body).image.get(); };
  EXPECT_EQ(bytes(0), bytes(3));
  EXPECT_EQ(bytes(0), bytes(9)); // the same bytes written without blanks
  EXPECT_EQ(std::get<ExpectStep>(steps[1].body).pattern,
            std::get<ExpectStep>(steps[7].body).pattern);
  EXPECT_EQ(image_of(2), image_of(5));
  EXPECT_EQ(image_of(2), image_of(8));
  EXPECT_NE(image_of(2), image_of(10)); // another address is another image
  // A plain binary carries no address, so the one on the download line becomes the address of its
  // region.
  EXPECT_EQ(image_of(10)->At(0).address, 0x100u);
  std::remove(image.c_str());
}

// A pipe is read for each line that names it, so two lines naming pipes
// have images of their own: the ranges of the second must be its own, not
// those of a freed image that lived at the same address.
TEST(ToolScriptParse, EachPipeImageHasItsOwnRanges) {
  std::string text;
  std::vector<int> readEnds;
  // The two sizes differ so that ranges taken from the wrong image show up as a wrong size.
  for (size_t size : {100u, 50u}) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string bytes(size, 'x');
    // Nobody reads the pipe yet, but so few bytes fit its buffer, so the write completes without
    // blocking.
    ASSERT_EQ(write(fds[1], bytes.data(), size), static_cast<ssize_t>(size));
    // The write end has to be closed before parsing: a reader sees the end of the file only when
    // no writer is left, and would otherwise wait forever.
    close(fds[1]);
    // The read end stays open, since /dev/fd/N names a descriptor of this very process and must
    // still exist when the script is parsed.
    readEnds.push_back(fds[0]);
    text += "erase /dev/fd/" + std::to_string(fds[0]) + "\n";
  }
  std::vector<ScriptStep> steps;
  int status = 0;
  std::string error;
  // The result is kept rather than asserted at once: a failing ASSERT returns from the test, and
  // the descriptors would stay open.
  const bool parsed = ParseScript(text, "s", Options{}, steps, status, error);
  for (int fd : readEnds)
    close(fd);
  ASSERT_TRUE(parsed) << error;
  ASSERT_EQ(steps.size(), 2u);
  // The script line gives no size, so the erase range takes it from the number of bytes read from
  // the pipe.
  EXPECT_EQ((*std::get<EraseStep>(steps[0].body).ranges)[0].size, 100u);
  EXPECT_EQ((*std::get<EraseStep>(steps[1].body).ranges)[0].size, 50u);
}

// Every struct of a step has its verb row, and no keyword has two.
TEST(ToolScriptParse, EveryStepKindHasOneRow) {
  std::set<size_t> indexes;
  std::set<std::string> keywords;
  // insert().second is false when the value was already in the set, which is how a duplicate index
  // or keyword is caught.
  for (const auto& row : oxeltool::VerbRows()) {
    EXPECT_TRUE(indexes.insert(row.index).second) << row.synopsis;
    // A row may have no keyword. The check must come first, as building a std::string from a null
    // pointer is undefined.
    if (row.keyword != nullptr) {
      EXPECT_TRUE(keywords.insert(row.keyword).second) << row.keyword;
    }
  }
  // The indexes are distinct, so their number equals the number of alternatives only if there are
  // as many rows as kinds. Adding a struct to StepBody without a row fails here.
  EXPECT_EQ(indexes.size(), std::variant_size_v<oxeltool::StepBody>);
}

TEST(ToolScriptParse, PatternsMatchWithWildcards) {
  struct Case {
    std::vector<std::string> words;
    Bytes message;
    bool matches;
  };
  const Case cases[] = {
      {{"62", "F190", "*"}, {0x62, 0xF1, 0x90, 1, 2}, true},
      {{"62", "F190", "*"}, {0x62, 0xF1, 0x90}, true}, // '*' takes no bytes too
      {{"62", "F190"}, {0x62, 0xF1, 0x90, 1}, false},  // without '*' the length counts
      {{"62", "F1??"}, {0x62, 0xF1, 0x55}, true},
      {{"62", "??", "90"}, {0x62, 0xF1, 0x91}, false},
      {{"7F", "22", "??"}, {0x7F, 0x22}, false},
      {{"*"}, {}, true},
      {{"6f", "f1"}, {0x6F, 0xF1}, true},
  };
  for (const auto& c : cases) {
    BytePattern p;
    std::string error;
    ASSERT_TRUE(ParsePattern(c.words, p, error)) << error;
    EXPECT_EQ(Matches(p, c.message), c.matches) << FormatPattern(p);
  }
  BytePattern p;
  std::string error;
  // A wildcard covers a whole byte; half of one, as in "?1", is refused, and the message names the
  // word.
  EXPECT_FALSE(ParsePattern({"62", "?1"}, p, error));
  EXPECT_THAT(error, HasSubstr("'?1'"));
  // '*' takes everything to the end, so nothing may follow it.
  EXPECT_FALSE(ParsePattern({"*", "62"}, p, error));
}

// ------------------------------------------------------ functional ECUs

TEST(ToolEcuList, PairsAndRanges) {
  std::vector<EcuIds> ecus;
  std::string error;
  ASSERT_TRUE(ParseEcuList("7E0-7E2:7E8-7EA,0x18DA10F1:18DAF110", ecus, error)) << error;
  EXPECT_EQ(ecus, (std::vector<EcuIds>{
                      {0x7E0, 0x7E8}, {0x7E1, 0x7E9}, {0x7E2, 0x7EA}, {0x18DA10F1, 0x18DAF110}}));
  for (const char* bad : {"", "7E0", "7E0:", "7E0-7E2:7E8", "7E2-7E0:7EA-7E8", "7E0:7E8,",
                          "7E0:20000000", "0-40:100-140", "7E0:7E8,7E1:7E8"}) {
    EXPECT_FALSE(ParseEcuList(bad, ecus, error)) << bad;
    EXPECT_THAT(error, HasSubstr("invalid ECU list")) << bad;
  }
  // A gateway: one tester id for several ECUs, each on its own answer id;
  // several ECUs answering one functional id.
  for (const char* shared : {"6F1:612,6F1:640", "7DF:7E8,7DF:7E9"})
    EXPECT_TRUE(ParseEcuList(shared, ecus, error)) << shared << ": " << error;
  EXPECT_EQ(ecus, (std::vector<EcuIds>{{0x7DF, 0x7E8}, {0x7DF, 0x7E9}}));
  // The default: the usual eight 11-bit pairs.
  Options o;
  const auto defaults = FunctionalEcus(o);
  ASSERT_EQ(defaults.size(), 8u);
  EXPECT_EQ(defaults.front(), (EcuIds{0x7E0, 0x7E8}));
  EXPECT_EQ(defaults.back(), (EcuIds{0x7E7, 0x7EF}));
}

// --------------------------------------------------------- memory requests

TEST(ToolMemoryRequests, AddressAndSizeInTheFormatsBytes) {
  std::string error;
  // After 31 01 and the routine identifier FF 00 come the format byte, the address and the size,
  // both with the high byte first and padded to the width the format gives: 0x1234 in four bytes
  // is 00 00 12 34.
  EXPECT_EQ(EraseRequest(0x44, 0x08004000, 0x1234, error),
            (Bytes{0x31, 0x01, 0xFF, 0x00, 0x44, 0x08, 0x00, 0x40, 0x00, 0x00, 0x00, 0x12, 0x34}));
  // The low digit of the format is the number of address bytes, the high digit that of size bytes:
  // 0x13 gives 12 34 56 and then 20. The CRC that follows takes four bytes whatever the format.
  EXPECT_EQ(CheckRequest(0x13, 0x123456, 0x20, 0xCBF43926, error),
            (Bytes{0x31, 0x01, 0x02, 0x02, 0x13, 0x12, 0x34, 0x56, 0x20, 0xCB, 0xF4, 0x39, 0x26}));
  Bytes req;
  // Format 0x12 leaves two bytes for the address, and 0x10000 needs a third.
  EXPECT_FALSE(AppendAddressAndSize(req, 0x12, 0x10000, 1, error));
  EXPECT_THAT(error, HasSubstr("does not fit addressAndLengthFormatIdentifier 0x12"));
  // Here the address fits its four bytes, but the size 0x100 is one more than a single byte holds.
  EXPECT_FALSE(AppendAddressAndSize(req, 0x14, 0, 0x100, error));
  // Both parts are checked before anything is appended, so a refused call leaves the request as it
  // was. In the second call the address alone would have fitted.
  EXPECT_TRUE(req.empty());
  // The CRC-32 that the check routine and the tool share: the standard
  // check value.
  const char* digits = "123456789";
  EXPECT_EQ(simecu::Crc32Update(0, reinterpret_cast<const uint8_t*>(digits), 9), 0xCBF43926u);
  // In pieces, the same.
  const uint32_t part = simecu::Crc32Update(0, reinterpret_cast<const uint8_t*>(digits), 4);
  // The value returned for "1234" is passed on as it is for "56789", with no finishing step in
  // between, so a caller can feed data block by block starting from 0.
  EXPECT_EQ(simecu::Crc32Update(part, reinterpret_cast<const uint8_t*>(digits) + 4, 5),
            0xCBF43926u);
}

// ------------------------------------------------- TransferData length

// The longest message up to the announced length whose last frame is full:
// first frame 1L LL (L - 2 bytes, 12-bit length, up to 4095) or 10 00 + 32
// bits (L - 6, above 4095, the 2016 forms), consecutive frames L - 1, each a
// byte less with an address byte; a message that one single frame carries
// (7, or L - 2 in a CAN FD frame) is taken as it is.
struct BlockLengthRow {
  uint64_t announced;
  FrameShape shape;
  uint64_t expected;
};

TEST(ToolBlockLength, LongestMessageEndingWithAFullFrame) {
  const FrameShape classic{8, false, 0};
  const FrameShape fd{64, true, 0};
  const BlockLengthRow rows[] = {
      // Classic CAN: 6 + 7 k.
      {4095, classic, 4094},
      {4094, classic, 4094},
      {4090, classic, 4087},
      {258, classic, 258},
      {65535, classic, 4094}, // one message of the 2004 forms: 4095 at most
      {13, classic, 13},      // first frame and one consecutive frame
      {12, classic, 7},       // no full consecutive frame: the single frame
      {5, classic, 5},
      {3, classic, 3},
      // CAN FD, 64-byte frames: 62 + 63 k, above 4095 58 + 63 k.
      {4095, fd, 4094},
      {4094, fd, 4094},
      {4093, fd, 4031},
      {65535, fd, 65515},
      {65515, fd, 65515},
      {4100, fd, 4094}, // no escape first frame fills a frame between 4096 and 4100
      {4200, fd, 4153}, // 58 + 63 * 65: the escape form
      {0xFFFFFFFFFFull, fd, 4294967287}, // a 32-bit length at most
      {62, fd, 62},                      // the escaped single frame
      {124, fd, 62},
      {125, fd, 125},
      // The other CAN FD frame lengths.
      {4095, {12, true, 0}, 4091},
      {65535, {12, true, 0}, 65533},
      {4095, {16, true, 0}, 4094},
      {4095, {20, true, 0}, 4084},
      {4095, {24, true, 0}, 4093},
      {4095, {32, true, 0}, 4091},
      {4095, {48, true, 0}, 4088},
      // The 2016 forms in 8-byte frames: above 4095 2 + 7 k.
      {65535, {8, true, 0}, 65529},
      {4095, {8, true, 0}, 4094},
      // An address byte in every frame.
      {4095, {8, false, 1}, 4091},
      {8, {8, false, 1}, 6},
      {4095, {64, true, 1}, 4091},
      {65535, {64, true, 1}, 65529},
  };
  for (const BlockLengthRow& r : rows)
    EXPECT_EQ(FullFrameMessageLength(r.announced, r.shape), r.expected)
        << r.announced << " in frames of " << r.shape.frameLen
        << (r.shape.escapeForms ? " (2016)" : "") << " with " << r.shape.addressBytes
        << " address bytes";
}

} // namespace
