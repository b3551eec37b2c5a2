// SPDX-License-Identifier: MIT
// End-to-end: verdicts on traffic the simulated ECU does not make, written as
// vehicles put it on the bus: malformed frames, functional requests on 29-bit
// identifiers answered by ECUs first seen there, one tester id for several
// ECUs, stalls among background traffic. Every frame must be accounted for,
// and a verdict must not depend on unrelated frames.
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "toolrun.h"

namespace {

using namespace tooltest;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kRequest = At(0, "7E0#0322F190CCCCCCCC");

struct MalformedCase {
  std::string name, frames, shown; // shown: the broken line, from its time on
  size_t broken = 1;               // broken messages in all
};

class ToolMalformedFrames : public ::testing::TestWithParam<MalformedCase> {};

// Each frame of a connection is part of a message, or broken where it
// happened with its reason; none vanishes into the frame count.
TEST_P(ToolMalformedFrames, AreBrokenWhereTheyHappenWithTheirReason) {
  const MalformedCase& c = GetParam();
  TempDir dir;
  const Result r = RunTool({"decode", dir.Write("m.log", c.frames)});
  EXPECT_EQ(r.status, 65) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr(c.shown)) << r.out;
  EXPECT_EQ(Count(r.out, "!! broken message"), c.broken) << r.out;
  ExpectFramesAddUp(r.out);
}

INSTANTIATE_TEST_SUITE_P(
    Vehicle, ToolMalformedFrames,
    ::testing::Values(
        // Its flow control and consecutive frames belong to it, not to a
        // fault of the next frame.
        MalformedCase{"short first frame",
                      kRequest + At(1, "7E8#101462F19041") + At(1.1, "7E0#3000000000000000") +
                          At(2, "7E8#2144454647484950") + At(3, "7E8#2251525354555657"),
                      "(1700000000.001000)      7E8    !! broken message: a short first frame of "
                      "6 bytes (8 at least)"},
        MalformedCase{"single frame longer than its frame", kRequest + At(1, "7E8#0762F190414243"),
                      "(1700000000.001000)      7E8    !! broken message: a single frame "
                      "announcing 7 bytes in a frame of 7"},
        MalformedCase{"escaped single frame longer than its frame",
                      kRequest + At(1, "7E8##1002662F19041424344454647"),
                      "!! broken message: a single frame announcing 38 bytes in a frame of 12"},
        MalformedCase{"SF_DL 0", kRequest + At(1, "7E8#0000AAAAAAAAAAAA"),
                      "(1700000000.001000)      7E8    !! broken message: a single frame with "
                      "SF_DL 0"},
        MalformedCase{"reserved PCI type", kRequest + At(1, "7E8#5362F190AAAAAAAA"),
                      "!! broken message: a frame with the reserved PCI type 5"},
        MalformedCase{"first frame below FF_DLmin", kRequest + At(1, "7E8#100562F190414243"),
                      "!! broken message: a first frame announcing 5 bytes, which a single frame "
                      "carries"},
        MalformedCase{"short flow control", At(0, "7E0#1014220100414243") + At(1, "7E8#30"),
                      "(1700000000.001000)      7E8    !! broken message: a flow control frame "
                      "of 1 byte (3 at least)",
                      2}, // and the request, which the trace ends
        MalformedCase{"flow control without a message",
                      kRequest + At(1, "7E8#037F2231AAAAAAAA") + At(2, "7E0#3000000000000000"),
                      "(1700000000.002000)      7E0    !! broken message: a flow control frame "
                      "without a segmented message to control"},
        MalformedCase{"reserved flow status",
                      At(0, "7E0#1014220100414243") + At(1, "7E8#3500000000000000"),
                      "!! broken message: the ECU's flow control had the reserved flow status 5 "
                      "after 6 of 20 bytes"},
        // After a broken message its remaining consecutive frames belong to
        // it; once a new request went out, one more is a fault of its own.
        MalformedCase{"orphan consecutive frame after a new request",
                      kRequest + At(1, "7E8#101462F190414243") + At(1.1, "7E0#3000000000000000") +
                          At(2, "7E8#2244454647484950") + At(3, "7E8#2351525354555657") +
                          At(10, "7E0#0322F18CCCCCCCCC") + At(11, "7E8#0662F18C414141AA") +
                          At(12, "7E8#2451525354555657"),
                      "(1700000000.012000)      7E8    !! broken message: a consecutive frame "
                      "without a first frame",
                      2}), // after the message that lost its frame 1
    CaseName());

