// SPDX-License-Identifier: MIT
// End-to-end: the built oxeltool binary in the field jobs beyond a single
// request, against the simulated ECUs in its own process: functional
// requests answered by several ECUs, flashing scripts with security access,
// downloads of HEX and S-record files, uploads, and the one line and status
// of every bad input.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "analysis/trace.h"
#include "toolrun.h"

namespace {

using namespace tooltest;
using ::testing::HasSubstr;
using ::testing::Not;

bool IsSingleFrame(const oxeltool::TraceLine& l) {
  return !l.data.empty() && (l.data[0] >> 4) == 0;
}
bool IsFlowControl(const oxeltool::TraceLine& l) {
  return !l.data.empty() && (l.data[0] >> 4) == 3;
}

// ------------------------------------------------------------- functional

TEST(ToolFunctional, ThreeEcusAnswerOneFrameEachUnderItsOwnFlowControl) {
  TempDir dir;
  const std::string trace = dir.File("trace.log");
  // The VIN is 20 bytes: every ECU answers with a first frame and waits for
  // our flow control on its physical request identifier.
  const Result r = RunTool({"--functional", "7DF", "--ecu-ids", "7E0-7E2:7E8-7EA", "--ecus",
                            "7E0-7E2:7E8-7EA", "--trace", trace, "request", "22", "F1", "90"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("functional on 0x7DF to 3 ECUs"));
  for (const char* ecu : {"ECU 0x7E0 -> 0x7E8:\n<- 62 F1 90", "ECU 0x7E1 -> 0x7E9:\n<- 62 F1 90",
                          "ECU 0x7E2 -> 0x7EA:\n<- 62 F1 90"})
    EXPECT_THAT(r.out, HasSubstr(ecu));
  for (const char* vin : {"OXELSIMECU0000001", "OXELSIMECU0000002", "OXELSIMECU0000003"})
    EXPECT_THAT(r.out, HasSubstr(vin));
  EXPECT_THAT(r.out, HasSubstr("functional: 3 of 3 ECUs answered, 3 positive, 0 negative"));
  EXPECT_EQ(r.err, "");

  // On the bus: one request frame, on 0x7DF; from us nothing else but one
  // flow control frame per ECU, each on that ECU's request identifier.
  const auto lines = ReadTrace(trace);
  size_t requests = 0;
  std::map<uint32_t, size_t> flowControl;
  for (const auto& l : lines) {
    if (l.direction != 'T')
      continue;
    if (l.id == 0x7DF && IsSingleFrame(l))
      ++requests;
    else if (IsFlowControl(l))
      ++flowControl[l.id];
    else
      ADD_FAILURE() << "unexpected frame from the tester on " << std::hex << l.id;
  }
  EXPECT_EQ(requests, 1u);
  EXPECT_EQ(flowControl, (std::map<uint32_t, size_t>{{0x7E0, 1}, {0x7E1, 1}, {0x7E2, 1}}));
}

TEST(ToolFunctional, DefaultPairingSilentEcusAndNegativeAnswers) {
  // Two ECUs on the bus, the default eight pairs asked: six stay silent.
  Result r = RunTool({"--functional", "0x7DF", "--ecu-ids", "7E0:7E8,7E3:7EB", "--p2", "150",
                      "request", "3E", "00"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("to 8 ECUs"));
  EXPECT_THAT(r.out, HasSubstr("ECU 0x7E3 -> 0x7EB:\n<- 7E 00"));
  EXPECT_THAT(r.out, HasSubstr("ECU 0x7E1 -> 0x7E9:\ntimeout: no response (P2 150 ms"));
  EXPECT_THAT(r.out, HasSubstr("2 of 8 ECUs answered, 2 positive, 0 negative; 6 without response"));

  // An unknown identifier: ECUs keep quiet on a functional request.
  r = RunTool({"--functional", "7DF", "--ecu-ids", "7E0-7E1:7E8-7E9", "--ecus", "7E0-7E1:7E8-7E9",
               "--p2", "150", "request", "22", "12", "34"});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("0 of 2 ECUs answered"));

  // A request that is too short is answered negatively by each.
  r = RunTool({"--functional", "7DF", "--ecu-ids", "7E0-7E1:7E8-7E9", "--ecus", "7E0-7E1:7E8-7E9",
               "request", "10"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("2 of 2 ECUs answered, 0 positive, 2 negative"));
  EXPECT_THAT(r.out, HasSubstr("incorrectMessageLengthOrInvalidFormat"));
}

TEST(ToolFunctional, CtrlCStopsTheWaitForEveryEcu) {
  // One ECU answers at once, seven would be waited for 30 s.
  Tool t({"--functional", "7DF", "--p2", "30000", "request", "3E", "00"});
  ASSERT_TRUE(t.WaitForOutput("functional on 0x7DF to 8 ECUs")) << t.Out() << t.Err();
  const auto sent = Clock::now();
  t.Signal(SIGINT);
  EXPECT_EQ(t.Wait(), 4) << t.Out() << t.Err();
  EXPECT_LT(Clock::now() - sent, std::chrono::seconds(10));
  EXPECT_THAT(t.Out(), HasSubstr("ECU 0x7E7 -> 0x7EF:\ncancel: the request was cancelled"));
}

// --------------------------------------------------------------- flashing

// Image files written by real tools: binutils' objcopy (it comes with the
// compiler) and srecord's srec_cat, which write the records differently (line
// lengths, header, count and start records).
class ToolFlash : public ::testing::TestWithParam<const char*> {
protected:
  void SetUp() override {
    const std::string path = std::string("/usr/bin/") + GetParam();
    if (access(path.c_str(), X_OK) != 0)
      GTEST_SKIP() << path << " is not installed: no HEX or S-record files to flash";
  }
  // data as FORMAT (ihex, srec) at address, written by the tool.
  std::string Convert(const std::string& bin, const char* format, uint32_t address,
                      const std::string& out) {
    const std::string ihex = "ihex";
    std::string cmd;
    if (std::string(GetParam()) == "objcopy")
      cmd = "/usr/bin/objcopy -I binary -O " + std::string(format) + " --change-addresses " +
            std::to_string(address) + " " + bin + " " + out;
    else
      cmd = "/usr/bin/srec_cat " + bin + " -binary -offset " + std::to_string(address) + " -o " +
            out + (format == ihex ? " -intel" : " -motorola");
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return out;
  }
  TempDir dir;
};

INSTANTIATE_TEST_SUITE_P(Tools, ToolFlash, ::testing::Values("objcopy", "srec_cat"),
                         [](const auto& p) { return std::string(p.param); });

TEST_P(ToolFlash, ScriptWithSecurityAccessHexAndSRecordCheckUploadAndReset) {
  // Two images of several blocks each, one per format, at two addresses.
  const std::string a = RandomBytes(9000, 1), b = RandomBytes(5000, 2);
  const std::string hex = Convert(dir.Write("a.bin", a), "ihex", 0x10000, dir.File("a.hex"));
  const std::string srec = Convert(dir.Write("b.bin", b), "srec", 0x2F000, dir.File("b.s37"));
  const std::string upA = dir.File("up-a.bin"), upB = dir.File("up-b.bin");
  const std::string script = dir.Write("flash.txt", "# a flashing session\n"
                                                    "10 02            # programming session\n"
                                                    "expect 50 02 ?? ?? *\n"
                                                    "seedkey 01\n"
                                                    "28 03 01\n"
                                                    "85 02\n"
                                                    "timeout 3000 erase " +
                                                        hex +
                                                        "\n"
                                                        "download " +
                                                        hex +
                                                        "\n"
                                                        "check " +
                                                        hex +
                                                        "\n"
                                                        "download " +
                                                        srec +
                                                        "\n"
                                                        "check " +
                                                        srec +
                                                        "\n"
                                                        "upload 0x10000 9000 " +
                                                        upA +
                                                        "\n"
                                                        "upload 0x2F000 5000 " +
                                                        upB +
                                                        "\n"
                                                        "11 01\n"
                                                        "expect 51 01\n");
  const std::string trace = dir.File("trace.log");
  // --ecu-locked: without the key, 34 and the routines are refused.
  const Result r = RunTool({"--ecu-locked", "--trace", trace, "script", script});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("expect 50 02 ?? ?? *: matched"));
  EXPECT_THAT(r.out, HasSubstr("key from the built-in demonstration algorithm"));
  EXPECT_THAT(r.out, HasSubstr("<- 67 02"));
  EXPECT_THAT(r.out, HasSubstr("-> 31 01 FF 00 44 00 01 00 00 00 00 23 28"));
  EXPECT_THAT(r.out, HasSubstr("-> 34 00 44 00 01 00 00 00 00 23 28"));
  EXPECT_THAT(r.out, HasSubstr("-> 34 00 44 00 02 F0 00 00 00 13 88"));
  // The script's downloads choose their block length as the command does.
  const std::string chosen =
      " TransferData blocks (4087-byte messages: the longest that fills its last 8-byte frame)";
  EXPECT_THAT(r.out, HasSubstr("downloaded 9000 bytes in 3" + chosen));
  EXPECT_THAT(r.out, HasSubstr("downloaded 5000 bytes in 2" + chosen));
  EXPECT_THAT(r.out, Not(HasSubstr("MISMATCH")));
  EXPECT_THAT(r.out, HasSubstr("check: memory matches CRC-32"));
  EXPECT_THAT(r.out, HasSubstr("expect 51 01: matched"));
  EXPECT_EQ(r.err, "");
  // What the ECU stored, read back with 35 / 36 / 37: the images, byte for
  // byte.
  EXPECT_EQ(ReadFile(upA), a);
  EXPECT_EQ(ReadFile(upB), b);

  // The keep-alive-free session put every step on the bus in order: the
  // seed request, then the key, then the first download.
  std::vector<uint8_t> sids;
  for (const auto& l : ReadTrace(trace))
    if (l.direction == 'T' && l.id == 0x7E0 && l.data.size() >= 2 && (l.data[0] >> 4) <= 1)
      sids.push_back((l.data[0] >> 4) == 0 ? l.data[1] : l.data[2]);
  const std::vector<uint8_t> firstSteps = {0x10, 0x27, 0x27, 0x28, 0x85, 0x31, 0x34};
  ASSERT_GE(sids.size(), firstSteps.size());
  EXPECT_EQ(std::vector<uint8_t>(sids.begin(), sids.begin() + 7), firstSteps);
}

TEST_P(ToolFlash, DownloadCommandTakesHexWithFormatsAndRefusesBadFiles) {
  const std::string data = RandomBytes(700, 3);
  const std::string hex = Convert(dir.Write("img.bin", data), "ihex", 0x1234, dir.File("img.hex"));
  // Data format 0x11, two size bytes and three address bytes.
  Result r = RunTool({"--data-format", "0x11", "--addr-len-format", "0x23", "download", hex});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("-> 34 11 23 00 12 34 02 BC"));
  EXPECT_THAT(r.out, HasSubstr("verified: the simulated ECU received all 700 bytes unchanged"));

  // An address for a file that carries its own.
  r = RunTool({"download", hex, "--address", "0x100"});
  EXPECT_EQ(r.status, 64) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("--address is for binary files"));
  EXPECT_EQ(CountLines(r.err), 1u);

