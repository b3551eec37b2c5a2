// SPDX-License-Identifier: MIT
// oxeltool conform against the simulated ECU: the strict ECU passes every
// case on every bus it runs on; each fault planted in it fails exactly its
// case (and the cases that declare they rely on that one), no other; the
// outputs of a run (JUnit, the report's JSON and page); the case selection.
// The bench's S3 and security lockout are shortened to the ECU's, so that a
// run takes about 25 s; one run keeps ISO 14229-2's own timers.
#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "plantedfaults.h"
#include "toolrun.h"

namespace {

using namespace tooltest;
using ::testing::HasSubstr;

// A whole run against the simulated ECU, even on a loaded sanitizer build.
constexpr auto kRunDeadline = std::chrono::seconds(280);

const std::vector<std::string> kShortTimers = {
    "--s3", "2000", "--ecu-s3", "2000", "--security-delay", "1000", "--ecu-security-delay", "1000"};

Result Conform(std::vector<std::string> args, bool shortTimers = true) {
  args.insert(args.begin(), "conform");
  if (shortTimers)
    args.insert(args.end(), kShortTimers.begin(), kShortTimers.end());
  Tool t(args);
  const int status = t.Wait(kRunDeadline);
  return {status, t.Out(), t.Err()};
}

// The ids of the cases with a verdict line of this word ("FAIL", "N/A").
std::set<std::string> CasesMarked(const std::string& out, const std::string& word) {
  std::set<std::string> ids;
  const std::regex line("^" + word + " +([a-z0-9.-]+) ", std::regex::multiline);
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
    ids.insert((*it)[1]);
  return ids;
}

struct BusCase {
  const char* name;
  std::vector<std::string> args;
  bool shortTimers = true;
  // The link as the run names it: with the address bytes when there are any.
  const char* link = "7E0/7E8";
};

void PrintTo(const BusCase& c, std::ostream* os) {
  *os << c.name;
}

class ToolConformStrict : public ::testing::TestWithParam<BusCase> {};

TEST_P(ToolConformStrict, SimulatedEcuPassesEveryCase) {
  const Result r = Conform(GetParam().args, GetParam().shortTimers);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out,
              HasSubstr(std::string("conform: 22 cases against ") + GetParam().link + " on "));
  EXPECT_THAT(r.out, HasSubstr("conform: 22 passed, 0 failed, 0 not applicable")) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Buses, ToolConformStrict,
    ::testing::Values(
        BusCase{"classic_with_the_iso_timers", {}, false}, BusCase{"can_fd", {"--fd"}},
        BusCase{"can_fd_16_bytes_padded_to_dlen", {"--fd", "--dlen", "16", "--ecu-padding", "2"}},
        BusCase{"paced_500k", {"--bitrate", "500000"}},
        BusCase{"ecu_blocks_stmin_and_waits",
                {"--ecu-bs", "2", "--ecu-stmin", "1", "--ecu-wait", "1"}},
        BusCase{"unpadded_frames", {"--padding", "0", "--ecu-padding", "0"}},
        BusCase{"extended_addressing", {"--addressing", "extended"}, true, "7E0[E8]/7E8[E0]"},
        BusCase{"extended_addressing_can_fd",
                {"--addressing", "extended", "--fd"},
                true,
                "7E0[E8]/7E8[E0]"},
        BusCase{
            "mixed_addressing", {"--addressing", "mixed", "--ae", "5A"}, true, "7E0[5A]/7E8[5A]"}),
    CaseName());

// Each planted fault and the cases it must fail: its own, and those that
// rely on its rule too (they name it in their dependsOn).
struct FaultCase {
  const char* name;
  std::vector<std::string> fail;
};