// The sequence error of the last case is its first broken message: shown
// too, and the frames of both add up.
TEST(ToolMalformedFrames, ABrokenMessageKeepsItsOwnRestAndNothingElse) {
  TempDir dir;
  const std::string log =
      dir.Write("m.log", kRequest + At(1, "7E8#101462F190414243") +
                             At(1.1, "7E0#3000000000000000") + At(2, "7E8#2244454647484950") +
                             At(3, "7E8#2351525354555657") + At(10, "7E0#0322F18CCCCCCCCC") +
                             At(11, "7E8#0662F18C414141AA") + At(12, "7E8#2451525354555657"));
  const Result r = RunTool({"decode", log});
  EXPECT_THAT(r.out, HasSubstr("(1700000000.002000)      7E8    !! broken message: consecutive "
                               "frame 2 where 1 was due after 6 of 20 bytes"));
  EXPECT_THAT(r.out, HasSubstr("decode: the 8 frames: 3 in 3 messages, 5 in 2 broken messages, 0 "
                               "on other identifiers, 0 error frames"));
}

// A functional request on a 29-bit identifier pairs with the answer of every
// ECU, also of one seen for the first time answering it (the usual order in
// a vehicle's log), by default, with --ecus and with --functional; the long
// answer takes our flow control on its ECU's physical identifier.
TEST(ToolFunctionalPairing, EveryEcuAnswerBelongsToTheBroadcast) {
  TempDir dir;
  const std::string log = dir.Write(
      "f.log", At(0, "18DB33F1#0322F190CCCCCCCC") + At(1, "18DAF110#037F2231AAAAAAAA") +
                   At(1.5, "18DAF111#101462F190414243") + At(1.6, "18DA11F1#3000000000000000") +
                   At(2, "18DAF111#2144454647484950") + At(2.5, "18DAF111#2251525354555657"));
  const std::string ecus = "18DA10F1:18DAF110,18DA11F1:18DAF111";
  for (const auto& options :
       {std::vector<std::string>{}, std::vector<std::string>{"--ecus", ecus},
        std::vector<std::string>{"--functional", "18DB33F1", "--ecus", ecus}}) {
    std::vector<std::string> args = options;
    args.insert(args.end(), {"decode", log});
    const Result r = RunTool(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("18DB33F1    -> 22 F1 90  (ReadDataByIdentifier)  functional"));
    EXPECT_THAT(r.out, HasSubstr("18DAF110    <- 7F 22 31  negative, NRC 0x31 requestOutOfRange, "
                                 "1.000 ms after the request"));
    EXPECT_THAT(r.out,
                HasSubstr("18DAF111    <- 62 F1 90 41 42 43 44 45 46 47 48 49 50 51 52 53 54 "
                          "55 56 57  positive, 20 bytes, 1.500 ms after the request"));
    EXPECT_THAT(r.out, HasSubstr("0 broken messages, 0 unanswered requests"));
    EXPECT_THAT(r.out, Not(HasSubstr("no request seen")));
  }
  // check and report read it the same way.
  const Result c = RunTool({"--functional", "18DB33F1", "--ecus", ecus, "check", log});
  EXPECT_EQ(c.status, 0) << c.out << c.err;
  EXPECT_THAT(c.out, HasSubstr("check: 1 exchange, 0 timing violations; 0 broken messages"));
}

