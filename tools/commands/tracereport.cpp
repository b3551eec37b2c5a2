// SPDX-License-Identifier: MIT
// `oxeltool report`: the analysis of a trace as one self-contained HTML page
// (reportpage.h) and, with --json, the same records for scripts. Exchanges
// are written as they end, so the trace streams; the lists of transfers,
// violations, broken messages and idle gaps are kept up to a bound each.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>

#include "analysis/decode.h"
#include "analysis/tracefile.h"
#include "base/dids.h"
#include "base/dtc.h"
#include "base/names.h"
#include "base/options.h"
#include "base/output.h"
#include "commands/reportpage.h"
#include "commands/tracecommands.h"
#include "pacedbus.h"
#include "session/report.h"

namespace oxeltool {

namespace {

constexpr size_t kMaxListed = 10000;       // violations, broken messages, idle gaps
constexpr size_t kMaxTransfers = 256;      // transfers plotted
constexpr size_t kMaxPoints = 4000;        // points of one plot (neighbours merged above)
constexpr size_t kHexBytes = 24;           // bytes of a message shown in the table
constexpr int64_t kIdleUs = 50000;         // a pause of the whole bus this long is drawn
constexpr size_t kExchangesPerBlock = 256; // records per script block of the page
constexpr size_t kMaxHeld = 10000;         // exchanges held back for the time order

std::string Seconds(int64_t us) {
  char b[32];
  std::snprintf(b, sizeof b, "%.6f", static_cast<double>(us) / 1e6);
  return b;
}

std::string Number(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.3f", v);
  return b;
}

std::string ShortHex(const std::vector<uint8_t>& m) {
  const size_t n = std::min(m.size(), kHexBytes);
  return Hex(m.data(), n) + (m.size() > n ? " ... (" + std::to_string(m.size()) + " bytes)" : "");
}

uint32_t Be(const std::vector<uint8_t>& m, size_t at, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n && at + i < m.size(); ++i)
    v = v << 8 | m[at + i];
  return v;
}

std::string Hex16(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%04X", v);
  return b;
}

// "F190 VIN", or "F190" for an identifier the DID table does not know.
std::string DidText(uint16_t did) {
  const DidInfo* info = ActiveDids().Find(did);
  return Hex16(did) + (info != nullptr ? " " + info->name : "");
}

// "DID F190 VIN, F18C ECUSerialNumber": the identifiers a request of 22
// names; with a positive answer their values as the DID table reads them
// (and surplus bytes as such), as request and decode show them.
std::string Dids(const std::vector<uint8_t>& q, const std::vector<uint8_t>& a) {
  std::string s;
  for (const std::string& line : DescribeReadAnswer(a, ActiveDids(), q))
    s += (s.empty() ? "DID " : "; ") + line;
  if (!s.empty())
    return s;
  for (size_t i = 1; i + 1 < q.size() && i < 33; i += 2)
    s += (s.empty() ? "DID " : ", ") + DidText(static_cast<uint16_t>(Be(q, i, 2)));
  return s;
}

// The DTCs of a 19 answer (and a 54's confirmation), as the dtc command
// shows them.
std::string Dtcs(const std::vector<uint8_t>& a) {
  const auto report = DecodeDtcAnswer(a, &ActiveDids());
  if (!report)
    return "";
  std::string s;
  for (const std::string& line : DescribeDtcReport(*report, &ActiveDids()))
    s += (s.empty() ? "" : "; ") + line;
  return s;
}

// Address and size of 34 / 35 by their format byte.
std::string MemoryRange(const std::vector<uint8_t>& m) {
  if (m.size() < 3)
    return "";
  const size_t sizeLen = m[2] >> 4, addrLen = m[2] & 0x0F;
  if (addrLen == 0 || sizeLen == 0 || addrLen > 4 || sizeLen > 4 ||
      m.size() < 3 + addrLen + sizeLen)
    return "";
  char b[64];
  std::snprintf(b, sizeof b, "address 0x%X, %u bytes", Be(m, 3, addrLen),
                Be(m, 3 + addrLen, sizeLen));
  return b;
}

// What a reader wants to know of a request beyond its service, with what
// its answer a (empty: none) says.
std::string Detail(const std::vector<uint8_t>& q, const std::vector<uint8_t>& a) {
  switch (q[0]) {
  case 0x22:
    return Dids(q, a);
  case 0x2E:
    return q.size() >= 3 ? "DID " + DidText(static_cast<uint16_t>(Be(q, 1, 2))) : "";
  case 0x31:
    return q.size() >= 4 ? "routine " + Hex16(Be(q, 2, 2)) : "";
  case 0x34:
  case 0x35:
    return MemoryRange(q);
  case 0x36:
    return q.size() >= 2 ? "block " + std::to_string(q[1]) + ", " + std::to_string(q.size() - 2) +
                               " data bytes"
                         : "";
  case 0x19:
  case 0x14:
    return Dtcs(a);
  default:
    return "";
  }
}

std::string AnswerKind(const std::vector<uint8_t>& m) {
  if (IsPending(m))
    return "pending";
  return RoleOf(m) == MessageRole::Positive ? "positive" : "negative";
}

// The first final (not pending) answer: a physical exchange's answer, the
// quickest ECU's of a functional one.
const TraceMessage* FirstFinal(const TraceExchange& e) {
  for (const TraceMessage& a : e.answers)
    if (!IsPending(a.bytes))
      return &a;
  return nullptr;
}

// Negative when one ECU refused, positive when one answered, else none.
std::string Outcome(const TraceExchange& e) {
  bool positive = false;
  for (const TraceMessage& a : e.answers)
    if (!IsPending(a.bytes) && RoleOf(a.bytes) != MessageRole::Positive)
      return "negative";
    else if (!IsPending(a.bytes))
      positive = true;
  if (positive)
    return "positive";
  return e.suppressed ? "suppressed" : "unanswered";
}

std::string MsOrNull(const TraceExchange& e, const TraceMessage* answer) {
  return answer != nullptr
             ? Number(static_cast<double>(TimeToAnswerUs(e.request, *answer)) / 1000.0)
             : "null";
}

// A bus's best rate for a transfer: the payload of its frames over their
// time on the wire (no stuff bits, no flow control).
double BusLimit(uint32_t bitrate, uint32_t dbitrate, const TraceMessage& m) {
  if (bitrate == 0 || m.frameBytes < 2)
    return 0;
  _OXEL_FRAME f{};
  f.type = m.fd ? 1 : 0;
  f.len = static_cast<uint8_t>(m.frameBytes);
  const auto bits = simecu::CountFrameBits(f, m.extended, simecu::Stuffing::None);
  const double seconds = bits.nominal / static_cast<double>(bitrate) +
                         bits.data / static_cast<double>(dbitrate != 0 ? dbitrate : bitrate);
  return static_cast<double>(m.frameBytes - 1) / seconds;
}

struct Transfer {
  std::string link, kind; // "download" / "upload"
  int64_t startUs = 0, endUs = 0;
  uint64_t bytes = 0;
  double limit = 0;
  std::vector<std::pair<int64_t, double>> points; // time, bytes/s of a block
};

class ReportSink : public TraceSink {
public:
  ReportSink(const TraceJob& job, CheckedFile* html, CheckedFile* json)
      : job_(job), html_(html), json_(json) {}