const std::vector<FaultCase>& FaultMatrix() {
  static const std::vector<FaultCase> matrix = {
      {"accept-wrong-sn", {"isotp.rx.wrong-sn"}},
      {"ignore-new-message", {"isotp.rx.new-message"}},
      {"no-ncr-timeout", {"isotp.rx.n-cr"}},
      {"no-overflow", {"isotp.rx.overflow"}},
      {"unknown-pci-aborts", {"isotp.rx.unknown-pci"}},
      {"slow-fc", {"isotp.rx.n-br"}},
      {"ignores-bs", {"isotp.tx.block-size"}},
      {"ignores-stmin", {"isotp.tx.stmin"}},
      {"ignores-wait", {"isotp.tx.wait"}},
      {"no-nbs-timeout", {"isotp.tx.n-bs"}},
      {"sn-wrap-1", {"isotp.tx.sequence-number"}},
      {"unpadded-last-cf", {"isotp.tx.padding"}},
      {"ignores-overflow", {"isotp.tx.overflow"}},
      {"slow-p2", {"uds.p2", "uds.session-timing"}},
      {"slow-p2star", {"uds.p2-star", "uds.session-timing"}},
      {"wrong-timing-record", {"uds.session-timing"}},
      {"answers-suppressed", {"uds.suppress-positive"}},
      {"tp-suppress-refused", {"uds.tester-present"}},
      {"functional-nrc", {"uds.functional-nrc"}},
      {"nrc-order", {"uds.nrc-order"}},
      {"no-s3", {"uds.s3"}},
      {"no-attempt-limit", {"uds.security-attempts"}},
  };
  return matrix;
}

TEST(ToolConformFaults, TheMatrixHasEveryPlantedFault) {
  std::set<std::string> planted, tested;
  for (const auto& f : simecu::PlantedFaultTable())
    planted.insert(f.name);
  for (const FaultCase& f : FaultMatrix())
    tested.insert(f.name);
  EXPECT_EQ(planted, tested);
}

// The record of a case in the JSON: from its id to the next case's.
std::string CaseRecord(const std::string& json, const std::string& id) {
  const size_t at = json.find("{\"id\":\"" + id + "\"");
  if (at == std::string::npos)
    return "";
  return json.substr(at, json.find("{\"id\":", at + 1) - at);
}

void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.name;
}

class ToolConformFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(ToolConformFaults, EachPlantedFaultFailsExactlyItsCases) {
  TempDir dir;
  const std::string json = dir.File("run.json");
  const Result r = Conform({"--ecu-fault", GetParam().name, "--json", json});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const std::set<std::string> want(GetParam().fail.begin(), GetParam().fail.end());
  EXPECT_EQ(CasesMarked(r.out, "FAIL"), want) << r.out;
  EXPECT_EQ(CasesMarked(r.out, "N/A "), std::set<std::string>{}) << r.out;
  // A case that fails beside the fault's own relies on its rule, and says so.
  const std::string data = ReadFile(json);
  for (size_t i = 1; i < GetParam().fail.size(); ++i)
    EXPECT_THAT(CaseRecord(data, GetParam().fail[i]), HasSubstr("\"" + GetParam().fail[0] + "\""))
        << GetParam().fail[i];
}

INSTANTIATE_TEST_SUITE_P(Planted, ToolConformFaults, ::testing::ValuesIn(FaultMatrix()),
                         CaseName());

// The ISO-TP faults whose frames carry the address byte in front of the
// PCI, in extended addressing: the bench reads and builds its frames with
// that byte and still finds them (the ISO-TP cases alone).
class ToolConformFaultsAddressed : public ::testing::TestWithParam<FaultCase> {};

TEST_P(ToolConformFaultsAddressed, FailTheirCasesInExtendedAddressing) {
  const Result r =
      Conform({"--addressing", "extended", "--only", "isotp", "--ecu-fault", GetParam().name});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("conform: 13 cases against 7E0[E8]/7E8[E0] on sim"));
  const std::set<std::string> want(GetParam().fail.begin(), GetParam().fail.end());
  EXPECT_EQ(CasesMarked(r.out, "FAIL"), want) << r.out;
  EXPECT_EQ(CasesMarked(r.out, "N/A "), std::set<std::string>{}) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Planted, ToolConformFaultsAddressed,
                         ::testing::Values(FaultCase{"accept-wrong-sn", {"isotp.rx.wrong-sn"}},
                                           FaultCase{"sn-wrap-1", {"isotp.tx.sequence-number"}},
                                           FaultCase{"unpadded-last-cf", {"isotp.tx.padding"}},
                                           FaultCase{"ignores-bs", {"isotp.tx.block-size"}}),
                         CaseName());

