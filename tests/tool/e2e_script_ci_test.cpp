// SPDX-License-Identifier: MIT
// Scripts as a team's CI runs them: a flash script with suppressed requests,
// a functional pre-programming step and a download exits 0; the same with a
// wrong key exits 1 with one FILE:LINE line; every request to the ECU is
// counted by outcome; Ctrl-C ends a delay at once; a key command is ended
// with everything it started.
#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "toolrun.h"

namespace {

using namespace tooltest;
using ::testing::HasSubstr;
using ::testing::Not;

// Two ECUs on the simulated bus, both answering 7DF; downloads need the key.
const std::vector<std::string> kTwoLockedEcus = {"--ecu-ids", "7E0:7E8,7E1:7E9", "--ecus",
                                                 "7E0:7E8,7E1:7E9", "--ecu-locked"};

std::string FlashScript(const std::string& image) {
  return "3E 80                   # keep-alive, suppressed: no answer is right\n"
         "functional 7DF 10 83    # every ECU into the extended session, suppressed\n"
         "functional 7DF 85 82    # no DTCs recorded meanwhile, on every ECU\n"
         "10 02\n"
         "expect 50 02 *\n"
         "seedkey 01\n"
         "timeout 5000 erase 0x1000 70000\n"
         "download " +
         image +
         " 0x1000\n"
         "check 0x1000 70000 0\n"
         "11 81                   # reset, suppressed\n";
}

// The flash as it passes: check wants the image's CRC, which 'check FILE'
// works out.
std::string CheckedFlashScript(const std::string& image) {
  std::string text = FlashScript(image);
  text.replace(text.find("check 0x1000 70000 0"), 20, "check " + image + " ");
  return text;
}

// Takes the first list by value, so appending to it leaves a shared constant such as
// kTwoLockedEcus unchanged. The order matters to the callers: global options come from the first
// list, the command and its arguments from the end of the second.
std::vector<std::string> With(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ToolCiScript, FlashWithSuppressedAndFunctionalStepsExitsZero) {
  TempDir dir;
  const std::string image = dir.Write("app.bin", RandomBytes(70000, 20));
  // check wants the image's CRC: a script without it is a mismatch.
  const std::string script = dir.Write("flash.txt", CheckedFlashScript(image));
  const Result r = RunTool(With(kTwoLockedEcus, {"--address", "0x1000", "script", script}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, HasSubstr("functional on 0x7DF to 2 ECUs"));
  EXPECT_THAT(r.out, HasSubstr("verified: the simulated ECU received all 70000 bytes unchanged"));
  EXPECT_THAT(r.out, HasSubstr("check: memory matches"));
  // 3E 80, 2 x 2 functional, 10 02, 27 01, 27 02, erase, 34, 18 blocks, 37,
  // check, 11 81: every one counted, the suppressed ones as such.
  EXPECT_THAT(r.out, HasSubstr("script: 10 of 10 steps run; 31 requests to the ECU: 25 positive, "
                               "0 negative, 0 without response, 6 suppressed\n"));
}

TEST(ToolCiScript, WrongKeyExitsOneWithOneFileLineLine) {
  TempDir dir;
  const std::string image = dir.Write("app.bin", RandomBytes(70000, 20));
  // The script is used as it stands, with 0 as the CRC in its check step: the run ends at seedkey
  // and does not get that far.
  const std::string script = dir.Write("flash.txt", FlashScript(image));
  // A well-formed key with the wrong value, so the ECU refuses it and not the tool's parser. The
  // four printed bytes come back in the expected message as 27 02 00 11 22 33.
  const std::string wrong = dir.Executable("key.sh", "#!/bin/sh\necho 0x00,0x11,0x22,0x33\n");
  const Result r = RunTool(
      With(kTwoLockedEcus, {"--key-command", wrong, "--address", "0x1000", "script", script}));
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  // Comparing the whole of standard error, not a part of it, is what proves there is exactly one
  // line.
  EXPECT_EQ(r.err, "oxeltool: " + script +
                       ":6: seedkey: 27 02 00 11 22 33: negative response, NRC 0x35 invalidKey\n");
  // 34 is the request that opens a download, so its absence shows that the failed seedkey stopped
  // the script before the flash data.
  EXPECT_THAT(r.out, Not(HasSubstr("-> 34")));
}

// The flash of tools/README.md where the ECUs refuse to stop recording DTCs
// (85 82, suppressed): the job fails, with the refusal of each ECU named at
// its line, instead of passing as "no response expected".
TEST(ToolCiScript, RefusedSuppressedStepFailsTheFlash) {
  TempDir dir;
  const std::string image = dir.Write("app.bin", RandomBytes(70000, 20));
  const std::string script = dir.Write("flash.txt", CheckedFlashScript(image));
  const Result r = RunTool(
      With(kTwoLockedEcus, {"--ecu-nrc", "85:22", "--address", "0x1000", "script", script}));
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  // One line per ECU, in the order their refusals came.
  EXPECT_EQ(CountLines(r.err), 2u) << r.err;
  for (const char* ecu : {"0x7E0", "0x7E1"})
    EXPECT_THAT(r.err, HasSubstr("oxeltool: " + script + ":3: functional 85 82: ECU " + ecu +
                                 ": negative response, NRC 0x22 conditionsNotCorrect\n"));
  EXPECT_THAT(r.out, HasSubstr(", 2 negative, 0 without response, 4 suppressed\n"));
}

// One failing script and the exact line it must produce. The tests below put the script's path in
// front of that line, since the temporary directory is known only at run time.
struct FailureCase {
  const char* name;
  std::vector<std::string> options;
  std::string script;
  // 1 where the ECU answered negatively, 2 where no answer came within the time allowed.
  int status;
  std::string line; // the whole of standard error after "oxeltool: FILE:"
};

class ToolScriptFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ToolScriptFailure, OneLineNamesTheLineTheStepAndTheNrc) {
  const FailureCase& c = GetParam();
  TempDir dir;
  std::string text = c.script;
  // BLOCK in a script stands for a file that exists only once the test runs. Its 64 zero bytes fit
  // in one TransferData request, of which the expected message shows the first 16 bytes: 36 01 and
  // 14 zeros.
  if (const size_t at = text.find("BLOCK"); at != std::string::npos)
    text.replace(at, 5, dir.Write("block.bin", std::string(64, '\0')));
  const std::string script = dir.Write("s.txt", text);
  const Result r = RunTool(With(c.options, {"script", script}));
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  EXPECT_EQ(r.err, "oxeltool: " + script + ":" + c.line + "\n") << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Sim, ToolScriptFailure,
    ::testing::Values(
        FailureCase{"negative request goes on",
                    {},
                    "22 12 34\n3E 00\n",
                    1,
                    "1: 22 12 34: negative response, NRC 0x31 requestOutOfRange"},
        FailureCase{"erase refused",
                    {"--ecu-nrc", "31:33"},
                    "erase 0 16\n3E 00\n",
                    1,
                    "1: erase: 31 01 FF 00 44 00 00 00 00 00 00 00 10: negative response, NRC 0x33 "
                    "securityAccessDenied"},
        FailureCase{
            "block refused",
            {"--ecu-nrc", "36:72"},
            "download BLOCK\n",
            1,
            "1: download: 36 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00: negative response, "
            "NRC 0x72 generalProgrammingFailure"},
        FailureCase{"timeout",
                    {"--ecu-silent", "--p2", "20"},
                    "\n\n3E 00\n",
                    2,
                    "3: 3E 00: no response (timeout)"},
        FailureCase{
            "functional negative",
            {"--ecu-ids", "7E0:7E8,7E1:7E9", "--ecus", "7E0:7E8,7E1:7E9", "--ecu-nrc", "10:22"},
            "functional 7DF 10 03\n",
            1,
            "1: functional 10 03: ECU 0x7E0: negative response, NRC 0x22 conditionsNotCorrect"},
        FailureCase{"functional unanswered",
                    {"--ecu-silent", "--p2", "20", "--ecus", "7E0:7E8"},
                    "functional 7DF 3E 00\n",
                    2,
                    "1: functional 3E 00: ECU 0x7E0: no response (timeout)"},
        // A set suppress bit leaves out the positive answer only: a refusal
        // fails its step, whether it comes before the next request, while
        // that one runs (the ECU answers 100 ms late), or after the last.
        FailureCase{"suppressed request refused",
                    {"--ecu-nrc", "10:22"},
                    "10 83\n3E 00\n",
                    1,
                    "1: 10 83: negative response, NRC 0x22 conditionsNotCorrect"},
        FailureCase{"suppressed request refused while the next one runs",
                    {"--ecu-nrc", "10:22", "--ecu-delay", "100"},
                    "10 83\n22 F1 90\n",
                    1,
                    "1: 10 83: negative response, NRC 0x22 conditionsNotCorrect"},
        FailureCase{"suppressed last request refused",
                    {"--ecu-nrc", "11:22", "--ecu-delay", "100", "--p2", "10000"},
                    "3E 00\n11 81\n",
                    1,
                    "2: 11 81: negative response, NRC 0x22 conditionsNotCorrect"},
        FailureCase{"suppressed functional request refused",
                    {"--ecus", "7E0:7E8", "--ecu-nrc", "85:22"},
                    "functional 7DF 85 82\n3E 00\n",
                    1,
                    "1: functional 85 82: ECU 0x7E0: negative response, NRC 0x22 "
                    "conditionsNotCorrect"}),
    CaseName());

// A refused suppressed request counts as negative; request exits as for any
// negative answer. The NRCs an ECU keeps quiet with for a functional request
// (11, 12, 31, 7E, 7F) are not taken as a refusal of one.
TEST(ToolSuppressedRefusal, CountsAsNegativeAndRequestExitsOne) {
  TempDir dir;
  const Result s = RunTool({"--ecu-nrc", "10:22", "script", dir.Write("s.txt", "10 83\n3E 00\n")});
  EXPECT_THAT(s.out, HasSubstr("the ECU refused the suppressed 10 83:\n<- 7F 10 22\nnegative "
                               "response: NRC 0x22 conditionsNotCorrect"));
  EXPECT_THAT(s.out, HasSubstr("2 requests to the ECU: 1 positive, 1 negative, 0 without "
                               "response\n"));
  for (const auto& args : {std::vector<std::string>{"request", "10", "83"},
                           std::vector<std::string>{"--functional", "7DF", "--ecus", "7E0:7E8",
                                                    "request", "10", "83"}}) {
    const Result r = RunTool(With({"--ecu-nrc", "10:22"}, args));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("<- 7F 10 22\nnegative response: NRC 0x22 conditionsNotCorrect"));
  }
  const Result quiet = RunTool({"--ecus", "7E0:7E8", "--ecu-nrc", "10:31", "script",
                                dir.Write("f.txt", "functional 7DF 10 83\n")});
  EXPECT_EQ(quiet.status, 0) << quiet.out << quiet.err;
  EXPECT_THAT(quiet.out, HasSubstr("0 negative, 0 without response, 1 suppressed\n"));
}

