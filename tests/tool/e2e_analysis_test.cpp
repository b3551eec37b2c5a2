// SPDX-License-Identifier: MIT
// End-to-end: vehicle-style traces, hand-written as a vehicle bus gives them
// (noise on other identifiers, several ECUs, lost frames, lines candump never
// writes), read by `decode`, `check`, `report` and `--bus replay:`.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "toolrun.h"

namespace {

using namespace tooltest;
using ::testing::HasSubstr;
using ::testing::Not;

// Item 1: a message that cannot be completed is reported where it happened,
// the summary counts it and the status says so.
TEST(ToolTraceAnalysis, BrokenMessagesAreReportedWithTheirReason) {
  TempDir dir;
  // 22 F1 90 answered by 40 bytes: FF (6) and CFs 21 22 .. 25; 23 is lost.
  // 22 F1 8C answered by a first frame of 48 bytes of which 20 come, then
  // a new request and its single frame answer.
  const std::string log = dir.Write(
      "lost.log", At(0, "7E0#0322F190CCCCCCCC") + At(1, "7E8#102862F190414243") +
                      At(1.1, "7E0#3000000000000000") + At(1.2, "7E8#2144454647484950") +
                      At(1.3, "7E8#2251525354555657") + At(1.4, "7E8#2458595A30313233") +
                      At(1.5, "7E8#2534353637383940") + At(10, "7E0#0322F18CCCCCCCCC") +
                      At(11, "7E8#103062F18C414243") + At(11.1, "7E0#3000000000000000") +
                      At(11.2, "7E8#2144454647484950") + At(11.3, "7E8#2251525354555657") +
                      At(20, "7E0#023E00CCCCCCCCCC") + At(20.5, "7E8#027E00AAAAAAAAAA"));
  const Result r = RunTool({"decode", log});
  EXPECT_EQ(r.status, 65) << r.out << r.err;
  for (const char* text :
       {"(1700000000.001400)      7E8    !! broken message: consecutive frame 4 where 3 was due "
        "after 20 of 40 bytes",
        "(1700000000.020500)      7E8    !! broken message: a single frame after 20 of 48 bytes",
        "<- 7E 00  positive, 2 bytes, 0.500 ms after the request",
        "2 broken messages, 2 unanswered requests", "unanswered requests:\n",
        "7E0    -> 22 F1 90  (ReadDataByIdentifier)\n",
        "7E0    -> 22 F1 8C  (ReadDataByIdentifier)\n"})
    EXPECT_THAT(r.out, HasSubstr(text));
  // The CF after the lost one is part of the lost message, not a second fault.
  EXPECT_EQ(Count(r.out, "!! broken"), 2u) << r.out;
  EXPECT_THAT(r.err, HasSubstr("decode: the trace holds 2 broken messages"));

  // Every reason, one small trace each: a repeated frame, a new first frame,
  // a stray consecutive frame, a pause past N_Cr and a trace that ends.
  struct Case {
    std::string frames, reason;
  };
  const Case cases[] = {
      {At(0, "7E8#101462F190414243") + At(1, "7E8#2144454647484950") +
           At(2, "7E8#2144454647484950"),
       "(1700000000.002000)      7E8    !! broken message: consecutive frame 1 repeated after 13 "
       "of 20 bytes"},
      {At(0, "7E8#101462F190414243") + At(1, "7E8#101462F190414243"),
       "(1700000000.001000)      7E8    !! broken message: a new first frame after 6 of 20 bytes"},
      {At(0, "7E8#2144454647484950"),
       "(1700000000.000000)      7E8    !! broken message: a consecutive frame without a first "
       "frame"},
      {At(0, "7E8#101462F190414243") + At(1, "7E8#2144454647484950") +
           At(1500, "7E8#2251525354555657"),
       "(1700000001.500000)      7E8    !! broken message: timeout of N_Cr: no consecutive frame "
       "for 1499 ms after 13 of 20 bytes"},
      {At(0, "7E8#101462F190414243"), "!! broken message: the trace ends after 6 of 20 bytes"},
  };
  for (const Case& c : cases) {
    const Result one = RunTool({"decode", dir.Write("case.log", c.frames)});
    EXPECT_EQ(one.status, 65) << c.frames << one.out;
    EXPECT_THAT(one.out, HasSubstr(c.reason)) << c.frames;
  }
}

// Noise of a vehicle bus: cyclic frames on other identifiers whose bytes
// look like ISO-TP frames.
std::string Noise(unsigned lines, double startMs) {
  static const char* const kIds[] = {"260", "1A0", "3C0", "0C9"};
  std::string out;
  uint32_t x = 12345;
  for (unsigned i = 0; i < lines; ++i) {
    std::string data;
    for (int k = 0; k < 8; ++k) {
      x = x * 1103515245u + 12345u;
      char b[3];
      std::snprintf(b, sizeof b, "%02X", (x >> 16) & 0xFF);
      data += b;
    }
    // A plausible PCI in front now and then: single frames of 2E, 62, 7F.
    if (i % 7 == 0)
      data.replace(0, 4, i % 2 ? "062E" : "0362");
    out += At(startMs + i * 0.5, std::string(kIds[i % 4]) + "#" + data);
  }
  return out;
}

// Item 2: exchanges per link, the rest left out (counted, --all lists it).
TEST(ToolTraceAnalysis, ExchangesArePairedPerLinkAndNoiseIsLeftOut) {
  TempDir dir;
  const std::string log =
      dir.Write("noisy.log", At(0, "7E0#0322F18CCCCCCCCC") + At(0.5, "1A0#0662F18C41414141") +
                                 At(0.6, "3C0#037F2231AAAAAAAA") + At(2, "7E8#0662F18C534E2DAA") +
                                 Noise(1000, 3));
  const Result r = RunTool({"decode", log});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("7E8    <- 62 F1 8C 53 4E 2D  positive, 6 bytes, 2.000 ms after "
                               "the request  \"b..SN-\""));
  EXPECT_THAT(r.out, HasSubstr("decode: 1004 frames, 2 messages: 1 requests, 1 answers; 0 lines "
                               "not read"));
  EXPECT_THAT(r.out, HasSubstr("1002 frames on 4 other identifiers left out (--all lists them)"));
  for (const char* id : {" 1A0 ", " 3C0 ", " 260 ", "WriteDataByIdentifier"})
    EXPECT_THAT(r.out, Not(HasSubstr(id))) << id;
  const Result all = RunTool({"--all", "decode", log});
  EXPECT_THAT(all.out, HasSubstr("(1700000000.000500)      1A0    .. 06 62 F1 8C 41 41 41 41  (not "
                                 "diagnostic)"));
  EXPECT_EQ(Count(all.out, "(not diagnostic)"), 1002u) << all.out.substr(0, 2000);

