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

} // namespace

bool RunKeyCommand(const std::string& program, uint8_t level, const Bytes& seed, Bytes& key,
                   std::string& error) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    error = std::string("cannot run the key command: ") + std::strerror(errno);
    return false;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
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
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    error = "cannot run '" + program + "': " + std::strerror(rc);
    return false;
  }
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + kKeyCommandTimeout;
  bool timedOut = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p = {out[0], POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0)
      continue;
    char buf[512];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0)
      break;
    if (text.size() < kKeyOutputLimit)
      text.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  // A program that closed its output may still run: it gets the rest of the
  // time, then it is killed (and reaped).
  if (timedOut)
    kill(pid, SIGKILL);
  int st = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &st, timedOut ? 0 : WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR))
      break;
    if (done == 0 && std::chrono::steady_clock::now() >= deadline) {
      timedOut = true;
      kill(pid, SIGKILL);
    } else if (done == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (timedOut) {
    error = "'" + program + "' gave no key within 10 s";
    return false;
  }
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    error = "'" + program + "' failed (" +
            (WIFEXITED(st) ? "exit status " + std::to_string(WEXITSTATUS(st))
                           : "signal " + std::to_string(WTERMSIG(st))) +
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
} // namespace oxeltool
