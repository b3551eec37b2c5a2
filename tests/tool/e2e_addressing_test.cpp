// SPDX-License-Identifier: MIT
// End-to-end: the built oxeltool in extended and mixed addressing against
// the simulated ECUs, which follow the same setting: segmented requests and
// answers both ways under the ECU's and our block size and STmin, a
// download verified byte for byte, the keep-alive, a functional request
// through a gateway's tester id to two ECUs, a recording replayed, and every
// frame on the bus carrying the address byte of its connection; the trace
// read back by decode and check.
#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "analysis/candump.h"
#include "analysis/trace.h"
#include "toolrun.h"

namespace {

using namespace tooltest;
using ::testing::HasSubstr;
using ::testing::Not;

struct AddressingCase {
  std::string name;
  std::vector<std::string> options; // the addressing and the identifiers
  uint32_t tx, rx;
  uint8_t sent, received; // byte 0 of our frames, of the ECU's
};

std::vector<std::string> With(std::vector<std::string> options,
                              const std::vector<std::string>& more) {
  options.insert(options.end(), more.begin(), more.end());
  return options;
}

// A session of every frame kind: a 19-byte write (segmented here, where a
// single frame holds 6), a 20- and a 103-byte answer, a download of 3000
// bytes in blocks the ECU controls, and the keep-alive between.
std::string Session(TempDir& dir) {
  std::string image(3000, '\0');
  for (size_t i = 0; i < image.size(); ++i)
    image[i] = static_cast<char>(i * 7 + 1);
  const std::string file = dir.Write("image.bin", image);
  return dir.Write("s.txt", "10 03\n"
                            "2E F1 98 30 31 32 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F\n"
                            "22 F1 98\n"
                            "22 F1 90\n"
                            "22 01 00\n"
                            "download " +
                                file +
                                "\n"
                                "delay 60\n"
                                "11 01\n");
}

void PrintTo(const AddressingCase& c, std::ostream* os) {
  *os << c.name;
}

class ToolAddressing : public ::testing::TestWithParam<AddressingCase> {};

TEST_P(ToolAddressing, SessionWhoseEveryFrameCarriesItsAddressByte) {
  const AddressingCase& c = GetParam();
  for (const bool fd : {false, true}) {
    SCOPED_TRACE(fd ? "CAN FD" : "classic CAN");
    TempDir dir;
    const std::string trace = dir.File("t.log");
    std::vector<std::string> options = c.options;
    if (fd)
      options.push_back("--fd");
    const Result r = RunTool(
        With(options, {"--bs", "3", "--stmin", "1", "--ecu-bs", "2", "--ecu-stmin", "1",
                       "--tester-present", "20", "--trace", trace, "script", Session(dir)}));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const char* text : {"F198 RepairShopCodeOrTesterSerialNumber = \"0123456789:;<=>?\"",
                             "F190 VIN = \"OXELSIMECU0000001\"", "positive response, 103 bytes",
                             "verified: the simulated ECU received all 3000 bytes unchanged",
                             "9 requests to the ECU: 9 positive"})
      EXPECT_THAT(r.out, HasSubstr(text));

    // Ours carry the ECU's address (its keep-alive too), the ECU's ours.
    const auto lines = ReadTrace(trace);
    size_t keepAlives = 0;
    for (const auto& l : lines) {
      ASSERT_FALSE(l.data.empty());
      if (l.direction == 'T') {
        EXPECT_EQ(l.id, c.tx);
        EXPECT_EQ(l.data[0], c.sent)
            << oxeltool::FormatTraceLine(0, 0, "", l.id, l.fd, 0, l.data.data(), l.data.size());
        keepAlives += l.data.size() > 3 && l.data[1] == 0x02 && l.data[2] == 0x3E;
      } else {
        EXPECT_EQ(l.id, c.rx);
        EXPECT_EQ(l.data[0], c.received);
      }
    }
    EXPECT_GE(keepAlives, 2u); // during the delay of 60 ms at least

    // The trace reads back with the same options: nothing broken, no
    // timing rule broken; in normal addressing it says what it looks like.
    const Result d = RunTool(With(options, {"decode", trace}));
    EXPECT_EQ(d.status, 0) << d.out << d.err;
    EXPECT_THAT(d.out, HasSubstr("0 broken messages, 0 unanswered requests"));
    ExpectFramesAddUp(d.out);
    const Result k = RunTool(With(options, CheckOfOwnTrace(trace)));
    EXPECT_EQ(k.status, 0) << k.out << k.err;
    std::vector<std::string> normal = {"--tx-id", oxeltool::IdText(c.tx, c.tx > 0x7FF),
                                       "--rx-id", oxeltool::IdText(c.rx, c.rx > 0x7FF),
                                       "decode",  trace};
    if (fd)
      normal.insert(normal.begin(), "--fd");
    EXPECT_THAT(RunTool(normal).out, HasSubstr("look " + c.name.substr(0, c.name.find('_'))))
        << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ToolAddressing,
    ::testing::Values(
        // A gateway's tester id: the ECU's address the low byte of its answer
        // identifier, ours the low byte of the tester's.
        AddressingCase{"extended_gateway",
                       {"--addressing", "extended", "--tx-id", "6F1", "--rx-id", "612"},
                       0x6F1,
                       0x612,
                       0x12,
                       0xF1},
        AddressingCase{"extended_given_addresses",
                       {"--addressing", "extended", "--tx-id", "18DA10F1", "--rx-id", "18DAF110",
                        "--ta", "0x55", "--sa", "E0"},
                       0x18DA10F1,
                       0x18DAF110,
                       0x55,
                       0xE0},
        AddressingCase{
            "mixed_11bit", {"--addressing", "mixed", "--ae", "3A"}, 0x7E0, 0x7E8, 0x3A, 0x3A},
        AddressingCase{
            "mixed_29bit",
            {"--addressing", "mixed", "--ae", "3A", "--tx-id", "18CE10F1", "--rx-id", "18CEF110"},
            0x18CE10F1,
            0x18CEF110,
            0x3A,
            0x3A}),
    CaseName());

// Behind a gateway: one frame on the tester id with the functional target
// address, each ECU's answer under our flow control with that ECU's
// address; the keep-alive of the functional request carries the
// functional address, the ECUs' other answers stay apart.
TEST(ToolAddressingFunctional, GatewayRequestToTwoEcusBehindOneTesterId) {
  TempDir dir;
  const std::string trace = dir.File("t.log");
  const std::vector<std::string> gateway = {
      "--addressing", "extended", "--functional",    "6F1",       "--functional-ta",
      "DF",           "--ecus",   "6F1:612,6F1:640", "--ecu-ids", "6F1:612,6F1:640"};
  const Result r = RunTool(With(gateway, {"--trace", trace, "request", "22", "F1", "90"}));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const char* text :
       {"functional on 0x6F1[DF] to 2 ECUs", "ECU 0x6F1[12] -> 0x612[F1]:\n<- 62 F1 90",
        "ECU 0x6F1[40] -> 0x640[F1]:\n<- 62 F1 90", "OXELSIMECU0000001", "OXELSIMECU0000002",
        "functional: 2 of 2 ECUs answered, 2 positive"})
    EXPECT_THAT(r.out, HasSubstr(text));
  // Ours, by identifier, address byte and PCI byte.
  std::vector<std::string> ours;
  for (const auto& l : ReadTrace(trace))
    if (l.direction == 'T') {
      char b[32];
      std::snprintf(b, sizeof b, "%X#%02X%02X", l.id, l.data[0], l.data[1]);
      ours.push_back(b);
    }
  EXPECT_THAT(ours, ::testing::UnorderedElementsAre("6F1#DF03", "6F1#1230", "6F1#4030"));