// Behind a gateway one tester id serves several ECUs: each answers on its
// own identifier, and each answer belongs to the request. --ids keeps a
// functional request with the answers of the ECU it names.
TEST(ToolFunctionalPairing, OneTesterIdForSeveralEcusAndIdsKeepTheBroadcast) {
  TempDir dir;
  const std::string gateway =
      dir.Write("g.log", At(0, "6F1#0322F18CCCCCCCCC") + At(1, "612#0662F18C414141AA") +
                             At(2, "640#100D62F18C424242") + At(2.1, "6F1#3000000000000000") +
                             At(3, "640#2142424242424242"));
  const Result g = RunTool({"--ecus", "6F1:612,6F1:640", "decode", gateway});
  EXPECT_EQ(g.status, 0) << g.out << g.err;
  EXPECT_THAT(g.out, HasSubstr("612    <- 62 F1 8C 41 41 41  positive, 6 bytes, 1.000 ms after"));
  EXPECT_THAT(g.out, HasSubstr("6F1    -> 22 F1 8C  (ReadDataByIdentifier)\n")); // not functional
  EXPECT_THAT(g.out, HasSubstr("640    <- 62 F1 8C 42 42 42 42 42 42 42 42 42 42  positive, 13 "
                               "bytes, 2.000 ms after"));
  EXPECT_THAT(g.out, HasSubstr("0 broken messages, 0 unanswered requests"));

  const std::string two =
      dir.Write("two.log", At(0, "7DF#0322F18CCCCCCCCC") + At(1, "7E9#0662F18C424242AA") +
                               At(1.2, "7E8#0662F18C414141AA"));
  const Result only = RunTool({"--ids", "7E1", "decode", two});
  EXPECT_THAT(only.out, HasSubstr("7DF    -> 22 F1 8C  (ReadDataByIdentifier)  functional"));
  EXPECT_THAT(only.out,
              HasSubstr("7E9    <- 62 F1 8C 42 42 42  positive, 6 bytes, 1.000 ms after"));
  EXPECT_THAT(only.out, Not(HasSubstr("7E8    <-")));
  EXPECT_THAT(only.out, Not(HasSubstr("no request seen")));
}

// A stall of 1.5 s in the ECU's consecutive frames is measured from its
// connection's own frames: the same with background traffic on other
// identifiers as without it.
TEST(ToolTraceTiming, NCrIsMeasuredByTheConnectionsOwnFrames) {
  TempDir dir;
  std::vector<std::pair<double, std::string>> frames = {{0, "7E0#0322010000000000"},
                                                        {1, "7E8#1014620100414243"},
                                                        {1.1, "7E0#3000000000000000"},
                                                        {2, "7E8#2145464748494A4B"},
                                                        {1500, "7E8#224C4D4E4F505152"}};
  std::string quiet, busy;
  for (const auto& [ms, frame] : frames)
    quiet += At(ms, frame);
  for (size_t k = 0, i = 0; k < frames.size(); ++k) {
    for (; 10.0 * static_cast<double>(i) < frames[k].first; ++i)
      busy += At(10.0 * static_cast<double>(i) + 0.5, "260#0011223344556677");
    busy += At(frames[k].first, frames[k].second);
  }
  for (const std::string& log : {dir.Write("quiet.log", quiet), dir.Write("busy.log", busy)}) {
    const Result r = RunTool({"check", log});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("(1700000001.500000) #1 7E0/7E8 22 01 00: N_Cr: limit 1000.000 "
                                 "ms, measured 1498.000 ms"))
        << log;
    const Result d = RunTool({"decode", log});
    EXPECT_THAT(d.out, HasSubstr("(1700000001.500000)      7E8    !! broken message: timeout of "
                                 "N_Cr: no consecutive frame for 1498 ms after 13 of 20 bytes"))
        << log;
    ExpectFramesAddUp(d.out);
  }
}

