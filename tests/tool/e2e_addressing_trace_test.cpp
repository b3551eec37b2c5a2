// SPDX-License-Identifier: MIT
// End-to-end: traces of extended and mixed addressing, where byte 0 of every
// frame addresses too. A gateway's log (tests/tool/fixture/gateway-extended.log:
// one tester id 6F1 for the ECUs 12 and 40, among the vehicle's cyclic
// traffic) read by decode, check and report; frames on a connection with an
// address byte of none there reported, not dropped; and the one line that
// says a trace read in normal addressing looks addressed, with how to read it.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "toolrun.h"

namespace {

using namespace tooltest;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kGateway = std::string(OXEL_TOOL_FIXTURES) + "/gateway-extended.log";
const std::vector<std::string> kGatewayOptions = {
    "--addressing", "extended", "--ecus",          "6F1:612,6F1:640",
    "--functional", "6F1",      "--functional-ta", "DF"};

std::vector<std::string> With(std::vector<std::string> options,
                              const std::vector<std::string>& more) {
  options.insert(options.end(), more.begin(), more.end());
  return options;
}

// Both ECUs behind 6F1, each by its address: every request with its ECU's
// answer, the segmented ones both ways under the flow control on the
// tester's id with the ECU's address, the functional keep-alive to DF.
TEST(ToolExtendedTrace, GatewayLogWithTwoEcusBehindOneTesterId) {
  const Result r = RunTool(With(kGatewayOptions, {"decode", kGateway}));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  for (const char* text :
       {"(1695212345.100000)      6F1[12]    -> 10 03  (DiagnosticSessionControl)\n",
        "(1695212345.104200)      612[F1]    <- 50 03 00 32 01 F4  positive, 6 bytes, 4.200 ms "
        "after the request",
        "(1695212345.120000)      6F1[40]    -> 10 03  (DiagnosticSessionControl)\n",
        "640[F1]    <- 50 03 00 32 01 F4  positive, 6 bytes, 6.100 ms after the request",
        "612[F1]    <- 62 F1 90 4F 58 47 57 54 45 53 54 31 4E 30 30 30 30 30 34 32  positive, "
        "20 bytes, 8.300 ms after the request (complete after 12.500 ms)",
        "F190 VIN = \"OXGWTEST1N0000042\"", "F190 VIN = \"OXGWTEST1N0000043\"",
        "(1695212345.500000)      6F1[DF]    -> 3E 80  (TesterPresent)  functional\n",
        "640[F1]    <- 59 02 FF 01 23 45 2F 0A 9B 17 09 5C 00 11 28  positive, 15 bytes",
        "0A 9B 17  P0A9B-17  status 09: testFailed, confirmedDTC",
        "612[F1]    <- 7F 22 31  negative, NRC 0x31 requestOutOfRange, 3.800 ms after",
        "6F1[40]    -> 2E F1 98 30 31 32 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F 40 41 42 43  "
        "(WriteDataByIdentifier)",
        "640[F1]    <- 6E F1 98  positive, 3 bytes, 9.400 ms after the request",
        "612[F1]    <- 7F 31 78  response pending (NRC 0x78), 105.000 ms after the request",
        "612[F1]    <- 71 01 FF 00 00  positive, 5 bytes, 187.300 ms after the request",
        "decode: 421 frames, 22 messages: 11 requests, 11 answers; 0 lines not read",
        "decode: 0 broken messages, 0 unanswered requests, 0 error frames; 384 frames on 3 "
        "other identifiers left out"})
    EXPECT_THAT(r.out, HasSubstr(text));
  ExpectFramesAddUp(r.out);
  EXPECT_THAT(r.out, Not(HasSubstr("look extended-addressed")));

  // check follows the same connections: the ECU's consecutive frames
  // against our STmin of 5 ms (BS 8) on 6F1[40], its answer times.
  const Result c = RunTool(With(kGatewayOptions, {"check", kGateway}));
  EXPECT_EQ(c.status, 0) << c.out << c.err;
  EXPECT_THAT(c.out, HasSubstr("check: 11 exchanges, 0 timing violations; 0 broken messages"));
  const Result late = RunTool(With(kGatewayOptions, {"--p2star", "80", "check", kGateway}));
  EXPECT_EQ(late.status, 1) << late.out;
  EXPECT_THAT(late.out, HasSubstr("#9 6F1[12]/612[F1] 31 01 FF 00: P2*: limit 80.000 ms, "
                                  "measured 100.000 ms"));

  // The report's records name each connection with its addresses.
  TempDir dir;
  const std::string json = dir.File("r.json");
  const Result rep = RunTool(With(kGatewayOptions, {"report", kGateway, "--json", json}));
  EXPECT_EQ(rep.status, 0) << rep.out << rep.err;
  EXPECT_EQ(FromJson(json, "print(sorted(set(e[\"link\"] for e in d[\"exchanges\"])))"),
            "['6F1[12]/612[F1]', '6F1[40]/640[F1]', '6F1[DF]']\n");
  EXPECT_EQ(FromJson(json, "print(d[\"exchanges\"][3][\"answers\"][0][\"id\"], "
                           "d[\"exchanges\"][3][\"answers\"][0][\"detail\"])"),
            "640[F1] DID F190 VIN = \"OXGWTEST1N0000043\"\n");
}

// Read as normal addressing, every frame of the gateway's log breaks; the
// summary says once what it looks like and how to read it. A mixed log
// gets the address extension to give; a normal log with broken messages
// gets no such line.
TEST(ToolExtendedTrace, LogThatLooksAddressedGetsOneLineSayingHowToReadIt) {
  const Result r = RunTool({"--ecus", "6F1:612,6F1:640", "decode", kGateway});
  EXPECT_EQ(r.status, 65) << r.out << r.err;
  EXPECT_EQ(Count(r.out, "look extended-addressed"), 1u) << r.out;
  EXPECT_THAT(r.out,
              HasSubstr("decode: the frames look extended-addressed, each beginning with an "
                        "address byte (612: F1; 640: F1; 6F1: 12, 40, DF); read the trace with "
                        "--addressing extended"));
  const Result c = RunTool({"--ecus", "6F1:612,6F1:640", "check", kGateway});
  EXPECT_THAT(c.out, HasSubstr("check: the frames look extended-addressed"));

  TempDir dir;
  const std::string mixed =
      dir.Write("mixed.log", At(0, "7E0#550322F190CCCCCC") + At(1, "7E8#55101462F1904142") +
                                 At(1.5, "7E0#5530000ACCCCCCCC") + At(12, "7E8#5521434445464748") +
                                 At(23, "7E8#5522494A4B4C4D4E") + At(34, "7E8#55234F5051AAAAAA"));
  const Result m = RunTool({"decode", mixed});
  EXPECT_EQ(m.status, 65) << m.out;
  EXPECT_THAT(m.out, HasSubstr("decode: the frames look mixed-addressed, each beginning with the "
                               "address extension 55 (7E0: 55; 7E8: 55); read the trace with "
                               "--addressing mixed --ae 55\n"));
  const Result read = RunTool({"--addressing", "mixed", "--ae", "55", "decode", mixed});
  EXPECT_EQ(read.status, 0) << read.out;
  EXPECT_THAT(read.out, HasSubstr("7E8[55]    <- 62 F1 90 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D "
                                  "4E 4F 50 51  positive, 20 bytes"));

  // Lost frames of normal addressing: broken, and nothing about addressing.
  const std::string lost =
      dir.Write("lost.log", At(0, "7E0#0322F190CCCCCCCC") + At(1, "7E8#102862F190414243") +
                                At(1.1, "7E0#3000000000000000") + At(1.2, "7E8#2144454647484950") +
                                At(1.4, "7E8#2358595A30313233") + At(10, "7E0#0322F18CCCCCCCCC") +
                                At(11, "7E8#037F2231AAAAAAAA"));
  const Result n = RunTool({"decode", lost});
  EXPECT_EQ(n.status, 65) << n.out;
  EXPECT_THAT(n.out, Not(HasSubstr("addressed")));
}

struct MisaddressedCase {
  std::string name, frames, shown; // shown: the broken line, from its identifier on
  size_t broken = 1;
};

class ToolMisaddressedFrames : public ::testing::TestWithParam<MisaddressedCase> {};

// A frame on a connection's identifier whose address byte is none of that
// identifier's is reported where it came, with the addresses expected there,
// and the connection's own messages around it are read as before.
TEST_P(ToolMisaddressedFrames, AreReportedNotDropped) {
  const MisaddressedCase& c = GetParam();
  TempDir dir;
  const std::string request = At(0, "6F1#120322F190AAAAAA") + At(1, "612#F10662F190414243");
  const Result r = RunTool({"--addressing", "extended", "--ecus", "6F1:612,6F1:640", "decode",
                            dir.Write("m.log", request + c.frames)});
  EXPECT_EQ(r.status, 65) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr(c.shown)) << r.out;
  EXPECT_EQ(Count(r.out, "!! broken message"), c.broken) << r.out;
  EXPECT_THAT(r.out, HasSubstr("612[F1]    <- 62 F1 90 41 42 43  positive, 6 bytes"));
  ExpectFramesAddUp(r.out);
}

