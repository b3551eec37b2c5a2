// SPDX-License-Identifier: MIT
// End-to-end: the data of `oxeltool report`, which its page draws and
// --json gives to scripts: the lanes of the timeline with each ECU's counts
// and the P2 / P2* its answers were held against, transfers as one record
// with their exchanges, each exchange's frames with their gaps and checks,
// the marks (error frames, broken messages) and the bus load. The page
// itself is driven in a browser by report/test_report_page.py.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "toolrun.h"

namespace {

using namespace tooltest;
using ::testing::HasSubstr;

// Hand-written as a vehicle bus gives it (report/test_report_page.py tells
// what it holds).
const std::string kVehicle = std::string(OXEL_REPORT_FIXTURES) + "/vehicle_session.log";

std::string Report(TempDir& dir, const std::string& trace, std::vector<std::string> options = {}) {
  const std::string json = dir.File("r.json");
  options.insert(options.end(), {"report", trace, "-o", dir.File("r.html"), "--json", json});
  const Result r = RunTool(options);
  EXPECT_LT(r.status, 64) << r.out << r.err;
  return json;
}

TEST(ToolReportData, LanesCountEachEcuAndTheTimingItsAnswersWereHeldAgainst) {
  TempDir dir;
  const std::string json = Report(dir, kVehicle);
  // The document's keys, in the order they are written.
  EXPECT_EQ(FromJson(json, "print(list(d))"),
            "['format', 'exchanges', 'transfers', 'violations', 'broken', 'lanes', "
            "'errorFrames', 'load', 'summary']\n");
  // The functional identifier first, then the ECUs: exchanges (a
  // functional request counts in each ECU that answered it), negative
  // answers, unanswered, violations, broken messages, frames, share of the
  // trace's frames, the worst time to answer and its exchange.
  EXPECT_EQ(FromJson(json, "for l in d[\"lanes\"]: print(l[\"link\"], l[\"functional\"], "
                           "l[\"exchanges\"], l[\"negatives\"], l[\"unanswered\"], "
                           "l[\"violations\"], l[\"broken\"], l[\"frames\"], l[\"share\"], "
                           "l[\"worstMs\"], l[\"worstExchange\"])"),
            "7DF True 2 0 0 0 0 2 0.047619 None 0\n"
            "7E0/7E8 False 9 0 0 1 1 29 0.690476 40.0 3\n"
            "7E1/7E9 False 4 1 1 0 0 6 0.142857 200.0 4\n");
  // The defaults, then what each ECU's session control answer set.
  const std::string timing =
      "for l in d[\"lanes\"][1:]: print([(t[\"t\"], t[\"exchange\"], t[\"p2\"], t[\"p2star\"], "
      "t[\"p2From\"], t[\"p2starFrom\"]) for t in l[\"timing\"]])";
  EXPECT_EQ(FromJson(json, timing),
            "[(None, 0, 50, 5000, 'default', 'default'), (0.001, 1, 25, 5000, 'session', "
            "'session')]\n"
            "[(None, 0, 50, 5000, 'default', 'default'), (0.0015, 1, 50, 5000, 'session', "
            "'session')]\n");
  EXPECT_EQ(FromJson(json, "print(d[\"summary\"][\"timing\"])"),
            "7E0/7E8 25 ms / 5000 ms; 7E1/7E9 50 ms / 5000 ms\n");

  // --p2 holds: the session control answer sets P2* alone, and the answer's
  // frame is checked against the option's 30 ms.
  const std::string given = Report(dir, kVehicle, {"--p2", "30"});
  EXPECT_EQ(FromJson(given, "print([(t[\"p2\"], t[\"p2From\"], t[\"p2starFrom\"]) for t in "
                            "d[\"lanes\"][1][\"timing\"]])"),
            "[(30, 'option', 'default'), (30, 'option', 'session')]\n");
  EXPECT_EQ(FromJson(given, "print(d[\"exchanges\"][2][\"frames\"][1][4:])"),
            "[40000, 'P2', 30.0]\n");
}

TEST(ToolReportData, TransfersMarksAndTheBusLoad) {
  TempDir dir;
  const std::string json = Report(dir, kVehicle);
  // The download is one record with its exchanges: 34, three blocks, 37;
  // the keep-alive between blocks 2 and 3 is no part of it.
  EXPECT_EQ(FromJson(json, "t = d[\"transfers\"][0]; print(len(d[\"transfers\"]), t[\"n\"], "
                           "t[\"kind\"], t[\"link\"], t[\"bytes\"], t[\"blocks\"], t[\"t\"], "
                           "t[\"end\"], t[\"exchanges\"], len(t[\"points\"]))"),
            "1 1 download 7E0/7E8 48 3 0.5 0.572 [5, 6, 7, 9, 10] 3\n");
  EXPECT_EQ(FromJson(json, "print([(e[\"n\"], e.get(\"transfer\")) for e in d[\"exchanges\"]])"),
            "[(1, None), (2, None), (3, None), (4, None), (5, 1), (6, 1), (7, 1), (8, None), "
            "(9, 1), (10, 1), (11, None)]\n");
  // Without --bitrate there is no bus limit to hold the rate against.
  EXPECT_EQ(FromJson(json, "print(d[\"transfers\"][0][\"ratio\"])"), "None\n");
  // The marks: error frames by time, broken messages with their ECU.
  EXPECT_EQ(FromJson(json, "print(d[\"errorFrames\"], [(b[\"t\"], b[\"id\"], b[\"link\"]) for b "
                           "in d[\"broken\"]])"),
            "[0.15] [(0.45, '7E8', '7E0/7E8')]\n");
  // Every frame of the trace is in one bin of the load, from the first
  // frame on; the absolute time of that frame is given once.
  EXPECT_EQ(FromJson(json,
                     "l = d[\"load\"]; print(sum(l[\"frames\"]) == d[\"summary\"][\"frames\"], "
                     "len(l[\"frames\"]) * l[\"binMs\"] >= 710, len(l[\"frames\"]) <= 4096, "
                     "d[\"summary\"][\"start\"])"),
            "True True True 1700000000.0\n");
}

// A block read back from the ECU (an upload): its consecutive frames come
// at the STmin of our flow control (10 ms), one of them 5 ms early.
TEST(ToolReportData, FramesCarryTheirGapAndTheCheckTheyWereHeldAgainst) {
  TempDir dir;
  const std::string text = At(0, "7E0#100B350044000000") + At(0.5, "7E8#3000000000000000") +
                           At(1, "7E0#210000000030CCCC") + At(2, "7E8#0475200040AAAAAA") +
                           At(10, "7E0#023601CCCCCCCCCC") + At(12, "7E8#1014760110111213") +
                           At(13, "7E0#30000A0000000000") + At(23, "7E8#2114151617181920") +
                           At(28, "7E8#2221222324252627") + At(40, "7E0#0137CCCCCCCCCCCC") +
                           At(41, "7E8#0177AAAAAAAAAAAA");
  const Result r = RunTool({"report", dir.Write("up.log", text), "--json", dir.File("up.json")});
  EXPECT_EQ(r.status, 1) << r.out << r.err; // the early frame broke STmin
  const std::string json = dir.File("up.json");
  // [us after the request, identifier, kind, data, gap to the frame before
  // on the connection, and the check of an ECU's frame with its limit].
  EXPECT_EQ(FromJson(json, "for f in d[\"exchanges\"][1][\"frames\"]: print(f)"),
            "[0, '7E0', 'SF', '023601CCCCCCCCCC', None]\n"
            "[2000, '7E8', 'FF', '1014760110111213', 2000, 'P2', 50.0]\n"
            "[3000, '7E0', 'FC', '30000A0000000000', 1000]\n"
            "[13000, '7E8', 'CF', '2114151617181920', 10000, 'N_Cr', 1000.0]\n"
            "[18000, '7E8', 'CF', '2221222324252627', 5000, 'STmin', 10.0]\n");
  // The ECU's flow control for our segmented request is checked against N_Bs.
  EXPECT_EQ(FromJson(json, "print(d[\"exchanges\"][0][\"frames\"][1])"),
            "[500, '7E8', 'FC', '3000000000000000', 500, 'N_Bs', 1000.0]\n");
  EXPECT_EQ(FromJson(json, "v = d[\"violations\"][0]; print(v[\"exchange\"], v[\"rule\"], "
                           "v[\"t\"], v[\"limit\"], v[\"measured\"])"),
            "2 STmin 0.028 10.0 5.0\n");
  EXPECT_EQ(FromJson(json, "t = d[\"transfers\"][0]; print(t[\"kind\"], t[\"blocks\"], "
                           "t[\"bytes\"], t[\"exchanges\"])"),
            "upload 1 18 [1, 2, 3]\n");
}

// The frames of one message are listed up to a bound, the rest counted: a
// 40000-byte answer on classic CAN is 5716 frames with our flow control.
TEST(ToolReportData, ALongMessageListsItsFirstFramesAndCountsTheRest) {
  TempDir dir;
  // 0x9C40 = 40000 bytes, announced in the escape form: 2 in the first
  // frame, 39998 in 5714 consecutive frames.
  std::string text = At(0, "7E0#0322F190CCCCCCCC") + At(1, "7E8#100000009C4062F1") +
                     At(1.1, "7E0#3000000000000000");
  for (int k = 0; k < 5714; ++k) {
    char frame[32];
    std::snprintf(frame, sizeof frame, "7E8#%02X41414141414141", 0x20 | ((k + 1) & 0x0F));
    text += At(2 + k * 0.01, frame);
  }
  const std::string json = dir.File("long.json");
  const Result r = RunTool({"report", dir.Write("long.log", text), "--json", json});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("report: 1 exchanges"));
  EXPECT_EQ(FromJson(json, "e = d[\"exchanges\"][0]; print(e[\"answers\"][0][\"len\"], "
                           "len(e[\"frames\"]), e[\"framesNotListed\"], e[\"frames\"][-1][2])"),
            "40000 4097 1620 CF\n");
}