  // Two ECUs answer one functional request; each answer belongs to it, the
  // multi-frame one with our flow control on its physical identifier.
  const std::string two =
      dir.Write("two.log", At(0, "7DF#0322F18CCCCCCCCC") + At(1, "7E9#100D62F18C534E2D") +
                               At(1.2, "7E8#0662F18C534E2DAA") + At(1.5, "7E1#3000000000000000") +
                               At(2, "7E9#2142424242424242") + At(3, "7E0#0322F190CCCCCCCC") +
                               At(3.5, "7E8#037F2231AAAAAAAA"));
  const Result fn = RunTool({"decode", two});
  ASSERT_EQ(fn.status, 0) << fn.out << fn.err;
  EXPECT_THAT(fn.out, HasSubstr("7DF    -> 22 F1 8C  (ReadDataByIdentifier)  functional"));
  EXPECT_THAT(fn.out, HasSubstr("7E9    <- 62 F1 8C 53 4E 2D 42 42 42 42 42 42 42  positive, 13 "
                                "bytes, 1.000 ms after the request (complete after 2.000 ms)"));
  EXPECT_THAT(fn.out, HasSubstr("7E8    <- 62 F1 8C 53 4E 2D  positive, 6 bytes, 1.200 ms after"));
  EXPECT_THAT(fn.out,
              HasSubstr("7E8    <- 7F 22 31  negative, NRC 0x31 requestOutOfRange, 0.500 ms"));
  // In time order: 7E9's answer began first, though 7E8's was complete first.
  EXPECT_LT(fn.out.find("7E9    <- 62"), fn.out.find("7E8    <- 62 F1 8C")) << fn.out;

