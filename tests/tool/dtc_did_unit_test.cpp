// SPDX-License-Identifier: MIT
// DTC decoding and the DID table: the SAE form, status names, the 59/54
// answers field by field, and the DID file format with its codecs.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "base/dids.h"
#include "base/dtc.h"

namespace {

using Bytes = std::vector<uint8_t>;
using oxeltool::DidTable;

TEST(ToolDtc, SaeFormAndParsingAgree) {
  // The top two bits of a code pick the letter (P, C, B, U), the next two the first digit, and the
  // other digits are plain hexadecimal. 0x9A1B07 starts 10 01 1010, so it reads B, 1, A, then 1B
  // and, after the dash, 07. Each pair is checked in both directions.
  const std::pair<uint32_t, const char*> cases[] = {{0x012345, "P0123-45"}, {0x4ABCDE, "C0ABC-DE"},
                                                    {0x9A1B07, "B1A1B-07"}, {0xC15500, "U0155-00"},
                                                    {0xFFFFFF, "U3FFF-FF"}, {0x000000, "P0000-00"}};
  for (const auto& [code, sae] : cases) {
    EXPECT_EQ(oxeltool::DtcSaeForm(code), sae);
    uint32_t back = 0;
    EXPECT_TRUE(oxeltool::ParseDtc(sae, back) && back == code) << sae;
  }
  // Accepted spellings that DtcSaeForm does not produce, so they are only parsed: bare digits, a
  // 0x prefix and a lower-case letter. Without the part after the dash the last byte becomes 00,
  // as in p0123 giving 0x012300.
  const std::pair<const char*, uint32_t> written[] = {
      {"012345", 0x012345}, {"0x012345", 0x012345}, {"p0123", 0x012300}, {"U0155-00", 0xC15500}};
  for (const auto& [text, code] : written) {
    uint32_t got = 0;
    EXPECT_TRUE(oxeltool::ParseDtc(text, got) && got == code) << text;
  }
  // A first digit of 4 does not fit its two bits. The others have an unknown letter, a wrong
  // number of digits, a digit that is not hexadecimal, or a plus in place of the dash.
  for (const char* bad :
       {"", "P4123", "X0123", "P0123-456", "01234", "0123456", "P01G3", "P0123+45"}) {
    uint32_t got = 0;
    EXPECT_FALSE(oxeltool::ParseDtc(bad, got)) << bad;
  }
}

// Names are listed from the lowest bit up: 0x09 is 0x01 + 0x08, and 0xD4 is 0x04 + 0x10 + 0x40 +
// 0x80.
TEST(ToolDtc, StatusBitsByName) {
  EXPECT_EQ(oxeltool::DtcStatusNames(0x00), "no bit set");
  EXPECT_EQ(oxeltool::DtcStatusNames(0x09), "testFailed, confirmedDTC");
  EXPECT_EQ(oxeltool::DtcStatusNames(0xD4),
            "pendingDTC, testNotCompletedSinceLastClear, testNotCompletedThisOperationCycle, "
            "warningIndicatorRequested");
}

// The answer starts at its service byte; the lines must match in number, order and spacing, and
// the name only labels a failure.
struct DescribeCase {
  const char* name;
  Bytes answer;
  std::vector<std::string> lines;
};

TEST(ToolDtc, AnswersAreDescribedFieldByField) {
  DidTable table = DidTable::BuiltIn();
  std::string error;
  // These lengths let the decoder find where one value ends and the next begins; identifiers and
  // extended records that are absent here take the rest of the answer.
  ASSERT_TRUE(table.LoadText("0101 EngineSpeed unsigned:2 scale=0.25 unit=rpm\n"
                             "0102 Coolant unsigned:1 offset=-40 unit=degC\n"
                             "record 01 OccurrenceCounter unsigned:1\n"
                             "record 02 AgingCounter unsigned:1\n",
                             "dids", error))
      << error;
  // In the case with known lengths, record 01 announces two identifiers. 0101 takes 0B B8, 3000 *
  // 0.25 = 750 rpm, and 0102 takes 7B, 123 - 40 = 83 degC. The next byte, 02, therefore starts the
  // second record. With identifier 1234 that boundary cannot be found, so the final 02 is shown as
  // data.
  const DescribeCase cases[] = {
      {"count",
       {0x59, 0x01, 0xFF, 0x01, 0x00, 0x03},
       {"3 DTCs with a status bit of the mask (availability mask FF)"}},
      {"list",
       {0x59, 0x02, 0xFF, 0x01, 0x23, 0x45, 0x2F, 0xC1, 0x55, 0x00, 0x08},
       {"2 DTCs (availability mask FF)",
        "01 23 45  P0123-45  status 2F: testFailed, testFailedThisOperationCycle, pendingDTC, "
        "confirmedDTC, testFailedSinceLastClear",
        "C1 55 00  U0155-00  status 08: confirmedDTC"}},
      {"list cut short",
       {0x59, 0x0A, 0xFF, 0xC1, 0x55, 0x00, 0x08, 0x01, 0x23},
       {"1 DTC (availability mask FF)", "C1 55 00  U0155-00  status 08: confirmedDTC",
        "  undecoded: 01 23"}},
      {"snapshots with known lengths",
       {0x59, 0x04, 0xC1, 0x55, 0x00, 0x08, 0x01, 0x02, 0x01, 0x01,
        0x0B, 0xB8, 0x01, 0x02, 0x7B, 0x02, 0x01, 0x01, 0x02, 0x50},
       {"C1 55 00  U0155-00  status 08: confirmedDTC",
        "  snapshot 01: 0101 EngineSpeed = 750 rpm, 0102 Coolant = 83 degC",
        "  snapshot 02: 0102 Coolant = 40 degC"}},
      {"snapshot with an unknown identifier takes the rest",
       {0x59, 0x04, 0x01, 0x23, 0x45, 0x2F, 0x01, 0x01, 0x12, 0x34, 0xAA, 0xBB, 0x02},
       {"01 23 45  P0123-45  status 2F: testFailed, testFailedThisOperationCycle, pendingDTC, "
        "confirmedDTC, testFailedSinceLastClear",
        "  snapshot 01: 1234 AA BB 02 (to the end of the answer: its length is not in the DID "
        "table)"}},
      {"no records",
       {0x59, 0x06, 0x9A, 0x1B, 0x07, 0x24},
       {"9A 1B 07  B1A1B-07  status 24: pendingDTC, testFailedSinceLastClear", "  no records"}},
      {"extended records by name and unknown",
       {0x59, 0x06, 0x01, 0x23, 0x45, 0x08, 0x01, 0x03, 0x02, 0x00, 0x10, 0xAB, 0xCD},
       {"01 23 45  P0123-45  status 08: confirmedDTC", "  extended 01: OccurrenceCounter = 3",
        "  extended 02: AgingCounter = 0",
        "  extended 10: AB CD (to the end of the answer: its length is not in the DID table)"}},
      {"cleared", {0x54}, {"DTCs cleared"}},
  };
  for (const auto& c : cases) {
    const auto report = oxeltool::DecodeDtcAnswer(c.answer, &table);
    // The report is dereferenced below, so a failed decode has to end the test here.
    ASSERT_TRUE(report) << c.name;
    EXPECT_EQ(oxeltool::DescribeDtcReport(*report, &table), c.lines) << c.name;
  }
  // These give no report at all: other services, a subfunction that is not decoded, a count or DTC
  // that breaks off, and a 54 with a byte too many. A list that breaks off after a whole entry
  // differs: it keeps its entries and shows the rest as undecoded.
  for (const Bytes& other :
       {Bytes{0x62, 0xF1, 0x90}, Bytes{0x59, 0x03, 0xFF}, Bytes{0x59, 0x01, 0xFF, 0x01},
        Bytes{0x59, 0x04, 0x01, 0x23}, Bytes{0x54, 0x00}, Bytes{0x7F, 0x19, 0x31}})
    EXPECT_FALSE(oxeltool::DecodeDtcAnswer(other, &table)) << other.size() << " bytes";
}

TEST(ToolDids, BuiltInIsoIdentifiersByNumberAndName) {
  const DidTable table = DidTable::BuiltIn();
  for (uint16_t id = 0xF180; id <= 0xF19F; ++id)
    ASSERT_NE(table.Find(id), nullptr) << std::hex << id;
  // The first identifier past the built-in range, so the loop above covers its upper end exactly.
  EXPECT_EQ(table.Find(0xF1A0), nullptr);
  // Names are found without regard to case.
  EXPECT_EQ(table.FindName("vin")->id, 0xF190);
  EXPECT_EQ(table.FindName("ECUSerialNumber")->id, 0xF18C);
  // Data that does not suit its entry is still shown, as raw bytes with the reason: a wrong length
  // here, an unprintable character below. An identifier the table lacks gives an empty text.
  EXPECT_EQ(table.Describe(0xF190, Bytes{'O', 'X', 'E', 'L'}),
            "VIN = 4F 58 45 4C (4 bytes, VIN has 17)");
  EXPECT_EQ(table.Describe(0xF18C, Bytes{'S', 'N', 0x01}),
            "ECUSerialNumber = 53 4E 01 (not ASCII)");
  EXPECT_EQ(table.Describe(0xF186, Bytes{0x03}), "ActiveDiagnosticSession = 3");
  EXPECT_EQ(table.Describe(0x1234, Bytes{0x03}), "");
}

struct ReadAnswerCase {
  const char* name;
  Bytes answer, request; // request empty: not known
  std::vector<std::string> lines;
};

// Each identifier's field is as long as its codec says; what follows the
// identifiers asked for is surplus, never a phantom identifier.
TEST(ToolDids, ReadAnswersSplitByTheCodecsAndShowSurplus) {
  DidTable table = DidTable::BuiltIn();
  std::string error;
  ASSERT_TRUE(table.LoadText("0101 EngineSpeed unsigned:2 scale=0.25 unit=rpm", "t", error));
  Bytes vin20 = {0x62, 0xF1, 0x90};
  for (char c : std::string("ABCDEFGHIJKLMNOPQXYZ"))
    vin20.push_back(static_cast<uint8_t>(c));
  const ReadAnswerCase cases[] = {
      {"VIN with 3 bytes too many",
       vin20,
       {0x22, 0xF1, 0x90},
       {"F190 VIN = \"ABCDEFGHIJKLMNOPQ\"", "3 surplus bytes: 58 59 5A"}},
      {"the same without the request",
       vin20,
       {},
       {"F190 VIN = \"ABCDEFGHIJKLMNOPQ\"", "3 surplus bytes: 58 59 5A"}},
      {"two identifiers asked for",
       {0x62, 0x01, 0x01, 0x0B, 0xB8, 0xF1, 0x8C, 'S', 'N'},
       {0x22, 0x01, 0x01, 0xF1, 0x8C},
       {"0101 EngineSpeed = 750 rpm", "F18C ECUSerialNumber = \"SN\""}},
      {"an identifier not asked for",
       {0x62, 0x01, 0x01, 0x0B, 0xB8, 0xF1, 0x8C, 'S', 'N'},
       {0x22, 0x01, 0x01},
       {"0101 EngineSpeed = 750 rpm", "4 surplus bytes: F1 8C 53 4E"}},
      {"a length the table does not give takes the rest",
       {0x62, 0xF1, 0x8C, 'S', 'N', '-', '1'},
       {0x22, 0xF1, 0x8C},
       {"F18C ECUSerialNumber = \"SN-1\""}},
  };
  for (const ReadAnswerCase& c : cases)
    EXPECT_EQ(oxeltool::DescribeReadAnswer(c.answer, table, c.request), c.lines) << c.name;
}

struct CodecCase {
  const char* line;
  Bytes data;
  std::string value;
};

TEST(ToolDids, CodecsReadAndWriteTheirValues) {
  // Value is raw * scale + offset: 0x3039 is 12345, times 0.01 gives 123.45, and FF FE is -2, so
  // -2 * 0.5 + 100 = 99.
  const CodecCase cases[] = {
      {"0200 Speed unsigned:2 scale=0.01 unit=km/h", {0x30, 0x39}, "123.45 km/h"},
      {"0201 Temp signed:1 unit=degC", {0xF6}, "-10 degC"},
      {"0202 Offset signed:2 scale=0.5 offset=100", {0xFF, 0xFE}, "99"},
      {"0203 Big unsigned:8",
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       "18446744073709551615"},
      {"0204 Name ascii:4", {'A', 'B', 'C', 'D'}, "\"ABCD\""},
      {"0205 Raw bytes", {0x00, 0xFF}, "00 FF"},
  };
  for (const auto& c : cases) {
    DidTable table;
    std::string error;
    ASSERT_TRUE(table.LoadText(c.line, "t", error)) << c.line << ": " << error;
    // The identifier comes from the position in the array, so cases must stay numbered 0200, 0201,
    // ... in order; otherwise Find returns null and is dereferenced.
    const oxeltool::DidInfo& info = *table.Find(static_cast<uint16_t>(0x0200 + (&c - cases)));
    EXPECT_EQ(DidTable::Value(info, c.data), c.value) << c.line;
    if (info.length == 8)
      continue; // 2^64 - 1 is not a double: written as bytes, not through a real
    Bytes written;
    // Encode is given the number without its unit, so the text is cut at the first space; a text
    // without one stays whole.
    std::string text = c.value.substr(0, c.value.find(' '));
    if (info.codec == oxeltool::DidCodec::Ascii)
      text = c.value.substr(1, c.value.size() - 2);
    // The cut above would leave only "00" of "00 FF". The digits are joined here, which also
    // checks that they need no spaces.
    if (info.codec == oxeltool::DidCodec::Bytes)
      text = "00FF";
    EXPECT_TRUE(DidTable::Encode(info, text, written, error)) << c.line << ": " << error;
    EXPECT_EQ(written, c.data) << c.line;
  }
}

TEST(ToolDids, ValuesThatDoNotFitAreRefused) {
  DidTable table;
  std::string error;
  ASSERT_TRUE(table.LoadText(
      "0100 Small unsigned:1\n0101 Neg signed:1\n0102 Code ascii:3\n0103 Raw bytes:2", "t", error));
  const std::pair<const char*, const char*> cases[] = {
      {"Small", "256"}, {"Small", "-1"}, {"Small", "ten"},    {"Neg", "128"}, {"Neg", "-129"},
      {"Code", "ABCD"}, {"Raw", "0"},    {"Raw", "00 11 22"}, {"Raw", "zz11"}};
  for (const auto& [name, value] : cases) {
    Bytes out;
    EXPECT_FALSE(DidTable::Encode(*table.FindName(name), value, out, error))
        << name << " " << value;
  }
  // A scaled value says its range, and one between two steps is refused
  // with the two next to it rather than rounded.
  ASSERT_TRUE(table.LoadText("0101 EngineSpeed unsigned:2 scale=0.25 unit=rpm\n"
                             "0102 Coolant unsigned:1 offset=-40 unit=degC\n"
                             "0103 Trim signed:1 scale=0.1\n",
                             "t", error));
  const std::tuple<const char*, const char*, const char*> said[] = {
      {"Coolant", "300", "300 is out of range for Coolant (-40 to 215 degC)"},
      {"Trim", "-20", "-20 is out of range for Trim (-12.8 to 12.7)"},
      {"EngineSpeed", "1500.1",
       "1500.1 is no value of EngineSpeed: it goes in steps of 0.25 rpm (1500 or 1500.25)"},
      {"Trim", "1.25", "1.25 is no value of Trim: it goes in steps of 0.1 (1.2 or 1.3)"}};
  for (const auto& [name, value, message] : said) {
    Bytes out;
    EXPECT_FALSE(DidTable::Encode(*table.FindName(name), value, out, error)) << value;
    EXPECT_EQ(error, message);
  }
  for (const auto& [name, value, bytes] :
       {std::tuple<const char*, const char*, Bytes>{"EngineSpeed", "1500.25", {0x17, 0x71}},
        {"Trim", "12.7", {0x7F}},
        {"Trim", "-0.3", {0xFD}},
        {"Coolant", "-40", {0x00}}}) {
    Bytes out;
    EXPECT_TRUE(DidTable::Encode(*table.FindName(name), value, out, error)) << value << error;
    EXPECT_EQ(out, bytes) << value;
  }
}

TEST(ToolDids, BadDidFileLinesNameTheLineAndChangeNothing) {
  const std::pair<const char*, const char*> cases[] = {
      {"F190 VIN", "t:1: a line is IDENTIFIER NAME"},
      {"G190 VIN ascii", "t:1: bad identifier 'G190'"},
      {"10000 VIN ascii", "t:1: bad identifier"},
      {"0100 1st ascii", "t:1: bad name '1st'"},
      {"0100 A text", "t:1: unknown codec 'text'"},
      {"0100 A unsigned", "t:1: a number takes a length of 1 to 8 bytes"},
      {"0100 A unsigned:9", "t:1: a number takes a length of 1 to 8 bytes"},
      {"0100 A ascii:0", "t:1: bad length '0'"},
      {"0100 A unsigned:1 scale=0", "t:1: bad scale '0'"},
      {"0100 A ascii scale=2", "t:1: unknown attribute 'scale=2'"},
      {"0100 A unsigned:1 colour=red", "t:1: unknown attribute"},
      {"record 00 A unsigned:1", "t:1: bad record number '00'"},
      {"record F0 A unsigned:1", "t:1: bad record number 'F0'"},
      {"# fine\n0100 VIN ascii", "t:2: the name VIN is taken by identifier F190"},
  };
  for (const auto& [text, message] : cases) {
    // A fresh table for each case keeps one case from affecting the next.
    DidTable table = DidTable::BuiltIn();
    std::string error;
    EXPECT_FALSE(table.LoadText(text, "t", error)) << text;
    EXPECT_EQ(error.rfind(message, 0), 0u) << text << " -> " << error;
    // A refused line must not leave its identifier behind.
    EXPECT_EQ(table.Find(0x0100), nullptr) << text;
  }
  DidTable table = DidTable::BuiltIn();
  std::string error;
  // Redefining an identifier replaces its entry, so the old name must no longer be found. Text
  // after # is ignored.
  ASSERT_TRUE(table.LoadText("F190 ChassisNumber ascii:17  # renamed\n", "t", error)) << error;
  EXPECT_EQ(table.FindName("VIN"), nullptr);
  EXPECT_EQ(table.FindName("chassisnumber")->id, 0xF190);
}

} // namespace