  void OnFrame(const CanFrame& f) override { Activity(f.us); }
  void OnMessage(const TraceMessage&, const TraceExchange*) override { changed_ = true; }
  void OnBroken(const TraceBroken& b) override {
    changed_ = true;
    if (broken_.size() < kMaxListed)
      broken_.push_back("{\"line\":" + std::to_string(b.line) + ",\"t\":" + Rel(b.us) +
                        ",\"id\":" + JsonString(IdText(b.id, b.extended)) +
                        ",\"reason\":" + JsonString(b.reason) + "}");
  }
  void OnViolation(const TraceViolation& v) override {
    if (violations_.size() < kMaxListed)
      violations_.push_back(
          "{\"line\":" + std::to_string(v.line) + ",\"t\":" + Rel(v.us) +
          ",\"exchange\":" + std::to_string(v.exchange) + ",\"link\":" + JsonString(v.link) +
          ",\"request\":" + JsonString(v.request) + ",\"rule\":" + JsonString(v.rule) +
          ",\"limit\":" + Number(v.limit) + ",\"measured\":" + Number(v.measured) +
          ",\"unit\":" + JsonString(v.unit) + ",\"what\":" + JsonString(v.what) + "}");
  }
  // Exchanges end in any order (a suppressed one only when the next
  // request of its service comes): each waits until every exchange that
  // began before it has ended, and goes out in the order of the requests.
  void OnExchange(const TraceExchange& e) override {
    changed_ = true;
    NoteTransfer(e);
    held_[{e.request.startLine, e.number}] = ExchangeJson(e);
  }
  void OnOther(const CanFrame&) override {}
  void OnErrorFrame(const CanFrame&) override {}

