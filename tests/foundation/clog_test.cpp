// SPDX-License-Identifier: MIT
// The log writer on files of its own: the line format, the cut of overlong
// messages, the emptying of a full file, the failures it reports on stdout,
// and whole lines from many threads at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log.h"

namespace {

const std::string kBanner = "================= Logging =================";
const std::string kStamp = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )";
constexpr size_t kStampLength = 26; // "[YYYY-MM-DD hh:mm:ss.mmm] "

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// "YYYY-MM-DD hh:mm:ss" of the local time now, as the stamps write it.
std::string LocalSecondsNow() {
  // The same clock as the log's stamps: time() reads a coarser clock that
  // can lag system_clock by a tick, and so a second across its turn.
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// A scratch directory with an empty file "log" in it and a log writer of the
// test's own (the process-wide one is left alone).
class LogFile : public ::testing::Test {
protected:
  void SetUp() override {
    char name[] = "/tmp/oxel-clog-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr) << std::strerror(errno);
    dir = name;
    path = dir + "/log";
    std::ofstream(path).close();
    ASSERT_TRUE(Exists(path));
  }
  void TearDown() override {
    log.Close();
    std::remove(path.c_str());
    ::rmdir(dir.c_str());
  }

  std::string Content() const {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // Opens the file and checks the banner line it writes.
  void OpenWithBanner() {
    ASSERT_TRUE(log.SetFileName(path.c_str()));
    ASSERT_TRUE(log.IsOpen());
    const std::string content = Content();
    ASSERT_TRUE(std::regex_match(content, std::regex(kStamp + kBanner + "\n"))) << content;
    bannerLength = content.size();
  }

  // What the file holds after the banner line, its time stamp checked and
  // taken off.
  std::string AfterBanner() const {
    const std::string content = Content();
    if (content.size() < bannerLength + kStampLength)
      return "<too short: " + content + ">";
    const std::string stamp = content.substr(bannerLength, kStampLength);
    EXPECT_TRUE(std::regex_match(stamp, std::regex(kStamp))) << stamp;
    return content.substr(bannerLength + kStampLength);
  }

  std::string dir;
  std::string path;
  size_t bannerLength = 0;
  oxel::CLog log;
};

TEST_F(LogFile, OpeningWritesTheBannerWithTheLocalTime) {
  const std::string before = LocalSecondsNow();
  OpenWithBanner();
  const std::string after = LocalSecondsNow();
  // "[" + date and time to the second; the fixed format sorts as text.
  const std::string stamped = Content().substr(1, before.size());
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, after);
}

TEST_F(LogFile, OpeningKeepsWhatTheFileHeld) {
  { std::ofstream(path) << "an earlier line\n"; }
  ASSERT_TRUE(log.SetFileName(path.c_str()));
  log.Write(0, "next");
  const std::string content = Content();
  EXPECT_TRUE(std::regex_match(
      content, std::regex("an earlier line\n" + kStamp + kBanner + "\n" + kStamp + "next\n")))
      << content;
}

TEST_F(LogFile, ErrorPrefixOnlyAtLevelOne) {
  OpenWithBanner();
  struct Case {
    int level;
    const char* prefix;
  };
  for (const Case& c : {Case{0, ""}, Case{1, "[ERR] "}, Case{2, ""}, Case{-1, ""}}) {
    SCOPED_TRACE(c.level);
    log.Write(c.level, "message %d", 42);
    EXPECT_EQ(AfterBanner(), std::string(c.prefix) + "message 42\n");
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(bannerLength)), 0);
  }
}

TEST_F(LogFile, EveryLineEndsInExactlyOneAddedNewline) {
  OpenWithBanner();
  struct Case {
    const char* message;
    const char* written;
  };
  for (const Case& c : {Case{"text", "text\n"}, Case{"text\n", "text\n"}, Case{"", "\n"},
                        Case{"two\nlines", "two\nlines\n"},
                        Case{"blank after\n\n", "blank after\n\n"}, Case{"\n", "\n"}}) {
    SCOPED_TRACE(c.message);
    log.Write(0, "%s", c.message);
    EXPECT_EQ(AfterBanner(), c.written);
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(bannerLength)), 0);
  }
}

// Messages of 20476 characters or more keep their first 20476 and end in
// "..."; the level prefix does not count.
TEST_F(LogFile, OverlongMessagesAreCut) {
  OpenWithBanner();
  struct Case {
    size_t length;
    int level;
  };
  for (const Case& c : {Case{1, 0}, Case{20475, 0}, Case{20476, 0}, Case{20477, 0}, Case{20479, 0},
                        Case{20480, 0}, Case{30000, 0}, Case{30000, 1}, Case{20475, 1}}) {
    SCOPED_TRACE("length " + std::to_string(c.length) + ", level " + std::to_string(c.level));
    std::string message(c.length, ' ');
    for (size_t i = 0; i < c.length; ++i)
      message[i] = static_cast<char>('a' + i % 26);
    log.Write(c.level, "%s", message.c_str());
    std::string expected = c.level == 1 ? "[ERR] " : "";
    expected += c.length < 20476 ? message : message.substr(0, 20476) + "...";
    expected += "\n";
    EXPECT_EQ(AfterBanner(), expected);
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(bannerLength)), 0);
  }
}

