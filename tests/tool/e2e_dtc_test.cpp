// SPDX-License-Identifier: MIT
// oxeltool's DTC and DID work against the simulated ECU: the dtc command and
// its decoding, the ECU's DTC options, --dids in request, response-pending
// answers as they come, and negative answers reported without "OK".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "toolrun.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tooltest::FromJson;
using tooltest::Result;
using tooltest::RunTool;
using tooltest::TempDir;

// The example DID file of tools/README.md: the simulated ECU's snapshot
// identifiers and extended data records.
constexpr const char* kDids = "0101 EngineSpeed unsigned:2 scale=0.25 unit=rpm\n"
                              "0102 Coolant unsigned:1 offset=-40 unit=degC\n"
                              "record 01 OccurrenceCounter unsigned:1\n"
                              "record 02 AgingCounter unsigned:1\n";

// One row of the table. args follows the --dids pair on the command line, status is the exit
// status wanted, and lines holds pieces of text that must each appear somewhere in the output. The
// pieces are searched for separately, so their order in a row is not checked.
struct DtcCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::vector<std::string> lines;
};

class ToolDtc : public ::testing::TestWithParam<DtcCase> {};

TEST_P(ToolDtc, CommandSendsTheRequestAndDecodesTheAnswer) {
  const DtcCase& c = GetParam();
  TempDir dir;
  // The DID file is written afresh for each row and its option stands before the row's own
  // arguments, so a row may open with further --ecu options ahead of the dtc word.
  std::vector<std::string> args = {"--dids", dir.Write("dids.txt", kDids)};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const Result r = RunTool(args);
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  // Standard output and standard error are searched as one string, which lets decoded answers and
  // usage errors share a table without saying which stream carries them.
  for (const std::string& line : c.lines)
    EXPECT_THAT(r.out + r.err, HasSubstr(line)) << r.out << r.err;
}

// Status 2F is 0010 1111 in binary, so bits 0 to 3 and bit 5 are set and five names are listed.
// The text has no leading spaces because the dtc command indents it by three and decode by five;
// each user adds its own.
const std::string kFailing =
    "01 23 45  P0123-45  status 2F: testFailed, testFailedThisOperationCycle, "
    "pendingDTC, confirmedDTC, testFailedSinceLastClear";