  // A flipped data byte on line 3 breaks that record's checksum.
  std::string text = ReadFile(hex);
  size_t line3 = 0;
  for (int i = 0; i < 2; ++i)
    line3 = text.find('\n', line3) + 1;
  text[line3 + 10] = text[line3 + 10] == '0' ? '1' : '0';
  const std::string broken = dir.Write("broken.hex", text);
  r = RunTool({"download", broken});
  EXPECT_EQ(r.status, 65) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr(broken + ":3: bad checksum"));
  EXPECT_EQ(CountLines(r.err), 1u);
  EXPECT_EQ(r.out, "");
}

TEST(ToolKeyCommand, KeyFromAnExternalCommand) {
  TempDir dir;
  // A key program as a user writes one: the seed in, the key out, in hex.
  // This one computes the demonstration key in Python.
  if (access("/usr/bin/python3", X_OK) != 0)
    GTEST_SKIP() << "python3 is not installed: no key program to run";
  const std::string program = dir.Executable("key.py", R"(#!/usr/bin/python3
import sys
level, seed = int(sys.argv[1], 16), bytes.fromhex(sys.argv[2])
mask = b"OXEL"
key = []
for i, s in enumerate(seed):
    m = s ^ mask[i % 4] ^ level
    key.append((((m << 3) | (m >> 5)) + i) & 0xFF)
print(" ".join("%02X" % k for k in key))
)");
  const std::string wrong = dir.Executable("wrong.sh", "#!/bin/sh\necho 00 11 22 33\n");
  const std::string silent = dir.Executable("silent.sh", "#!/bin/sh\nexit 0\n");
  const std::string script = dir.Write("s.txt", "seedkey 03\n31 01 FF 00\n");

  Result r = RunTool({"--ecu-locked", "--key-command", program, "script", script});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("key from " + program));
  EXPECT_THAT(r.out, HasSubstr("<- 67 04"));
  EXPECT_THAT(r.out, HasSubstr("<- 71 01 FF 00 00"));

  // A wrong key is the ECU's invalidKey, and a failed step ends the script.
  r = RunTool({"--ecu-locked", "--key-command", wrong, "script", script});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("<- 7F 27 35"));
  EXPECT_THAT(r.out, Not(HasSubstr("-> 31")));

  // No key printed, or no program at all: one line, status 8.
  for (const std::string& p : {silent, dir.File("missing-program")}) {
    r = RunTool({"--ecu-locked", "--key-command", p, "script", script});
    EXPECT_EQ(r.status, 8) << r.out << r.err;
    EXPECT_EQ(CountLines(r.err), 1u) << r.err;
    EXPECT_THAT(r.err, HasSubstr(script + ":1: seedkey: "));
  }
}

