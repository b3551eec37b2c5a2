// SPDX-License-Identifier: MIT
// End-to-end: oxeltool given bad or hostile input and output (an empty
// request, directories, endless and huge files, FIFOs nobody opens, full
// disks, closed standard streams), signals at every phase, and its memory
// over long runs.
#include <cctype>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "toolrun.h"

namespace {

using namespace tooltest;
using ::testing::HasSubstr;

// One line on standard error naming the reason, nothing on standard output
// but what came before the failure.
void ExpectOneLine(const Result& r, int status, const std::string& text) {
  EXPECT_EQ(r.status, status) << r.out << r.err;
  EXPECT_EQ(CountLines(r.err), 1u) << r.err;
  EXPECT_THAT(r.err, HasSubstr(text));
}

TEST(ToolInput, EmptyRequestIsAUsageError) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"request", ""}, {"request", "", ""}}) {
    const Result r = RunTool(args);
    ExpectOneLine(r, 64, "request: no bytes given");
    EXPECT_EQ(r.out, "");
  }
}

TEST(ToolInput, DirectoriesAreRefused) {
  TempDir dir;
  const std::string sub = dir.File("sub");
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  ExpectOneLine(RunTool({"download", sub}), 66, "'" + sub + "': it is a directory");
  // Not "0 requests run" and success.
  const Result script = RunTool({"script", sub});
  ExpectOneLine(script, 66, "cannot read script '" + sub + "': it is a directory");
  EXPECT_EQ(script.out, "");
  ExpectOneLine(RunTool({"decode", sub}), 66, "it is a directory");
  ExpectOneLine(RunTool({"--bus", "replay:" + sub, "request", "3E", "00"}), 66,
                "it is a directory");
  rmdir(sub.c_str());
}

TEST(ToolInput, EndlessAndHugeDownloadsAreRefusedWithoutReadingThem) {
  // An endless device is read up to the bound for streams (64 MiB), not to
  // the end of memory.
  Tool endless({"download", "/dev/zero"});
  EXPECT_EQ(endless.Wait(), 66) << endless.Out() << endless.Err();
  EXPECT_THAT(endless.Err(), HasSubstr("'/dev/zero' gives more than 67108864 bytes"));

  // A 5 GiB file (sparse: it costs no disk) is refused by its size alone.
  TempDir dir;
  const std::string huge = dir.File("huge.bin");
  const int fd = open(huge.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, off_t{5} << 30), 0);
  close(fd);
  Tool t({"download", huge});
  EXPECT_EQ(t.Wait(), 66) << t.Out() << t.Err();
  EXPECT_THAT(t.Err(), HasSubstr("has 5368709120 bytes; a download carries at most 4294967295"));
  EXPECT_THAT(t.Out(), Not(HasSubstr("-> 34")));

  // An empty file is no download either.
  ExpectOneLine(RunTool({"download", dir.Write("empty.bin", "")}), 66, "is empty");
}

// The tool blocked in the kernel with no request to cancel: opening a FIFO
// that nobody opens from the other end. A signal ends it with status 4.
class ToolBlockedOnFifo : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(ToolBlockedOnFifo, SignalEndsItWithStatus4) {
  TempDir dir;
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::vector<std::string> args;
  for (const auto& a : GetParam())
    args.push_back(a == "FIFO" ? fifo : a == "replay:FIFO" ? "replay:" + fifo : a);
  Tool t(args);
  // The signal watcher is the tool's first thread: once it runs, a signal
  // is the tool's to handle, whether it comes before the open or during it.
  const auto end = Clock::now() + kDeadline;
  while (t.Threads() < 2 && Clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_GE(t.Threads(), 2u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100)); // most likely in open() by now
  t.Signal(SIGINT);
  EXPECT_EQ(t.Wait(), 4) << t.Out() << t.Err();
  EXPECT_THAT(t.Err(), HasSubstr("oxeltool: interrupted"));
  unlink(fifo.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Phases, ToolBlockedOnFifo,
    ::testing::Values(std::vector<std::string>{"download", "FIFO"},
                      std::vector<std::string>{"script", "FIFO"},
                      std::vector<std::string>{"decode", "FIFO"},
                      std::vector<std::string>{"--bus", "replay:FIFO", "request", "3E", "00"},
                      std::vector<std::string>{"--trace", "FIFO", "request", "3E", "00"}),
    // The case's name: its words, letters and digits only ("bus_replay_FIFO_...").
    [](const ::testing::TestParamInfo<std::vector<std::string>>& c) {
      std::string name;
      for (const std::string& word : c.param)
        for (const char ch : word + " ") {
          if (std::isalnum(static_cast<unsigned char>(ch)) != 0)
            name += ch;
          else if (!name.empty() && name.back() != '_')
            name += '_';
        }
      return name.substr(0, name.size() - 1);
    });

TEST(ToolOutput, WriteErrorsFailTheRun) {
  // The trace on a full disk: every line is lost.
  Result r = RunTool({"--trace", "/dev/full", "request", "22", "F1", "90"});
  EXPECT_EQ(r.status, 74) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("cannot write '/dev/full': No space left on device"));
  EXPECT_THAT(r.out, HasSubstr("OK: positive response"));

