// SPDX-License-Identifier: MIT
// `oxeltool report`: the analysis of a trace as one JSON document, written
// into the self-contained HTML page (reportpage.h) and, with --json, into a
// file of its own. Exchanges are written as they end, so the trace streams;
// the lists of transfers, violations, broken messages, idle gaps, error
// frames and the bus load are kept up to a bound each, the lanes (one per
// ECU link and functional identifier) as counters.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>

#include "analysis/decode.h"
#include "analysis/tracefile.h"
#include "base/options.h"
#include "base/output.h"
#include "commands/reportpage.h"
#include "commands/reportrecords.h"
#include "commands/tracecommands.h"
#include "pacedbus.h"
#include "session/report.h"

namespace oxeltool {

namespace {

constexpr size_t kMaxListed = 10000;  // violations, broken messages, idle gaps, error frames
constexpr size_t kMaxTransfers = 256; // transfers numbered and plotted
constexpr size_t kMaxPoints = 4000;   // points of one plot (neighbours merged above)
constexpr int64_t kIdleUs = 50000;    // a pause of the whole bus this long is drawn
constexpr size_t kMaxHeld = 10000;    // exchanges held back for the time order,
constexpr size_t kMaxHeldBytes = size_t{16} << 20; // and their text (their frames' mostly)
constexpr size_t kMaxLoadBins = 4096;              // bins of the bus load (neighbours merged above)
constexpr int64_t kFirstLoadBinUs = 100;           // the finest bin of the bus load
constexpr size_t kMaxTimings = 32;                 // changes of P2 / P2* listed per lane
constexpr size_t kTimingsInSummary = 16;           // lanes named in the summary's P2 / P2* text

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
  // The payload of a frame: without its PCI byte, nor its address byte.
  const size_t overhead = m.address == kNoAddress ? 1 : 2;
  return static_cast<double>(m.frameBytes - std::min(m.frameBytes, overhead)) / seconds;
}

// A download or upload: 34 / 35 answered positively, its 36 blocks, and 37
// (or the first refused block) that ends it.
struct Transfer {
  unsigned number = 0;
  std::string link, kind;         // "download" / "upload"
  int64_t startUs = 0, endUs = 0; // the 34 / 35's request to the last answer
  int64_t blocksEndUs = 0;        // the last block's answer
  uint64_t bytes = 0;
  size_t blocks = 0;
  double limit = 0;
  std::vector<uint64_t> exchanges;                // numbers, the 34 / 35 first
  std::vector<std::pair<int64_t, double>> points; // time, bytes/s of a block
};

// Where the P2 and P2* an ECU's answers are held against come from.
enum class TimingSource { Default, Option, Session };

const char* SourceText(TimingSource s) {
  return s == TimingSource::Option ? "option" : s == TimingSource::Session ? "session" : "default";
}

struct LaneTiming {
  int64_t us = 0;
  bool atStart = true;
  uint64_t exchange = 0;
  uint32_t p2Ms = 0, p2StarMs = 0;
  TimingSource p2From = TimingSource::Default, p2StarFrom = TimingSource::Default;
  bool Same(const LaneTiming& o) const {
    return p2Ms == o.p2Ms && p2StarMs == o.p2StarMs && p2From == o.p2From &&
           p2StarFrom == o.p2StarFrom;
  }
};

// One lane of the timeline: an ECU's link ("7E0/7E8"), or a functional
// identifier ("7DF") for the requests sent on it. The link's text is the
// lane's identity (and its label).
struct Lane {
  std::string link;
  bool functional = false;
  size_t exchanges = 0, negatives = 0, unanswered = 0, violations = 0, broken = 0, frames = 0;
  double worstMs = -1;
  uint64_t worstExchange = 0;
  std::vector<LaneTiming> timing; // what was in force from the start, then each change
};

class ReportSink : public TraceSink {
public:
  // A null file means that output wasn't asked for. The sink doesn't own the files or the job;
  // they have to outlive it.
  ReportSink(const TraceJob& job, CheckedFile* html, CheckedFile* json)
      : job_(job), html_(html), json_(json) {}