  // After each line: the exchanges whose requests began before the oldest
  // one still open go out (0: all). Asked only when something changed: the
  // oldest open exchange is a walk over every stream and link.
  bool Changed() const { return changed_; }
  void Release(unsigned before) {
    changed_ = false;
    auto it = held_.begin();
    for (;
         it != held_.end() && (before == 0 || it->first.first < before || held_.size() > kMaxHeld);
         it = held_.erase(it))
      Emit("x", it->second, exchanges_);
  }

  void Refused() { ++refused_; }
  void Finish(const AnalysisCounts& c, bool timed, const ReportExtra& extra);

private:
  std::string Rel(int64_t us) const { return Seconds(us - originUs_); }

  // Every frame is activity: a pause of the whole bus is one between two
  // frames, whatever they belong to.
  void Activity(int64_t us) {
    if (!started_) {
      started_ = true;
      originUs_ = us;
    } else if (us - lastUs_ > kIdleUs && idle_.size() < kMaxListed) {
      idle_.push_back("[" + Rel(lastUs_) + "," + Rel(us) + "]");
    }
    lastUs_ = std::max(lastUs_, us);
  }

  std::string MessageJson(const TraceMessage& m) const {
    std::string s =
        "{\"t\":" + Rel(m.startUs) + ",\"end\":" + Rel(m.endUs) +
        ",\"line\":" + std::to_string(m.startLine) +
        ",\"id\":" + JsonString(IdText(m.id, m.extended)) + ",\"link\":" + JsonString(m.link) +
        ",\"len\":" + std::to_string(m.bytes.size()) + ",\"hex\":" + JsonString(ShortHex(m.bytes));
    if (!m.tester) {
      s += ",\"kind\":" + JsonString(AnswerKind(m.bytes));
      if (RoleOf(m.bytes) == MessageRole::Negative)
        s += ",\"nrc\":" + JsonString(NrcName(m.bytes[2]));
    }
    return s;
  }

  // An answer with its own time to answer and what it says: each ECU's of
  // a functional request.
  std::string AnswerJson(const TraceExchange& e, const TraceMessage& a) const {
    const bool final = !IsPending(a.bytes);
    return MessageJson(a) + ",\"ms\":" + MsOrNull(e, &a) + ",\"detail\":" +
           JsonString(final && RoleOf(a.bytes) == MessageRole::Positive
                          ? Detail(e.request.bytes, a.bytes)
                          : "") +
           "}";
  }