INSTANTIATE_TEST_SUITE_P(
    Gateway, ToolMisaddressedFrames,
    ::testing::Values(
        MisaddressedCase{"request to an ECU not listed", At(2, "6F1#290322F190AAAAAA"),
                         "6F1[29]    !! broken message: a single frame of 3 bytes for address 29, "
                         "where 6F1 carries 12 or 40"},
        // Its first frame, our flow control elsewhere, its consecutive
        // frames: one message, with every frame of it.
        MisaddressedCase{"segmented request to an ECU not listed",
                         At(2, "6F1#29100B2EF1983031") + At(3, "629#F1300000AAAAAAAA") +
                             At(4, "6F1#2921323334353637"),
                         "(1700000000.004000)      6F1[29]    !! broken message: a message of 11 "
                         "bytes for address 29, where 6F1 carries 12 or 40"},
        MisaddressedCase{"answer without the tester's address", At(2, "612#0662F190414243AA"),
                         "612[06]    !! broken message: a frame with the reserved PCI type 6 for "
                         "address 06, where 612 carries F1"},
        MisaddressedCase{"empty frame", At(2, "640#"),
                         "640    !! broken message: an empty frame, without an address byte, "
                         "where 640 carries F1"},
        // A frame of another ECU's connection does not break the message
        // in progress: each address is a connection of its own.
        MisaddressedCase{"consecutive frame of another ECU inside a message",
                         At(2, "6F1#401014220100AAAA") + At(3, "640#F1300000AAAAAAAA") +
                             At(4, "6F1#1221010203040506") + At(5, "6F1#4021010203040506") +
                             At(6, "6F1#40220708090A0B0C") + At(7, "6F1#40230D0E0FAAAAAA"),
                         "6F1[12]    !! broken message: a consecutive frame without a first frame",
                         1}),
    CaseName());