  void OnFrame(const CanFrame& f) override {
    Activity(f.us);
    CountLoad(f.us);
  }
  void OnMessage(const TraceMessage&, const TraceExchange*) override { changed_ = true; }
  void OnBroken(const TraceBroken& b) override {
    changed_ = true;
    ++LaneOf(b.link, false).broken;
    if (broken_.size() < kMaxListed)
      broken_.push_back("{\"line\":" + std::to_string(b.line) + ",\"t\":" + Rel(b.us) +
                        ",\"id\":" + JsonString(AddressedIdText(b.id, b.extended, b.address)) +
                        ",\"link\":" + JsonString(b.link) + ",\"reason\":" + JsonString(b.reason) +
                        "}");
  }
  void OnViolation(const TraceViolation& v) override {
    ++LaneOf(v.link, false).violations;
    if (violations_.size() < kMaxListed)
      violations_.push_back(
          "{\"line\":" + std::to_string(v.line) + ",\"t\":" + Rel(v.us) +
          ",\"exchange\":" + std::to_string(v.exchange) + ",\"link\":" + JsonString(v.link) +
          ",\"request\":" + JsonString(v.request) + ",\"rule\":" + JsonString(v.rule) +
          ",\"limit\":" + Number(v.limit) + ",\"measured\":" + Number(v.measured) +
          ",\"unit\":" + JsonString(v.unit) + ",\"what\":" + JsonString(v.what) + "}");
  }
  void OnSessionTiming(const TraceSessionTiming& t) override {
    Lane& lane = LaneOf(t.link, false);
    LaneTiming now;
    now.us = t.us;
    now.atStart = false;
    now.exchange = t.exchange;
    now.p2Ms = t.p2Ms;
    now.p2StarMs = t.p2StarMs;
    now.p2From = job_.analysis.p2Ms ? TimingSource::Option : TimingSource::Session;
    now.p2StarFrom = job_.analysis.p2StarMs ? TimingSource::Option : TimingSource::Session;
    if (!lane.timing.back().Same(now) && lane.timing.size() < kMaxTimings)
      lane.timing.push_back(now);
  }
  // Exchanges end in any order (a suppressed one only when the next
  // request of its service comes): each waits until every exchange that
  // began before it has ended, and goes out in the order of the requests.
  void OnExchange(const TraceExchange& e) override {
    changed_ = true;
    const unsigned transfer = NoteTransfer(e);
    CountLanes(e);
    std::string& text = held_[{e.request.startLine, e.number}];
    text = ExchangeJson(e, originUs_, transfer);
    heldBytes_ += text.size();
  }
  void OnOther(const CanFrame&) override {}
  void OnErrorFrame(const CanFrame& f) override {
    if (errorFrames_.size() < kMaxListed)
      errorFrames_.push_back(Rel(f.us));
  }

  // After each line: the exchanges whose requests began before the oldest
  // one still open go out (0: all). Asked only when something changed and
  // an exchange waits: the oldest open exchange is a walk over every stream
  // and link.
  bool Changed() const { return changed_ && !held_.empty(); }
  void Release(unsigned before) {
    changed_ = false;
    for (auto it = held_.begin();
         it != held_.end() && (before == 0 || it->first.first < before || held_.size() > kMaxHeld ||
                               heldBytes_ > kMaxHeldBytes);
         it = held_.erase(it)) {
      heldBytes_ -= it->second.size();
      Write((exchanges_++ == 0 ? "\n" : ",\n") + it->second);
    }
  }

  void Refused() { ++refused_; }
  // extraMember: another command's member of the document ("\"name\":value"), or "".
  void Finish(const AnalysisCounts& c, bool timed, const std::string& extraMember);

private:
  std::string Rel(int64_t us) const { return Seconds(us - originUs_); }

  // The same text into the page's data block and the JSON file.
  void Write(const std::string& text) {
    if (html_ != nullptr)
      html_->Write(text);
    if (json_ != nullptr)
      json_->Write(text);
  }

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