  std::string ExchangeJson(const TraceExchange& e) const {
    std::string answers;
    for (const auto& a : e.answers)
      answers += (answers.empty() ? "" : ",") + AnswerJson(e, a);
    // One ECU's value is not a functional request's: each answer has its own.
    const TraceMessage* first = FirstFinal(e);
    const std::vector<uint8_t> none;
    const std::string detail =
        Detail(e.request.bytes, first != nullptr && !e.functional ? first->bytes : none);
    return "{\"n\":" + std::to_string(e.number) + ",\"link\":" + JsonString(e.link) +
           ",\"functional\":" + (e.functional ? "true" : "false") +
           ",\"suppressed\":" + (e.suppressed ? "true" : "false") +
           ",\"service\":" + JsonString(ServiceName(e.request.bytes[0])) +
           ",\"request\":" + MessageJson(e.request) + "},\"answers\":[" + answers + "]" +
           ",\"outcome\":" + JsonString(Outcome(e)) + ",\"ms\":" + MsOrNull(e, first) +
           ",\"detail\":" + JsonString(detail) + "}";
  }

  void NoteTransfer(const TraceExchange& e);
  void EndTransfer(const std::string& link);
  void Emit(const char* kind, const std::string& record, size_t& count);
  void WriteList(const char* kind, const std::vector<std::string>& records);
  std::string TransferJson(const Transfer& t) const;
  std::string SummaryJson(const AnalysisCounts& c, bool timed) const;