  // decode reads the recording so: each answer belongs to the one request.
  const Result d = RunTool(With(gateway, {"decode", trace}));
  EXPECT_EQ(d.status, 0) << d.out;
  EXPECT_THAT(d.out, HasSubstr("6F1[DF] T  -> 22 F1 90  (ReadDataByIdentifier)  functional"));
  EXPECT_THAT(d.out, HasSubstr("0 broken messages, 0 unanswered requests"));

  // The dtc command to both ECUs, each answer decoded.
  const Result dtc = RunTool(With(gateway, {"dtc", "read"}));
  EXPECT_EQ(dtc.status, 0) << dtc.out << dtc.err;
  EXPECT_EQ(Count(dtc.out, "01 23 45  P0123-45  status 2F"), 2u) << dtc.out;

  // The 7 bytes of a functional request do not fit one single frame here.
  const Result big = RunTool(With(gateway, {"request", "31", "01", "FF", "00", "01", "02", "03"}));
  EXPECT_EQ(big.status, 64) << big.out;
  EXPECT_THAT(big.err, HasSubstr("at most 6 bytes here"));
}

// A recording of two ECUs behind one tester id is served again by its ECUs,
// each by its address.
TEST(ToolAddressingReplay, RecordedGatewaySessionServedByItsEcus) {
  TempDir dir;
  const std::string trace = dir.File("rec.log");
  const std::vector<std::string> gateway = {"--addressing",    "extended", "--ecus",
                                            "6F1:612,6F1:640", "--tx-id",  "6F1"};
  const std::string session = dir.Write("s.txt", "22 F1 90\n22 F1 8C\n");
  for (const char* ecu : {"612", "640"}) {
    const Result rec =
        RunTool(With(gateway, {"--rx-id", ecu, "--ecu-ids", "6F1:612,6F1:640", "--trace",
                               dir.File(std::string(ecu) + ".log"), "script", session}));
    ASSERT_EQ(rec.status, 0) << rec.out << rec.err;
  }
  // Both recordings in one log, as a vehicle's would hold them.
  const std::string both =
      dir.Write("both.log", ReadFile(dir.File("612.log")) + ReadFile(dir.File("640.log")));
  const Result r =
      RunTool(With(gateway, {"--rx-id", "640", "--bus", "replay:" + both, "script", session}));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("OXELSIMECU0000002"));
  EXPECT_THAT(r.out, Not(HasSubstr("OXELSIMECU0000001")));
  EXPECT_EQ(r.err, "");
}