// Mixed addressing on 29-bit identifiers: 18CE<target><source> links made
// as they are met, a functional 18CD request reaching both ECUs, and the
// length rules with the address byte (a single frame holds 6 bytes here, so
// a first frame of 7 is no fault).
TEST(ToolMixedTrace, TwentyNineBitLinksAreMadeAsMetWithTheirAddressExtension) {
  TempDir dir;
  const std::string log = dir.Write(
      "m.log", At(0, "18CD33F1#55023E00CCCCCCCC") + At(1, "18CEF110#55027E00AAAAAAAA") +
                   At(1.5, "18CEF111#55027E00AAAAAAAA") + At(10, "18CE10F1#550322F190CCCCCC") +
                   At(11, "18CEF110#55100762F1904142") + At(11.5, "18CE10F1#5530000ACCCCCCCC") +
                   At(22, "18CEF110#55214344AAAAAAAA") + At(30, "18CE11F1#660322F190CCCCCC"));
  const Result r = RunTool({"--addressing", "mixed", "--ae", "55", "decode", log});
  EXPECT_EQ(r.status, 65) << r.out << r.err;
  for (const char* text :
       {"18CD33F1[55]    -> 3E 00  (TesterPresent)  functional\n",
        "18CEF110[55]    <- 7E 00  positive, 2 bytes, 1.000 ms after the request",
        "18CEF111[55]    <- 7E 00  positive, 2 bytes, 1.500 ms after the request",
        "18CEF110[55]    <- 62 F1 90 41 42 43 44  positive, 7 bytes, 1.000 ms after the request",
        "18CE11F1[66]    !! broken message: a single frame of 3 bytes for address 66, where "
        "18CE11F1 carries 55",
        "decode: 8 frames, 5 messages: 2 requests, 3 answers"})
    EXPECT_THAT(r.out, HasSubstr(text));
  ExpectFramesAddUp(r.out);
}

} // namespace