  const TraceJob& job_;
  CheckedFile* html_;
  CheckedFile* json_;
  bool started_ = false;
  int64_t originUs_ = 0, lastUs_ = 0;
  std::vector<std::string> broken_, violations_, idle_, transfers_;
  std::map<std::pair<unsigned, uint64_t>, std::string> held_; // by request line and number
  bool changed_ = false;
  std::map<std::string, Transfer> open_; // link -> transfer in progress
  std::string block_;                    // exchanges of the current script block
  size_t inBlock_ = 0;
  size_t exchanges_ = 0;
  size_t refused_ = 0;
};

void ReportSink::NoteTransfer(const TraceExchange& e) {
  const uint8_t sid = e.request.bytes[0];
  const bool positive = Outcome(e) == "positive";
  if ((sid == 0x34 || sid == 0x35) && positive) {
    EndTransfer(e.link);
    Transfer& t = open_[e.link];
    t.link = e.link;
    t.kind = sid == 0x34 ? "download" : "upload";
    t.startUs = e.request.startUs;
    return;
  }
  const auto it = open_.find(e.link);
  if (it == open_.end())
    return;
  if (sid == 0x37 || (sid == 0x36 && !positive)) {
    EndTransfer(e.link);
    return;
  }
  if (sid != 0x36 || e.answers.empty())
    return;
  Transfer& t = it->second;
  const TraceMessage& data = t.kind == "download" ? e.request : e.answers.back();
  const uint64_t n = data.bytes.size() > 2 ? data.bytes.size() - 2 : 0;
  const int64_t took = std::max<int64_t>(1, e.answers.back().endUs - e.request.startUs);
  t.bytes += n;
  t.endUs = e.answers.back().endUs;
  t.limit = std::max(t.limit, BusLimit(job_.bitrate, job_.dbitrate, data));
  t.points.emplace_back(t.endUs, static_cast<double>(n) * 1e6 / static_cast<double>(took));
  if (t.points.size() > kMaxPoints) { // neighbours merged: the plot keeps its shape
    for (size_t i = 0; 2 * i + 1 < t.points.size(); ++i)
      t.points[i] = {t.points[2 * i + 1].first,
                     (t.points[2 * i].second + t.points[2 * i + 1].second) / 2};
    t.points.resize(t.points.size() / 2);
  }
}

std::string ReportSink::TransferJson(const Transfer& t) const {
  const double ms = static_cast<double>(t.endUs - t.startUs) / 1000.0;
  std::string points;
  for (const auto& [us, rate] : t.points)
    points += (points.empty() ? "[" : ",[") + Rel(us) + "," + Number(rate) + "]";
  return "{\"link\":" + JsonString(t.link) + ",\"kind\":" + JsonString(t.kind) +
         ",\"t\":" + Rel(t.startUs) + ",\"bytes\":" + std::to_string(t.bytes) +
         ",\"ms\":" + Number(ms) +
         ",\"rate\":" + Number(ms > 0 ? static_cast<double>(t.bytes) * 1000.0 / ms : 0) +
         ",\"limit\":" + Number(t.limit) + ",\"points\":[" + points + "]}";
}

void ReportSink::EndTransfer(const std::string& link) {
  const auto it = open_.find(link);
  if (it == open_.end())
    return;
  if (!it->second.points.empty() && transfers_.size() < kMaxTransfers)
    transfers_.push_back(TransferJson(it->second));
  open_.erase(it);
}

// Exchanges go out in blocks: a script block each in the page, array
// members in the JSON file.
void ReportSink::Emit(const char* kind, const std::string& record, size_t& count) {
  if (json_ != nullptr)
    json_->Write((count == 0 ? "\n" : ",\n") + record);
  ++count;
  if (html_ == nullptr)
    return;
  block_ += (inBlock_ == 0 ? "" : ",\n") + record;
  if (++inBlock_ < kExchangesPerBlock)
    return;
  html_->Write(std::string("<script>R.add(\"") + kind + "\",[" + block_ + "]);</script>\n");
  block_.clear();
  inBlock_ = 0;
}

void ReportSink::WriteList(const char* kind, const std::vector<std::string>& records) {
  std::string joined;
  for (const auto& r : records)
    joined += (joined.empty() ? "\n" : ",\n") + r;
  if (html_ != nullptr)
    html_->Write(std::string("<script>R.add(\"") + kind + "\",[" + joined + "]);</script>\n");
  if (json_ != nullptr)
    json_->Write(std::string("],\n\"") +
                 (kind[0] == 't'   ? "transfers"
                  : kind[0] == 'v' ? "violations"
                                   : "broken") +
                 "\":[" + joined);
}

std::string ReportSink::SummaryJson(const AnalysisCounts& c, bool timed) const {
  std::string timing = job_.analysis.p2Ms ? std::to_string(*job_.analysis.p2Ms) + " ms"
                                          : "50 ms or the session control answer's";
  timing +=
      " / " + (job_.analysis.p2StarMs ? std::to_string(*job_.analysis.p2StarMs) + " ms"
                                      : std::string("5000 ms or the session control answer's"));
  std::string idle;
  for (const auto& g : idle_)
    idle += (idle.empty() ? "" : ",") + g;
  return "{\"trace\":" + JsonString(job_.path) + ",\"timed\":" + (timed ? "true" : "false") +
         ",\"frames\":" + std::to_string(c.frames) +
         ",\"exchanges\":" + std::to_string(c.exchanges) +
         ",\"requests\":" + std::to_string(c.requests) +
         ",\"answers\":" + std::to_string(c.answers) +
         ",\"unanswered\":" + std::to_string(c.unanswered) +
         ",\"broken\":" + std::to_string(c.broken) +
         ",\"violations\":" + std::to_string(c.violations) +
         ",\"errorFrames\":" + std::to_string(c.errorFrames) +
         ",\"messageFrames\":" + std::to_string(c.messageFrames) +
         ",\"brokenFrames\":" + std::to_string(c.brokenFrames) +
         ",\"otherFrames\":" + std::to_string(c.otherFrames) +
         ",\"unread\":" + std::to_string(refused_) +
         ",\"duration\":" + (started_ ? Rel(lastUs_) : std::string("0")) +
         ",\"bitrate\":" + std::to_string(job_.bitrate) +
         ",\"dbitrate\":" + std::to_string(job_.dbitrate) + ",\"timing\":" + JsonString(timing) +
         ",\"timeToAnswer\":" + JsonString(kTimeToAnswer) + ",\"idle\":[" + idle + "]}";
}

void ReportSink::Finish(const AnalysisCounts& c, bool timed, const ReportExtra& extra) {
  Release(0);
  while (!open_.empty())
    EndTransfer(open_.begin()->first);
  if (html_ != nullptr && inBlock_ != 0)
    html_->Write("<script>R.add(\"x\",[" + block_ + "]);</script>\n");
  WriteList("t", transfers_);
  WriteList("v", violations_);
  WriteList("b", broken_);
  const std::string summary = SummaryJson(c, timed);
  if (html_ != nullptr)
    html_->Write(std::string(kReportTail) + "<script>R.done(" + summary + ");</script>\n" +
                 extra.html + "</body></html>\n");
  if (json_ != nullptr)
    json_->Write("],\n\"summary\":" + summary +
                 (extra.jsonMember.empty() ? "" : ",\n" + extra.jsonMember) + "\n}\n");
}

bool OpenOutput(CheckedFile& file, const std::string& path, std::string& error) {
  if (path.empty() || file.Open(path))
    return true;
  error = "report: cannot create '" + path + "': " + std::strerror(errno);
  return false;
}

// The page and the JSON of the frames that feed() hands to the analyser:
// 0 with the counts, or the exit status (the reason on standard error).
using FrameFeed = std::function<int(TraceAnalyser&, ReportSink&, bool& timed, std::string& error)>;
int WriteReport(const TraceJob& job, const FrameFeed& feed, const ReportExtra& extra,
                AnalysisCounts& counts) {
  CheckedFile html, json;
  std::string error;
  if (!OpenOutput(html, job.html, error) || !OpenOutput(json, job.json, error))
    return Fail(kExitCantCreate, error);
  if (html.IsOpen())
    html.Write(kReportHead);
  if (json.IsOpen())
    json.Write("{\"format\":\"oxeltool report 1\",\n\"exchanges\":[");
  ReportSink sink(job, html.IsOpen() ? &html : nullptr, json.IsOpen() ? &json : nullptr);
  TraceAnalyser a(job.analysis, sink);
  bool timed = true;
  if (const int status = feed(a, sink, timed, error); status != 0)
    return Fail(status, error);
  a.Finish();
  sink.Finish(a.Counts(), timed, extra);
  for (auto* f : {&html, &json})
    if (f->IsOpen())
      if (const std::string e = f->Close(); !e.empty())
        return Fail(kExitIoError, "report: " + e);
  counts = a.Counts();
  return kExitPositive;
}

} // namespace