// A trace without stamps keeps a suppressed request open to its end (no
// time ends it): the exchanges after it wait for the time order, but only up
// to a bound of their text, frames and all, not the whole trace's.
TEST(ToolReportData, ExchangesHeldForTheTimeOrderStayBounded) {
#ifdef OXEL_TOOL_SANITIZED
  GTEST_SKIP() << "the sanitizer's own bookkeeping hides the tool's memory";
#endif
  TempDir dir;
  auto line = [](const char* id, const std::string& bytes) {
    return std::string("  can0  ") + id + "   [8]  " + bytes + "\n";
  };
  std::string text = line("7E0", "02 3E 80 CC CC CC CC CC");
  std::string answer =
      line("7E8", "1F FF 62 F1 90 41 41 41") + line("7E0", "30 00 00 00 00 00 00 00");
  for (int k = 1; k <= 585; ++k) { // 4095 bytes: 6 in the first frame, 7 in each after
    char sequence[4];
    std::snprintf(sequence, sizeof sequence, "2%X", k & 0x0F);
    answer += line("7E8", std::string(sequence) + " 41 41 41 41 41 41 41");
  }
  text.reserve(2000 * (answer.size() + 48));
  for (int n = 0; n < 2000; ++n) // some 50 MiB of exchanges' text held back unbounded
    text += line("7E0", "03 22 F1 90 CC CC CC CC") + answer;
  Tool t({"report", dir.Write("held.log", text), "--json", dir.File("held.json")});
  ASSERT_EQ(t.Wait(), 0) << t.Err();
  EXPECT_LT(t.MaxRssKb(), 80 * 1024); // held without a bound: over 110 MiB
  EXPECT_EQ(FromJson(dir.File("held.json"), "print(len(d[\"exchanges\"]), "
                                            "len(d[\"exchanges\"][1][\"frames\"]))"),
            "2001 588\n");
}

} // namespace