// Faults found before anything is sent: one line, the status, no request.
struct PrecheckCase {
  const char* name;
  std::vector<std::string> args; // SCRIPT stands for the script file, DIR for the directory
  std::string script;
  int status;
  // Only a part of the error line, unlike FailureCase::line, which is compared whole.
  std::string err;
};

class ToolPrecheck : public ::testing::TestWithParam<PrecheckCase> {};

TEST_P(ToolPrecheck, RefusedBeforeAnythingIsSent) {
  const PrecheckCase& c = GetParam();
  TempDir dir;
  // The leading 10 03 is a valid request. A tool that checked each step only on reaching it would
  // send this one first, and the search for "->" below would find it.
  const std::string script = dir.Write("s.txt", "10 03\n" + c.script);
  std::vector<std::string> args;
  // A copy of each argument, because the placeholders are replaced in place. Only arguments are
  // treated this way; the script text goes into the file as written.
  for (std::string a : c.args) {
    if (a == "SCRIPT")
      a = script;
    // DIR may be just the start of an argument: "DIRx.log" becomes dir.File("") followed by
    // "x.log".
    if (const size_t at = a.find("DIR"); at != std::string::npos)
      a.replace(at, 3, dir.File(""));
    args.push_back(a);
  }
  const Result r = RunTool(args);
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr(c.err)) << r.err;
  EXPECT_EQ(CountLines(r.err), 1u) << r.err;
  EXPECT_THAT(r.out, Not(HasSubstr("->"))) << r.out;
}