int WriteFramesReport(const TraceJob& job, const std::vector<CanFrame>& frames,
                      const ReportExtra& extra) {
  AnalysisCounts counts;
  return WriteReport(
      job,
      [&](TraceAnalyser& a, ReportSink& sink, bool&, std::string&) {
        for (const CanFrame& f : frames) {
          a.Feed(f);
          if (sink.Changed())
            sink.Release(a.OldestOpenExchangeLine());
        }
        return 0;
      },
      extra, counts);
}

int RunTraceReport(const TraceJob& job) {
  AnalysisCounts c;
  const int status = WriteReport(
      job,
      [&](TraceAnalyser& a, ReportSink& sink, bool& timed, std::string& error) {
        return ReadTrace(
            job.path, "report", a, [&](unsigned, const std::string&) { sink.Refused(); },
            [&] {
              if (sink.Changed())
                sink.Release(a.OldestOpenExchangeLine());
            },
            timed, error);
      },
      {}, c);
  if (status != 0)
    return status;
  Out("report: %zu exchanges, %zu timing violations, %zu broken messages%s%s%s%s\n", c.exchanges,
      c.violations, c.broken, job.html.empty() ? "" : "; page ", job.html.c_str(),
      job.json.empty() ? "" : "; JSON ", job.json.c_str());
  // The page is written either way; the status is check's, so that a CI
  // job that reports instead of checking fails alike.
  return TraceVerdict("report", c);
}

} // namespace oxeltool
