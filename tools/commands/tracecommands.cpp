// SPDX-License-Identifier: MIT
#include "commands/tracecommands.h"

#include <cinttypes>
#include <cstdio>
#include <map>

#include "analysis/decode.h"
#include "analysis/tracefile.h"
#include "base/input.h"
#include "base/names.h"
#include "base/options.h"
#include "base/output.h"
#include "commands/commands.h"
#include "session/report.h"

namespace oxeltool {

namespace {

// Unanswered requests listed at the end, at most.
constexpr size_t kMaxListed = 1000;
// Lines held back for the time order, at most.
constexpr size_t kMaxHeld = 100000;
// Bytes of a message shown as text beside the hex, at most.
constexpr size_t kTextBytes = 64;

// Lines put out in the order of the trace lines they belong to: a message is
// shown at its first frame, once it is complete.
class OrderedLines {
public:
  // The running number makes each key unique, so two texts for the same trace line are both kept
  // and come out in the order they were put.
  void Put(unsigned line, std::string text) { pending_[{line, seq_++}] = std::move(text); }
  bool Empty() const { return pending_.empty(); }
  // Everything before `before` (0: everything) goes out, and the oldest
  // lines beyond a bound: a message that never completes in a trace without
  // stamps (where no timeout ends it) must not hold back the whole rest.
  void Release(unsigned before) {
    // Lines numbered `before` itself stay, because the open message that starts there may still
    // add its text. The size is read again after each erase, so the bound releases just the
    // excess: with 100003 held and none older than `before`, three go out. A message completed
    // after its place was passed this way is printed late, at the next release that covers it.
    auto it = pending_.begin();
    for (; it != pending_.end() &&
           (before == 0 || it->first.first < before || pending_.size() > kMaxHeld);
         it = pending_.erase(it))
      Out("%s\n", it->second.c_str());
  }

private:
  std::map<std::pair<unsigned, unsigned>, std::string> pending_;
  unsigned seq_ = 0;
};

// The time, the identifier (with the address byte of its connection in
// extended and mixed addressing: "6F1[12]") and the direction mark.
std::string Head(int64_t us, unsigned line, bool timed, uint32_t id, bool extended, char dir,
                 int address = kNoAddress) {
  char b[80];
  std::snprintf(b, sizeof b, extended ? "%s %08X" : "%s %8.3X", TraceStamp(us, line, timed).c_str(),
                id);
  return b + AddressSuffix(address) + " " + (dir ? dir : ' ');
}

// Messages of up to three bytes give no text. Longer ones show their first 64 bytes, with dots
// when something was cut.
std::string Text(const std::vector<uint8_t>& m) {
  if (m.size() <= 3)
    return "";
  const size_t n = std::min(m.size(), kTextBytes);
  return "  \"" + Printable(m.data(), n) + (m.size() > n ? "..." : "") + "\"";
}

// Takes answers only: MessageLine has already returned for requests and unknown messages. The
// pending test must precede the general negative text, because a pending answer is a negative one
// with code 78. The last branch reads the third byte, so a negative answer has to have one.
std::string AnswerWhat(const std::vector<uint8_t>& m) {
  char b[160];
  if (RoleOf(m) == MessageRole::Positive)
    std::snprintf(b, sizeof b, "positive, %zu byte%s", m.size(), m.size() == 1 ? "" : "s");
  else if (IsPending(m))
    std::snprintf(b, sizeof b, "response pending (NRC 0x78)");
  else
    std::snprintf(b, sizeof b, "negative, NRC 0x%02X %s", m[2], NrcName(m[2]).c_str());
  return b;
}

// Both times count from the end of the request, the first to the start of the answer and the
// second to its end. A request ending at 1000000 us with an answer from 1012500 to 1030000 gives
// 12.500 ms and complete after 30.000 ms. The second is left out when the answer starts and ends
// at the same time stamp.
std::string AnswerTimes(const TraceMessage& m, const TraceExchange* e, bool timed) {
  if (e == nullptr)
    return ", no request seen";
  if (!timed)
    return "";
  char b[128];
  const double after = static_cast<double>(m.startUs - e->request.endUs) / 1000.0;
  std::snprintf(b, sizeof b, ", %.3f ms after the request", after);
  std::string s = b;
  if (m.endUs > m.startUs) {
    std::snprintf(b, sizeof b, " (complete after %.3f ms)",
                  static_cast<double>(m.endUs - e->request.endUs) / 1000.0);
    s += b;
  }
  return s;
}

std::string MessageLine(const TraceMessage& m, const TraceExchange* e, bool timed, size_t limit) {
  const std::string head =
      Head(m.startUs, m.startLine, timed, m.id, m.extended, m.direction, m.address);
  const MessageRole role = RoleOf(m.bytes);
  if (role == MessageRole::Request && m.tester) {
    const std::string name = ServiceName(m.bytes[0]);
    return head + "  -> " + WrappedHex(m.bytes, limit) + (name.empty() ? "" : "  (" + name + ")") +
           (e != nullptr && e->functional && !e->sharedId ? "  functional" : "") + Text(m.bytes);
  }
  if (role == MessageRole::Request || role == MessageRole::Unknown)
    return head + "  ?? " + WrappedHex(m.bytes, limit) + Text(m.bytes);
  std::string line = head + "  <- " + WrappedHex(m.bytes, limit) + "  " + AnswerWhat(m.bytes) +
                     AnswerTimes(m, e, timed) + Text(m.bytes);
  // What the answer says, as request and scripts show it (--max-bytes: not
  // under a cut answer).
  if (role == MessageRole::Positive && (limit == 0 || m.bytes.size() <= limit))
    for (const std::string& d :
         DescribeAnswer(m.bytes, e != nullptr ? e->request.bytes : std::vector<uint8_t>{}))
      line += "\n" + std::string(head.size(), ' ') + "     " + d;
  return line;
}

std::string BrokenLine(const TraceBroken& b, bool timed) {
  return Head(b.us, b.line, timed, b.id, b.extended, ' ', b.address) +
         "  !! broken message: " + b.reason;
}

// The identifier is always printed in the eight-digit form here, whatever kind of identifier the
// frame had.
std::string ErrorFrameLine(const CanFrame& f, bool timed) {
  return Head(f.us, f.line, timed, f.id, true, f.direction) + "  error frame: " + Hex(f.data);
}

std::string OtherLine(const CanFrame& f, bool timed) {
  return Head(f.us, f.line, timed, f.id, f.extended, f.direction) + "  .. " +
         (f.remote ? std::string("remote request") : Hex(f.data)) + "  (not diagnostic)" +
         Text(f.data);
}

// Exchange 0 means the violation belongs to no exchange, and the number is left out. Limit and
// measured value are printed only for the units ms and frames; otherwise the description stands
// alone. The buffer cuts that part at 255 characters.
std::string ViolationLine(const TraceViolation& v, bool timed) {
  char b[256];
  std::string s = TraceStamp(v.us, v.line, timed);
  if (v.exchange != 0)
    s += " #" + std::to_string(v.exchange);
  s += " " + v.link + (v.request.empty() ? "" : " " + v.request) + ": " + v.rule + ": ";
  if (v.unit == "ms")
    std::snprintf(b, sizeof b, "limit %.3f ms, measured %.3f ms (%s)", v.limit, v.measured,
                  v.what.c_str());
  else if (v.unit == "frames")
    std::snprintf(b, sizeof b, "limit %.0f frames, measured %.0f frames (%s)", v.limit, v.measured,
                  v.what.c_str());
  else
    std::snprintf(b, sizeof b, "%s", v.what.c_str());
  return s + b;
}

// decode and check share what they print of the trace's faults.
class TextSink : public TraceSink {
public:
  // timed is the reader's: whether the trace has time stamps, known from
  // its first frame on.
  TextSink(const TraceJob& job, const bool& timed, bool messages, bool violations)
      : job_(job), messages_(messages), violations_(violations), timed_(timed) {}
  OrderedLines& Lines() { return lines_; }

