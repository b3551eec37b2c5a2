// SPDX-License-Identifier: MIT
// End-to-end: the built oxeltool binary run as a user runs it, against the
// simulated ECU in its own process (and against vcan0 where the kernel has
// SocketCAN): its output, its exit status and its trace file.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/can.h>
#include <net/if.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "analysis/trace.h"
#include "isotpcodec.h"
#include "toolrun.h"

namespace {

using namespace tooltest;
using ::testing::HasSubstr;
using ::testing::Not;

// ---------------------------------------------------- outcomes of a request

struct OutcomeCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::vector<const char*> out; // each must appear on standard output
};

void PrintTo(const OutcomeCase& c, std::ostream* os) {
  *os << c.name;
}

class ToolOutcome : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(ToolOutcome, OutputAndExitStatus) {
  const auto& c = GetParam();
  const Result r = RunTool(c.args);
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  for (const char* text : c.out)
    EXPECT_THAT(r.out, HasSubstr(text));
  EXPECT_EQ(r.err, "");
  // The library's note about its missing log file is not the tool's output.
  EXPECT_THAT(r.out, Not(HasSubstr("log file")));
}

std::string LongRequest(size_t bytes) {
  std::string hex = "2E0100";
  while (hex.size() < bytes * 2)
    hex += "AB";
  return hex;
}

INSTANTIATE_TEST_SUITE_P(
    Sim, ToolOutcome,
    ::testing::Values(
        OutcomeCase{"positive",
                    {"request", "22", "F1", "90"},
                    0,
                    {"-> 22 F1 90",
                     "<- 62 F1 90 4F 58 45 4C 53 49 4D 45 43 55 30 30 30 30 30 30 31",
                     "OXELSIMECU0000001", "OK: positive response, 20 bytes"}},
        OutcomeCase{"negative",
                    {"--ecu-nrc", "22:31", "request", "22F190"},
                    1,
                    {"<- 7F 22 31", "negative response: NRC 0x31 requestOutOfRange"}},
        OutcomeCase{"timeout",
                    {"--ecu-silent", "--p2", "50", "request", "22", "F1", "90"},
                    2,
                    {"-> 22 F1 90", "timeout: no response (P2 50 ms"}},
        // Classic ISO-TP carries at most 4095 bytes: the library refuses to
        // send 4096.
        OutcomeCase{"send fail", {"request", LongRequest(4096)}, 3, {"send fail:"}},
        OutcomeCase{"suppressed", {"--suppress", "request", "3E", "80"}, 5, {"suppress response"}},
        OutcomeCase{"pending then positive",
                    {"--ecu-pending", "2", "--timing", "request", "31", "01", "FF", "00"},
                    0,
                    {"<- 71 01 FF 00 00", "response pending", "2 answers (NRC 0x78)"}},
        // The ECU's pending answers come 10 ms apart: P2* of 1 ms runs out
        // after the first.
        OutcomeCase{"pending beyond P2*",
                    {"--ecu-pending", "2", "--p2star", "1", "request", "31", "01", "FF", "00"},
                    2,
                    {"timeout"}},
        OutcomeCase{"long multi-frame write and read, CAN FD",
                    {"--fd", "request", LongRequest(3000)},
                    0,
                    {"<- 6E 01 00"}},
        OutcomeCase{"unknown service", {"request", "23", "01"}, 1, {"serviceNotSupported"}},
        OutcomeCase{"event wait", {"--event-wait", "request", "3E00"}, 0, {"<- 7E 00"}}),
    tooltest::CaseName());

TEST(ToolRun, CancelWithSigint) {
  Tool t({"--ecu-silent", "--p2", "30000", "request", "22", "F1", "90"});
  ASSERT_TRUE(t.WaitForOutput("-> 22 F1 90")) << t.Out() << t.Err();
  const auto sent = Clock::now();
  t.Signal(SIGINT);
  EXPECT_EQ(t.Wait(), 4) << t.Out() << t.Err();
  EXPECT_LT(Clock::now() - sent, std::chrono::seconds(10)); // far below the 30 s P2
  EXPECT_THAT(t.Out(), HasSubstr("cancel: the request was cancelled"));
}