INSTANTIATE_TEST_SUITE_P(
    Sim, ToolDtc,
    ::testing::Values(
        DtcCase{"read all",
                {"dtc", "read"},
                0,
                {"-> 19 02 FF  (ReadDTCInformation)", "   3 DTCs (availability mask FF)",
                 "   " + kFailing,
                 "   9A 1B 07  B1A1B-07  status 24: pendingDTC, testFailedSinceLastClear",
                 "   C1 55 00  U0155-00  status 08: confirmedDTC"}},
        DtcCase{"read by mask", {"dtc", "read", "01"}, 0, {"-> 19 02 01", "   1 DTC ("}},
        DtcCase{"count",
                {"dtc", "count", "0x08"},
                0,
                {"-> 19 01 08", "2 DTCs with a status bit of the mask"}},
        DtcCase{"supported", {"dtc", "supported"}, 0, {"-> 19 0A", "   3 DTCs"}},
        DtcCase{"snapshots by SAE form",
                {"dtc", "snapshot", "P0123-45"},
                0,
                {"-> 19 04 01 23 45 FF",
                 "     snapshot 01: 0101 EngineSpeed = 750 rpm, 0102 Coolant = 83 degC",
                 "     snapshot 02: 0101 EngineSpeed = 1000 rpm, 0102 Coolant = 90 degC"}},
        DtcCase{"one snapshot record",
                {"dtc", "snapshot", "C15500", "01"},
                0,
                {"-> 19 04 C1 55 00 01",
                 "snapshot 01: 0101 EngineSpeed = 187.5 rpm, 0102 Coolant = 40 degC"}},
        DtcCase{"extended records by name",
                {"dtc", "extended", "012345"},
                0,
                {"-> 19 06 01 23 45 FF", "     extended 01: OccurrenceCounter = 3",
                 "     extended 02: AgingCounter = 0"}},
        DtcCase{"a DTC the ECU does not keep",
                {"dtc", "extended", "P0001"},
                1,
                {"<- 7F 19 31", "negative response: NRC 0x31 requestOutOfRange"}},
        DtcCase{"clear all",
                {"dtc", "clear"},
                0,
                {"-> 14 FF FF FF", "<- 54", "   DTCs cleared",
                 // The next command's ECU has its DTCs again: said, not hidden.
                 "   note: the simulated ECU lives as long as this command"}},
        DtcCase{"every ECU of --ecus",
                {"--ecu-ids", "7E0:7E8,7E1:7E9", "--ecus", "7E0:7E8,7E1:7E9", "--functional", "7DF",
                 "dtc", "read", "08"},
                0,
                {"-> 19 02 08  (ReadDTCInformation)\n   functional on 0x7DF to 2 ECUs",
                 "ECU 0x7E1 -> 0x7E9:\n<- 59 02 FF",
                 "   C1 55 00  U0155-00  status 08: confirmedDTC",
                 "functional: 2 of 2 ECUs answered, 2 positive"}},
        DtcCase{"functional 29-bit without --ecus",
                {"--functional", "18DB33F1", "dtc", "read"},
                64,
                {"needs --ecus"}},
        DtcCase{"clear one", {"dtc", "clear", "U0155-00"}, 0, {"-> 14 C1 55 00", "<- 54"}},
        DtcCase{"clear an unknown group", {"dtc", "clear", "P0001-00"}, 1, {"<- 7F 14 31"}},
        DtcCase{"DTCs set on the command line",
                {"--ecu-no-dtcs", "--ecu-dtc", "P0420-00:09", "--ecu-dtc-snapshot",
                 "P0420-00:01:0101:0FA0", "--ecu-dtc-extended", "P0420-00:01:07", "dtc", "snapshot",
                 "P0420-00"},
                0,
                {"04 20 00  P0420-00  status 09: testFailed, confirmedDTC",
                 "snapshot 01: 0101 EngineSpeed = 1000 rpm"}},
        DtcCase{
            "an empty memory", {"--ecu-no-dtcs", "dtc", "read"}, 0, {"<- 59 02 FF  ", "   0 DTCs"}},
        DtcCase{"no sub-command", {"dtc"}, 64, {"dtc: read, count, supported"}},
        DtcCase{"unknown sub-command", {"dtc", "erase"}, 64, {"dtc: unknown 'erase'"}},
        DtcCase{"bad mask", {"dtc", "read", "1FF"}, 64, {"dtc read: at most one MASK"}},
        DtcCase{"bad DTC", {"dtc", "snapshot", "X0123"}, 64, {"dtc snapshot: DTC [RECORD]"}},
        DtcCase{"reserved extended record",
                {"dtc", "extended", "012345", "F0"},
                64,
                {"record F0 is not a record number"}},
        DtcCase{"bad --ecu-dtc",
                {"--ecu-dtc", "P0123", "dtc", "read"},
                64,
                {"invalid --ecu-dtc 'P0123'"}},
        DtcCase{"bad snapshot record",
                {"--ecu-dtc-snapshot", "012345:FF:0101:00", "dtc", "read"},
                64,
                {"invalid --ecu-dtc-snapshot"}}),
    tooltest::CaseName());

// A recorded DTC session decodes as the dtc command showed it.
TEST(ToolDtcTrace, DecodeShowsTheSameDecoding) {
  TempDir dir;
  const std::string dids = dir.Write("dids.txt", kDids);
  const std::string trace = dir.File("t.log");
  const std::string script = dir.Write("s.txt", "19 02 FF\n19 04 01 23 45 01\n14 FF FF FF\n");
  // Recording runs without --dids, so the names expected below can come only from the file given
  // to decode. An assertion stops here on failure, because decode needs the trace this run leaves.
  ASSERT_EQ(RunTool({"--trace", trace, "script", script}).status, 0);
  const Result r = RunTool({"--dids", dids, "decode", trace});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Decode indents two spaces deeper than the dtc command does. The closing newlines also pin the
  // end of each line, so extra text after a value would fail.
  const std::vector<std::string> lines = {
      "     3 DTCs (availability mask FF)\n", "     " + kFailing + "\n",
      "     C1 55 00  U0155-00  status 08: confirmedDTC\n",
      "       snapshot 01: 0101 EngineSpeed = 750 rpm, 0102 Coolant = 83 degC\n",
      "     DTCs cleared\n"};
  for (const std::string& line : lines)
    EXPECT_THAT(r.out, HasSubstr(line)) << line;
}

