// SPDX-License-Identifier: MIT
// Shared by the end-to-end tests of oxeltool: the built binary run as a user
// runs it, with its standard output and error read through pipes, temporary
// files and the trace reader.
#pragma once

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "analysis/trace.h"

extern char** environ;

// Set in sanitizer builds, whose own bookkeeping (ASan keeps freed blocks in
// quarantine) hides the tool's memory figures.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OXEL_TOOL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define OXEL_TOOL_SANITIZED 1
#endif
#endif

namespace tooltest {

// check's options for the simulated ECU's own traces: the ECU answers in
// well under a millisecond, far inside the 50 ms of P2 its session control
// answer gives; a sanitizer build on a loaded machine may now and then hold
// its thread for longer, so there P2 is taken as 1000 ms (the other rules
// only grow more lenient when the ECU is slow).
inline std::vector<std::string> CheckOfOwnTrace(const std::string& trace) {
#ifdef OXEL_TOOL_SANITIZED
  return {"--p2", "1000", "check", trace};
#else
  return {"check", trace};
#endif
}

using Clock = std::chrono::steady_clock;

// Generous: a sanitizer build on a loaded two-core machine is slow.
constexpr auto kDeadline = std::chrono::seconds(60);

// A running oxeltool with its standard output and error read through pipes.
class Tool {
public:
  explicit Tool(const std::vector<std::string>& args, const std::string& stdinFile = "")
      : Tool(args, Streams{stdinFile.empty() ? "/dev/null" : stdinFile, "", false}) {}

  // Where the standard streams of the child come from: stdinFile is opened
  // as its input; stdoutFile, when given, replaces the pipe of standard
  // output (e.g. "/dev/full"); closeStdout starts it with descriptor 1 closed.
  struct Streams {
    std::string stdinFile = "/dev/null";
    std::string stdoutFile;
    bool closeStdout = false;
  };
  Tool(const std::vector<std::string>& args, const Streams& streams) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, streams.stdinFile.c_str(), O_RDONLY, 0);
    if (streams.closeStdout)
      posix_spawn_file_actions_addclose(&fa, 1);
    else if (!streams.stdoutFile.empty())
      posix_spawn_file_actions_addopen(&fa, 1, streams.stdoutFile.c_str(), O_WRONLY, 0);
    else
      posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> all = {OXELTOOL_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, OXELTOOL_PATH, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (rc != 0)
      throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
  }
  ~Tool() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      int st = 0;
      waitpid(pid_, &st, 0);
    }
    close(out_);
    close(err_);
  }

  // Reads until standard output holds text (true) or the deadline passes.
  bool WaitForOutput(const std::string& text) {
    const auto end = Clock::now() + kDeadline;
    while (stdout_.find(text) == std::string::npos) {
      if (Clock::now() > end || !Pump(end))
        return stdout_.find(text) != std::string::npos;
    }
    return true;
  }

  void Signal(int sig) { kill(pid_, sig); }
  pid_t Pid() const { return pid_; }

  // Threads of the running process (0 once it is gone).
  size_t Threads() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("Threads:", 0) == 0)
        return std::stoul(line.substr(8));
    return 0;
  }

  // Reads both streams to their end and returns the exit status (-1 when the
  // process did not end in time or died of a signal).
  int Wait(Clock::duration deadline = kDeadline) {
    const auto end = Clock::now() + deadline;
    while (Pump(end)) {
    }
    if (!outOpen_ && !errOpen_) {
      int st = 0;
      rusage usage{};
      if (wait4(pid_, &st, 0, &usage) == pid_) {
        exited_ = true;
        maxRssKb_ = static_cast<long>(usage.ru_maxrss);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
    }
    return -1;
  }

  const std::string& Out() const { return stdout_; }
  // Peak resident memory of the ended process, in KiB.
  long MaxRssKb() const { return maxRssKb_; }
  const std::string& Err() const { return stderr_; }

private:
  // One round of reading; false once both streams are closed or time is up.
  bool Pump(Clock::time_point end) {
    if (!outOpen_ && !errOpen_)
      return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0)
      return false;
    pollfd p[2] = {{outOpen_ ? out_ : -1, POLLIN, 0}, {errOpen_ ? err_ : -1, POLLIN, 0}};
    if (poll(p, 2, static_cast<int>(left.count())) < 0)
      return errno == EINTR;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (p[i].revents == 0)
        continue;
      const ssize_t n = read(p[i].fd, buf, sizeof buf);
      if (n > 0)
        (i == 0 ? stdout_ : stderr_).append(buf, static_cast<size_t>(n));
      else
        (i == 0 ? outOpen_ : errOpen_) = false;
    }
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  bool outOpen_ = true, errOpen_ = true, exited_ = false;
  long maxRssKb_ = 0;
  std::string stdout_, stderr_;
};