TEST(ToolSecurityAccess, WrongKeysLockOutUntilTheDelayHasPassed) {
  TempDir dir;
  // Raw requests, so that the script goes on after each refusal. The delay
  // step waits longer than the lockout lasts.
  const std::string script = dir.Write("s.txt", "27 01\n27 02 00 00 00 00\n"
                                                "27 01\n27 02 00 00 00 00\n"
                                                "27 01\n27 02 00 00 00 00\n"
                                                "27 01\n"
                                                "expect 7F 27 37\n"
                                                "delay 300\n"
                                                "seedkey 01\n");
  const Result r = RunTool({"--ecu-security-delay", "100", "script", script});
  EXPECT_EQ(r.status, 1) << r.out << r.err; // the wrong keys
  EXPECT_THAT(r.out, HasSubstr("# line 2\n-> 27 02 00 00 00 00  (SecurityAccess)\n<- 7F 27 35"));
  EXPECT_THAT(r.out, HasSubstr("# line 6\n-> 27 02 00 00 00 00  (SecurityAccess)\n<- 7F 27 36"));
  EXPECT_THAT(r.out, HasSubstr("expect 7F 27 37: matched"));
  EXPECT_THAT(r.out, HasSubstr("# line 10\n-> 27 01  (SecurityAccess)\n<- 67 01"));
  EXPECT_THAT(r.out, HasSubstr("<- 67 02"));
}