// Both range ends are tested just past the limit: 0xFFFFFFFF + 2 and 0xFFFFFF00 + 0x101 each give
// 0x100000001, one byte beyond 4 GiB. The functional request has 9 bytes where a single frame
// holds 7. Status 73 marks an output path that cannot be written, 64 a mistake in the script or
// the options.
INSTANTIATE_TEST_SUITE_P(
    Sim, ToolPrecheck,
    ::testing::Values(
        PrecheckCase{
            "upload into a missing directory",
            {"script", "SCRIPT"},
            "upload 0 16 /nonexistent-dir/out.bin\n",
            73,
            "s.txt:2: upload: no directory '/nonexistent-dir' for '/nonexistent-dir/out.bin'"},
        PrecheckCase{"upload onto a directory",
                     {"script", "SCRIPT"},
                     "upload 0 16 /tmp\n",
                     73,
                     "s.txt:2: upload: '/tmp' is a directory"},
        PrecheckCase{"erase past 4 GiB",
                     {"script", "SCRIPT"},
                     "erase 0xFFFFFFFF 2\n",
                     64,
                     "s.txt:2: erase: the range of 2 bytes at 0xFFFFFFFF ends past 4 GiB"},
        PrecheckCase{"check past 4 GiB",
                     {"script", "SCRIPT"},
                     "check 0xFFFFFF00 0x101 0\n",
                     64,
                     "s.txt:2: check: the range of 257 bytes at 0xFFFFFF00 ends past 4 GiB"},
        PrecheckCase{"upload past 4 GiB",
                     {"script", "SCRIPT"},
                     "upload 0xFFFFFFFF 2 DIRx\n",
                     64,
                     "s.txt:2: upload: the range of 2 bytes"},
        PrecheckCase{"misspelt verb",
                     {"script", "SCRIPT"},
                     "expct 50 03 *\n",
                     64,
                     "s.txt:2: unknown step 'expct' (a request in hex, or expect PATTERN"},
        PrecheckCase{"functional without a single frame",
                     {"script", "SCRIPT"},
                     "functional 7DF 22 F1 90 F1 8C F1 80 F1 81\n",
                     64,
                     "s.txt:2: functional: a functional request is one single frame: 1 to 7 bytes"},
        PrecheckCase{"functional on a bad identifier",
                     {"script", "SCRIPT"},
                     "functional 7DG 3E 00\n",
                     64,
                     "s.txt:2: functional: ID BYTES"},
        PrecheckCase{"29-bit functional without --ecus",
                     {"script", "SCRIPT"},
                     "functional 18DB33F1 3E 00\n",
                     64,
                     "s.txt:2: functional: a 29-bit identifier needs --ecus"},
        PrecheckCase{"trace and answers in one file",
                     {"--trace", "DIRx.log", "--out", "DIRx.log", "script", "SCRIPT"},
                     "",
                     64,
                     "--trace and --out name the same file"},
        PrecheckCase{
            "an ECU listed twice",
            {"--functional", "7DF", "--ecus", "7E0:7E8,7E1:7E9,7E0:7E8", "request", "3E00"},
            "",
            64,
            "the ECU 7E0:7E8 or one of its identifiers is listed twice"}),
    CaseName());