  // A keep-alive (3E 80) sent while a request waits for its answer is an
  // exchange of its own: the answer still belongs to its request. Written
  // by hand, and recorded from the tool with a fast keep-alive.
  const std::string keepAlive =
      dir.Write("ka.log", At(0, "7E0#0322F190CCCCCCCC") + At(5, "7E0#023E80CCCCCCCCCC") +
                              At(10, "7E0#023E80CCCCCCCCCC") + At(12, "7E8#037F2231AAAAAAAA"));
  const Result ka = RunTool({"decode", keepAlive});
  EXPECT_THAT(ka.out,
              HasSubstr("7E8    <- 7F 22 31  negative, NRC 0x31 requestOutOfRange, 12.000 ms "
                        "after the request"));
  EXPECT_THAT(ka.out, HasSubstr("0 unanswered requests"));
  const std::string recorded = dir.File("tp.log");
  ASSERT_EQ(RunTool({"--tester-present", "5", "--ecu-delay", "30", "--trace", recorded, "script",
                     dir.Write("tp.txt", "22 F1 90\n22 01 00\n")})
                .status,
            0);
  const Result tp = RunTool({"decode", recorded});
  EXPECT_THAT(tp.out, Not(HasSubstr("no request seen")));
  EXPECT_THAT(tp.out, HasSubstr("0 broken messages, 0 unanswered requests"));

  // --ids keeps the links that touch the identifiers given; --ecus names the
  // pairs; --tx-id/--rx-id add theirs; 29-bit normal fixed by default.
  const Result only = RunTool({"--ids", "7DF,7E9", "decode", two});
  EXPECT_THAT(only.out, HasSubstr("7E9    <- 62 F1 8C"));
  EXPECT_THAT(only.out, Not(HasSubstr("7E8    <-")));
  EXPECT_THAT(only.out, HasSubstr("3 frames on 2 other identifiers left out"));
  const std::string odd =
      dir.Write("odd.log", At(0, "700#0322F190CCCCCCCC") + At(1, "708#037F2231AAAAAAAA") +
                               At(2, "18DA10F1#0322F190") + At(3, "18DAF110#037F2231"));
  EXPECT_THAT(RunTool({"decode", odd}).out, HasSubstr("2 frames on 2 other identifiers left out"));
  for (const auto& args :
       {std::vector<std::string>{"--ecus", "700:708", "decode", odd},
        std::vector<std::string>{"--tx-id", "700", "--rx-id", "708", "decode", odd}}) {
    const Result paired = RunTool(args);
    EXPECT_THAT(paired.out, HasSubstr("708    <- 7F 22 31  negative, NRC 0x31 requestOutOfRange, "
                                      "1.000 ms after the request"));
  }
  EXPECT_THAT(RunTool({"decode", odd}).out,
              HasSubstr("18DAF110    <- 7F 22 31  negative, NRC 0x31 requestOutOfRange, 1.000 ms"));
}