// ---------------------------------------------------------------- scripts

TEST(ToolScriptSteps, PerLineTimeoutsAndDelay) {
  TempDir dir;
  // Each answer takes 150 ms: line 1's own 50 ms runs out, line 2 waits the
  // usual P2 again.
  const std::string script = dir.Write("s.txt", "timeout 50 3E 00\n"
                                                "3E 00\n"
                                                "delay 20\n"
                                                "timeout 2000 22 F1 90\n");
  const Result r = RunTool({"--ecu-delay", "150", "script", script});
  EXPECT_EQ(r.status, 2) << r.out << r.err; // the first request that was not positive
  EXPECT_THAT(r.out, HasSubstr("# line 1\n-> 3E 00  (TesterPresent)\n"
                               "timeout: no response (P2 50 ms, P2* 50 ms"));
  EXPECT_THAT(r.out, HasSubstr("# line 2\n-> 3E 00  (TesterPresent)\n<- 7E 00"));
  EXPECT_THAT(r.out, HasSubstr("# line 3\ndelay 20 ms"));
  EXPECT_THAT(r.out, HasSubstr("# line 4\n-> 22 F1 90"));
  EXPECT_THAT(
      r.out,
      HasSubstr(
          "4 of 4 steps run; 3 requests to the ECU: 2 positive, 0 negative, 1 without response"));
}