  void OnMessage(const TraceMessage& m, const TraceExchange* e) override {
    if (messages_)
      lines_.Put(m.startLine, MessageLine(m, e, timed_, job_.maxBytes));
  }
  void OnBroken(const TraceBroken& b) override { lines_.Put(b.line, BrokenLine(b, timed_)); }
  void OnViolation(const TraceViolation& v) override {
    if (violations_)
      lines_.Put(v.line, ViolationLine(v, timed_));
    // Counted even when the violation isn't listed, so the totals per rule don't depend on what is
    // shown.
    ++byRule_[v.rule];
  }
  void OnExchange(const TraceExchange& e) override {
    if (e.suppressed || e.Answered())
      return;
    // The bound limits the stored text only. The full number comes from the analyser: with 1200
    // unanswered requests, 1000 are listed and PrintUnanswered adds that there are 200 more.
    if (unanswered_.size() < kMaxListed)
      unanswered_.push_back(MessageLine(e.request, &e, timed_, job_.maxBytes));
  }
  void OnOther(const CanFrame& f) override {
    if (job_.listAll && messages_)
      lines_.Put(f.line, OtherLine(f, timed_));
  }
  void OnErrorFrame(const CanFrame& f) override { lines_.Put(f.line, ErrorFrameLine(f, timed_)); }