// Item 3: the replayed bus answers per ECU, and only on recorded pairs.
TEST(ToolTraceAnalysis, ReplayAnswersPerEcu) {
  TempDir dir;
  const std::string rec =
      dir.Write("rec.log", At(0, "7DF#0322F18CCCCCCCCC") + At(1, "7E8#0662F18C414141AA") +
                               At(1.2, "7E9#0662F18C424242AA") + At(10, "7E1#0322F190CCCCCCCC") +
                               At(11, "7E9#037F2231AAAAAAAA"));
  const Result a = RunTool({"--bus", "replay:" + rec, "request", "22", "F1", "8C"});
  EXPECT_EQ(a.status, 0) << a.out << a.err;
  EXPECT_THAT(a.out, HasSubstr("<- 62 F1 8C 41 41 41"));
  const Result b = RunTool(
      {"--bus", "replay:" + rec, "--tx-id", "7E1", "--rx-id", "7E9", "request", "22", "F1", "8C"});
  EXPECT_EQ(b.status, 0) << b.out << b.err;
  EXPECT_THAT(b.out, HasSubstr("<- 62 F1 8C 42 42 42"));
  // 22 F1 90 was asked of 7E1 only.
  const Result c = RunTool({"--bus", "replay:" + rec, "--p2", "50", "request", "22", "F1", "90"});
  EXPECT_EQ(c.status, 2) << c.out << c.err;
  EXPECT_THAT(c.err, HasSubstr("replay: 22 F1 90 is not in the recording; no answer"));
  // Nothing was recorded on 7E2/7EA: no answer, said once.
  const Result d = RunTool({"--bus", "replay:" + rec, "--tx-id", "7E2", "--rx-id", "7EA", "--p2",
                            "50", "script", dir.Write("s.txt", "22 F1 8C\n22 F1 90\n")});
  EXPECT_EQ(d.status, 2) << d.out << d.err;
  EXPECT_EQ(Count(d.err, "replay: nothing was recorded on 7E2/7EA; no answer"), 1u) << d.err;
  EXPECT_THAT(d.out, Not(HasSubstr("<- 62")));
  // A functional request gets each ECU's own answer.
  const Result f = RunTool({"--bus", "replay:" + rec, "--functional", "7DF", "--ecus",
                            "7E0-7E1:7E8-7E9", "request", "22", "F1", "8C"});
  EXPECT_THAT(f.out, HasSubstr("ECU 0x7E0 -> 0x7E8:\n<- 62 F1 8C 41 41 41"));
  EXPECT_THAT(f.out, HasSubstr("ECU 0x7E1 -> 0x7E9:\n<- 62 F1 8C 42 42 42"));
}

// Item 4: lines candump never writes are refused with their line number and
// why; error frames are shown as such; both of candump's formats are read.
TEST(ToolTraceAnalysis, TraceLinesAreReadStrictly) {
  TempDir dir;
  struct Case {
    std::string line, reason;
  };
  const Case cases[] = {
      {"(1700000000.000100) can0 FFFFFFFF#0322F190", "identifier FFFFFFFF past 29 bits"},
      {"(1700000000.000100) can0 800#0322F190", "11-bit identifier 800 past 7FF"},
      {"(1700000000.000100) can0 7E0#0322F190CCCCCCCCAABB",
       "10 data bytes in a CAN frame (at most 8)"},
      {"(1700000000.000100) can0 7E0##10322F190CCCCCCCCAA", "9 data bytes, no CAN FD frame length"},
      {"(99999999999999999999.000000) can0 7E0#0322F190",
       "time (99999999999999999999.000000) does not parse"},
      {"(1700000000.1) can0 7E0#0322F190", "time (1700000000.1) does not parse"},
      {"(1699999999.000100) can0 7E0#0322F190", "time goes back 1.000000 s from line 1"},
      {"  can0  7E0   [8]  02 10 03", "[8] but 3 data bytes"},
      {"  can0  7E0   [8]  02 10 03 CC CC CC CC CC", "no time stamp"},
      {"garbage", "not a candump line"},
  };
  std::string text = At(0.1, "7E0#0210030000000000");
  for (const Case& c : cases)
    text += c.line + "\n";
  text += At(0.5, "20000080#0000000000000000") + At(1, "7E8#065003003201F4AA");
  const Result r = RunTool({"decode", dir.Write("bad.log", text)});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_THAT(r.out, HasSubstr("line " + std::to_string(i + 2) + " not read: " + cases[i].reason))
        << cases[i].line;
  EXPECT_THAT(r.out,
              HasSubstr("(1700000000.000500) 00000080    error frame: 00 00 00 00 00 00 00 00"));
  EXPECT_THAT(r.out, HasSubstr("; 10 lines not read"));
  EXPECT_THAT(r.out, HasSubstr("1 error frame;"));
  EXPECT_THAT(r.out,
              HasSubstr("<- 50 03 00 32 01 F4  positive, 6 bytes, 0.900 ms after the request"));
  EXPECT_THAT(r.out, Not(HasSubstr("-999")));

  // candump's screen format, with -t a stamps and without; -x marks.
  const std::string timed =
      dir.Write("screen.log", " (1700000000.000100)  can0  7E0   [8]  03 22 F1 90 CC CC CC CC\n"
                              " (1700000000.001100)  can0  7E8   [8]  10 14 62 F1 90 4F 58 45\n"
                              " (1700000000.001200)  can0  7E0   [8]  30 00 00 00 00 00 00 00\n"
                              " (1700000000.001300)  can0  7E8   [8]  21 4C 53 49 4D 45 43 55\n"
                              " (1700000000.001400)  can0  7E8   [8]  22 30 30 30 30 30 30 31\n");
  const Result s = RunTool({"decode", timed});
  ASSERT_EQ(s.status, 0) << s.out << s.err;
  EXPECT_THAT(s.out,
              HasSubstr("(1700000000.001100)      7E8    <- 62 F1 90 4F 58 45 4C 53 49 4D 45 "
                        "43 55 30 30 30 30 30 30 31  positive, 20 bytes, 1.000 ms after the "
                        "request (complete after 1.300 ms)  \"b..OXELSIMECU0000001\""));
  const std::string untimed =
      dir.Write("plain.log", "  can0  TX - -  7E0   [8]  03 22 F1 90 CC CC CC CC\n"
                             "  can0  18DAF110   [8]  03 7F 22 31 AA AA AA AA\n"
                             "  can0  7E8   [8]  03 7F 22 31 AA AA AA AA\n");
  const Result u = RunTool({"decode", untimed});
  ASSERT_EQ(u.status, 0) << u.out << u.err;
  EXPECT_THAT(u.out, HasSubstr("(line 1)      7E0 T  -> 22 F1 90  (ReadDataByIdentifier)"));
  EXPECT_THAT(u.out, HasSubstr("(line 3)      7E8    <- 7F 22 31  negative, NRC 0x31 "
                               "requestOutOfRange\n"));
}