// Two faults: the JUnit file, the JSON and the page of the run.
TEST(ToolConformOutputs, JUnitJsonAndPageOfARunWithTwoFaults) {
  TempDir dir;
  const std::string junit = dir.File("junit.xml"), json = dir.File("run.json"),
                    page = dir.File("run.html");
  const Result r = Conform({"--ecu-fault", "ignores-stmin,nrc-order", "--only",
                            "isotp.tx.stmin,uds.nrc-order,uds.p2", "--junit", junit, "--json", json,
                            "-o", page});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("conform: 1 passed, 2 failed, 0 not applicable"));
  EXPECT_THAT(r.out, HasSubstr("STmin: limit 5.000 ms, measured "));

  const std::string xml = ReadFile(junit);
  EXPECT_THAT(xml, HasSubstr("<testsuites name=\"oxeltool conform\" tests=\"3\" failures=\"2\" "
                             "errors=\"0\" skipped=\"0\""));
  EXPECT_THAT(xml, HasSubstr("<testcase classname=\"isotp.tx\" name=\"stmin\""));
  EXPECT_THAT(xml, HasSubstr("<failure message=\"31 7F (too short, sub-function 7F unknown): NRC "
                             "12 (subFunctionNotSupported) where 13"));
  EXPECT_EQ(Count(xml, "<failure "), 2u);
  EXPECT_EQ(Count(xml, "<testcase "), 3u);
  // The evidence: the frames, both ways, in the case's output.
  EXPECT_THAT(xml, HasSubstr("-&gt; 7E0 [8] 30 05 F5 CC CC CC CC CC"));
  EXPECT_THAT(xml, HasSubstr("&lt;- 7E8 [8] 03 7F 31 12 AA AA AA AA"));

  const std::string data = ReadFile(json);
  EXPECT_THAT(data, HasSubstr("{\"format\":\"oxeltool report 1\""));
  EXPECT_THAT(data, HasSubstr("\"conformance\":{\"format\":\"oxeltool conform 1\",\"bus\":"
                              "\"sim\",\"link\":\"7E0/7E8\",\"passed\":1,\"failed\":2"));
  EXPECT_THAT(CaseRecord(data, "uds.p2"), HasSubstr("\"verdict\":\"pass\""));
  EXPECT_THAT(CaseRecord(data, "uds.nrc-order"),
              HasSubstr("\"clause\":\"ISO 14229-1:2020, general server response behaviour"));
  EXPECT_THAT(CaseRecord(data, "isotp.tx.stmin"), HasSubstr("\"dir\":\"R\",\"id\":\"7E8\""));

  // The page carries the same document, which its conformance section
  // draws (the browser tests of tests/tool/report look at it drawn).
  const std::string html = ReadFile(page);
  EXPECT_THAT(html, HasSubstr("\"conformance\":{\"format\":\"oxeltool conform 1\""));
  EXPECT_EQ(Count(html, "\"verdict\":\"fail\""), 2u);
  EXPECT_THAT(html, HasSubstr("function conformanceSection()"));
}