TEST(ToolRun, HelpDocumentsCommandsOptionsAndExitStatuses) {
  const Result r = RunTool({"--help"});
  EXPECT_EQ(r.status, 0);
  for (const char* text : {"request BYTES",
                           "script [FILE|-]",
                           "download [FILE]",
                           "demo",
                           "--bus sim|socketcan:IFACE",
                           "--tx-id ID",
                           "(default 0x7E0)",
                           "--p2 MS",
                           "(default 1000)",
                           "--ecu-nrc SID:NRC",
                           "--trace FILE",
                           "--timing",
                           "Exit status",
                           "64  usage error",
                           "69  the bus",
                           "decode FILE|-",
                           "replay:FILE",
                           "--plain-iso",
                           "--use-server-timing",
                           "--max-bytes N",
                           "--out FILE",
                           "hex as can-utils",
                           "65  decode",
                           "74  standard output",
                           "ends the tool at once, also with status 4"})
    EXPECT_THAT(r.out, HasSubstr(text));
}

// ------------------------------------------------------ bad command lines

TEST(ToolRun, BadCommandLinesGiveOneLineAndStatus64) {
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"--frobnicate", "request", "22"}, "unknown option '--frobnicate'"},
      {{"request", "22", "F1", "9"}, "odd number of hex digits in '9'"},
      {{"request", "22", "XY"}, "not a hex byte string: 'XY'"},
      {{"--tx-id", "0x20000000", "request", "3E00"}, "invalid CAN identifier"},
      {{}, "no command given"},
      {{"--p2", "50"}, "no command given"},
      {{"frobnicate"}, "unknown command"},
      {{"--dlen", "64", "request", "3E00"}, "needs --fd"},
  };
  for (const auto& [args, text] : cases) {
    const Result r = RunTool(args);
    EXPECT_EQ(r.status, 64) << ::testing::PrintToString(args);
    EXPECT_EQ(CountLines(r.err), 1u) << r.err;
    EXPECT_THAT(r.err, HasSubstr(text));
    EXPECT_THAT(r.err, HasSubstr("try 'oxeltool --help'"));
    EXPECT_EQ(r.out, "") << ::testing::PrintToString(args);
  }
}

TEST(ToolRun, UnopenableBusGivesOneLineAndStatus69) {
  // No AF_CAN on this kernel fails at socket(); where SocketCAN exists the
  // interface is missing. Both are the backend's failure.
  const Result r = RunTool({"--bus", "socketcan:oxelnone0", "request", "3E", "00"});
  EXPECT_EQ(r.status, 69) << r.out << r.err;
  EXPECT_EQ(CountLines(r.err), 1u) << r.err;
  EXPECT_THAT(r.err, HasSubstr("oxeltool: socketcan:oxelnone0: "));
  EXPECT_EQ(r.out, "");
}

// ------------------------------------------------------------------ script

TEST(ToolScript, RunsEveryLineWithTesterPresentBetween) {
  TempDir dir;
  const std::string script = dir.Write("s.txt", "# a session\n"
                                                "10 03\n"
                                                "\n"
                                                "22F190   # VIN\n"
                                                "22 12 34\n"
                                                "11 01\n");
  const std::string trace = dir.File("trace.log");
  // Each answer takes 40 ms: the keep-alive every 10 ms has to go out
  // between the requests.
  const Result r =
      RunTool({"--ecu-delay", "40", "--tester-present", "10", "--trace", trace, "script", script});
  EXPECT_EQ(r.status, 1) << r.out << r.err; // the first non-positive outcome: 22 12 34
  EXPECT_THAT(r.out, HasSubstr("# line 2\n-> 10 03"));
  EXPECT_THAT(r.out, HasSubstr("# line 4\n-> 22 F1 90"));
  EXPECT_THAT(r.out, HasSubstr("# line 5\n-> 22 12 34"));
  EXPECT_THAT(r.out, HasSubstr("requestOutOfRange"));
  EXPECT_THAT(r.out, HasSubstr("# line 6\n-> 11 01"));
  EXPECT_THAT(r.out, HasSubstr("4 of 4 steps run; 4 requests to the ECU: 3 positive, 1 negative"));

  // 3E 80 on the request identifier: the first at once, more while the
  // requests run, and some of them between the first and the last request.
  const auto lines = ReadTrace(trace);
  const auto isKeepAlive = [](const oxeltool::TraceLine& l) {
    return l.id == 0x7E0 && l.data.size() >= 3 && l.data[0] == 0x02 && l.data[1] == 0x3E &&
           l.data[2] == 0x80;
  };
  size_t first = lines.size(), last = 0, between = 0, total = 0;
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].id == 0x7E0 && !isKeepAlive(lines[i])) {
      first = std::min(first, i);
      last = i;
    }
  for (size_t i = 0; i < lines.size(); ++i)
    if (isKeepAlive(lines[i])) {
      ++total;
      between += i > first && i < last;
    }
  EXPECT_GE(total, 3u);
  EXPECT_GE(between, 2u);
}