// The ECU's timing: planted violations are found, one line each, and check
// exits non-zero; a session of the simulated ECU has none.
TEST(ToolTraceAnalysis, CheckFindsTheEcusTimingViolations) {
  TempDir dir;
  struct Case {
    std::string name, frames, line;
  };
  const std::string session = At(0, "7E0#0210030000000000") + At(1, "7E8#065003003201F4AA");
  const Case cases[] = {
      {"ECU ignores STmin",
       session + At(10, "7E0#0322010000000000") + At(11, "7E8#1014620100414243") +
           At(11.1, "7E0#30000A0000000000") + At(12, "7E8#2145464748494A4B") +
           At(13, "7E8#224C4D4E4F505152"),
       "(1700000000.013000) #2 7E0/7E8 22 01 00: STmin: limit 10.000 ms, measured 1.000 ms"},
      {"ECU sends more than our block size",
       session + At(10, "7E0#0322010000000000") + At(11, "7E8#101B620100414243") +
           At(11.1, "7E0#3002000000000000") + At(12, "7E8#2145464748494A4B") +
           At(13, "7E8#224C4D4E4F505152") + At(14, "7E8#2353545556575859"),
       "#2 7E0/7E8 22 01 00: BS: limit 2 frames, measured 3 frames"},
      {"late flow control",
       session + At(10, "7E0#10142EF190414243") + At(1510, "7E8#3000000000000000") +
           At(1511, "7E0#2144454647484950") + At(1512, "7E0#2251525354555657") +
           At(1520, "7E8#036EF190AAAAAAAA"),
       "(1700000001.510000) #2 7E0/7E8 2E F1 90 41 42 43: N_Bs: limit 1000.000 ms, measured "
       "1500.000 ms"},
      {"late answer after the session's P2",
       session + At(10, "7E0#0322F190CCCCCCCC") + At(90, "7E8#037F2231AAAAAAAA"),
       "(1700000000.090000) #2 7E0/7E8 22 F1 90: P2: limit 50.000 ms, measured 80.000 ms"},
      {"late answer after response pending",
       session + At(10, "7E0#0431010203CCCCCC") + At(20, "7E8#037F3178AAAAAAAA") +
           At(6020, "7E8#0471010203AAAAAA"),
       "#2 7E0/7E8 31 01 02 03: P2*: limit 5000.000 ms, measured 6000.000 ms"},
      {"pause between the ECU's consecutive frames",
       session + At(10, "7E0#0322010000000000") + At(11, "7E8#1014620100414243") +
           At(11.1, "7E0#3000000000000000") + At(12, "7E8#2145464748494A4B") +
           At(1212, "7E8#224C4D4E4F505152"),
       "#2 7E0/7E8 22 01 00: N_Cr: limit 1000.000 ms, measured 1200.000 ms"},
      {"single frame inside a segmented answer",
       session + At(10, "7E0#0322010000000000") + At(11, "7E8#1014620100414243") +
           At(11.1, "7E0#3000000000000000") + At(12, "7E8#037F2231AAAAAAAA"),
       "#2 7E0/7E8 22 01 00: SF in segmented: a single frame inside the segmented message (6 of 20 "
       "bytes)"},
  };
  for (const Case& c : cases) {
    const Result r = RunTool({"check", dir.Write("v.log", c.frames)});
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr(c.line)) << c.name << "\n" << r.out;
    EXPECT_THAT(r.out, HasSubstr("1 timing violation:")) << c.name << "\n" << r.out;
    EXPECT_THAT(r.err, HasSubstr("check: the ECU broke a timing rule 1 time")) << c.name;
  }
  // P2 from the command line instead of the session control answer.
  const std::string late = dir.Write("late.log", cases[3].frames);
  EXPECT_EQ(RunTool({"--p2", "100", "check", late}).status, 0);
  EXPECT_THAT(RunTool({"--p2", "20", "check", late}).out, HasSubstr("P2: limit 20.000 ms"));
}