TEST(ToolConformSelection, OnlyTakesIdsAndGroupsAndRefusesUnknownOnes) {
  // An id is one case (uds.p2, not uds.p2-star), a group all of its own.
  const Result groups = Conform({"--only", "uds.p2,isotp.tx"});
  EXPECT_EQ(groups.status, 0) << groups.out << groups.err;
  EXPECT_THAT(groups.out, HasSubstr("conform: 8 cases against 7E0/7E8 on sim"));
  EXPECT_EQ(CasesMarked(groups.out, "PASS"),
            (std::set<std::string>{"uds.p2", "isotp.tx.block-size", "isotp.tx.stmin",
                                   "isotp.tx.wait", "isotp.tx.n-bs", "isotp.tx.sequence-number",
                                   "isotp.tx.padding", "isotp.tx.overflow"}));

  const Result unknown = RunTool({"conform", "--only", "uds.p3"});
  EXPECT_EQ(unknown.status, 64);
  EXPECT_THAT(unknown.err, HasSubstr("conform: --only: no case 'uds.p3' (see --help)"));
  EXPECT_EQ(RunTool({"conform", "extra"}).status, 64);
}

TEST(ToolConformSelection, HelpNamesTheCasesAndTheTimerCases) {
  const Result help = RunTool({"--help"});
  std::string text = help.out;
  text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
  text = std::regex_replace(text, std::regex(" +"), " ");
  EXPECT_THAT(text, HasSubstr("Timer cases (a second or more each; --only leaves them out): "
                              "isotp.rx.n-cr, isotp.tx.wait, isotp.tx.n-bs, uds.s3, "
                              "uds.security-attempts."));
  EXPECT_THAT(text, HasSubstr("Cases: isotp.rx.wrong-sn, isotp.rx.new-message"));
  EXPECT_THAT(text, HasSubstr("--ecu-fault NAME[,NAME]"));
}

// Ctrl-C in the middle: the case that runs ends at once as cancelled, the
// outputs hold the cases so far, and the status is 4.
TEST(ToolConformSelection, ACancelEndsTheRunWithWhatItFound) {
  TempDir dir;
  const std::string junit = dir.File("junit.xml");
  Tool tool({"conform", "--junit", junit});
  ASSERT_TRUE(tool.WaitForOutput("PASS  isotp.rx.wrong-sn")) << tool.Out() << tool.Err();
  const auto signalled = std::chrono::steady_clock::now();
  tool.Signal(SIGINT);
  EXPECT_EQ(tool.Wait(), 4) << tool.Out() << tool.Err();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(20));
  EXPECT_THAT(tool.Out(), HasSubstr("\n      cancelled\n"));
  EXPECT_THAT(tool.Err(), HasSubstr("conform: cancelled"));
  const std::string xml = ReadFile(junit);
  EXPECT_THAT(xml, HasSubstr("<testcase classname=\"isotp.rx\" name=\"wrong-sn\""));
  // The case the signal found is the last one, cancelled.
  EXPECT_EQ(Count(xml, "<failure message=\"cancelled\""), 1u);
  EXPECT_GE(Count(xml, "<testcase "), 2u);
  EXPECT_LT(Count(xml, "<testcase "), 22u);
  EXPECT_GT(xml.find("<failure message=\"cancelled\""), xml.rfind("<testcase "));
}