  // A refused line is queued under its own number, so the notice appears between its neighbours in
  // the trace.
  void Refused(unsigned line, const std::string& reason) {
    lines_.Put(line, "line " + std::to_string(line) + " not read: " + reason);
    ++refused_;
  }
  size_t RefusedCount() const { return refused_; }
  void PrintUnanswered(size_t total) const {
    if (unanswered_.empty())
      return;
    Out("unanswered requests:\n");
    for (const auto& l : unanswered_)
      Out("  %s\n", l.c_str());
    if (total > unanswered_.size())
      Out("  ... and %zu more\n", total - unanswered_.size());
  }
  // Brings its own separator so that it can be appended directly: two rules A and B give ": A 2, B
  // 1", in alphabetical order, and no violations give an empty string.
  std::string Rules() const {
    std::string s;
    for (const auto& [rule, n] : byRule_)
      s += (s.empty() ? ": " : ", ") + rule + " " + std::to_string(n);
    return s;
  }

private:
  const TraceJob& job_;
  const bool messages_, violations_;
  // A reference on purpose: the sink is built before the trace is read, and a copy would keep the
  // starting value true for a trace without stamps. The variable and the job must outlive the
  // sink.
  const bool& timed_;
  OrderedLines lines_;
  std::vector<std::string> unanswered_;
  std::map<std::string, size_t> byRule_;
  size_t refused_ = 0;
};

// Runs the analysis of job's trace with the text sink; 0 or the status of
// a trace that cannot be read.
int AnalyseToText(const TraceJob& job, const char* command, TextSink& sink, TraceAnalyser& a,
                  bool& timed) {
  std::string error;
  const int status = ReadTrace(
      job.path, command, a,
      [&](unsigned line, const std::string& reason) { sink.Refused(line, reason); },
      [&] {
        // Asked only when lines wait: the oldest open message is a walk
        // over every identifier's stream, too much for every trace line.
        if (!sink.Lines().Empty())
          sink.Lines().Release(a.OldestOpenLine());
      },
      timed, error);
  if (status != 0)
    return Fail(status, error);
  // Finishing can still hand the sink what was open at the end of the trace, so the final release
  // has to follow it; the other way round those lines would stay unprinted.
  a.Finish();
  sink.Lines().Release(0);
  return 0;
}

// Only appends an s, so the word must form its plural that way. Zero takes the plural: "0 frames".
std::string Plural(size_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// Where every frame went: the counts add up to the frames of the trace.
void PrintFrameAccount(const AnalysisCounts& c) {
  Out("decode: the %s: %zu in %s, %zu in %s, %zu on other identifiers, %s\n",
      Plural(c.frames, "frame").c_str(), c.messageFrames, Plural(c.messages, "message").c_str(),
      c.brokenFrames, Plural(c.broken, "broken message").c_str(), c.otherFrames,
      Plural(c.errorFrames, "error frame").c_str());
}

void PrintLeftOut(const AnalysisCounts& c) {
  Out("decode: %s, %s, %s; %s on %s left out%s\n", Plural(c.broken, "broken message").c_str(),
      Plural(c.unanswered, "unanswered request").c_str(),
      Plural(c.errorFrames, "error frame").c_str(), Plural(c.otherFrames, "frame").c_str(),
      Plural(c.otherIds.size(), "other identifier").c_str(),
      c.otherFrames != 0 ? " (--all lists them)" : "");
}

} // namespace

void PrintAddressingHint(const char* command, const TraceAnalyser& a) {
  if (const std::string hint = a.AddressingHint(); !hint.empty())
    Out("%s: %s\n", command, hint.c_str());
}

// The remainder is padded to six digits, so 5000042 us reads (5.000042) and not (5.42).
std::string TraceStamp(int64_t us, unsigned line, bool timed) {
  char b[48];
  if (timed)
    std::snprintf(b, sizeof b, "(%" PRId64 ".%06" PRId64 ")", us / 1000000, us % 1000000);
  else
    std::snprintf(b, sizeof b, "(line %u)", line);
  return b;
}

int RunTraceDecode(const TraceJob& job) {
  bool timed = true;
  TextSink sink(job, timed, true, false);
  TraceAnalyser a(job.analysis, sink);
  if (const int status = AnalyseToText(job, "decode", sink, a, timed); status != 0)
    return status;
  const AnalysisCounts& c = a.Counts();
  Out("\ndecode: %zu frames, %zu messages: %zu requests, %zu answers; %zu lines not read\n",
      c.frames, c.messages, c.requests, c.answers, sink.RefusedCount());
  PrintLeftOut(c);
  PrintFrameAccount(c);
  Out("decode: %s\n", kTimeToAnswer);
  PrintAddressingHint("decode", a);
  sink.PrintUnanswered(c.unanswered);
  if (c.broken != 0)
    return Fail(kExitDataError, "decode: the trace holds " + Plural(c.broken, "broken message"));
  return kExitPositive;
}

int RunTraceCheck(const TraceJob& job) {
  bool timed = true;
  TextSink sink(job, timed, false, true);
  TraceAnalyser a(job.analysis, sink);
  if (const int status = AnalyseToText(job, "check", sink, a, timed); status != 0)
    return status;
  const AnalysisCounts& c = a.Counts();
  if (!timed)
    Out("check: the trace has no time stamps; timing not checked\n");
  Out("check: %s, %s%s; %s; %zu lines not read\n", Plural(c.exchanges, "exchange").c_str(),
      Plural(c.violations, "timing violation").c_str(), sink.Rules().c_str(),
      Plural(c.broken, "broken message").c_str(), sink.RefusedCount());
  PrintAddressingHint("check", a);
  return TraceVerdict("check", c);
}

int TraceVerdict(const std::string& command, const AnalysisCounts& c) {
  if (c.violations != 0)
    return Fail(kExitNegative, command + ": the ECU broke a timing rule " +
                                   Plural(c.violations, "time") + " (ISO 15765-2 / 14229-2)");
  if (c.broken != 0)
    return Fail(kExitDataError,
                command + ": the trace holds " + Plural(c.broken, "broken message"));
  return kExitPositive;
}

// ------------------------------------------------------------ command rows

namespace {

TraceJob JobOf(const Options& o) {
  TraceJob job;
  job.path = o.args.empty() ? "-" : o.args[0];
  job.analysis.links = LinkSettingsOf(o);
  if (o.p2Given)
    job.analysis.p2Ms = o.p2;
  if (o.p2StarGiven)
    job.analysis.p2StarMs = o.p2star;
  job.analysis.strictStMin = !o.plainIso;
  job.listAll = o.listAll;
  job.maxBytes = o.maxBytes;
  job.html = o.reportOut;
  job.json = o.jsonOut;
  job.bitrate = o.bitrate;
  job.dbitrate = o.fd ? o.dbitrate : 0;
  return job;
}

} // namespace

std::string CheckTraceCommand(const Options& o) {
  return o.args.size() != 1 ? o.command + ": one FILE (or - for standard input)" : "";
}

// The file argument is checked first, then that at least one output is named, since the report
// itself isn't printed to the terminal.
std::string CheckReport(const Options& o) {
  if (const std::string e = CheckTraceCommand(o); !e.empty())
    return e;
  return o.reportOut.empty() && o.jsonOut.empty() ? "report: -o PAGE or --json FILE" : "";
}

// Nothing to cancel here: a signal ends the tool wherever it is.
int RunDecode(const Options& o, SignalWatcher& signals) {
  // The guard needs a name: an unnamed temporary would be destroyed at the end of this statement,
  // before the trace is read.
  SignalWatcher::ExitOnSignal interruptible(signals);
  return RunTraceDecode(JobOf(o));
}

int RunCheck(const Options& o, SignalWatcher& signals) {
  SignalWatcher::ExitOnSignal interruptible(signals);
  return RunTraceCheck(JobOf(o));
}

int RunReport(const Options& o, SignalWatcher& signals) {
  SignalWatcher::ExitOnSignal interruptible(signals);
  return RunTraceReport(JobOf(o));
}

} // namespace oxeltool