  // Standard output on a full disk.
  Tool::Streams full;
  full.stdoutFile = "/dev/full";
  r = RunTool({"request", "22", "F1", "90"}, full);
  EXPECT_EQ(r.status, 74) << r.err;
  EXPECT_THAT(r.err, HasSubstr("cannot write standard output: No space left on device"));

  // The answer file on a full disk.
  r = RunTool({"--out", "/dev/full", "request", "22", "F1", "90"});
  EXPECT_EQ(r.status, 74) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("cannot write '/dev/full'"));

  // A usage error keeps its own status even when nothing can be written.
  r = RunTool({"--frobnicate"}, full);
  EXPECT_EQ(r.status, 64);
}

TEST(ToolOutput, ClosedStandardOutputDoesNotBecomeTheTrace) {
  TempDir dir;
  const std::string trace = dir.File("t.log");
  Tool::Streams closed;
  closed.closeStdout = true;
  const Result r = RunTool({"--trace", trace, "request", "22", "01", "00"}, closed);
  EXPECT_EQ(r.status, 0) << r.err;
  // Only frames in the trace (ReadTrace fails on any other line), all 17.
  EXPECT_EQ(ReadTrace(trace).size(), 17u);
}

// SIGINT and SIGTERM while the request's frames are still going out: the
// library ends the send as a failed one; the tool reports its own stop.
class ToolCancelDuringSend : public ::testing::TestWithParam<int> {};

TEST_P(ToolCancelDuringSend, IsACancel) {
  // 4000 bytes at the ECU's STmin of 20 ms: 571 consecutive frames, 11 s.
  std::string hex = "2E0100";
  while (hex.size() < 8000)
    hex += "AB";
  Tool t({"--ecu-stmin", "20", "request", hex});
  ASSERT_TRUE(t.WaitForOutput("-> 2E 01 00")) << t.Err();
  std::this_thread::sleep_for(std::chrono::milliseconds(200)); // into the consecutive frames
  const auto sent = Clock::now();
  t.Signal(GetParam());
  EXPECT_EQ(t.Wait(), 4) << t.Out() << t.Err();
  EXPECT_LT(Clock::now() - sent, std::chrono::seconds(8));
  EXPECT_THAT(t.Out(), HasSubstr("cancel: the request was cancelled, interrupted while the "
                                 "request was being sent"));
  EXPECT_THAT(t.Out(), Not(HasSubstr("send fail")));
}

INSTANTIATE_TEST_SUITE_P(Signals, ToolCancelDuringSend, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& signal) {
                           return std::string(signal.param == SIGINT ? "SIGINT" : "SIGTERM");
                         });

TEST(ToolCancel, SignalDuringADownloadIsACancel) {
  // Each 4090-byte block takes the ECU's STmin of 10 ms per frame: 6 s.
  Tool t({"--ecu-stmin", "10", "download", "--size", "100000"});
  ASSERT_TRUE(t.WaitForOutput("data bytes per TransferData")) << t.Err();
  std::this_thread::sleep_for(std::chrono::milliseconds(200)); // into the first block
  t.Signal(SIGINT);
  EXPECT_EQ(t.Wait(), 4) << t.Out() << t.Err();
  EXPECT_THAT(t.Out(), HasSubstr("cancel"));
  EXPECT_THAT(t.Out(), Not(HasSubstr("send fail")));
  EXPECT_THAT(t.Out(), Not(HasSubstr("verified")));
}

// Peak memory of the tool, in KiB above that of a one-request run
// (OXEL_TOOL_SANITIZED: toolrun.h).

[[maybe_unused]] long GrowthKb(Tool& t) {
  Tool base({"request", "3E", "00"});
  EXPECT_EQ(base.Wait(), 0);
  return t.MaxRssKb() - base.MaxRssKb();
}

TEST(ToolMemory, LongScriptsAndFloodingKeepAlivesStayBounded) {
#ifdef OXEL_TOOL_SANITIZED
  GTEST_SKIP() << "memory figures are taken in builds without a sanitizer";
#else
  // The simulated ECU and the frame log keep a window, not every frame
  // (they kept about 2.4 KB per request and 2 MB per second of flooding).
  TempDir dir;
  std::string text;
  for (int i = 0; i < 6000; ++i)
    text += "22 01 00\n";
  Tool script({"--event-wait", "script", dir.Write("long.txt", text)});
  ASSERT_EQ(script.Wait(), 0) << script.Err();
  EXPECT_THAT(script.Out(),
              HasSubstr("6000 of 6000 steps run; 6000 requests to the ECU: 6000 positive"));
  EXPECT_LT(GrowthKb(script), 4 * 1024);

  // Four seconds of tester present without pause during one request.
  Tool flood({"--ecu-delay", "4000", "--p2", "20000", "--tester-present", "0", "request", "22",
              "F1", "90"});
  ASSERT_EQ(flood.Wait(), 0) << flood.Out() << flood.Err();
  EXPECT_LT(GrowthKb(flood), 4 * 1024);

  // An endless device costs the bound for streams (64 MiB), not all memory.
  Tool endless({"download", "/dev/zero"});
  ASSERT_EQ(endless.Wait(), 66) << endless.Err();
  EXPECT_LT(GrowthKb(endless), 160 * 1024);
#endif
}

} // namespace
