// The seedkey step's --key-command: a program that turns a seed into a key,
// run without a shell, bounded in time and output.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/options.h"
#include "script/script.h"

extern char** environ;

namespace oxeltool {

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// A key program gets this long and may print this much.
constexpr auto kKeyCommandTimeout = std::chrono::seconds(10);
constexpr size_t kKeyOutputLimit = 4096;

std::string HexString(const Bytes& b) {
  std::string s;
  char buf[4];
  for (uint8_t v : b) {
    std::snprintf(buf, sizeof buf, "%02X", v);
    s += buf;
  }
  return s;
}

// Starts `program LEVEL SEED` with its standard output on a pipe: the
// reading end in *out, or -1 with a reason.
pid_t SpawnKeyCommand(const std::string& program, uint8_t level, const Bytes& seed, int& out,
                      std::string& error) {
  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
    error = std::string("cannot run the key command: ") + std::strerror(errno);
    return -1;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipeEnds[1], 1);
  // The tool blocks SIGINT and SIGTERM for its signal thread; the key
  // program gets the usual signals.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  char levelText[4];
  std::snprintf(levelText, sizeof levelText, "%02X", level);
  std::string prog = program, lv = levelText, sd = HexString(seed);
  char* argv[] = {prog.data(), lv.data(), sd.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, program.c_str(), &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(pipeEnds[1]);
  if (rc != 0) {
    close(pipeEnds[0]);
    error = "cannot run '" + program + "': " + std::strerror(rc);
    return -1;
  }
  out = pipeEnds[0];
  return pid;
}

// What the program prints until it closes its output (true) or the deadline
// passes (false); at most kKeyOutputLimit bytes are kept, a byte more tells
// that there was more.
bool ReadKeyOutput(int fd, Clock::time_point deadline, std::string& text) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
      return false;
    pollfd p = {fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready <= 0)
      continue; // EINTR, or the time is up (seen above)
    char buf[512];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0)
      return true;
    if (text.size() < kKeyOutputLimit)
      text.append(buf, static_cast<size_t>(n));
  }
}

// Waits for the program's end: a program that closed its output may still
// run; it gets the rest of the time, then it is killed (and reaped). False
// when it was killed.
bool ReapKeyCommand(pid_t pid, Clock::time_point deadline, bool timedOut, int& status) {
  if (timedOut)
    kill(pid, SIGKILL);
  for (;;) {
    const pid_t done = waitpid(pid, &status, timedOut ? 0 : WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR))
      return !timedOut;
    if (done == 0 && Clock::now() >= deadline) {
      timedOut = true;
      kill(pid, SIGKILL);
    } else if (done == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

// The key from the program's output, or why there is none.
bool KeyFromOutput(const std::string& program, int status, const std::string& text, Bytes& key,
                   std::string& error) {
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error = "'" + program + "' failed (" +
            (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                               : "signal " + std::to_string(WTERMSIG(status))) +
            ")";
    return false;
  }
  key.clear();
  if (text.size() > kKeyOutputLimit || !ParseHexBytes(Words(text), key, error) || key.empty()) {
    error = "'" + program + "' printed no key (hex bytes on standard output expected)";
    return false;
  }
  return true;
}

} // namespace

bool RunKeyCommand(const std::string& program, uint8_t level, const Bytes& seed, Bytes& key,
                   std::string& error) {
  int out = -1;
  const pid_t pid = SpawnKeyCommand(program, level, seed, out, error);
  if (pid < 0)
    return false;
  const auto deadline = Clock::now() + kKeyCommandTimeout;
  std::string text;
  const bool ended = ReadKeyOutput(out, deadline, text);
  close(out);
  int status = 0;
  if (!ReapKeyCommand(pid, deadline, !ended, status)) {
    error = "'" + program + "' gave no key within 10 s";
    return false;
  }
  return KeyFromOutput(program, status, text, key, error);
}

} // namespace oxeltool