struct Result {
  int status;
  std::string out, err;
};

inline Result RunTool(const std::vector<std::string>& args, const std::string& stdinFile = "") {
  Tool t(args, stdinFile);
  const int status = t.Wait();
  return {status, t.Out(), t.Err()};
}

inline Result RunTool(const std::vector<std::string>& args, const Tool::Streams& streams) {
  Tool t(args, streams);
  const int status = t.Wait();
  return {status, t.Out(), t.Err()};
}

inline size_t CountLines(const std::string& s) {
  size_t n = 0;
  for (char c : s)
    n += c == '\n';
  return n;
}

// How often `what` occurs in `text`, overlapping occurrences included.
inline size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
    ++n;
  return n;
}

// Files in a fresh temporary directory, removed with it. The whole tree
// goes, with what the tool or its children made there unasked (a browser's
// profile, a key program's marker file).
class TempDir {
public:
  TempDir() {
    char name[] = "/tmp/oxeltool-test-XXXXXX";
    if (mkdtemp(name) == nullptr)
      throw std::runtime_error("mkdtemp");
    path_ = name;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  std::string Write(const std::string& name, const std::string& content) {
    const std::string p = File(name);
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  // A program: the file written and made executable.
  std::string Executable(const std::string& name, const std::string& content) {
    const std::string p = Write(name, content);
    chmod(p.c_str(), 0755);
    return p;
  }

private:
  std::string path_;
};

// The whole of a file, as bytes.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// n bytes of a fixed pseudo-random sequence: the same for the same seed.
inline std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string data(n, '\0');
  for (auto& c : data)
    c = static_cast<char>(rng() & 0xFF);
  return data;
}

// "(1700000000.001000) can0 7E8#..." at ms milliseconds after the start: a
// line of a hand-written trace.
inline std::string At(double ms, const std::string& frame) {
  char b[48];
  const auto us = static_cast<long long>(ms * 1000.0 + 0.5);
  std::snprintf(b, sizeof b, "(%lld.%06lld) can0 ", 1700000000LL + us / 1000000, us % 1000000);
  return b + frame + "\n";
}

// The frame account of decode's summary adds up to the frames it read.
inline void ExpectFramesAddUp(const std::string& out) {
  std::smatch m;
  const std::regex account("decode: the (\\d+) frames?: (\\d+) in \\d+ messages?, (\\d+) in \\d+ "
                           "broken messages?, (\\d+) on other identifiers, (\\d+) error frames?");
  ASSERT_TRUE(std::regex_search(out, m, account)) << out;
  EXPECT_EQ(std::stoul(m[1]),
            std::stoul(m[2]) + std::stoul(m[3]) + std::stoul(m[4]) + std::stoul(m[5]))
      << out;
}

// What python3 prints of a JSON file (a report's): code sees it as `d`.
inline std::string FromJson(const std::string& json, const std::string& code) {
  const std::string command =
      "python3 -c 'import json, sys; d = json.load(open(sys.argv[1]))\n" + code + "' " + json;
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
      out.append(buf, n);
    pclose(p);
  }
  return out;
}

inline std::vector<oxeltool::TraceLine> ReadTrace(const std::string& path) {
  std::ifstream in(path);
  std::vector<oxeltool::TraceLine> lines;
  std::string line;
  while (std::getline(in, line)) {
    auto t = oxeltool::ParseTraceLine(line);
    EXPECT_TRUE(t.has_value()) << "not a candump line: " << line;
    if (t)
      lines.push_back(*t);
  }
  return lines;
}

// The lines of a text file as they are.
inline std::vector<std::string> RawLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);)
    lines.push_back(l);
  return lines;
}

inline std::vector<uint8_t> Bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> b;
  for (int x : v)
    b.push_back(static_cast<uint8_t>(x));
  return b;
}

// The name of a parameterised case with a `name` field, as gtest takes it:
// letters and digits, '_' for the others.
struct CaseName {
  template <class Info> std::string operator()(const Info& info) const {
    std::string n = info.param.name;
    for (auto& ch : n)
      if (!std::isalnum(static_cast<unsigned char>(ch)))
        ch = '_';
    return n;
  }
};

} // namespace tooltest