  // Frames per bin of trace time; the bins double in width (neighbours
  // merged) whenever the trace outgrows their number.
  void CountLoad(int64_t us) {
    const auto at = static_cast<uint64_t>(std::max<int64_t>(0, us - originUs_));
    while (at / static_cast<uint64_t>(loadBinUs_) >= kMaxLoadBins) {
      for (size_t i = 0; i < load_.size(); ++i)
        load_[i / 2] = (i % 2 == 0 ? 0 : load_[i / 2]) + load_[i];
      load_.resize((load_.size() + 1) / 2);
      loadBinUs_ *= 2;
    }
    const size_t bin = at / static_cast<uint64_t>(loadBinUs_);
    if (load_.size() <= bin)
      load_.resize(bin + 1, 0);
    ++load_[bin];
  }

  Lane& LaneOf(const std::string& link, bool functional) {
    const auto [it, added] = laneIndex_.try_emplace(link, lanes_.size());
    if (added) {
      Lane& lane = lanes_.emplace_back();
      lane.link = link;
      LaneTiming start;
      start.p2Ms = job_.analysis.p2Ms.value_or(kDefaultP2Ms);
      start.p2StarMs = job_.analysis.p2StarMs.value_or(kDefaultP2StarMs);
      start.p2From = job_.analysis.p2Ms ? TimingSource::Option : TimingSource::Default;
      start.p2StarFrom = job_.analysis.p2StarMs ? TimingSource::Option : TimingSource::Default;
      lane.timing.push_back(start);
    }
    Lane& lane = lanes_[it->second];
    lane.functional = lane.functional || functional;
    return lane;
  }

  // The exchange in the counts of each lane it crosses: its request's (the
  // ECU's, or the functional identifier's) and each answering ECU's.
  void CountLanes(const TraceExchange& e) {
    Lane& own = LaneOf(e.link, e.functional);
    ++own.exchanges;
    own.frames += e.request.wireFrames;
    const std::string outcome = ExchangeOutcome(e);
    if (outcome == "unanswered")
      ++own.unanswered;
    std::vector<Lane*> counted = {&own};
    for (const TraceMessage& a : e.answers) {
      Lane& lane = LaneOf(a.link, false);
      lane.frames += a.wireFrames;
      const bool first = std::find(counted.begin(), counted.end(), &lane) == counted.end();
      if (first) {
        counted.push_back(&lane);
        ++lane.exchanges;
      }
      if (IsPending(a.bytes))
        continue;
      if (RoleOf(a.bytes) != MessageRole::Positive)
        ++lane.negatives;
      const double ms = AnswerMs(e, a);
      if (ms > lane.worstMs) {
        lane.worstMs = ms;
        lane.worstExchange = e.number;
      }
    }
  }

  unsigned NoteTransfer(const TraceExchange& e);
  void EndTransfer(const std::string& link);
  void WriteList(const char* key, const std::vector<std::string>& records);
  std::string TransferJson(const Transfer& t) const;
  std::string LaneJson(const Lane& lane, size_t frames) const;
  std::string LoadJson() const;
  std::string TimingText() const;
  std::string SummaryJson(const AnalysisCounts& c, bool timed) const;