TEST(ToolScript, StandardInputAndBadLines) {
  TempDir dir;
  const std::string good = dir.Write("in.txt", "3E 00\n22 F1 8C\n");
  Result r = RunTool({"script", "-"}, good);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("<- 7E 00"));
  EXPECT_THAT(r.out, HasSubstr("OXEL-SN-0001"));
  EXPECT_THAT(r.out, HasSubstr("2 of 2 steps run; 2 requests to the ECU: 2 positive"));

  // A bad line stops the script before anything is sent.
  const std::string bad = dir.Write("bad.txt", "10 03\n22 F1 9\n");
  r = RunTool({"script", bad});
  EXPECT_EQ(r.status, 64);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr(bad + ":2: odd number of hex digits in '9'"));
  EXPECT_EQ(CountLines(r.err), 1u);

  r = RunTool({"script", dir.File("missing.txt")});
  EXPECT_EQ(r.status, 66);
  EXPECT_THAT(r.err, HasSubstr("cannot read script"));
}

// ---------------------------------------------------------------- download

TEST(ToolDownload, FileVerifiedByteForByte) {
  TempDir dir;
  std::mt19937 rng(20231025);
  std::string data(10000, '\0');
  for (auto& c : data)
    c = static_cast<char>(rng() & 0xFF);
  const std::string file = dir.Write("image.bin", data);
  const std::string trace = dir.File("trace.log");
  const Result r = RunTool({"--trace", trace, "download", file, "--address", "0x08004000"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("download: 10000 bytes (" + file + ") to address 0x08004000"));
  // 34 00 44 <address> <size>; the ECU allows 4090-byte blocks, of which
  // 4087 fill their last frame: 4085 data bytes.
  EXPECT_THAT(r.out, HasSubstr("-> 34 00 44 08 00 40 00 00 00 27 10"));
  EXPECT_THAT(r.out, HasSubstr("4085 data bytes per TransferData"));
  EXPECT_THAT(r.out, HasSubstr("downloaded 10000 bytes in 3 TransferData blocks"));
  EXPECT_THAT(r.out, HasSubstr("bytes/s"));
  EXPECT_THAT(r.out, HasSubstr("verified: the simulated ECU received all 10000 bytes unchanged"));
  // Standard error is no terminal here: no progress bar.
  EXPECT_EQ(r.err, "");

  // The first frames of the blocks on the bus: FF of 36 01, 36 02, 36 03
  // with the file's first bytes of each block.
  std::vector<std::vector<uint8_t>> firstFrames;
  for (const auto& l : ReadTrace(trace))
    if (l.id == 0x7E0 && l.data.size() == 8 &&
        isotp::ParsePci(l.data).kind == isotp::FrameKind::First && l.data[2] == 0x36)
      firstFrames.push_back(l.data);
  ASSERT_EQ(firstFrames.size(), 3u);
  const size_t sizes[] = {4087, 4087, 1832};
  for (size_t b = 0; b < 3; ++b) {
    const isotp::Pci ff = isotp::ParsePci(firstFrames[b]);
    EXPECT_FALSE(ff.escape);
    EXPECT_EQ(ff.length, sizes[b]);
    EXPECT_EQ(firstFrames[b][3], b + 1);
    for (size_t i = 0; i < 4; ++i)
      EXPECT_EQ(firstFrames[b][4 + i], static_cast<uint8_t>(data[b * 4085 + i]));
  }
}

TEST(ToolDownload, GeneratedDataOverCanFdAndNegativeAnswers) {
  Result r = RunTool({"--fd", "download", "--size", "9000"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("9000 bytes (generated data)"));
  EXPECT_THAT(r.out, HasSubstr("in 3 TransferData blocks"));
  EXPECT_THAT(r.out, HasSubstr("verified: the simulated ECU received all 9000 bytes unchanged"));

  // The ECU refuses the transfer: the negative answer is the outcome.
  r = RunTool({"--ecu-nrc", "36:72", "download", "--size", "100"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("NRC 0x72 generalProgrammingFailure"));
  EXPECT_THAT(r.out, Not(HasSubstr("verified")));

  r = RunTool({"download", "/nonexistent/oxeltool/image.bin"});
  EXPECT_EQ(r.status, 66);
}

// The length of the TransferData messages: without --block-length the
// longest the ECU allows whose last frame is full (the first frame and the
// consecutive frames of the connection decide), with it as given, cut to
// what the ECU allows and one message carries. The trace shows each block's
// first frame announcing that length.
constexpr const char* kFillsClassic = "the longest that fills its last 8-byte frame";
constexpr const char* kFillsFd = "the longest that fills its last 64-byte frame";

struct BlockLengthCase {
  const char* name;
  std::vector<std::string> options;
  size_t length;
  const char* why;
};

void PrintTo(const BlockLengthCase& c, std::ostream* os) {
  *os << c.name;
}

class ToolBlockLength : public ::testing::TestWithParam<BlockLengthCase> {};

TEST_P(ToolBlockLength, EveryBlockOfTheChosenLengthAndTheSummarySaysWhy) {
  const BlockLengthCase& c = GetParam();
  TempDir dir;
  const std::string trace = dir.File("trace.log");
  constexpr size_t kSize = 140000;
  std::vector<std::string> args = c.options;
  for (const char* a : {"--trace", trace.c_str(), "download", "--size", "140000"})
    args.push_back(a);
  const Result r = RunTool(args);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string chosen = "(" + std::to_string(c.length) + "-byte messages: " + c.why + ")";
  EXPECT_THAT(r.out, HasSubstr(std::to_string(c.length - 2) + " data bytes per TransferData " +
                               chosen + "\n"));
  const size_t blocks = (kSize + c.length - 3) / (c.length - 2);
  EXPECT_THAT(r.out, HasSubstr("downloaded 140000 bytes in " + std::to_string(blocks) +
                               " TransferData blocks " + chosen + " in "));
  EXPECT_THAT(r.out, HasSubstr("verified: the simulated ECU received all 140000 bytes unchanged"));

  std::vector<isotp::Pci> firsts;
  for (const auto& l : ReadTrace(trace)) {
    const isotp::Pci pci = isotp::ParsePci(l.data);
    if (l.id == 0x7E0 && pci.kind == isotp::FrameKind::First && l.data[pci.dataOffset] == 0x36)
      firsts.push_back(pci);
  }
  ASSERT_EQ(firsts.size(), blocks);
  for (size_t b = 0; b + 1 < blocks; ++b) {
    EXPECT_EQ(firsts[b].length, c.length) << "block " << b + 1;
    EXPECT_EQ(firsts[b].escape, c.length > 4095) << "block " << b + 1;
  }
  EXPECT_EQ(firsts.back().length, kSize - (blocks - 1) * (c.length - 2) + 2);
}

INSTANTIATE_TEST_SUITE_P(
    Tool, ToolBlockLength,
    ::testing::Values(
        // 6 + 7 k on classic CAN; 4095 would end with a frame of one byte.
        BlockLengthCase{"ClassicUpTo4095", {"--ecu-max-block", "4095"}, 4094, kFillsClassic},
        // The 2004 forms carry at most 4095 bytes, whatever the ECU allows.
        BlockLengthCase{"ClassicEcuAllows65535", {"--ecu-max-block", "65535"}, 4094, kFillsClassic},
        // 62 + 63 k in 64-byte frames.
        BlockLengthCase{"FdUpTo4095", {"--fd", "--ecu-max-block", "4095"}, 4094, kFillsFd},
        // Escape first frame: 58 + 63 k.
        BlockLengthCase{"FdUpTo65535", {"--fd", "--ecu-max-block", "65535"}, 65515, kFillsFd},
        // 10 + 11 k in 12-byte frames.
        BlockLengthCase{"Fd12UpTo4095",
                        {"--fd", "--dlen", "12", "--ecu-max-block", "4095"},
                        4091,
                        "the longest that fills its last 12-byte frame"},
        BlockLengthCase{"Given", {"--block-length", "1000"}, 1000, "as --block-length asks"},
        BlockLengthCase{"GivenAboveTheEcus",
                        {"--fd", "--ecu-max-block", "4095", "--block-length", "65535"},
                        4095,
                        "the ECU's maxNumberOfBlockLength; --block-length asks for 65535"},
        BlockLengthCase{"GivenAboveAClassicMessage",
                        {"--ecu-max-block", "65535", "--block-length", "65535"},
                        4095,
                        "the longest one ISO-TP message carries; --block-length asks for 65535"},
        BlockLengthCase{"GivenLongOnFd",
                        {"--fd", "--ecu-max-block", "65535", "--block-length", "65535"},
                        65535,
                        "as --block-length asks"}),
    tooltest::CaseName());

// A keep-alive on the request identifier every 200 ms during a download whose
// blocks last about 600 ms (the ECU's STmin of 1 ms). The strict ECU, the
// default, ends a reception at a single frame on its request identifier: with
// the ISO option, also the default, the keep-alive waits for each block's
// last frame; with --plain-iso it lands inside a block and the ECU loses it:
// exit status 2 (no answer to the block) or 3 (the ECU's flow control frame,
// when the keep-alive came right after the first frame, never came).
struct StrictEcuCase {
  const char* name;
  std::vector<std::string> options;
  bool succeeds;
};

void PrintTo(const StrictEcuCase& c, std::ostream* os) {
  *os << c.name;
}

class ToolStrictEcu : public ::testing::TestWithParam<StrictEcuCase> {};

TEST_P(ToolStrictEcu, KeepAliveOnTheRequestIdDuringADownload) {
  const StrictEcuCase& c = GetParam();
  std::vector<std::string> args = c.options;
  for (const char* a :
       {"--ecu-stmin", "1", "--tester-present", "200", "download", "--size", "8000"})
    args.emplace_back(a);
  const Result r = RunTool(args);
  if (c.succeeds) {
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("verified: the simulated ECU received all 8000 bytes unchanged"));
  } else {
    EXPECT_TRUE(r.status == 2 || r.status == 3) << r.status << r.out << r.err;
    EXPECT_THAT(r.out, Not(HasSubstr("verified")));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Defaults, ToolStrictEcu,
    ::testing::Values(
        StrictEcuCase{"IsoOptionKeepsItOut", {"--tp-id", "7E0"}, true},
        StrictEcuCase{"PlainIsoLosesABlock", {"--tp-id", "7E0", "--plain-iso"}, false},
        StrictEcuCase{"ForgivingEcu", {"--tp-id", "7E0", "--plain-iso", "--ecu-strict", "0"}, true},
        StrictEcuCase{"FunctionalKeepAlive", {"--tp-id", "7DF", "--plain-iso"}, true}),
    tooltest::CaseName());

// ------------------------------------------------------------------- trace

// A line of a trace of the simulated bus without options: a classic CAN
// frame of 8 bytes with an 11-bit identifier.
void ExpectClassicSimFrame(const oxeltool::TraceLine& l) {
  EXPECT_EQ(l.iface, "sim");
  EXPECT_FALSE(l.fd);
  EXPECT_FALSE(l.extended);
  EXPECT_EQ(l.data.size(), 8u);
}

// What a request without options sends: the single frame on 0x7E0, classic
// CAN padded to 8 bytes with CC, our flow control on 0x7E0 without block
// size or STmin for the ECU's answer on 0x7E8, no keep-alive; a silent ECU
// is given up after the default P2 of 1000 ms (P2* 5000 ms).
TEST(ToolDefaults, ADefaultRequestOnTheBus) {
  TempDir dir;
  const std::string trace = dir.File("t.log");
  const Result r = RunTool({"--trace", trace, "request", "22", "F1", "90"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto lines = ReadTrace(trace);
  ASSERT_GE(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[0].id, 0x7E0u);
  EXPECT_EQ(lines[0].data, Bytes({0x03, 0x22, 0xF1, 0x90, 0xCC, 0xCC, 0xCC, 0xCC}));
  EXPECT_EQ(lines[1].id, 0x7E8u);
  EXPECT_EQ(lines[1].data[0] >> 4, 1) << "the VIN comes as a first frame";
  EXPECT_EQ(lines[2].id, 0x7E0u);
  EXPECT_EQ(lines[2].data, Bytes({0x30, 0x00, 0x00, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC}));
  for (const auto& l : lines) {
    ExpectClassicSimFrame(l);
    EXPECT_TRUE(l.id == 0x7E0u || l.id == 0x7E8u) << std::hex << l.id;
    const bool singleFrame = l.id == 0x7E0u && (l.data[0] >> 4) == 0;
    EXPECT_FALSE(singleFrame && l.data[1] == 0x3E) << "no tester present by default";
  }
  const Result silent = RunTool({"--ecu-silent", "request", "3E", "00"});
  EXPECT_EQ(silent.status, 2) << silent.out;
  EXPECT_THAT(silent.out, HasSubstr("no response (P2 1000 ms, P2* 5000 ms;"));
}

TEST(ToolTraceFile, MultiFrameReadFrameByFrame) {
  TempDir dir;
  const std::string trace = dir.File("t.log");
  const Result r = RunTool({"--trace", trace, "request", "22", "01", "00"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto lines = ReadTrace(trace);
  // SF request, FF of 103 bytes, our FC, 14 CFs.
  ASSERT_EQ(lines.size(), 17u) << r.out;
  for (const auto& l : lines)
    ExpectClassicSimFrame(l);
  EXPECT_EQ(lines[0].id, 0x7E0u);
  EXPECT_EQ(lines[0].data, Bytes({0x03, 0x22, 0x01, 0x00, 0xCC, 0xCC, 0xCC, 0xCC}));
  EXPECT_EQ(lines[1].id, 0x7E8u);
  EXPECT_EQ(lines[1].data, Bytes({0x10, 0x67, 0x62, 0x01, 0x00, 0x03, 0x0A, 0x11}));
  EXPECT_EQ(lines[2].id, 0x7E0u);
  EXPECT_EQ(lines[2].data, Bytes({0x30, 0x00, 0x00, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC}));
  for (size_t i = 3; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].id, 0x7E8u);
    EXPECT_EQ(lines[i].data[0], 0x20 | ((i - 2) & 0x0F)) << i;
  }
  for (size_t i = 1; i < lines.size(); ++i) {
    const auto us = [](const oxeltool::TraceLine& l) { return l.seconds * 1000000 + l.micros; };
    EXPECT_LE(us(lines[i - 1]), us(lines[i]));
  }
  // The direction mark of candump: T for the request and our flow control,
  // R for the ECU's frames.
  const auto raw = RawLines(trace);
  ASSERT_EQ(raw.size(), lines.size());
  for (size_t i = 0; i < raw.size(); ++i)
    EXPECT_THAT(raw[i], ::testing::EndsWith(lines[i].id == 0x7E0 ? " T" : " R")) << i;
  EXPECT_THAT(raw[0], ::testing::EndsWith(" sim 7E0#03220100CCCCCCCC T"));
  EXPECT_THAT(raw[2], ::testing::EndsWith(" sim 7E0#300000CCCCCCCCCC T"));
}

TEST(ToolTraceFile, CanFdAndExtendedIdentifiers) {
  TempDir dir;
  const std::string trace = dir.File("t.log");
  Result r = RunTool({"--fd", "--tx-id", "0x18DA10F1", "--rx-id", "0x18DAF110", "--trace", trace,
                      "request", "22", "01", "00"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto lines = ReadTrace(trace);
  // SF, FF of 64 bytes (62 of the 103), our FC, one CF of the last 41 bytes
  // padded to the CAN FD length 48.
  ASSERT_EQ(lines.size(), 4u);
  for (const auto& l : lines) {
    EXPECT_TRUE(l.fd);
    EXPECT_TRUE(l.extended);
  }
  EXPECT_EQ(lines[0].id, 0x18DA10F1u);
  EXPECT_EQ(lines[0].data, Bytes({0x03, 0x22, 0x01, 0x00, 0xCC, 0xCC, 0xCC, 0xCC}));
  EXPECT_EQ(lines[1].id, 0x18DAF110u);
  ASSERT_EQ(lines[1].data.size(), 64u);
  EXPECT_EQ(lines[1].data[0], 0x10);
  EXPECT_EQ(lines[1].data[1], 103);
  EXPECT_EQ(lines[2].id, 0x18DA10F1u);
  EXPECT_EQ(lines[2].data, Bytes({0x30, 0x00, 0x00, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC}));
  EXPECT_EQ(lines[3].id, 0x18DAF110u);
  ASSERT_EQ(lines[3].data.size(), 48u);
  EXPECT_EQ(lines[3].data[0], 0x21);
  EXPECT_EQ(lines[3].data[42], 0xAA); // the ECU's fill byte after the 41 bytes

  std::ifstream raw(trace);
  std::string first;
  std::getline(raw, first);
  EXPECT_THAT(first, HasSubstr(") sim 18DA10F1##003220100CCCCCCCC"));
}

// On the paced bus every frame is stamped at the end of its time on the
// wire: our consecutive frames of one block at least a frame time apart (not
// all at the moment they were queued), the ECU's answer after the last of
// them by at least its own frame time; CAN FD frames carry the bit-rate
// switch flag (##1) exactly when the data phase is faster.
struct PacedTraceCase {
  const char* name;
  std::vector<std::string> bus;
  bool fd;
  uint8_t flags;
  int64_t shortestFrameUs; // of an 8-byte frame, less the microsecond a stamp may lose
};

void PrintTo(const PacedTraceCase& c, std::ostream* os) {
  *os << c.name;
}

class ToolPacedTrace : public ::testing::TestWithParam<PacedTraceCase> {};

TEST_P(ToolPacedTrace, FramesStampedAtTheEndOfTheirWireTime) {
  const PacedTraceCase& c = GetParam();
  TempDir dir;
  const std::string trace = dir.File("t.log");
  std::vector<std::string> args = c.bus;
  for (const std::string& a :
       {std::string("--trace"), trace, std::string("request"), LongRequest(200)})
    args.push_back(a);
  const Result r = RunTool(args);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto lines = ReadTrace(trace);
  ASSERT_GE(lines.size(), 6u);
  const auto us = [](const oxeltool::TraceLine& l) { return l.seconds * 1000000 + l.micros; };
  size_t ourCfs = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].fd, c.fd) << i;
    EXPECT_EQ(lines[i].flags, c.flags) << i;
    if (i > 0 && lines[i].id == 0x7E0u && (lines[i].data[0] & 0xF0) == 0x20) {
      EXPECT_GE(us(lines[i]) - us(lines[i - 1]), c.shortestFrameUs) << i;
      ++ourCfs;
    }
  }
  EXPECT_GE(ourCfs, 3u);
  const auto& answer = lines.back();
  EXPECT_EQ(answer.id, 0x7E8u);
  EXPECT_GE(us(answer) - us(lines[lines.size() - 2]), c.shortestFrameUs);
}

INSTANTIATE_TEST_SUITE_P(
    Buses, ToolPacedTrace,
    ::testing::Values(
        // 8 bytes at 500 kbit/s: 111 bits, 222 us.
        PacedTraceCase{"Classic500k", {"--bitrate", "500000"}, false, 0, 221},
        // 30 bits at 500 kbit/s and 96 at 2 Mbit/s: 108 us.
        PacedTraceCase{
            "Fd2M", {"--fd", "--bitrate", "500000", "--dbitrate", "2000000"}, true, 1, 107},
        // No faster data phase: no switch, the whole frame at 500 kbit/s.
        PacedTraceCase{"FdWithoutDataRate", {"--fd", "--bitrate", "500000"}, true, 0, 251}),
    tooltest::CaseName());

// --------------------------------------------------------------- --timing

TEST(ToolTimingOutput, ReportsGapsAgainstTheStMinWeAskedFor) {
  const Result r = RunTool({"--stmin", "2", "--timing", "request", "22", "01", "00"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("request end -> answer"));
  EXPECT_THAT(r.out, HasSubstr("their FF -> our FC"));
  // 14 consecutive frames in one block: 13 gaps, each at least the 2 ms we
  // asked for by the ECU's clock (checked loosely on ours).
  EXPECT_THAT(r.out, HasSubstr("their CF gaps                13 gaps, min "));
  EXPECT_THAT(r.out, HasSubstr("(we asked STmin 0x02 = 2000 us)"));
  const auto pos = r.out.find("13 gaps, min ");
  ASSERT_NE(pos, std::string::npos);
  const double minGap = std::stod(r.out.substr(pos + 13));
  EXPECT_GE(minGap, 1000.0); // microseconds
  EXPECT_THAT(r.out, HasSubstr("response transfer            103 bytes in"));
}

TEST(ToolTimingOutput, OurFlowControlLatencyAndTheirWaitFrames) {
  const Result r =
      RunTool({"--ecu-wait", "2", "--ecu-bs", "4", "--timing", "request", LongRequest(100)});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("our FF -> their FC"));
  // 100 bytes: FF + 14 CFs in 4 blocks of 4, 2 WAIT frames before each.
  EXPECT_THAT(r.out, HasSubstr("8 FC WAIT frames in all"));
  EXPECT_THAT(r.out, HasSubstr("our CF gaps"));
  EXPECT_THAT(r.out, HasSubstr("(they asked STmin 0x00 = 0 us)"));
}

// -------------------------------------------------------------------- demo

TEST(ToolDemo, RunsTheSessionAsExpected) {
  const Result r = RunTool({"demo"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  for (const char* text : {"-> 10 03", "<- 50 03 00 32 01 F4", "VIN: OXELSIMECU0000001", "-> 3E 00",
                           "<- 7E 00", "keep-alive: 3E 80", "NRC 0x31 requestOutOfRange",
                           "<- FF, -> FC, <- 14 CF", "-> 31 01 FF 00", "2 response-pending answers",
                           "-> 11 01", "<- 51 01", "demo: 7 of 7 steps as expected"})
    EXPECT_THAT(r.out, HasSubstr(text));
}

// The VIN step's title says what its frames line shows: a multi-frame answer
// on classic CAN and short CAN FD frames, one frame from 22 bytes on.
TEST(ToolDemo, VinStepTitleAgreesWithItsFrames) {
  struct Case {
    std::vector<std::string> args;
    const char* title;
    const char* frames;
  };
  const Case cases[] = {
      {{"demo"}, "a multi-frame answer", "-> SF, <- FF, -> FC, <- 2 CF"},
      {{"--fd", "demo"}, "a single CAN FD frame answers", "-> SF, <- SF"},
      {{"--fd", "--dlen", "24", "demo"}, "a single CAN FD frame answers", "-> SF, <- SF"},
      {{"--fd", "--dlen", "16", "demo"}, "a multi-frame answer", "-> SF, <- FF, -> FC, <- CF"},
  };
  for (const Case& c : cases) {
    const Result r = RunTool(c.args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const size_t step = r.out.find("2. Read the VIN (identifier F190): ");
    ASSERT_NE(step, std::string::npos) << r.out;
    const std::string text = r.out.substr(step, r.out.find("\n3. ") - step);
    EXPECT_THAT(text, HasSubstr(c.title)) << c.args.front();
    EXPECT_THAT(text, HasSubstr("   frames: " + std::string(c.frames) + "\n")) << c.args.front();
  }
}

// ------------------------------------------------------- SocketCAN (vcan0)

TEST(ToolSocketCan, LiveExchangeOnVcan0) {
  const int s = socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
  if (s < 0 && errno == EAFNOSUPPORT)
    GTEST_SKIP() << "no AF_CAN on this kernel";
  ASSERT_GE(s, 0) << std::strerror(errno);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "vcan0");
  if (ioctl(s, SIOCGIFINDEX, &ifr) < 0) {
    close(s);
    GTEST_SKIP() << "no vcan0 interface (ip link add dev vcan0 type vcan; ip link set vcan0 up)";
  }
  sockaddr_can addr{};
  addr.can_family = AF_CAN;
  addr.can_ifindex = ifr.ifr_ifindex;
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);

  // The peer: answers the request 22 F1 90 on 7E0 with 62 F1 90 AB CD on 7E8.
  std::vector<uint8_t> seen;
  std::thread peer([&] {
    const auto end = Clock::now() + kDeadline;
    while (Clock::now() < end) {
      pollfd p{s, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0)
        continue;
      can_frame f{};
      if (read(s, &f, sizeof f) != static_cast<ssize_t>(sizeof f) || f.can_id != 0x7E0)
        continue;
      seen.assign(f.data, f.data + f.can_dlc);
      can_frame answer{};
      answer.can_id = 0x7E8;
      answer.can_dlc = 8;
      const uint8_t d[8] = {0x05, 0x62, 0xF1, 0x90, 0xAB, 0xCD, 0xAA, 0xAA};
      std::memcpy(answer.data, d, 8);
      (void)!write(s, &answer, sizeof answer);
      return;
    }
  });
  TempDir dir;
  const std::string trace = dir.File("t.log");
  const Result r = RunTool(
      {"--bus", "socketcan:vcan0", "--p2", "5000", "--trace", trace, "request", "22", "F1", "90"});
  peer.join();
  close(s);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(seen, Bytes({0x03, 0x22, 0xF1, 0x90, 0xCC, 0xCC, 0xCC, 0xCC}));
  EXPECT_THAT(r.out, HasSubstr("<- 62 F1 90 AB CD"));
  const auto lines = ReadTrace(trace);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].iface, "vcan0");
  EXPECT_EQ(lines[1].id, 0x7E8u);
}

} // namespace