TEST(ToolScriptSteps, ExpectWithWildcardsAndAFailedExpect) {
  TempDir dir;
  const std::string script = dir.Write("s.txt", "22 F1 90\n"
                                                "expect 62 F1 90 4F 58 *   # 'OX...'\n"
                                                "22 12 34\n"
                                                "expect 7F 22 ??\n"
                                                "22 F1 90\n"
                                                "expect 62 F1 91 *\n"
                                                "11 01\n");
  const Result r = RunTool({"script", script});
  EXPECT_EQ(r.status, 7) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("expect 62 F1 90 4F 58 *: matched"));
  // A negative answer that the script expects does not fail it.
  EXPECT_THAT(r.out, HasSubstr("expect 7F 22 ??: matched"));
  // The failed expect ends the script with one line naming it.
  EXPECT_EQ(r.err, "oxeltool: " + script +
                       ":6: expect 62 F1 91 *: got 62 F1 90 4F 58 45 4C 53 49 4D 45 43 55 "
                       "30 30 30 30 30 30 31\n");
  EXPECT_THAT(r.out, Not(HasSubstr("-> 11 01")));
}

TEST(ToolScriptSteps, CheckRoutineMismatchEndsTheScript) {
  TempDir dir;
  // 16 erased bytes do not have this CRC-32.
  const std::string script = dir.Write("s.txt", "check 0x100 16 0x12345678\n11 01\n");
  const Result r = RunTool({"script", script});
  EXPECT_EQ(r.status, 6) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("<- 71 01 02 02 01"));
  EXPECT_EQ(r.err, "oxeltool: " + script +
                       ":1: check: the ECU reports that its 16 bytes at 0x00000100 do not match "
                       "CRC-32 12345678\n");
  EXPECT_THAT(r.out, Not(HasSubstr("-> 11 01")));
}

TEST(ToolScriptSteps, BadLinesGiveOneLineAndStatusBeforeAnythingIsSent) {
  TempDir dir;
  const std::string badHex = dir.Write("bad.hex", ":0400000001020304F3\n:00000001FF\n");
  const std::string overlap = dir.Write("overlap.hex", ":0400000001020304F2\n"
                                                       ":020002000506F1\n"
                                                       ":00000001FF\n");
  struct Case {
    std::string line;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"delay soon", 64, ":2: delay: one time in ms"},
      {"seedkey 02", 64, ":2: seedkey: one odd security level"},
      {"timeout 100", 64, ":2: timeout: MS (0 to 65535) and the step"},
      {"timeout 100 delay 5", 64, ":2: timeout: goes before a step that sends requests"},
      {"erase 0x1000", 64, ":2: erase: ADDRESS SIZE"},
      {"check 0 16", 64, ":2: check: ADDRESS SIZE CRC32"},
      {"upload 0 0 out.bin", 64, ":2: upload: ADDRESS SIZE FILE"},
      {"frobnicate", 64, ":2: "},
      {"11 01\nexpect 51 0", 64, ":3: odd number of hex digits in '0'"},
      {"delay 1\nexpect 51 01", 64, ":3: expect: goes right after the request"},
      {"expect 51 * 01", 64, ":2: '*' (any further bytes) must be the last word"},
      {"download " + dir.File("none.hex"), 66, ":2: cannot read '"},
      {"download " + badHex, 65, "bad.hex:1: bad checksum F3 (the bytes need F2)"},
      {"download " + overlap, 65, "overlap.hex:2: its bytes at 0x00000002 overlap those of line 1"},
  };
  for (const auto& c : cases) {
    const std::string script = dir.Write("s.txt", "3E 00\n" + c.line + "\n");
    const Result r = RunTool({"script", script});
    EXPECT_EQ(r.status, c.status) << c.line << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c.line;
    EXPECT_EQ(CountLines(r.err), 1u) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.message)) << c.line;
  }
}