TEST(ToolTraceAnalysis, SimulatedEcuSessionsHoldNoViolationUnlessOneIsPlanted) {
  TempDir dir;
  const std::string script = dir.Write("s.txt", "10 03\n22 F1 90\n22 12 34\n22 01 00\n"
                                                "2E F1 90 01 02 03 04 05 06 07 08 09 10 11 12\n"
                                                "31 01 FF 00\n3E 00\n");
  struct Run {
    std::vector<std::string> options;
  };
  const Run runs[] = {
      {{"--ecu-pending", "2"}},
      {{"--stmin", "2", "--bs", "3", "--ecu-bs", "2", "--ecu-stmin", "1"}},
      {{"--fd", "--bitrate", "500000", "--dbitrate", "2000000", "--ecu-wait", "1"}},
  };
  for (const Run& run : runs) {
    const std::string trace = dir.File("sim.log");
    std::vector<std::string> args = run.options;
    for (const char* a : {"--trace", trace.c_str(), "script", script.c_str()})
      args.push_back(a);
    const Result rec = RunTool(args);
    ASSERT_EQ(rec.status, 1) << rec.out << rec.err; // 22 12 34 is negative
    const Result r = RunTool(CheckOfOwnTrace(trace));
    EXPECT_EQ(r.status, 0) << run.options[0] << "\n" << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("check: 7 exchanges, 0 timing violations; 0 broken messages"))
        << r.out;
  }
  // And one it breaks on purpose: every answer 80 ms late, where the ECU's
  // session control answer promised P2 = 50 ms.
  const std::string late = dir.File("late.log");
  const Result rec = RunTool({"--ecu-delay", "80", "--trace", late, "script", script});
  ASSERT_EQ(rec.status, 1) << rec.out << rec.err;
  const Result r = RunTool({"check", late});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("#2 7E0/7E8 22 F1 90: P2: limit 50.000 ms, measured "));
  EXPECT_THAT(r.out, HasSubstr("7 timing violations: P2 7;"));
}

