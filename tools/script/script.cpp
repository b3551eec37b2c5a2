#include "script/script.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/names.h"
#include "base/options.h"
#include "base/output.h"
#include "crc32.h"
#include "seedkey.h"
#include "session/report.h"
#include "transfer/transfer.h"

extern char** environ;

namespace oxeltool {

namespace {

using Bytes = std::vector<uint8_t>;

// A key program gets this long and may print this much.
constexpr auto kKeyCommandTimeout = std::chrono::seconds(10);
constexpr size_t kKeyOutputLimit = 4096;

std::string Lower(std::string s) {
  for (auto& c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string HexString(const Bytes& b) {
  std::string s;
  char buf[4];
  for (uint8_t v : b) {
    std::snprintf(buf, sizeof buf, "%02X", v);
    s += buf;
  }
  return s;
}

// Where the script is and what went wrong there.
struct Place {
  const std::string& label;
  unsigned line;
  std::string operator()(const std::string& what) const {
    return label + ":" + std::to_string(line) + ": " + what;
  }
};

bool Number(const std::string& word, uint64_t max, uint64_t& out) {
  return ParseNumber(word, max, out);
}

// The ranges of an image with their CRC-32: erase and check a file's
// regions. False with a reason when the file cannot be read.
bool RangesOf(DownloadData& image, std::vector<MemoryRange>& ranges, std::string& error) {
  ranges.clear();
  for (size_t i = 0; i < image.Count(); ++i) {
    const Span span = image.At(i);
    uint32_t crc = 0;
    if (!image.Crc(i, crc, error))
      return false;
    ranges.push_back({span.address, span.size, crc});
  }
  return true;
}

// One step after its keyword; false with a reason (status set for files).
bool ParseStep(const std::vector<std::string>& w, size_t at, const Options& o, ScriptStep& step,
               int& status, std::string& why) {
  const std::string keyword = Lower(w[at]);
  const std::vector<std::string> args(w.begin() + static_cast<long>(at) + 1, w.end());
  status = kExitUsage;
  uint64_t a = 0, n = 0, c = 0;
  auto loadImage = [&](const std::string& path, std::optional<uint32_t> address) {
    step.image = std::make_shared<DownloadData>();
    if (!step.image->Load(path, address, status, why))
      return false;
    status = kExitUsage;
    return true;
  };
  if (keyword == "expect") {
    step.kind = StepKind::Expect;
    if (args.empty()) {
      why = "expect: no pattern (e.g. 'expect 62 F1 90 *')";
      return false;
    }
    return ParsePattern(args, step.pattern, why);
  }
  if (keyword == "delay") {
    step.kind = StepKind::Delay;
    if (args.size() != 1 || !Number(args[0], 3600000, a)) {
      why = "delay: one time in ms (0 to 3600000)";
      return false;
    }
    step.delayMs = static_cast<unsigned>(a);
    return true;
  }
  if (keyword == "seedkey") {
    step.kind = StepKind::SeedKey;
    std::vector<uint8_t> level;
    std::string e;
    if (args.size() != 1 || !ParseHexBytes(args, level, e) || level.size() != 1 ||
        level[0] % 2 == 0 || level[0] > 0x41) {
      why = "seedkey: one odd security level in hex, 01 to 41 (the requestSeed sub-function)";
      return false;
    }
    step.level = level[0];
    return true;
  }
  if (keyword == "erase" || keyword == "check") {
    step.kind = keyword == "erase" ? StepKind::Erase : StepKind::Check;
    const size_t numbers = keyword == "erase" ? 2 : 3;
    if (args.size() == 1 && !Number(args[0], UINT64_MAX, a)) {
      if (!loadImage(args[0], o.address))
        return false;
      const bool read = RangesOf(*step.image, step.ranges, why);
      step.image.reset();
      if (!read)
        status = kExitNoInput;
      return read;
    }
    if (args.size() != numbers || !Number(args[0], 0xFFFFFFFF, a) ||
        !Number(args[1], 0xFFFFFFFF, n) || (numbers == 3 && !Number(args[2], 0xFFFFFFFF, c))) {
      why = keyword == "erase" ? "erase: ADDRESS SIZE, or a HEX/S-record FILE"
                               : "check: ADDRESS SIZE CRC32, or the FILE that was downloaded";
      return false;
    }
    step.ranges = {{static_cast<uint32_t>(a), n, static_cast<uint32_t>(c)}};
    return true;
  }
  if (keyword == "download") {
    step.kind = StepKind::Download;
    if (args.empty() || args.size() > 2 || (args.size() == 2 && !Number(args[1], 0xFFFFFFFF, a))) {
      why = "download: FILE [ADDRESS]";
      return false;
    }
    return loadImage(args[0], args.size() == 2 ? std::optional<uint32_t>(static_cast<uint32_t>(a))
                                               : o.address);
  }
  if (keyword == "upload") {
    step.kind = StepKind::Upload;
    if (args.size() != 3 || !Number(args[0], 0xFFFFFFFF, a) || !Number(args[1], 0xFFFFFFFF, n) ||
        n == 0) {
      why = "upload: ADDRESS SIZE FILE";
      return false;
    }
    step.ranges = {{static_cast<uint32_t>(a), n, 0}};
    step.file = args[2];
    return true;
  }
  step.kind = StepKind::Request;
  std::string e;
  if (!ParseHexBytes(std::vector<std::string>(w.begin() + static_cast<long>(at), w.end()),
                     step.bytes, e)) {
    why = e;
    return false;
  }
  return true;
}

// Runs one step of a script; status set when it fails the script.
class Runner {
public:
  Runner(Tester& t, const std::string& label, SignalWatcher& signals)
      : t_(t), o_(t.GetOptions()), label_(label), signals_(signals) {}

  int Run(const std::vector<ScriptStep>& steps);

private:
  int Step(const ScriptStep& s, bool expectFollows);
  int Expect(const ScriptStep& s);
  int SeedKey(const ScriptStep& s);
  int Routine(const ScriptStep& s);
  int Upload(const ScriptStep& s);
  // A one-line failure of the script at the step's line.
  int Failed(const ScriptStep& s, int status, const std::string& what) {
    return Fail(status, Place{label_, s.line}(what));
  }

  Tester& t_;
  const Options& o_;
  const std::string& label_;
  SignalWatcher& signals_;
  Outcome last_; // the answer the next expect looks at
  unsigned requests_ = 0, positive_ = 0, negative_ = 0, noAnswer_ = 0, others_ = 0;
};

int Runner::Run(const std::vector<ScriptStep>& steps) {
  int status = kExitPositive;
  size_t requestSteps = 0;
  for (const auto& s : steps)
    requestSteps += s.kind == StepKind::Request;
  bool first = true;
  for (size_t i = 0; i < steps.size(); ++i) {
    const ScriptStep& s = steps[i];
    if (signals_.Interrupted()) {
      status = status == kExitPositive ? kExitCancel : status;
      break;
    }
    if (!first)
      Out("\n");
    first = false;
    Out("# line %u\n", s.line);
    if (s.timeoutMs)
      t_.SetLineTimeout(s.timeoutMs);
    const bool expectFollows = i + 1 < steps.size() && steps[i + 1].kind == StepKind::Expect;
    const int code = Step(s, expectFollows);
    if (s.timeoutMs)
      t_.SetLineTimeout(std::nullopt);
    if (status == kExitPositive)
      status = code;
    // A request that is not positive lets the script go on; a failed step
    // of any other kind ends it, as does a cancel.
    if (code != kExitPositive && (s.kind != StepKind::Request || code == kExitCancel))
      break;
    if (const std::string f = t_.GetBus().Failure(); !f.empty())
      return Fail(kExitBackend, f);
  }
  Out("\nscript: %u of %zu requests run, %u positive, %u negative, %u without response", requests_,
      requestSteps, positive_, negative_, noAnswer_);
  if (others_ != 0)
    Out("; %u other steps", others_);
  Out("\n");
  return status;
}

int Runner::Step(const ScriptStep& s, bool expectFollows) {
  if (s.kind != StepKind::Request)
    ++others_;
  switch (s.kind) {
  case StepKind::Request: {
    ++requests_;
    last_ = Exchange(t_, s.bytes);
    const int code = ExitFor(last_);
    (code == kExitPositive ? positive_ : code == kExitNegative ? negative_ : noAnswer_)++;
    // An expect that follows judges the answer instead.
    return expectFollows && code != kExitCancel ? kExitPositive : code;
  }
  case StepKind::Expect:
    return Expect(s);
  case StepKind::Delay:
    Out("delay %u ms\n", s.delayMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(s.delayMs));
    return kExitPositive;
  case StepKind::SeedKey:
    return SeedKey(s);
  case StepKind::Erase:
  case StepKind::Check:
    return Routine(s);
  case StepKind::Download:
    return DownloadImage(t_, *s.image, signals_);
  case StepKind::Upload:
    return Upload(s);
  }
  return kExitOtherError;
}

int Runner::Expect(const ScriptStep& s) {
  const std::string want = FormatPattern(s.pattern);
  if (last_.response.empty())
    return Failed(s, kExitExpect,
                  "expect " + want + ": got no response (" + OutcomeName(last_.status) + ")");
  if (!Matches(s.pattern, last_.response))
    return Failed(s, kExitExpect,
                  "expect " + want + ": got " +
                      Hex(last_.response.data(), std::min<size_t>(last_.response.size(), 64)) +
                      (last_.response.size() > 64 ? " ..." : ""));
  Out("expect %s: matched\n", want.c_str());
  return kExitPositive;
}

// 27 LEVEL gives the seed, 27 LEVEL+1 KEY answers it. A seed of zeros means
// the level is unlocked already.
int Runner::SeedKey(const ScriptStep& s) {
  Outcome r = Exchange(t_, {0x27, s.level});
  if (ExitFor(r) != kExitPositive)
    return ExitFor(r);
  if (r.response.size() < 3 || r.response[1] != s.level)
    return Failed(s, kExitOtherError, "seedkey: the answer to 27 carries no seed");
  const Bytes seed(r.response.begin() + 2, r.response.end());
  if (std::all_of(seed.begin(), seed.end(), [](uint8_t b) { return b == 0; })) {
    Out("   level %02X is unlocked already\n", s.level);
    return kExitPositive;
  }
  Bytes key;
  std::string error;
  if (o_.keyCommand.empty()) {
    key = simecu::DemoKey(s.level, seed);
    Out("   key from the built-in demonstration algorithm\n");
  } else if (!RunKeyCommand(o_.keyCommand, s.level, seed, key, error)) {
    return Failed(s, kExitKeyCommand, "seedkey: " + error);
  } else {
    Out("   key from %s\n", o_.keyCommand.c_str());
  }
  Bytes req(2 + key.size());
  req[0] = 0x27;
  req[1] = static_cast<uint8_t>(s.level + 1);
  std::copy(key.begin(), key.end(), req.begin() + 2);
  r = Exchange(t_, req);
  return ExitFor(r);
}

// The erase and check routines over each range; check wants status 00.
int Runner::Routine(const ScriptStep& s) {
  const bool check = s.kind == StepKind::Check;
  for (const auto& range : s.ranges) {
    std::string error;
    const Bytes req =
        check ? CheckRequest(o_.addrLenFormat, range.address, range.size, range.crc, error)
              : EraseRequest(o_.addrLenFormat, range.address, range.size, error);
    if (req.empty())
      return Failed(s, kExitUsage, error);
    const Outcome r = Exchange(t_, req);
    if (ExitFor(r) != kExitPositive)
      return ExitFor(r);
    if (!check)
      continue;
    if (r.response.size() < 5)
      return Failed(s, kExitOtherError, "check: the answer carries no routine status");
    if (r.response[4] != 0x00) {
      char what[160];
      std::snprintf(what, sizeof what,
                    "check: the ECU reports that its %llu bytes at 0x%08X do not match CRC-32 %08X",
                    static_cast<unsigned long long>(range.size), range.address, range.crc);
      return Failed(s, kExitMismatch, what);
    }
    Out("   check: memory matches CRC-32 %08X\n", range.crc);
  }
  return kExitPositive;
}

int Runner::Upload(const ScriptStep& s) {
  return UploadToFile(t_, s.ranges[0].address, s.ranges[0].size, s.file, signals_);
}

} // namespace

bool ParsePattern(const std::vector<std::string>& words, BytePattern& out, std::string& error) {
  out = BytePattern{};
  for (size_t w = 0; w < words.size(); ++w) {
    const std::string& word = words[w];
    if (word == "*") {
      if (w + 1 != words.size()) {
        error = "'*' (any further bytes) must be the last word of a pattern";
        return false;
      }
      out.anyRest = true;
      break;
    }
    if (word.size() % 2 != 0) {
      error = "odd number of hex digits in '" + word + "'";
      return false;
    }
    for (size_t i = 0; i < word.size(); i += 2) {
      if (word[i] == '?' && word[i + 1] == '?') {
        out.bytes.push_back(-1);
        continue;
      }
      const int hi = HexDigit(word[i]), lo = HexDigit(word[i + 1]);
      if (hi < 0 || lo < 0) {
        error = "not a hex byte or '?"
                "?' in '" +
                word + "'";
        return false;
      }
      out.bytes.push_back(hi << 4 | lo);
    }
  }
  return true;
}

bool Matches(const BytePattern& p, const Bytes& message) {
  if (message.size() < p.bytes.size() || (!p.anyRest && message.size() != p.bytes.size()))
    return false;
  for (size_t i = 0; i < p.bytes.size(); ++i)
    if (p.bytes[i] >= 0 && message[i] != p.bytes[i])
      return false;
  return true;
}

std::string FormatPattern(const BytePattern& p) {
  std::string s;
  char buf[4];
  for (int b : p.bytes) {
    if (!s.empty())
      s += ' ';
    if (b < 0) {
      s += "??";
    } else {
      std::snprintf(buf, sizeof buf, "%02X", b);
      s += buf;
    }
  }
  if (p.anyRest)
    s += s.empty() ? "*" : " *";
  return s;
}

bool ParseScript(std::istream& in, const std::string& label, const Options& o,
                 std::vector<ScriptStep>& steps, int& status, std::string& error) {
  std::string text;
  unsigned number = 0;
  while (std::getline(in, text)) {
    ++number;
    const std::vector<std::string> w = Words(text.substr(0, text.find('#')));
    if (w.empty())
      continue;
    ScriptStep step;
    step.line = number;
    size_t at = 0;
    std::string why;
    if (Lower(w[0]) == "timeout") {
      uint64_t ms = 0;
      if (w.size() < 3 || !ParseNumber(w[1], 0xFFFF, ms)) {
        status = kExitUsage;
        error = Place{label, number}("timeout: MS (0 to 65535) and the step it applies to");
        return false;
      }
      step.timeoutMs = static_cast<uint16_t>(ms);
      at = 2;
    }
    if (!ParseStep(w, at, o, step, status, why)) {
      error = Place{label, number}(why);
      return false;
    }
    if (step.kind == StepKind::Expect &&
        (steps.empty() || steps.back().kind != StepKind::Request)) {
      status = kExitUsage;
      error = Place{label, number}("expect: goes right after the request whose answer it checks");
      return false;
    }
    if (step.timeoutMs && (step.kind == StepKind::Expect || step.kind == StepKind::Delay)) {
      status = kExitUsage;
      error = Place{label, number}("timeout: goes before a step that sends requests");
      return false;
    }
    steps.push_back(std::move(step));
  }
  return true;
}

int RunScriptSteps(Tester& t, const std::vector<ScriptStep>& steps, const std::string& label,
                   SignalWatcher& signals) {
  return Runner(t, label, signals).Run(steps);
}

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