TEST(ToolScriptSmallerPoints, ExpectWithAJoinedStarAndAnEmptyHexFile) {
  TempDir dir;
  // The pattern is in lower case, without spaces and with the star attached; the tool must read it
  // as the three bytes 62 F1 90 and then anything.
  const Result r = RunTool({"script", dir.Write("s.txt", "22 F1 90\nexpect 62f190*\n")});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("expect 62 F1 90 *: matched"));
  // The .hex name matters: ToolInput's test gives an equally empty .bin file and expects status
  // 66, not 65.
  const std::string empty = dir.Write("empty.hex", "");
  const Result e = RunTool({"download", empty});
  EXPECT_EQ(e.status, 65) << e.err;
  EXPECT_EQ(e.err, "oxeltool: " + empty +
                       ": the file is empty: not even an end-of-file record (:00000001FF)\n");
}

// One summary line per transfer (a download's with the length of its
// messages and why); on the paced bus with its ratio to the time its frames
// took on the wire and what that limit counts.
TEST(ToolTransferSummary, BytesBlocksTimeThroughputAndOnThePacedBusTheRatio) {
  TempDir dir;
  const std::string up = dir.File("up.bin");
  const std::vector<std::string> commands[] = {{"download", "--size", "20000"},
                                               {"upload", up, "--size", "20000"}};
  const char* const blocks[] = {
      " \\(4087-byte messages: the longest that fills its last 8-byte frame\\)", ""};
  for (size_t i = 0; i < 2; ++i) {
    const Result plain = RunTool(commands[i]);
    EXPECT_EQ(plain.status, 0) << plain.out << plain.err;
    EXPECT_THAT(plain.out, ::testing::ContainsRegex(
                               std::string("(down|up)loaded 20000 bytes in 5 TransferData blocks") +
                               blocks[i] + " in [0-9.]+ s: [0-9]+ bytes/s\n"));
    EXPECT_THAT(plain.out, Not(HasSubstr("ISO-TP limit")));
    const Result paced =
        RunTool(With({"--fd", "--bitrate", "1000000", "--dbitrate", "8000000"}, commands[i]));
    EXPECT_EQ(paced.status, 0) << paced.out << paced.err;
    EXPECT_THAT(paced.out,
                ::testing::ContainsRegex("bytes/s; [0-9]+\\.[0-9]{3} x the ISO-TP limit "
                                         "\\([0-9.]+ s of frames of both sides on the wire, no "
                                         "stuff bits\\)\n"));
  }
}