// dtc steps in a script run on one ECU, so a clear is seen by the read
// after it; --json gives each ECU's answer decoded, for scripts.
TEST(ToolDtcScripts, ClearThenReadInOneScriptAndJson) {
  TempDir dir;
  const Result r = RunTool(
      {"script",
       dir.Write("s.txt", "dtc read 08\nexpect 59 02 FF 01 23 45 2F C1 55 00 08\ndtc clear\n"
                          "dtc read 08\nexpect 59 02 FF\n")});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, Not(HasSubstr("note: the simulated ECU")));
  const Result bad = RunTool({"script", dir.Write("b.txt", "dtc erase\n")});
  EXPECT_EQ(bad.status, 64);
  EXPECT_THAT(bad.err, HasSubstr("b.txt:1: dtc: unknown 'erase'"));

  const std::string json = dir.File("d.json");
  const Result j = RunTool({"--dids", dir.Write("dids.txt", kDids), "--ecu-ids", "7E0:7E8,7E1:7E9",
                            "--ecus", "7E0:7E8,7E1:7E9", "--functional", "7DF", "--json", json,
                            "dtc", "snapshot", "P0123-45", "01"});
  ASSERT_EQ(j.status, 0) << j.out << j.err;
  EXPECT_EQ(FromJson(json, "print(d[\"format\"], d[\"request\"], [a[\"ecu\"] for a in "
                           "d[\"answers\"]], sep=\"|\")"),
            "oxeltool dtc 1|19 04 01 23 45 01|['7E0', '7E1']\n")
      << tooltest::ReadFile(json);
  EXPECT_EQ(FromJson(json, "r = d[\"answers\"][1][\"report\"]\n"
                           "print(r[\"dtcs\"][0][\"sae\"], \"confirmedDTC\" in "
                           "r[\"dtcs\"][0][\"statusBits\"])\n"
                           "i = r[\"snapshots\"][0][\"identifiers\"][0]\n"
                           "print(i[\"did\"], i[\"name\"], i[\"value\"], sep=\"|\")"),
            "P0123-45 True\n0101|EngineSpeed|750 rpm\n");
  EXPECT_EQ(RunTool({"--json", dir.File("no/such/d.json"), "dtc", "read"}).status, 73);
}

