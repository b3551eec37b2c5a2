// SPDX-License-Identifier: MIT
// The seedkey step's --key-command: a program that turns a seed into a key,
// run without a shell, bounded in time and output. It runs in a process
// group of its own, so that a timeout or a cancel ends it with everything it
// started (a key script's `sleep` keeps no pipe of ours open).
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/options.h"
#include "script/script.h"

extern char** environ;

namespace oxeltool {

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// A key program may print this much.
constexpr size_t kKeyOutputLimit = 4096;
// How often a running key program is checked for a cancel.
constexpr int kCancelCheckMs = 20;

std::string HexString(const Bytes& b) {
  std::string s;
  char buf[4];
  for (uint8_t v : b) {
    std::snprintf(buf, sizeof buf, "%02X", v);
    s += buf;
  }
  return s;
}

bool Executable(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Starts `words LEVEL SEED` with its output on the pipe, in a new process
// group, with the usual signals (the tool blocks SIGINT and SIGTERM for its
// signal thread). -1 with a reason when it cannot be started.
pid_t Spawn(std::vector<std::string> words, uint8_t level, const Bytes& seed, int out,
            std::string& error) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  char levelText[4];
  std::snprintf(levelText, sizeof levelText, "%02X", level);
  words.push_back(levelText);
  words.push_back(HexString(seed));
  std::vector<char*> argv;
  for (std::string& w : words)
    argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, words[0].c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    error = "cannot run '" + words[0] + "': " + std::strerror(rc);
    return -1;
  }
  return pid;
}

enum class Ending { Done, TimedOut, Cancelled };

// Reads the program's output until it closes it, the deadline or a cancel.
Ending ReadOutput(int fd, Clock::time_point deadline, const std::function<bool()>& cancelled,
                  std::string& text) {
  for (;;) {
    if (cancelled && cancelled())
      return Ending::Cancelled;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
      return Ending::TimedOut;
    pollfd p = {fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(std::min<long>(left.count(), kCancelCheckMs)));
    if (ready <= 0)
      continue; // EINTR or a slice without output
    char buf[512];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0)
      return Ending::Done;
    if (text.size() < kKeyOutputLimit)
      text.append(buf, static_cast<size_t>(n));
  }
}

// Waits for the program (which may still run after closing its output)
// until the deadline or a cancel; then its whole process group is killed.
// The program is reaped in every case.
Ending Reap(pid_t pid, Ending ending, Clock::time_point deadline,
            const std::function<bool()>& cancelled, int& status) {
  for (;;) {
    if (ending != Ending::Done) {
      kill(-pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return ending;
    }
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR))
      return Ending::Done;
    if (cancelled && cancelled())
      ending = Ending::Cancelled;
    else if (Clock::now() >= deadline)
      ending = Ending::TimedOut;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Hex bytes as a program may print them: "99 64 ...", "9964...", "0x99,0x64".
bool ParseKey(const std::string& text, Bytes& key, std::string& error) {
  std::string plain;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool prefix =
        text[i] == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X');
    if (prefix)
      ++i;
    else
      plain += text[i] == ',' || text[i] == ';' ? ' ' : text[i];
  }
  key.clear();
  return ParseHexBytes(Words(plain), key, error) && !key.empty();
}

std::string ExitText(int st) {
  return WIFEXITED(st) ? "exit status " + std::to_string(WEXITSTATUS(st))
                       : "signal " + std::to_string(WTERMSIG(st));
}

} // namespace

std::vector<std::string> KeyCommandWords(const std::string& command) {
  if (Executable(command))
    return {command};
  return Words(command);
}

std::string KeyCommandProblem(const std::string& command) {
  const std::vector<std::string> words = KeyCommandWords(command);
  if (words.empty())
    return "names no program";
  const std::string& program = words[0];
  if (program.find('/') != std::string::npos)
    return Executable(program) ? "" : "'" + program + "' is no executable file";
  const char* path = std::getenv("PATH");
  for (const std::string& dir : Split(path != nullptr ? path : "/usr/bin:/bin", ':'))
    if (Executable((dir.empty() ? "." : dir) + "/" + program))
      return "";
  return "no program '" + program + "' on PATH";
}

int RunKeyCommand(const std::string& command, unsigned timeoutMs, uint8_t level, const Bytes& seed,
                  Bytes& key, std::string& error, const std::function<bool()>& cancelled) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    error = std::string("cannot run the key command: ") + std::strerror(errno);
    return kExitKeyCommand;
  }
  const std::vector<std::string> words = KeyCommandWords(command);
  const pid_t pid = words.empty() ? -1 : Spawn(words, level, seed, out[1], error);
  close(out[1]);
  if (pid < 0) {
    close(out[0]);
    return kExitKeyCommand;
  }
  std::string text;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  const Ending read = ReadOutput(out[0], deadline, cancelled, text);
  close(out[0]);
  int st = 0;
  const Ending ending = Reap(pid, read, deadline, cancelled, st);
  if (ending == Ending::Cancelled) {
    error = "'" + command + "' was ended by the cancel";
    return kExitCancel;
  }
  if (ending == Ending::TimedOut) {
    char within[32];
    std::snprintf(within, sizeof within, "%g s", timeoutMs / 1000.0);
    error = "'" + command + "' gave no key within " + within;
    return kExitKeyCommand;
  }
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    error = "'" + command + "' failed (" + ExitText(st) + ")";
    return kExitKeyCommand;
  }
  if (text.size() > kKeyOutputLimit || !ParseKey(text, key, error)) {
    error = "'" + command + "' printed no key (hex bytes on standard output expected)";
    return kExitKeyCommand;
  }
  return kExitPositive;
}

} // namespace oxeltool