// What the tool reads of the ECU's frames beside the library (each
// response-pending answer as it comes, the refusal of a suppressed request,
// the host's timing) reads the PCI after the address byte.
TEST(ToolAddressingAnswers, PendingRefusalsAndTimingAfterTheAddressByte) {
  const std::vector<std::string> gateway = {"--addressing", "extended", "--tx-id",
                                            "6F1",          "--rx-id",  "640"};
  const Result pending =
      RunTool(With(gateway, {"--ecu-pending", "2", "request", "31", "01", "FF", "00"}));
  EXPECT_EQ(pending.status, 0) << pending.out << pending.err;
  EXPECT_EQ(Count(pending.out, "<- 7F 31 78  response pending"), 2u) << pending.out;
  EXPECT_THAT(pending.out, HasSubstr("after 2 response-pending answers"));

  const Result refused = RunTool(With(gateway, {"--ecu-nrc", "10:22", "request", "10", "83"}));
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_THAT(refused.out, HasSubstr("the ECU refused the suppressed 10 83:\n<- 7F 10 22"));

  const Result timing = RunTool(With(gateway, {"--timing", "request", "22", "F1", "90"}));
  EXPECT_EQ(timing.status, 0) << timing.out << timing.err;
  EXPECT_THAT(timing.out, HasSubstr("their FF -> our FC"));
  EXPECT_THAT(timing.out, HasSubstr("response transfer            20 bytes in"));
}

TEST(ToolAddressingDemo, RunsAsExpectedBehindAGateway) {
  const Result r =
      RunTool({"--addressing", "extended", "--tx-id", "6F1", "--rx-id", "612", "demo"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("frames: -> SF, <- FF, -> FC, <- 17 CF")); // 103 bytes, 6 a frame
  EXPECT_THAT(r.out, HasSubstr("demo: 7 of 7 steps as expected"));
}

TEST(ToolAddressingOptions, BadCombinationsGiveOneLineAndStatus64) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"--ta", "12", "request", "3E", "00"},
       "--ta is an address of extended addressing; give --addressing extended (here: normal)"},
      {{"--addressing", "mixed", "--sa", "F1", "request", "3E", "00"},
       "--sa is an address of extended addressing"},
      {{"--addressing", "extended", "--ae", "3A", "request", "3E", "00"},
       "--ae is the address extension of mixed addressing"},
      {{"--addressing", "mixed", "request", "3E", "00"},
       "--addressing mixed needs --ae BYTE, the address extension of every frame"},
      {{"--addressing", "fixed", "request", "3E", "00"},
       "--addressing: invalid addressing 'fixed' (normal, extended or mixed)"},
      {{"--addressing", "extended", "--ta", "1FF", "request", "3E", "00"},
       "--ta: invalid address '1FF' (hex, 00 to FF, e.g. 12 or 0xF1)"},
  };
  for (const Case& c : cases) {
    const Result r = RunTool(c.args);
    EXPECT_EQ(r.status, 64) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.error));
    EXPECT_EQ(Count(r.err, "\n"), 1u) << r.err;
  }
}

} // namespace