TEST(ToolDids, RequestNamesIdentifiersOfTheTableAndTheFile) {
  TempDir dir;
  // F190 is left out on purpose: VIN has to come from the tool's own table while Serial comes from
  // this file, and one request shows both in use together.
  const std::string dids = dir.Write("dids.txt", "F18C Serial ascii\n0100 Pattern bytes:100\n");
  const Result r = RunTool({"--dids", dids, "request", "22", "F1", "90", "F1", "8C"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(
      r.out, HasSubstr("   F190 VIN = \"OXELSIMECU0000001\"\n   F18C Serial = \"OXEL-SN-0001\"\n"));
  // The file declares 100 data bytes for this identifier; the check looks at the first three.
  const Result pattern = RunTool({"--dids", dids, "request", "22", "01", "00"});
  EXPECT_THAT(pattern.out, HasSubstr("   0100 Pattern = 03 0A 11"));
  // Without a name in either table the hex is all there is.
  const Result unnamed = RunTool({"request", "22", "01", "00"});
  // Raw hex is printed with a space between bytes, as 01 00, so the joined form 0100 after three
  // spaces can only be a decoded line.
  EXPECT_THAT(unnamed.out, Not(HasSubstr("   0100")));
}

TEST(ToolDids, BadOrMissingDidFilesStopBeforeAnythingIsSent) {
  TempDir dir;
  const std::string trace = dir.File("t.log");
  // A file that cannot be parsed ends with 64 and one that does not exist with 66. The missing
  // path is only named, never written.
  const std::pair<std::string, int> cases[] = {
      {dir.Write("bad.txt", "# names\nF190 VIN text\n"), 64}, {dir.File("missing.txt"), 66}};
  for (const auto& [file, status] : cases) {
    const Result r = RunTool({"--dids", file, "--trace", trace, "request", "22", "F1", "90"});
    EXPECT_EQ(r.status, status) << r.err;
    // Requests are printed with an arrow, so its absence shows that the run ended before the first
    // one.
    EXPECT_THAT(r.out, Not(HasSubstr("->"))) << r.out;
  }
  EXPECT_THAT(RunTool({"--dids", dir.File("bad.txt"), "request", "3E00"}).err,
              HasSubstr("bad.txt:2: unknown codec 'text'"));
}

TEST(ToolDids, ScriptsReadAndWriteByName) {
  TempDir dir;
  const std::string dids = dir.Write("dids.txt", "0200 Speed unsigned:2 scale=0.5 unit=km/h\n"
                                                 "0201 Trim signed:1\n");
  // Values are turned back into raw bytes: 100.5 divided by 0.5 is 201, sent as 00 C9, and -3 in
  // one signed byte is FD. The name trim matches Trim whatever its case, and 0300, which has no
  // name, takes plain hex bytes. The reads come after the writes in the same run, so they show
  // what the simulated ECU kept.
  const std::string script = dir.Write("s.txt", "read VIN\n"
                                                "expect 62 F1 90 *\n"
                                                "write Speed 100.5\n"
                                                "write trim -3\n"
                                                "read Speed Trim\n"
                                                "write VIN WDB1234567890ABCD\n"
                                                "write 0300 01 02 0A\n"
                                                "read F190 0300\n");
  const Result r = RunTool({"--dids", dids, "script", script});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const char* line :
       {"-> 22 F1 90  (ReadDataByIdentifier)", "expect 62 F1 90 *: matched", "-> 2E 02 00 00 C9",
        "-> 2E 02 01 FD", "   0200 Speed = 100.5 km/h\n   0201 Trim = -3\n",
        "-> 2E F1 90 57 44 42 31", "-> 2E 03 00 01 02 0A", "   F190 VIN = \"WDB1234567890ABCD\"\n"})
    EXPECT_THAT(r.out, HasSubstr(line)) << line;

  const std::pair<const char*, const char*> bad[] = {
      {"read Odometer\n", "s.txt:1: read: unknown identifier 'Odometer'"},
      {"write Speed fast\n", "s.txt:1: write: 'fast' is not a number"},
      {"write Speed 40000\n", "s.txt:1: write: 40000 is out of range for Speed"},
      {"write VIN SHORT\n", "s.txt:1: write: VIN takes 17 bytes, not 5"},
      {"write Trim\n", "s.txt:1: write: NAME VALUE"},
      {"read\n", "s.txt:1: read: NAME or DID"}};
  for (const auto& [text, error] : bad) {
    // Writes over s.txt each time, which is fine because the run that used the earlier script has
    // finished.
    const Result b = RunTool({"--dids", dids, "script", dir.Write("s.txt", text)});
    EXPECT_EQ(b.status, 64) << text;
    EXPECT_THAT(b.err, HasSubstr(error)) << b.err;
    // Empty output means the step was refused before any request was shown.
    EXPECT_EQ(b.out, "") << text;
  }
}

// Help must end with status 0 and go to standard output. The texts are matched whole, so rewording
// or wrapping one in the help means changing it here too.
TEST(ToolHelp, DocumentsTheDtcCommandDidsAndTheNewSteps) {
  const Result r = RunTool({"--help"});
  EXPECT_EQ(r.status, 0);
  for (const char* text :
       {"dtc read [MASK]", "dtc snapshot DTC [RECORD]", "dtc extended DTC [RECORD]",
        "dtc clear [GROUP]", "--dids FILE", "--poll", "--ecu-dtc CODE:STATUS", "--ecu-dtc-snapshot",
        "--ecu-dtc-extended", "--ecu-no-dtcs", "functional ID BYTES", "read NAME|DID...",
        "write NAME VALUE"})
    EXPECT_THAT(r.out, HasSubstr(text)) << text;
}

// Each response-pending answer is a line as it comes, and the outcome counts them.
TEST(ToolPending, AnswersShownAsTheyComeAndCounted) {
  const Result r = RunTool({"--ecu-pending", "3", "request", "31", "01", "FF", "00"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::string pending =
      "<- 7F 31 78  response pending (requestCorrectlyReceivedResponsePending)\n";
  const size_t first = r.out.find(pending);
  // Must stop the test here: npos is the largest size_t, so the order check below would pass for
  // any request position if no pending line were found.
  ASSERT_NE(first, std::string::npos) << r.out;
  EXPECT_LT(r.out.find("-> 31 01 FF 00"), first);
  // Joining the pieces proves that three pending lines stand together with the final answer
  // directly after them.
  EXPECT_NE(r.out.find(pending + pending + pending + "<- 71 01 FF 00 00"), std::string::npos)
      << r.out;
  // The five bytes are 71 01 FF 00 00; pending answers are not added to the length. The text stops
  // at the bracket, leaving what follows unchecked.
  EXPECT_THAT(r.out,
              HasSubstr("OK: positive response, 5 bytes, after 3 response-pending answers ("));
  // A single pending answer also checks the singular wording, and that the count is given when the
  // final answer is negative.
  const Result negative = RunTool({"--ecu-pending", "1", "request", "22", "12", "34"});
  EXPECT_THAT(
      negative.out,
      HasSubstr(
          "negative response: NRC 0x31 requestOutOfRange, after 1 response-pending answer ("));
  EXPECT_THAT(negative.out, Not(HasSubstr("OK")));
}

} // namespace