// A recorded answer is found by its request on its ECU's pair, the k-th
// time asked the k-th answer recorded, whatever else the recording holds: a
// repeat of 22 01 00 that got no answer, an ECU's stray 7F 31 78, other
// requests between. A request recorded only without an answer says so.
TEST(ToolReplayVerdicts, EachRequestFindsItsRecordedAnswer) {
  TempDir dir;
  const std::string rec =
      dir.Write("rec.log", At(0, "7E0#0322010000000000") + At(1, "7E8#1014620100414243") +
                               At(1.1, "7E0#3000000000000000") + At(2, "7E8#2144454647484950") +
                               At(3, "7E8#2251525354555657") + At(1000, "7E0#0322F190CCCCCCCC") +
                               At(1001, "7E8#0662F190414141AA") + At(2000, "7E0#0322010000000000") +
                               At(3000, "7E0#0322F18CCCCCCCCC") + At(9000, "7E8#037F3178AAAAAAAA"));
  const Result r = RunTool({"--p2", "100", "--bus", "replay:" + rec, "script",
                            dir.Write("s.txt", "22 F1 90\n22 01 00\n22 01 00\n")});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Count(r.out, "<- 62 01 00 41 42 43 44 45 46 47 48 49 50 51 52 53 54 55 56 57"), 2u)
      << r.out;
  EXPECT_EQ(r.err, "");
  const Result silent =
      RunTool({"--p2", "100", "--bus", "replay:" + rec, "request", "22", "F1", "8C"});
  EXPECT_EQ(silent.status, 2) << silent.out << silent.err;
  EXPECT_THAT(silent.err, HasSubstr("replay: 22 F1 8C was recorded without an answer; no answer"));
}

// A line past 4096 bytes in a vehicle's log is refused with its number, as
// every other bad line is, and the trace is read on: decode, check and
// report judge the rest.
TEST(ToolTraceLines, AnOverlongLineIsSkippedLikeAnyBadLine) {
  TempDir dir;
  const std::string log =
      dir.Write("l.log", At(0, "7E0#0322F190CCCCCCCC") + std::string(100000, 'x') + "\n" +
                             At(1, "7E8#037F2231AAAAAAAA"));
  const Result d = RunTool({"decode", log});
  EXPECT_EQ(d.status, 0) << d.out << d.err;
  EXPECT_THAT(d.out, HasSubstr("line 2 not read: longer than 4096 bytes (no candump line is)"));
  EXPECT_THAT(d.out, HasSubstr("<- 7F 22 31  negative, NRC 0x31 requestOutOfRange, 1.000 ms"));
  EXPECT_THAT(d.out, HasSubstr("; 1 lines not read"));
  EXPECT_EQ(RunTool({"check", log}).status, 0);
  EXPECT_EQ(RunTool({"report", log, "--json", dir.File("r.json")}).status, 0);
}

