// SPDX-License-Identifier: MIT
// End-to-end: how oxeltool runs a session against the simulated ECU: STmin
// read strictly or plainly and reported in microseconds, the suppress bit,
// reasons for a failed send, long answers, identifiers, the server's timing.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "toolrun.h"

namespace {

using namespace tooltest;
using ::testing::HasSubstr;
using ::testing::Not;

std::string WriteRequest(size_t bytes) {
  std::string hex = "2E0100";
  while (hex.size() < bytes * 2)
    hex += "AB";
  return hex;
}

// The "min N" of a "... gaps, min N / avg ..." line of --timing, in us.
double MinGapUs(const std::string& out, const std::string& label) {
  const auto line = out.find(label);
  if (line == std::string::npos)
    return -1;
  const auto min = out.find("min ", line);
  return min == std::string::npos ? -1 : std::stod(out.substr(min + 4));
}

struct StMinCase {
  const char* stMin;
  bool plain;
  const char* asked; // the report's reading of the byte
  double lowerUs;    // our consecutive frames are never closer than this
};

class ToolStMin : public ::testing::TestWithParam<StMinCase> {};

// 20 bytes: a first frame and two consecutive frames, one gap between them.
TEST_P(ToolStMin, ReportedInMicrosecondsAndKeptAsALowerBound) {
  const auto& c = GetParam();
  std::vector<std::string> args = {"--ecu-stmin", c.stMin, "--timing", "request", WriteRequest(20)};
  if (c.plain)
    args.insert(args.begin(), "--plain-iso");
  const Result r = RunTool(args);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr(std::string("(they asked STmin ") + c.asked + ")"));
  EXPECT_THAT(r.out, HasSubstr("our CF gaps                  1 gaps, min "));
  EXPECT_GE(MinGapUs(r.out, "our CF gaps"), c.lowerUs) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Values, ToolStMin,
                         ::testing::Values(StMinCase{"0xF1", false, "0xF1 = 100 us", 100},
                                           StMinCase{"0xF5", false, "0xF5 = 500 us", 500},
                                           StMinCase{"0xF9", false, "0xF9 = 900 us", 900},
                                           StMinCase{"0x7F", false, "0x7F = 127000 us", 127000},
                                           StMinCase{"0x7F", true, "0x7F = 127000 us", 127000},
                                           StMinCase{"0xF5", true, "0xF5 = 245000 us", 245000},
                                           StMinCase{"0xA0", false, "0xA0 = 127000 us", 127000},
                                           StMinCase{"0xA0", true, "0xA0 = 160000 us", 160000}),
                         [](const auto& p) {
                           return std::string(p.param.stMin + 2) +
                                  (p.param.plain ? "_plain" : "_strict");
                         });

TEST(ToolStMinWarning, ReservedValueWarnedOnce) {
  TempDir dir;
  const std::string twice = dir.Write("s.txt", WriteRequest(20) + "\n" + WriteRequest(20) + "\n");
  Result r = RunTool({"--ecu-stmin", "0xFA", "script", twice});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "oxeltool: warning: the ECU asks for the reserved STmin 0xFA; it is taken as "
                   "127 ms, as ISO 15765-2 says\n");
  r = RunTool({"--plain-iso", "--ecu-stmin", "0xFA", "script", twice});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "oxeltool: warning: the ECU asks for the reserved STmin 0xFA; it is taken as "
                   "250 ms (--plain-iso)\n");
  // Valid values, sub-millisecond ones included, are no reason to warn.
  r = RunTool({"--ecu-stmin", "0xF9", "script", twice});
  EXPECT_EQ(r.err, "");
}

TEST(ToolSuppressBit, SubFunctionsWithTheBitAreNotWaitedFor) {
  // 3E 80 asks for no answer: status 5 as with --suppress. (P2 passes
  // for a refusal that does not come: a refusal is still an answer.)
  Result r = RunTool({"--p2", "200", "request", "3E", "80"});
  EXPECT_EQ(r.status, 5) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("suppress response: no response expected"));
  r = RunTool({"--p2", "200", "request", "10", "83"});
  EXPECT_EQ(r.status, 5) << r.out << r.err;
  // 22 has no sub-function: F1 80 is an identifier, answered as usual.
  r = RunTool({"--ecu-nrc", "22:31", "request", "22", "F1", "80"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("<- 7F 22 31"));
}

TEST(ToolSendFail, ReasonGiven) {
  const Result r = RunTool({"request", WriteRequest(4099)});
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("send fail: message too long for ISO 15765-2:2004 (4095 bytes at "
                               "most, this one has 4099); use --fd"));
}

