// SPDX-License-Identifier: MIT
// End-to-end: traces read back. A session recorded with --trace is turned by
// `decode` (or a can-utils log) into UDS
// exchanges, and `--bus replay:FILE` serves it as the ECU.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "toolrun.h"

namespace {

using namespace tooltest;
using ::testing::HasSubstr;
using ::testing::Not;

// The request and answer lines of a run, without the timings that differ
// from run to run.
std::vector<std::string> Exchanges(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("-> ", 0) == 0 || l.rfind("<- ", 0) == 0 || l.rfind("   ", 0) == 0)
      lines.push_back(l);
    else if (const auto paren = l.find(" ("); l.rfind("OK:", 0) == 0 && paren != l.npos)
      lines.push_back(l.substr(0, paren));
  }
  return lines;
}

const char kSession[] = "10 03\n"
                        "22 F1 90\n"
                        "22 12 34\n"
                        "22 01 00\n"
                        "31 01 FF 00\n";

TEST(ToolRecorded, RecordedSessionDecodedIntoExchanges) {
  TempDir dir;
  const std::string trace = dir.File("t.log");
  const Result rec =
      RunTool({"--ecu-pending", "1", "--trace", trace, "script", dir.Write("s.txt", kSession)});
  ASSERT_EQ(rec.status, 1) << rec.out << rec.err; // 22 12 34 is negative

  const Result r = RunTool({"decode", trace});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  for (const char* text :
       {"7E0 T  -> 10 03  (DiagnosticSessionControl)",
        "7E8 R  <- 7F 10 78  response pending (NRC 0x78), ",
        "7E8 R  <- 50 03 00 32 01 F4  positive, 6 bytes, ",
        "7E0 T  -> 22 F1 90  (ReadDataByIdentifier)",
        "7E8 R  <- 62 F1 90 4F 58 45 4C 53 49 4D 45 43 55 30 30 30 30 30 30 31  positive, 20 bytes",
        "7E8 R  <- 7F 22 31  negative, NRC 0x31 requestOutOfRange, ", "positive, 103 bytes",
        "7E0 T  -> 31 01 FF 00  (RoutineControl)", "7E8 R  <- 71 01 FF 00 00  positive, 5 bytes",
        // 5 requests, 5 pending answers, 5 final answers.
        "messages: 5 requests, 10 answers; 0 lines not read"})
    EXPECT_THAT(r.out, HasSubstr(text));
  // The time of each answer, from the end of its request; the pending
  // answers come 10 ms apart, so the final one is at least 10 ms late.
  const auto pos = r.out.find("<- 71 01 FF 00 00  positive, 5 bytes, ");
  ASSERT_NE(pos, std::string::npos);
  const double ms = std::stod(r.out.substr(pos + 38));
  EXPECT_GE(ms, 9.0) << r.out.substr(pos);

  // Long messages are cut on the terminal with --max-bytes.
  const Result cut = RunTool({"--max-bytes", "4", "decode", trace});
  EXPECT_THAT(cut.out, HasSubstr("<- 62 01 00 03 ... (103 bytes)  positive, 103 bytes"));
}