// A VIN answered with 20 bytes: 17 for the VIN, 3 surplus, in a script's
// request, in decode and in the report alike; no phantom identifier 5859.
TEST(ToolDidAnswers, SurplusBytesAreShownAsSurplus) {
  TempDir dir;
  const std::string trace = dir.File("t.log");
  const Result r = RunTool(
      {"--trace", trace, "script",
       dir.Write("s.txt", "2E F1 90 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 51 58 59 5A\n"
                          "22 F1 90\n")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string lines = "F190 VIN = \"ABCDEFGHIJKLMNOPQ\"\n   3 surplus bytes: 58 59 5A\n";
  EXPECT_THAT(r.out, HasSubstr("   " + lines));
  const Result d = RunTool({"decode", trace});
  EXPECT_THAT(d.out, HasSubstr("3 surplus bytes: 58 59 5A\n"));
  for (const std::string& out : {r.out, d.out})
    EXPECT_THAT(out, Not(HasSubstr("5859"))) << out;
  const std::string json = dir.File("r.json");
  RunTool({"report", trace, "--json", json});
  EXPECT_EQ(FromJson(json, "print(d[\"exchanges\"][1][\"detail\"])"),
            "DID F190 VIN = \"ABCDEFGHIJKLMNOPQ\"; 3 surplus bytes: 58 59 5A\n");
}

// The report follows the trace: exchanges in the order of their requests
// (the suppressed keep-alive at 0 s first, though it ends last), every ECU's
// answer to a functional request with its own time and value, the times to
// answer as decode counts them (a late flow control of our request is no
// part of it), pauses of the bus only where no frame at all was on it, and
// check's exit status.
TEST(ToolReportVerdicts, TheReportFollowsTheTrace) {
  TempDir dir;
  std::string text = At(0, "7E0#023E80CCCCCCCCCC") + At(10, "7DF#0322F190CCCCCCCC");
  for (const char* ecu : {"8", "9"}) {
    const double t = ecu[0] == '8' ? 11 : 13;
    const std::string fill = ecu[0] == '8' ? "41" : "42", tx = ecu[0] == '8' ? "0" : "1";
    text += At(t, std::string("7E") + ecu + "#101462F190" + fill + fill + fill) +
            At(t + 0.1, "7E" + tx + "#3000000000000000");
    std::string cf;
    for (int k = 0; k < 7; ++k)
      cf += fill;
    text += At(t + 0.5, std::string("7E") + ecu + "#21" + cf) +
            At(t + 1, std::string("7E") + ecu + "#22" + cf);
  }
  text += At(30, "7EA#037F2231AAAAAAAA");
  // Our segmented request waits 1.2 s for the ECU's flow control.
  text += At(100, "7E2#10142EF190414243") + At(1300, "7EA#3000000000000000") +
          At(1301, "7E2#2144454647484950") + At(1302, "7E2#2251525354555657") +
          At(1305, "7EA#036EF190AAAAAAAA");
  // An answer crossing the bus from 1.401 s to 1.461 s, 30 ms a frame, while
  // another ECU is asked 55 ms after the request: no pause of the bus.
  text += At(1400, "7E0#0322010000000000") + At(1401, "7E8#1014620100414243") +
          At(1402, "7E0#3000000000000000") + At(1431, "7E8#2144454647484950") +
          At(1455, "7E1#023E00CCCCCCCCCC") + At(1456, "7E9#027E00AAAAAAAAAA") +
          At(1461, "7E8#2251525354555657");
  const std::string log = dir.Write("r.log", text), json = dir.File("r.json");
  const Result r = RunTool({"report", log, "-o", dir.File("r.html"), "--json", json});
  EXPECT_EQ(r.status, 1) << r.out << r.err; // the late flow control broke N_Bs
  EXPECT_THAT(r.err, HasSubstr("report: the ECU broke a timing rule 1 time"));
  EXPECT_EQ(FromJson(json, "print([(e[\"n\"], e[\"ms\"]) for e in d[\"exchanges\"]])"),
            "[(1, None), (2, 1.0), (3, 3.0), (4, 1.0), (5, 1.0)]\n");
  EXPECT_EQ(FromJson(json, "for a in d[\"exchanges\"][1][\"answers\"]: print(a[\"link\"], "
                           "a[\"ms\"], a[\"detail\"])"),
            "7E0/7E8 1.0 DID F190 VIN = \"AAAAAAAAAAAAAAAAA\"\n"
            "7E1/7E9 3.0 DID F190 VIN = \"BBBBBBBBBBBBBBBBB\"\n"
            "7E2/7EA 20.0 \n");
  EXPECT_EQ(FromJson(json, "print(d[\"summary\"][\"idle\"])"),
            "[[0.03, 0.1], [0.1, 1.3], [1.305, 1.4]]\n");
  EXPECT_EQ(FromJson(json, "print(d[\"summary\"][\"timeToAnswer\"])"),
            "time to answer: from the request's last frame to the answer's first frame\n");
  // decode gives the same times.
  const Result d = RunTool({"decode", log});
  EXPECT_THAT(d.out,
              HasSubstr("7EA    <- 6E F1 90  positive, 3 bytes, 3.000 ms after the request"));
  EXPECT_THAT(d.out, HasSubstr("decode: time to answer: from the request's last frame to the "
                               "answer's first frame"));

  // The status of a trace without a violation but with a broken message:
  // 65, as check's.
  const Result broken = RunTool(
      {"report", dir.Write("b.log", At(0, "7E8#2144454647484950")), "--json", dir.File("b.json")});
  EXPECT_EQ(broken.status, 65) << broken.out << broken.err;
  EXPECT_THAT(broken.err, HasSubstr("report: the trace holds 1 broken message"));
}

} // namespace