// The size is checked before each line: a file above 50,000,000 bytes is
// emptied first and the line then stands alone, without a banner.
TEST_F(LogFile, FileAboveTheLimitIsEmptiedBeforeTheNextLine) {
  // The bytes from `offset` to the end, and the file size.
  const auto tailFrom = [this](off_t offset, off_t& size) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(0, std::ios::end);
    size = static_cast<off_t>(in.tellg());
    if (size < offset)
      return std::string("<shorter than ") + std::to_string(offset) + ">";
    in.seekg(offset);
    return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  };
  const std::regex first(kStamp + "first line\n");
  const std::regex both(kStamp + "first line\n" + kStamp + "\\[ERR\\] second line\n");
  const std::regex second(kStamp + "\\[ERR\\] second line\n");
  const size_t firstLength = kStampLength + std::strlen("first line\n");

  struct Case {
    off_t size;
    bool emptied;
  };
  for (const Case& c :
       {Case{50000001, true}, Case{60000000, true}, Case{50000000, false}, Case{49999999, false}}) {
    SCOPED_TRACE(std::to_string(c.size));
    OpenWithBanner();
    // Sparse: the hole costs no disk space.
    ASSERT_EQ(::truncate(path.c_str(), c.size), 0);
    off_t size = 0;

    log.Write(0, "first line");
    std::string tail = tailFrom(c.emptied ? 0 : c.size, size);
    EXPECT_TRUE(std::regex_match(tail, first)) << tail.substr(0, 200);
    EXPECT_EQ(size, (c.emptied ? 0 : c.size) + static_cast<off_t>(firstLength));

    // A file kept at the limit has grown beyond it with that line: the
    // next line empties it; an emptied file just goes on.
    log.Write(1, "second line");
    tail = tailFrom(0, size);
    EXPECT_TRUE(std::regex_match(tail, c.emptied ? both : second)) << tail.substr(0, 200);
    EXPECT_TRUE(log.IsOpen());
    log.Close();
    ASSERT_EQ(::truncate(path.c_str(), 0), 0);
  }
}

TEST_F(LogFile, MissingFileIsNeitherOpenedNorCreated) {
  OpenWithBanner();
  const std::string missing = dir + "/missing.log";
  testing::internal::CaptureStdout();
  const bool opened = log.SetFileName(missing.c_str());
  log.Write(0, "nowhere");
  log.Write(1, "nowhere either");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(opened);
  EXPECT_FALSE(log.IsOpen());
  EXPECT_EQ(out, "[ERR] The log file open failed! \n");
  EXPECT_FALSE(Exists(missing));
  // The previous file was closed: it holds its banner only.
  EXPECT_EQ(Content().size(), bannerLength);
}

TEST_F(LogFile, FailedClearingClosesTheLog) {
  // The file is open, then its directory goes away: the size check still
  // sees the open file, but it cannot be re-created empty.
  const std::string sub = dir + "/gone";
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  const std::string inner = sub + "/log";
  std::ofstream(inner).close();
  ASSERT_TRUE(log.SetFileName(inner.c_str()));
  ASSERT_EQ(::truncate(inner.c_str(), 50000001), 0);
  ASSERT_EQ(::unlink(inner.c_str()), 0);
  ASSERT_EQ(::rmdir(sub.c_str()), 0);

  testing::internal::CaptureStdout();
  log.Write(0, "lost");
  log.Write(1, "lost too");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "[ERR] Clear the log file failed! \n");
  EXPECT_FALSE(log.IsOpen());
  EXPECT_FALSE(Exists(sub));
}

TEST_F(LogFile, CloseStopsLinesAndOpenAppendsABanner) {
  OpenWithBanner();
  log.Close();
  EXPECT_FALSE(log.IsOpen());
  log.Write(0, "dropped");
  EXPECT_EQ(Content().size(), bannerLength);
  ASSERT_TRUE(log.Open());
  log.Write(0, "kept");
  const std::string content = Content();
  EXPECT_TRUE(std::regex_match(
      content, std::regex(kStamp + kBanner + "\n" + kStamp + kBanner + "\n" + kStamp + "kept\n")))
      << content;
}

TEST_F(LogFile, SetFileNameMovesToTheNewFile) {
  OpenWithBanner();
  log.Write(0, "first file");
  const std::string second = dir + "/second";
  std::ofstream(second).close();
  ASSERT_TRUE(log.SetFileName(second.c_str()));
  log.Write(0, "second file");
  log.Close();
  std::ifstream in(second, std::ios::binary);
  const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::remove(second.c_str());
  EXPECT_EQ(AfterBanner(), "first file\n");
  EXPECT_TRUE(
      std::regex_match(content, std::regex(kStamp + kBanner + "\n" + kStamp + "second file\n")))
      << content;
}

TEST_F(LogFile, LinesFromManyThreadsStayWhole) {
  OpenWithBanner();
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([this, t] {
      const std::string payload(40 + 10 * t, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i)
        log.Write(t % 2, "thread %d line %d %s", t, i, payload.c_str());
    });
  for (auto& thread : threads)
    thread.join();

  std::istringstream in(Content());
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  ASSERT_TRUE(std::regex_match(line, std::regex(kStamp + kBanner)));
  const std::regex shape(kStamp + R"((\[ERR\] )?thread (\d) line (\d+) ([a-z]+))");
  std::map<int, int> next; // per thread: the line number expected next
  int total = 0;
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << "broken line: " << line.substr(0, 200);
    const int t = std::stoi(m[2]);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(m[1].matched, t % 2 == 1) << line.substr(0, 80);
    EXPECT_EQ(m[4].str(), std::string(40 + 10 * t, static_cast<char>('a' + t)));
    // Each thread's lines appear in the order it wrote them, none lost.
    EXPECT_EQ(std::stoi(m[3]), next[t]) << "thread " << t;
    next[t] = std::stoi(m[3]) + 1;
    ++total;
  }
  EXPECT_EQ(total, kThreads * kLines);
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(next[t], kLines) << "thread " << t;
}

} // namespace