TEST(ToolLongAnswers, CutOnTheTerminalAndWholeInTheFile) {
  TempDir dir;
  const std::string out = dir.File("answers.txt");
  const Result r = RunTool(
      {"--max-bytes", "8", "--out", out, "script", dir.Write("s.txt", "22 01 00\n22 F1 90\n")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("<- 62 01 00 03 0A 11 18 1F ... (103 bytes)  \"b..........\"\n"));
  EXPECT_THAT(r.out, HasSubstr("<- 62 F1 90 4F 58 45 4C 53 ... (20 bytes)  \"b..OXELS...\"\n"));
  EXPECT_EQ(CountLines(r.out), 11u) << r.out; // no continuation lines
  std::ifstream in(out);
  std::string first, second, more;
  ASSERT_TRUE(std::getline(in, first));
  ASSERT_TRUE(std::getline(in, second));
  EXPECT_FALSE(std::getline(in, more));
  EXPECT_EQ(first.size(), 103u * 3 - 1);
  EXPECT_EQ(first.rfind("62 01 00 03 0A 11", 0), 0u);
  EXPECT_THAT(first, ::testing::EndsWith("A3 AA B1 B8"));
  EXPECT_EQ(second, "62 F1 90 4F 58 45 4C 53 49 4D 45 43 55 30 30 30 30 30 30 31");

  const Result bad = RunTool({"--out", dir.File("no/such/dir.txt"), "request", "3E", "00"});
  EXPECT_EQ(bad.status, 73);
  EXPECT_THAT(bad.err, HasSubstr("cannot create answer file"));
}

TEST(ToolIdentifiers, BareHexAsCanUtilsTakesThem) {
  TempDir dir;
  const std::string trace = dir.File("t.log");
  Result r = RunTool({"--tx-id", "18DA10F1", "--rx-id", "18daf110", "--tp-id", "7DF", "--trace",
                      trace, "request", "3E", "00"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto lines = ReadTrace(trace);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].id, 0x18DA10F1u);
  EXPECT_EQ(lines[1].id, 0x18DAF110u);
  r = RunTool({"--tx-id", "7E0", "--rx-id", "0x7E8", "request", "3E", "00"});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char* bad : {"7EG", "0x", "20000000", "-1"}) {
    r = RunTool({"--tx-id", bad, "request", "3E", "00"});
    EXPECT_EQ(r.status, 64) << bad;
    EXPECT_THAT(r.err, HasSubstr("invalid CAN identifier")) << bad;
  }
}

// A short request in a 64-byte CAN FD frame: the escape form (00 LL) by
// default, as ISO 15765-2:2016 receivers require; the short form with
// --plain-iso.
TEST(ToolIsoStrict, ShortRequestInALongFdFrame) {
  for (const bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "plain" : "strict");
    TempDir dir;
    const std::string trace = dir.File("t.log");
    std::vector<std::string> args = {"--fd",    "--padding", "2",  "--trace", trace,
                                     "request", "22",        "F1", "90"};
    if (plain)
      args.insert(args.begin(), "--plain-iso");
    const Result r = RunTool(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto lines = ReadTrace(trace);
    ASSERT_FALSE(lines.empty());
    const auto& request = lines[0];
    EXPECT_EQ(request.direction, 'T');
    ASSERT_EQ(request.data.size(), 64u);
    const std::vector<uint8_t> head(request.data.begin(), request.data.begin() + 5);
    EXPECT_EQ(head, plain ? Bytes({0x03, 0x22, 0xF1, 0x90, 0xCC})
                          : Bytes({0x00, 0x03, 0x22, 0xF1, 0x90}));
  }
}

TEST(ToolServerTiming, AdoptedFromTheSessionAnswerWhenAsked) {
  // The ECU answers 10 03 with P2 50 ms and P2* 5000 ms, and every answer
  // after 100 ms: within our P2 of 1000 ms, beyond the server's.
  TempDir dir;
  const std::string script = dir.Write("s.txt", "10 03\n22 F1 90\n");
  Result r = RunTool({"--use-server-timing", "--ecu-delay", "100", "script", script});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("<- 50 03 00 32 01 F4"));
  EXPECT_THAT(r.out, HasSubstr("server timing adopted: P2 50 ms, P2* 5000 ms"));
  EXPECT_THAT(r.out, HasSubstr("timeout: no response (P2 50 ms, P2* 5000 ms"));
  // Without the option the session answer changes nothing.
  r = RunTool({"--ecu-delay", "100", "script", script});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, Not(HasSubstr("server timing")));
}

TEST(ToolRealBus, TesterPresentWithoutPauseRefused) {
  const Result r = RunTool({"--bus", "socketcan:can0", "--tester-present", "0", "request", "3E"});
  EXPECT_EQ(r.status, 64) << r.out << r.err;
  EXPECT_EQ(CountLines(r.err), 1u);
  EXPECT_THAT(r.err, HasSubstr("--tester-present 0 sends tester present without pause"));
  EXPECT_EQ(r.out, "");
}

} // namespace