// The ECU's STmin and block size slow a download down, not the tester: the
// limit says that it leaves their pauses out, in the reading of STmin in force.
TEST(ToolTransferSummary, TheLimitNamesThePausesTheEcuAsksFor) {
  struct Case {
    std::vector<std::string> options;
    const char* size; // a few consecutive frames at 245 ms
    const char* asked;
  };
  const Case cases[] = {
      {{"--ecu-stmin", "1", "--ecu-bs", "8"}, "3000", "STmin 1 ms and block size 8"},
      {{"--ecu-stmin", "0xF5"}, "3000", "STmin 500 us"},
      {{"--ecu-stmin", "0xF5", "--plain-iso"}, "150", "STmin 245 ms"},
      {{"--ecu-bs", "2"}, "3000", "block size 2"},
  };
  for (const Case& c : cases) {
    const Result r = RunTool(With({"--fd", "--bitrate", "1000000", "--dbitrate", "8000000"},
                                  With(c.options, {"download", "--size", c.size})));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr(std::string("no stuff bits; the ECU asks for ") + c.asked +
                                 ", pauses the limit leaves out)\n"));
  }
}

TEST(ToolScriptCancel, CtrlCEndsADelayAtOnce) {
  TempDir dir;
  Tool t({"script", dir.Write("s.txt", "3E 00\ndelay 600000\n3E 00\n")});
  ASSERT_TRUE(t.WaitForOutput("delay 600000 ms\n")) << t.Out() << t.Err();
  t.Signal(SIGINT);
  EXPECT_EQ(t.Wait(), 4) << t.Out() << t.Err();
  EXPECT_THAT(t.Out(), HasSubstr("cancel: the delay was cancelled after "));
  EXPECT_THAT(t.Out(), Not(HasSubstr("# line 3")));
  EXPECT_THAT(t.Err(), HasSubstr("s.txt:2: delay: cancelled\n"));
}

// A CI log shows where Ctrl-C (or SIGTERM) stopped a script: one line with
// its file and line, as for every other failed step.
TEST(ToolScriptCancel, TheStoppedStepIsNamedByItsLine) {
  TempDir dir;
  Tool t({"--ecu-delay", "60000", "--p2", "65000", "script",
          dir.Write("s.txt", "# waits\n22 F1 90\n3E 00\n")});
  ASSERT_TRUE(t.WaitForOutput("-> 22 F1 90")) << t.Out() << t.Err();
  t.Signal(SIGTERM);
  EXPECT_EQ(t.Wait(), 4) << t.Out() << t.Err();
  EXPECT_THAT(t.Err(), HasSubstr("s.txt:2: 22 F1 90: cancelled\n"));
  EXPECT_EQ(CountLines(t.Err()), 1u) << t.Err();
}

// The key program starts a child that would keep our standard error open
// for a minute; ending the program's process group ends that child too, so
// the tool's streams close once it is done.
const char* kLingeringKey = "#!/bin/sh\nsleep 60 &\ntouch \"$0.started\"\nsleep 60\n";