// ----------------------------------------------------------------- upload

TEST(ToolUpload, ErasedMemoryToAFileAndBadCommandLines) {
  TempDir dir;
  const std::string out = dir.File("mem.bin");
  Result r = RunTool(
      {"--addr-len-format", "0x22", "upload", out, "--address", "0x4000", "--size", "5000"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("-> 35 00 22 40 00 13 88"));
  EXPECT_THAT(r.out, HasSubstr("uploaded 5000 bytes in 2 TransferData blocks"));
  EXPECT_THAT(r.out, HasSubstr("written to " + out));
  EXPECT_EQ(ReadFile(out), std::string(5000, '\xFF'));

  // A locked ECU refuses; the file is left empty.
  r = RunTool({"--ecu-locked", "upload", out, "--size", "16"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("<- 7F 35 33"));

  const std::vector<std::pair<std::vector<std::string>, std::string>> bad = {
      {{"upload", out}, "upload: --size N is needed"},
      {{"upload", "--size", "4"}, "upload: one FILE to write"},
      {{"upload", out, "--size", "4", "--addr-len-format", "0x50"},
       "invalid addressAndLengthFormatIdentifier '0x50'"},
      {{"upload", out, "--size", "0x10000", "--addr-len-format", "0x11"},
       "does not fit addressAndLengthFormatIdentifier 0x11"},
  };
  for (const auto& [args, text] : bad) {
    r = RunTool(args);
    EXPECT_EQ(r.status, 64) << ::testing::PrintToString(args) << r.err;
    EXPECT_EQ(CountLines(r.err), 1u) << r.err;
    EXPECT_THAT(r.err, HasSubstr(text));
  }
  r = RunTool({"upload", dir.File("no/such/dir.bin"), "--size", "4"});
  EXPECT_EQ(r.status, 73) << r.err;
  EXPECT_THAT(r.err, HasSubstr("cannot create '"));
}

TEST(ToolFunctional, BadCommandLinesGiveOneLineAndStatus64) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> bad = {
      {{"--functional", "7DF", "request", "2E", "F1", "90", "01", "02", "03", "04", "05"},
       "a functional request is one single frame: at most 7 bytes here, this one has 8"},
      {{"--functional", "18DB33F1", "request", "3E", "00"}, "needs --ecus (no default pairing)"},
      {{"--functional", "7DF", "--ecus", "7E0-7E2:7E8", "request", "3E", "00"},
       "invalid ECU list '7E0-7E2:7E8'"},
      {{"--functional", "7DG", "request", "3E", "00"}, "invalid CAN identifier '7DG'"},
      {{"--functional", "7DF", "script", "-"},
       "--functional goes with the request, dtc, decode, check, report or conform command only"},
      {{"--functional", "7DF", "--timing", "request", "3E", "00"}, "not with --functional"},
  };
  for (const auto& [args, text] : bad) {
    const Result r = RunTool(args);
    EXPECT_EQ(r.status, 64) << ::testing::PrintToString(args) << r.err;
    EXPECT_EQ(CountLines(r.err), 1u) << r.err;
    EXPECT_THAT(r.err, HasSubstr(text));
    EXPECT_EQ(r.out, "");
  }
}

} // namespace