  const TraceJob& job_;
  CheckedFile* html_;
  CheckedFile* json_;
  bool started_ = false;
  int64_t originUs_ = 0, lastUs_ = 0;
  std::vector<std::string> broken_, violations_, idle_, errorFrames_;
  std::map<unsigned, std::string> transfers_;                 // by number
  std::map<std::pair<unsigned, uint64_t>, std::string> held_; // by request line and number
  size_t heldBytes_ = 0;
  bool changed_ = false;
  std::map<std::string, Transfer> open_; // link -> transfer in progress
  unsigned transferCount_ = 0;
  std::vector<Lane> lanes_;
  std::map<std::string, size_t> laneIndex_;
  std::vector<uint32_t> load_;
  int64_t loadBinUs_ = kFirstLoadBinUs;
  size_t exchanges_ = 0;
  size_t refused_ = 0;
};

// The transfer the exchange is part of (0: none).
unsigned ReportSink::NoteTransfer(const TraceExchange& e) {
  const uint8_t sid = e.request.bytes[0];
  const bool positive = ExchangeOutcome(e) == "positive";
  if ((sid == 0x34 || sid == 0x35) && positive) {
    EndTransfer(e.link);
    if (transferCount_ >= kMaxTransfers)
      return 0;
    Transfer& t = open_[e.link];
    t.number = ++transferCount_;
    t.link = e.link;
    t.kind = sid == 0x34 ? "download" : "upload";
    t.startUs = e.request.startUs;
    t.endUs = t.blocksEndUs = e.answers.back().endUs;
    t.exchanges.push_back(e.number);
    return t.number;
  }
  const auto it = open_.find(e.link);
  if (it == open_.end() || (sid != 0x36 && sid != 0x37))
    return 0;
  Transfer& t = it->second;
  const unsigned number = t.number;
  t.exchanges.push_back(e.number);
  if (!e.answers.empty())
    t.endUs = std::max(t.endUs, e.answers.back().endUs);
  if (sid == 0x37 || !positive) {
    EndTransfer(e.link);
    return number;
  }
  const TraceMessage& data = t.kind == "download" ? e.request : e.answers.back();
  const uint64_t n = data.bytes.size() > 2 ? data.bytes.size() - 2 : 0;
  const int64_t took = std::max<int64_t>(1, e.answers.back().endUs - e.request.startUs);
  t.bytes += n;
  ++t.blocks;
  t.blocksEndUs = e.answers.back().endUs;
  t.limit = std::max(t.limit, BusLimit(job_.bitrate, job_.dbitrate, data));
  t.points.emplace_back(t.blocksEndUs, static_cast<double>(n) * 1e6 / static_cast<double>(took));
  if (t.points.size() > kMaxPoints) { // neighbours merged: the plot keeps its shape
    for (size_t i = 0; 2 * i + 1 < t.points.size(); ++i)
      t.points[i] = {t.points[2 * i + 1].first,
                     (t.points[2 * i].second + t.points[2 * i + 1].second) / 2};
    t.points.resize(t.points.size() / 2);
  }
  return number;
}

std::string ReportSink::TransferJson(const Transfer& t) const {
  // The rate is the blocks' (the 34 / 35 included), up to the last block's answer.
  const double ms = static_cast<double>(t.blocksEndUs - t.startUs) / 1000.0;
  const double rate = ms > 0 ? static_cast<double>(t.bytes) * 1000.0 / ms : 0;
  std::string points, exchanges;
  for (const auto& [us, r] : t.points)
    points += (points.empty() ? "[" : ",[") + Rel(us) + "," + Number(r) + "]";
  for (const uint64_t n : t.exchanges)
    exchanges += (exchanges.empty() ? "" : ",") + std::to_string(n);
  return "{\"n\":" + std::to_string(t.number) + ",\"link\":" + JsonString(t.link) +
         ",\"kind\":" + JsonString(t.kind) + ",\"t\":" + Rel(t.startUs) +
         ",\"end\":" + Rel(t.endUs) + ",\"bytes\":" + std::to_string(t.bytes) +
         ",\"blocks\":" + std::to_string(t.blocks) + ",\"ms\":" + Number(ms) +
         ",\"rate\":" + Number(rate) + ",\"limit\":" + Number(t.limit) +
         ",\"ratio\":" + (t.limit > 0 ? Number(rate / t.limit) : std::string("null")) +
         ",\"exchanges\":[" + exchanges + "],\"points\":[" + points + "]}";
}

void ReportSink::EndTransfer(const std::string& link) {
  const auto it = open_.find(link);
  if (it == open_.end())
    return;
  transfers_[it->second.number] = TransferJson(it->second);
  open_.erase(it);
}

void ReportSink::WriteList(const char* key, const std::vector<std::string>& records) {
  std::string joined;
  for (const auto& r : records)
    joined += (joined.empty() ? "\n" : ",\n") + r;
  Write(std::string("],\n\"") + key + "\":[" + joined);
}

std::string ReportSink::LaneJson(const Lane& lane, size_t frames) const {
  std::string timing;
  for (const LaneTiming& t : lane.timing)
    timing += std::string(timing.empty() ? "" : ",") +
              "{\"t\":" + (t.atStart ? std::string("null") : Rel(t.us)) +
              ",\"exchange\":" + std::to_string(t.exchange) + ",\"p2\":" + std::to_string(t.p2Ms) +
              ",\"p2star\":" + std::to_string(t.p2StarMs) + ",\"p2From\":\"" +
              SourceText(t.p2From) + "\",\"p2starFrom\":\"" + SourceText(t.p2StarFrom) + "\"}";
  const double share =
      frames != 0 ? static_cast<double>(lane.frames) / static_cast<double>(frames) : 0;
  char shareText[32];
  std::snprintf(shareText, sizeof shareText, "%.6f", share);
  return "{\"link\":" + JsonString(lane.link) +
         ",\"functional\":" + (lane.functional ? "true" : "false") +
         ",\"exchanges\":" + std::to_string(lane.exchanges) +
         ",\"negatives\":" + std::to_string(lane.negatives) +
         ",\"unanswered\":" + std::to_string(lane.unanswered) +
         ",\"violations\":" + std::to_string(lane.violations) +
         ",\"broken\":" + std::to_string(lane.broken) +
         ",\"frames\":" + std::to_string(lane.frames) + ",\"share\":" + shareText +
         ",\"worstMs\":" + (lane.worstMs >= 0 ? Number(lane.worstMs) : std::string("null")) +
         ",\"worstExchange\":" + std::to_string(lane.worstExchange) + ",\"timing\":[" + timing +
         "]}";
}

std::string ReportSink::LoadJson() const {
  std::string bins;
  for (const uint32_t n : load_)
    bins += (bins.empty() ? "" : ",") + std::to_string(n);
  return "{\"binMs\":" + Number(static_cast<double>(loadBinUs_) / 1000.0) + ",\"frames\":[" + bins +
         "]}";
}

// "7E0/7E8 25 ms / 2000 ms; 7E1/7E9 50 ms / 5000 ms": what each ECU's
// answers were held against at the end.
std::string ReportSink::TimingText() const {
  std::string text;
  size_t named = 0, ecus = 0;
  for (const Lane& lane : lanes_) {
    if (lane.functional)
      continue;
    ++ecus;
    if (named == kTimingsInSummary)
      continue;
    const LaneTiming& t = lane.timing.back();
    text += (text.empty() ? "" : "; ") + lane.link + " " + std::to_string(t.p2Ms) + " ms / " +
            std::to_string(t.p2StarMs) + " ms";
    ++named;
  }
  if (ecus > named)
    text += "; " + std::to_string(ecus - named) + " ECUs more";
  if (!text.empty())
    return text;
  return std::to_string(job_.analysis.p2Ms.value_or(kDefaultP2Ms)) + " ms / " +
         std::to_string(job_.analysis.p2StarMs.value_or(kDefaultP2StarMs)) + " ms";
}

std::string ReportSink::SummaryJson(const AnalysisCounts& c, bool timed) const {
  std::string idle;
  for (const auto& g : idle_)
    idle += (idle.empty() ? "" : ",") + g;
  return "{\"trace\":" + JsonString(job_.path) + ",\"timed\":" + (timed ? "true" : "false") +
         ",\"start\":" + Seconds(started_ ? originUs_ : 0) +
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
         ",\"dbitrate\":" + std::to_string(job_.dbitrate) +
         ",\"timing\":" + JsonString(TimingText()) +
         ",\"timeToAnswer\":" + JsonString(kTimeToAnswer) + ",\"idle\":[" + idle + "]}";
}

void ReportSink::Finish(const AnalysisCounts& c, bool timed, const std::string& extraMember) {
  Release(0);
  while (!open_.empty())
    EndTransfer(open_.begin()->first);
  std::vector<std::string> transfers, lanes;
  for (const auto& [n, t] : transfers_)
    transfers.push_back(t);
  // Functional identifiers first, then the ECUs by their link.
  std::vector<const Lane*> order;
  for (const Lane& lane : lanes_)
    order.push_back(&lane);
  std::sort(order.begin(), order.end(), [](const Lane* a, const Lane* b) {
    return a->functional != b->functional ? a->functional : a->link < b->link;
  });
  for (const Lane* lane : order)
    lanes.push_back(LaneJson(*lane, c.frames));
  WriteList("transfers", transfers);
  WriteList("violations", violations_);
  WriteList("broken", broken_);
  WriteList("lanes", lanes);
  WriteList("errorFrames", errorFrames_);
  Write("],\n\"load\":" + LoadJson() + ",\n\"summary\":" + SummaryJson(c, timed) +
        (extraMember.empty() ? "" : ",\n" + extraMember) + "\n}\n");
}

// An empty path counts as success: the output wasn't requested, and the file simply stays closed.
// Later steps ask IsOpen to tell the difference.
bool OpenOutput(CheckedFile& file, const std::string& path, std::string& error) {
  if (path.empty() || file.Open(path))
    return true;
  error = "report: cannot create '" + path + "': " + std::strerror(errno);
  return false;
}

// The page and the JSON of the frames that feed() hands to the analyser:
// 0 with the counts, or the exit status (the reason on standard error).
using FrameFeed = std::function<int(TraceAnalyser&, ReportSink&, bool& timed, std::string& error)>;
// done() sees the analyser at the end, when everything was written.
int WriteReport(const TraceJob& job, const FrameFeed& feed, const std::string& extraMember,
                const std::function<void(const TraceAnalyser&)>& done) {
  CheckedFile html, json;
  std::string error;
  if (!OpenOutput(html, job.html, error) || !OpenOutput(json, job.json, error))
    return Fail(kExitCantCreate, error);
  const std::string head = "{\"format\":\"oxeltool report 1\",\n\"exchanges\":[";
  if (html.IsOpen())
    html.Write(kReportHead + head);
  if (json.IsOpen())
    json.Write(head);
  ReportSink sink(job, html.IsOpen() ? &html : nullptr, json.IsOpen() ? &json : nullptr);
  AnalysisSettings settings = job.analysis;
  settings.listFrames = true;
  TraceAnalyser a(settings, sink);
  bool timed = true;
  if (const int status = feed(a, sink, timed, error); status != 0)
    return Fail(status, error);
  a.Finish();
  sink.Finish(a.Counts(), timed, extraMember);
  if (html.IsOpen())
    html.Write(kReportTail);
  for (auto* f : {&html, &json})
    if (f->IsOpen())
      if (const std::string e = f->Close(); !e.empty())
        return Fail(kExitIoError, "report: " + e);
  if (done)
    done(a);
  return kExitPositive;
}

// After each frame or line: the exchanges that can go out, in order.
void ReleaseHeld(TraceAnalyser& a, ReportSink& sink) {
  if (sink.Changed())
    sink.Release(a.OldestOpenExchangeLine());
}

} // namespace