TEST(ToolRecorded, CanUtilsLogDecoded) {
  // candump -l style: no direction marks, another interface, a CAN FD
  // exchange on extended identifiers with a multi-frame request, a classic
  // one with a pending answer and a multi-frame answer, a negative answer,
  // and a line that is no frame at all.
  TempDir dir;
  const std::string log = dir.Write(
      "can.log",
      "(1700000000.000100) can0 18DA10F1##110462E1000000102030405060708090A0B0C0D0E0F10111213141516"
      "1718191A1B1C1D1E1F202122232425262728292A2B2C2D2E2F303132333435363738393A\n"
      "(1700000000.000300) can0 18DAF110##1300000\n"
      "(1700000000.000400) can0 18DA10F1##1213B3C3D3E3F404142CCCCCC\n"
      "garbage that is no candump line\n"
      "(1700000000.020400) can0 18DAF110##1036E1000\n"
      "(1700000000.030000) can0 7E0#0322F190\n"
      "(1700000000.032500) can0 7E8#037F2278\n"
      "(1700000000.040000) can0 7E8#101462F1904F5845\n"
      "(1700000000.040100) can0 7E0#300000\n"
      "(1700000000.040200) can0 7E8#214C53494D454355\n"
      "(1700000000.040300) can0 7E8#2230303030303031\n"
      "(1700000000.100000) can0 7E0#0322F18C\n"
      "(1700000000.152500) can0 7E8#037F2233\n");
  const Result r = RunTool({"decode", log});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  for (const char* text :
       {"(1700000000.000100) 18DA10F1    -> 2E 10 00 00 01 02 03",
        "3F 40 41 42  (WriteDataByIdentifier)",
        "(1700000000.020400) 18DAF110    <- 6E 10 00  positive, 3 bytes, 20.000 ms after the "
        "request",
        "7E8    <- 7F 22 78  response pending (NRC 0x78), 2.500 ms after the request",
        "7E8    <- 62 F1 90 4F 58 45 4C 53 49 4D 45 43 55 30 30 30 30 30 30 31  positive, 20 "
        "bytes, 10.000 ms after the request (complete after 10.300 ms)",
        "7E8    <- 7F 22 33  negative, NRC 0x33 securityAccessDenied, 52.500 ms after the request",
        "decode: 12 frames, 7 messages: 3 requests, 4 answers; 1 lines not read"})
    EXPECT_THAT(r.out, HasSubstr(text));

  // Files with no frame at all are data errors (65), missing ones 66.
  Result bad = RunTool({"decode", dir.Write("none.log", "hello\nworld\n")});
  EXPECT_EQ(bad.status, 65) << bad.out << bad.err;
  EXPECT_THAT(bad.err, HasSubstr("holds no candump log line"));
  bad = RunTool({"decode", dir.File("missing.log")});
  EXPECT_EQ(bad.status, 66);
  // From standard input.
  const Result piped = RunTool({"decode", "-"}, log);
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, r.out);
}

TEST(ToolRecorded, ReplayGivesTheRecordedAnswers) {
  TempDir dir;
  const std::string script = dir.Write("s.txt", kSession);
  const std::string trace = dir.File("t.log");
  const Result rec = RunTool({"--trace", trace, "script", script});
  ASSERT_EQ(rec.status, 1) << rec.out << rec.err;

  // The replay, itself traced: the same answers, frame for frame on the
  // answer side (the replaying ECU pads as the simulated one does).
  const std::string again = dir.File("again.log");
  const Result rep = RunTool({"--bus", "replay:" + trace, "--trace", again, "script", script});
  EXPECT_EQ(rep.status, 1) << rep.out << rep.err;
  // Nothing on standard error but the recorded negative answer's line.
  EXPECT_EQ(rep.err, rec.err);
  EXPECT_EQ(Exchanges(rep.out), Exchanges(rec.out));
  EXPECT_THAT(rep.out,
              HasSubstr("5 of 5 steps run; 5 requests to the ECU: 4 positive, 1 negative"));
  const auto frames = [](const std::string& path) {
    std::vector<std::vector<uint8_t>> answers;
    for (const auto& l : ReadTrace(path))
      answers.push_back(l.data);
    return answers;
  };
  EXPECT_EQ(frames(again), frames(trace));
  for (const auto& l : RawLines(again))
    EXPECT_THAT(l, HasSubstr(") replay 7E"));

  // A request that was not recorded gets no answer, and says so.
  const Result missing =
      RunTool({"--bus", "replay:" + trace, "--p2", "50", "request", "22", "F1", "8C"});
  EXPECT_EQ(missing.status, 2) << missing.out << missing.err;
  EXPECT_THAT(missing.err, HasSubstr("replay: 22 F1 8C is not in the recording; no answer"));

  // A file without requests cannot be replayed.
  const Result empty =
      RunTool({"--bus", "replay:" + dir.Write("x.log", "nothing here\n"), "request", "3E", "00"});
  EXPECT_EQ(empty.status, 65) << empty.out << empty.err;
  EXPECT_EQ(CountLines(empty.err), 1u);
  EXPECT_THAT(empty.err, HasSubstr("holds no UDS request"));
  // A line longer than any candump line is refused like any other: one
  // that is all there is leaves no frame.
  const std::string longLine = dir.Write("long.log", std::string(5000, '(') + "\n");
  const Result replayLong = RunTool({"--bus", "replay:" + longLine, "request", "3E"});
  EXPECT_EQ(replayLong.status, 65) << replayLong.out << replayLong.err;
  EXPECT_THAT(replayLong.err, HasSubstr("holds no UDS request"));
  const Result decodeLong = RunTool({"decode", longLine});
  EXPECT_EQ(decodeLong.status, 65) << decodeLong.out << decodeLong.err;
  EXPECT_THAT(decodeLong.out, HasSubstr("line 1 not read: longer than 4096 bytes"));
  EXPECT_THAT(decodeLong.err, HasSubstr("holds no candump log line"));
}

} // namespace