// Item 5: the report is one page that needs nothing else, and JSON for
// scripts with the same records.
TEST(ToolTraceAnalysis, ReportIsOneSelfContainedPageAndJson) {
  TempDir dir;
  const std::string log =
      dir.Write("r.log", At(0, "7E0#0210030000000000") + At(1, "7E8#065003003201F4AA") +
                             At(10, "7E0#0322F190CCCCCCCC") + At(12, "7E8#037F2231AAAAAAAA") +
                             At(20, "7E0#0319020FCCCCCCCC") + At(21, "7E8#100B5902FF012345") +
                             At(21.1, "7E0#3000000000000000") + At(22, "7E8#2124ABCDEF08AAAA") +
                             At(30, "7E0#0322F18CCCCCCCCC") + Noise(4, 40));
  const std::string html = dir.File("r.html"), json = dir.File("r.json");
  const Result r = RunTool({"report", log, "-o", html, "--json", json});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("report: 4 exchanges, 0 timing violations, 0 broken messages"));
  const std::string page = ReadFile(html);
  const std::string data = ReadFile(json);
  // Nothing from elsewhere: no address, no external script, style, font or image.
  for (const char* external : {"http:", "https:", "src=", "<link", "@import", "url("})
    EXPECT_THAT(page, Not(HasSubstr(external))) << external;
  EXPECT_THAT(page, HasSubstr("</html>"));
  for (const char* text :
       {"\"service\":\"DiagnosticSessionControl\"", "\"nrc\":\"requestOutOfRange\"",
        "\"outcome\":\"unanswered\"", "01 23 45  P0123-45  status 24",
        "\"detail\":\"DID F190 VIN\"", "\"unanswered\":1", "\"otherFrames\":4"}) {
    EXPECT_THAT(page, HasSubstr(text));
    EXPECT_THAT(data, HasSubstr(text));
  }
  EXPECT_EQ(data.rfind("{\"format\":\"oxeltool report 1\"", 0), 0u);
  // Well-formed for a JSON reader.
  EXPECT_EQ(
      std::system(("python3 -c 'import json, sys; json.load(open(sys.argv[1]))' " + json).c_str()),
      0)
      << data;
}

// n exchanges of 22 F1 90 with a two-frame answer, 1 ms apart each frame,
// from startMs on.
std::string Exchanges(unsigned n, double startMs = 0) {
  std::string out;
  out.reserve(n * 4 * 44);
  for (unsigned i = 0; i < n; ++i) {
    const double t = startMs + i * 4.0;
    out += At(t, "7E0#0322F190CCCCCCCC") + At(t + 1, "7E8#100962F190414243") +
           At(t + 2, "7E0#3000000000000000") + At(t + 3, "7E8#2144454647484950");
  }
  return out;
}

// Large traces stream: ten times the frames cost no more memory, and a
// reading that takes over a second says how far it has come.
TEST(ToolTraceAnalysis, LargeTracesStreamInBoundedMemoryWithProgress) {
  TempDir dir;
  const std::string small = dir.Write("small.log", Exchanges(5000));
  const std::string large = dir.Write("large.log", Exchanges(50000));
#ifndef OXEL_TOOL_SANITIZED
  for (const char* command : {"decode", "check", "report"}) {
    long rss[2] = {};
    size_t k = 0;
    for (const std::string& log : {small, large}) {
      std::vector<std::string> args = {command, log};
      if (std::string(command) == "report")
        args.insert(args.end(), {"-o", dir.File("r.html"), "--json", dir.File("r.json")});
      Tool t(args);
      ASSERT_EQ(t.Wait(), 0) << command << t.Err();
      rss[k++] = t.MaxRssKb();
    }
    EXPECT_LT(rss[1] - rss[0], 2048)
        << command << ": " << rss[0] << " KiB for 20000 frames, " << rss[1] << " KiB for 200000";
  }
#endif

  // Through a pipe: the first lines, a pause of more than a second, the
  // rest. The writer opens the pipe on a thread of its own: the tool's
  // side opens it while it starts, and each open waits for the other.
  const std::string fifo = dir.File("trace.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    std::ofstream w(fifo);
    w << Exchanges(2048); // 8192 lines
    w.flush();
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    w << Exchanges(2048, 2048 * 4.0);
  });
  Tool t({"check", "-"}, fifo);
  const int status = t.Wait();
  writer.join();
  ASSERT_EQ(status, 0) << t.Out() << t.Err();
  EXPECT_THAT(t.Err(), HasSubstr("oxeltool: check: 12288 lines read\n"));
  EXPECT_THAT(t.Err(), HasSubstr("oxeltool: check: 16384 lines read, done\n"));
  EXPECT_THAT(t.Out(), HasSubstr("check: 4096 exchanges, 0 timing violations"));
}

} // namespace