int WriteFramesReport(const TraceJob& job, const std::vector<CanFrame>& frames,
                      const std::string& extraMember) {
  return WriteReport(job,
                     [&](TraceAnalyser& a, ReportSink& sink, bool&, std::string&) {
                       for (const CanFrame& f : frames) {
                         a.Feed(f);
                         ReleaseHeld(a, sink);
                       }
                       return 0;
                     },
                     extraMember, {});
}

int RunTraceReport(const TraceJob& job) {
  AnalysisCounts c;
  const int status = WriteReport(
      job,
      [&](TraceAnalyser& a, ReportSink& sink, bool& timed, std::string& error) {
        return ReadTrace(
            job.path, "report", a, [&](unsigned, const std::string&) { sink.Refused(); },
            [&] { ReleaseHeld(a, sink); }, timed, error);
      },
      "",
      [&](const TraceAnalyser& a) {
        c = a.Counts();
        Out("report: %zu exchanges, %zu timing violations, %zu broken messages%s%s%s%s\n",
            c.exchanges, c.violations, c.broken, job.html.empty() ? "" : "; page ",
            job.html.c_str(), job.json.empty() ? "" : "; JSON ", job.json.c_str());
        PrintAddressingHint("report", a);
      });
  if (status != 0)
    return status;
  // The page is written either way; the status is check's, so that a CI
  // job that reports instead of checking fails alike.
  return TraceVerdict("report", c);
}

} // namespace oxeltool