TEST(ToolKeyCommandGroup, CancelEndsTheProgramAndItsChildren) {
  TempDir dir;
  const std::string key = dir.Executable("key.sh", kLingeringKey);
  Tool t({"--key-command", key, "script", dir.Write("s.txt", "seedkey 01\n")});
  const auto deadline = Clock::now() + kDeadline;
  // The word struct is needed here: stat is also the name of the function called in the loop, and
  // that name hides the type.
  struct stat st {};
  // The script creates "$0.started" after it has put its child in the background, so once the file
  // exists there is a child to end. If it never appears, the loop gives up at the deadline and the
  // checks below decide.
  while (stat((key + ".started").c_str(), &st) != 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10)); // until the program runs
  t.Signal(SIGINT);
  const auto sent = Clock::now();
  EXPECT_EQ(t.Wait(), 4) << t.Out() << t.Err();
  EXPECT_LT(Clock::now() - sent, std::chrono::seconds(30)); // not the child's 60 s
  EXPECT_THAT(t.Out(), HasSubstr("cancel: '" + key + "' was ended by the cancel"));
}

TEST(ToolKeyCommandGroup, TimeoutEndsTheProgramAndItsChildren) {
  TempDir dir;
  const std::string key = dir.Executable("key.sh", kLingeringKey);
  const auto start = Clock::now();
  const Result r = RunTool({"--key-command", key, "script", dir.Write("s.txt", "seedkey 01\n")});
  EXPECT_EQ(r.status, 8) << r.out << r.err;
  // The limit lies between the tool's own 10 s and the child's 60 s, with room for a slow machine.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(40)); // 10 s, not the child's 60 s
  EXPECT_THAT(r.err, HasSubstr("s.txt:1: seedkey: '" + key + "' gave no key within 10 s"));
}

TEST(ToolKeyCommand, KeysInTheFormsProgramsPrint) {
  TempDir dir;
  // The demonstration key of the first seed of a fresh ECU for level 01.
  const std::string script = dir.Write("s.txt", "seedkey 01\n");
  // Bytes apart or joined, with 0x or 0X, separated by commas or semicolons, in either case: all
  // four are the same key. Each turn starts the tool anew, so the seed, and with it the right key,
  // stays the same.
  for (const char* form :
       {"99 64 3C F3", "99643CF3", "0x99,0x64,0x3C,0xF3", "0X99; 0X64; 0X3c; 0Xf3"}) {
    // The single quotes keep the shell from taking the semicolons of the last form as ends of
    // commands.
    const std::string key =
        dir.Executable("key.sh", std::string("#!/bin/sh\necho '") + form + "'\n");
    const Result r = RunTool({"--key-command", key, "script", script});
    EXPECT_EQ(r.status, 0) << form << "\n" << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("-> 27 02 99 64 3C F3")) << form;
  }
}

} // namespace

namespace {

// --key-command is a program with its arguments, run without a shell; one
// that cannot run stops the script before anything is sent; --key-timeout
// bounds its time.
TEST(ToolKeyCommand, ArgumentsAMissingProgramAndItsTimeout) {
  TempDir dir;
  const std::string script = dir.Write("s.txt", "10 03\nseedkey 01\n");
  const std::string key = dir.Write("key.py", "import sys\nprint('99 64 3C F3')\n");
  const Result r = RunTool({"--key-command", "python3 " + key, "script", script});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("-> 27 02 99 64 3C F3"));
  for (const std::string& missing :
       {std::string("python-nonexistent key.py"), dir.File("nokey.sh")}) {
    const Result m = RunTool({"--key-command", missing, "script", script});
    EXPECT_EQ(m.status, 8) << m.out << m.err;
    EXPECT_EQ(CountLines(m.err), 1u) << m.err;
    EXPECT_THAT(m.err, HasSubstr("s.txt:2: seedkey: --key-command: ")) << m.err;
    EXPECT_THAT(m.out, Not(HasSubstr("->"))) << m.out; // the session was not changed
  }
  const std::string slow = dir.Executable("slow.sh", "#!/bin/sh\nsleep 30\n");
  const Result t = RunTool({"--key-command", slow, "--key-timeout", "300", "script", script});
  EXPECT_EQ(t.status, 8) << t.out << t.err;
  EXPECT_THAT(t.err, HasSubstr("s.txt:2: seedkey: '" + slow + "' gave no key within 0.3 s"));
}

} // namespace