// --bus unix:PATH: our frames go out as candump lines; of the lines that
// come back only frames on the answer identifier that a CAN frame can be
// are taken, with the time they carry.
class UnixPeer {
public:
  explicit UnixPeer(const std::string& path) : path_(path) {
    listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_, 1) != 0)
      throw std::runtime_error("cannot listen on " + path);
  }
  ~UnixPeer() {
    for (int fd : {conn_, listen_})
      if (fd >= 0)
        close(fd);
  }
  // The tool's first line (it connects as it starts).
  std::string FirstLine() {
    pollfd p{listen_, POLLIN, 0};
    if (poll(&p, 1, 30000) != 1)
      return "";
    conn_ = accept(listen_, nullptr, nullptr);
    std::string line;
    char c = 0;
    while (read(conn_, &c, 1) == 1 && c != '\n')
      line += c;
    return line;
  }
  void Send(const std::string& text) {
    if (write(conn_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      throw std::runtime_error("write");
  }
  void Hangup() {
    close(conn_);
    conn_ = -1;
  }

private:
  std::string path_;
  int listen_ = -1, conn_ = -1;
};

TEST(ToolUnixBus, FramesGoBothWaysAndLinesNoFrameCanBeAreDropped) {
  TempDir dir;
  UnixPeer peer(dir.File("bus.sock"));
  const std::string trace = dir.File("t.log");
  Tool tool({"--bus", "unix:" + dir.File("bus.sock"), "--trace", trace, "request", "3E", "00"});
  const std::string line = peer.FirstLine();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m,
                               std::regex("\\(([0-9]+)\\.([0-9]{6})\\) unix "
                                          "7E0#023E00CCCCCCCCCC")))
      << line;
  // The answer 5 ms after the request on the peer's bus: the time of the
  // line, not of its arrival, is the frame's.
  const long long sent = std::stoll(m[1]) * 1000000 + std::stoll(m[2]) + 5000;
  char at[48];
  std::snprintf(at, sizeof at, "(%lld.%06lld)", sent / 1000000, sent % 1000000);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string a = at;
  peer.Send(a + " x 7E8#027E00AAAAAAAAAA9999\n" // 10 bytes: no classic frame
            + a + " x 1FFFFFFFF#027E00\n"       // past 29 bits
            + a + " x 7E9#027E00AAAAAAAAAA\n"   // another identifier
            + "not a frame at all\n" + a + " x 7E8#027E00AAAAAAAAAA\n");
  EXPECT_EQ(tool.Wait(), 0) << tool.Out() << tool.Err();
  EXPECT_THAT(tool.Out(), HasSubstr("<- 7E 00"));
  const auto frames = ReadTrace(trace);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].id, 0x7E8u);
  EXPECT_EQ(frames[1].direction, 'R');
  const auto us = [](const oxeltool::TraceLine& t) { return t.seconds * 1000000 + t.micros; };
  EXPECT_NEAR(static_cast<double>(us(frames[1]) - us(frames[0])), 5000.0, 1.0);
}

// A peer's time is any number: one far past our clock (it would overflow
// the conversion to it) is no time of ours, and the arrival stamps the frame.
TEST(ToolUnixBus, APeerTimeFarPastOurClockIsReplacedByTheArrival) {
  TempDir dir;
  UnixPeer peer(dir.File("bus.sock"));
  const std::string trace = dir.File("t.log");
  Tool tool({"--bus", "unix:" + dir.File("bus.sock"), "--trace", trace, "request", "3E", "00"});
  EXPECT_FALSE(peer.FirstLine().empty());
  peer.Send("(99999999999999999.000000) x 7E8#027E00AAAAAAAAAA\n");
  EXPECT_EQ(tool.Wait(), 0) << tool.Out() << tool.Err();
  EXPECT_THAT(tool.Out(), HasSubstr("<- 7E 00"));
  const auto frames = ReadTrace(trace);
  ASSERT_EQ(frames.size(), 2u);
  const auto us = [](const oxeltool::TraceLine& t) { return t.seconds * 1000000 + t.micros; };
  EXPECT_GE(us(frames[1]), us(frames[0]));
  EXPECT_LT(us(frames[1]) - us(frames[0]), 30 * 1000000);
}

TEST(ToolUnixBus, APeerThatHangsUpIsABusFailure) {
  TempDir dir;
  UnixPeer peer(dir.File("bus.sock"));
  Tool tool({"--bus", "unix:" + dir.File("bus.sock"), "--p2", "200", "request", "3E", "00"});
  EXPECT_FALSE(peer.FirstLine().empty());
  peer.Hangup();
  EXPECT_EQ(tool.Wait(), 69) << tool.Out() << tool.Err();
  EXPECT_THAT(tool.Err(), HasSubstr("the other end closed the socket"));

  const Result none = RunTool({"--bus", "unix:" + dir.File("nothing.sock"), "request", "3E", "00"});
  EXPECT_EQ(none.status, 69);
  EXPECT_THAT(none.err, HasSubstr("cannot connect"));
}

} // namespace
