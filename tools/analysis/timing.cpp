#include "analysis/timing.h"

#include <algorithm>
#include <cstdio>

#include "isotpcodec.h"

namespace oxeltool {

namespace {

enum Pci { kSingle = 0, kFirst = 1, kConsecutive = 2, kFlowControl = 3 };

// The message bytes of a single frame (both forms); empty when malformed.
std::vector<uint8_t> SinglePayload(const std::vector<uint8_t>& d) {
  const isotp::Pci pci = isotp::ParsePci(d);
  if (pci.kind != isotp::FrameKind::Single)
    return {};
  const auto begin = d.begin() + static_cast<long>(pci.dataOffset);
  return {begin, begin + static_cast<long>(pci.length)};
}

// Announced length and bytes carried by a first frame (both forms).
bool FirstFrame(const std::vector<uint8_t>& d, size_t& total, size_t& carried, size_t& offset) {
  const isotp::Pci pci = isotp::ParsePci(d);
  if (pci.kind != isotp::FrameKind::First)
    return false;
  total = pci.length;
  offset = pci.dataOffset;
  carried = d.size() - pci.dataOffset;
  return true;
}

bool IsTesterPresent(const std::vector<uint8_t>& m) {
  return m.size() == 2 && m[0] == 0x3E && (m[1] == 0x00 || m[1] == 0x80);
}
bool IsTesterPresentAnswer(const std::vector<uint8_t>& m) {
  return m.size() == 2 && m[0] == 0x7E && m[1] == 0x00;
}

struct GapTracker {
  bool haveLast = false;
  double last = 0;
  double sum = 0;
  GapStats stats;
  void Frame(double t) {
    if (haveLast) {
      const double gap = t - last;
      if (stats.gaps == 0) {
        stats.minMs = stats.maxMs = gap;
      } else {
        stats.minMs = std::min(stats.minMs, gap);
        stats.maxMs = std::max(stats.maxMs, gap);
      }
      ++stats.gaps;
      sum += gap;
      stats.avgMs = sum / stats.gaps;
    }
    haveLast = true;
    last = t;
  }
  void NewBlock() { haveLast = false; }
};

} // namespace

double StMinUs(uint8_t value, bool strict) {
  if (!strict)
    return value * 1000.0;
  return static_cast<double>(isotp::StMinDuration(value).count());
}

TimingReport AnalyzeTiming(const std::vector<TimedFrame>& all, uint32_t txId, uint32_t rxId) {
  TimingReport r;
  std::vector<const TimedFrame*> frames;
  for (const auto& f : all)
    if (!f.data.empty() && ((f.tx && f.id == txId) || (!f.tx && f.id == rxId)))
      frames.push_back(&f);

  // The request is the first sent message that is not a keep-alive, unless
  // the keep-alive is all there is.
  bool requestIsTesterPresent = true;
  for (const auto* f : frames)
    if (f->tx && ((f->data[0] >> 4) == kFirst ||
                  ((f->data[0] >> 4) == kSingle && !IsTesterPresent(SinglePayload(f->data))))) {
      requestIsTesterPresent = false;
      break;
    }

  std::optional<double> requestStart, requestEnd, ourFf, theirFf, answerStart, answerEnd,
      firstPending;
  uint8_t sid = 0;
  size_t txRemaining = 0, rxRemaining = 0;
  GapTracker ourCf, theirCf;
  bool answerDone = false;

  for (const auto* f : frames) {
    const double t = f->ms;
    const auto& d = f->data;
    const int pci = d[0] >> 4;
    if (f->tx) {
      if (pci == kSingle && !requestStart) {
        auto m = SinglePayload(d);
        if (m.empty() || (IsTesterPresent(m) && !requestIsTesterPresent))
          continue;
        requestStart = requestEnd = t;
        r.requestBytes = m.size();
        sid = m[0];
      } else if (pci == kFirst && !requestStart) {
        size_t total = 0, carried = 0, first = 0;
        if (!FirstFrame(d, total, carried, first))
          continue;
        requestStart = ourFf = t;
        r.requestBytes = total;
        txRemaining = total > carried ? total - carried : 0;
        sid = d.size() > first ? d[first] : 0;
      } else if (pci == kConsecutive && ourFf && !requestEnd) {
        ourCf.Frame(t);
        const size_t carried = d.size() - 1;
        txRemaining = txRemaining > carried ? txRemaining - carried : 0;
        if (txRemaining == 0)
          requestEnd = t;
      } else if (pci == kFlowControl && theirFf) {
        if (!r.theirFfToOurFcMs)
          r.theirFfToOurFcMs = t - *theirFf;
        if (d.size() >= 3)
          r.theirCfs.stMin = d[2];
        theirCf.NewBlock();
      }
      continue;
    }
    // Received.
    if (pci == kFlowControl) {
      if (ourFf && !requestEnd) {
        if (!r.ourFfToTheirFcMs)
          r.ourFfToTheirFcMs = t - *ourFf;
        if ((d[0] & 0x0F) == 1)
          ++r.theirWaitFrames;
        else if (d.size() >= 3)
          r.ourCfs.stMin = d[2];
        ourCf.NewBlock();
      }
      continue;
    }
    if (!requestEnd || answerDone)
      continue;
    if (pci == kSingle && !answerStart) {
      auto m = SinglePayload(d);
      if (m.empty() || (IsTesterPresentAnswer(m) && sid != 0x3E))
        continue;
      if (!r.firstAnswerMs)
        r.firstAnswerMs = t - *requestEnd;
      if (m.size() == 3 && m[0] == 0x7F && m[1] == sid && m[2] == 0x78) {
        ++r.pending;
        if (!firstPending)
          firstPending = t;
        continue;
      }
      answerStart = answerEnd = t;
      r.responseBytes = m.size();
      answerDone = true;
    } else if (pci == kFirst && !answerStart) {
      size_t total = 0, carried = 0, first = 0;
      if (!FirstFrame(d, total, carried, first))
        continue;
      if (!r.firstAnswerMs)
        r.firstAnswerMs = t - *requestEnd;
      answerStart = theirFf = t;
      r.responseBytes = total;
      rxRemaining = total > carried ? total - carried : 0;
    } else if (pci == kConsecutive && theirFf) {
      theirCf.Frame(t);
      const size_t carried = d.size() - 1;
      rxRemaining = rxRemaining > carried ? rxRemaining - carried : 0;
      if (rxRemaining == 0) {
        answerEnd = t;
        answerDone = true;
      }
    }
  }

  r.requestSeen = requestStart.has_value();
  r.ourCfs.gaps = ourCf.stats.gaps;
  r.ourCfs.minMs = ourCf.stats.minMs;
  r.ourCfs.avgMs = ourCf.stats.avgMs;
  r.ourCfs.maxMs = ourCf.stats.maxMs;
  r.theirCfs.gaps = theirCf.stats.gaps;
  r.theirCfs.minMs = theirCf.stats.minMs;
  r.theirCfs.avgMs = theirCf.stats.avgMs;
  r.theirCfs.maxMs = theirCf.stats.maxMs;
  if (firstPending && answerStart)
    r.pendingAddedMs = *answerStart - *firstPending;
  if (answerStart && answerEnd && answerDone)
    r.responseTransferMs = *answerEnd - *answerStart;
  if (requestStart && answerEnd && answerDone)
    r.exchangeMs = *answerEnd - *requestStart;
  return r;
}

std::string FrameSummary(const std::vector<TimedFrame>& frames, uint32_t txId, uint32_t rxId) {
  static const char* const kKinds[] = {"SF", "FF", "CF", "FC"};
  bool requestIsTesterPresent = true;
  for (const auto& f : frames)
    if (f.tx && f.id == txId && !f.data.empty() && !IsTesterPresent(SinglePayload(f.data))) {
      requestIsTesterPresent = false;
      break;
    }
  std::string out;
  std::string lastKind;
  unsigned run = 0;
  auto flush = [&] {
    if (run == 0)
      return;
    if (!out.empty())
      out += ", ";
    out += lastKind.substr(0, 3);
    if (run > 1)
      out += std::to_string(run) + " ";
    out += lastKind.substr(3);
  };
  for (const auto& f : frames) {
    if (f.data.empty() || !((f.tx && f.id == txId) || (!f.tx && f.id == rxId)))
      continue;
    const int pci = f.data[0] >> 4;
    if (pci > kFlowControl)
      continue;
    if (pci == kSingle && !requestIsTesterPresent) {
      const auto m = SinglePayload(f.data);
      if ((f.tx && IsTesterPresent(m)) || (!f.tx && IsTesterPresentAnswer(m)))
        continue;
    }
    std::string kind = std::string(f.tx ? "-> " : "<- ") + kKinds[pci];
    if (kind == lastKind && pci == kConsecutive) {
      ++run;
      continue;
    }
    flush();
    lastKind = kind;
    run = 1;
  }
  flush();
  return out;
}

namespace {

std::string Ms(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.3f ms", v);
  return b;
}

std::string Rate(size_t bytes, double ms) {
  char b[96];
  if (ms > 0)
    std::snprintf(b, sizeof b, "%zu bytes in %.3f ms = %.0f bytes/s", bytes, ms,
                  static_cast<double>(bytes) * 1000.0 / ms);
  else
    std::snprintf(b, sizeof b, "%zu bytes in one frame", bytes);
  return b;
}

// Gaps in microseconds: STmin 0xF1-0xF9 asks for 100-900 us.
std::string Gaps(const GapStats& g, const char* who, bool strict) {
  char b[160];
  std::snprintf(b, sizeof b, "%u gaps, min %.0f / avg %.0f / max %.0f us", g.gaps, g.minMs * 1000,
                g.avgMs * 1000, g.maxMs * 1000);
  std::string s = b;
  if (g.stMin) {
    std::snprintf(b, sizeof b, " (%s STmin 0x%02X = %.0f us)", who, *g.stMin,
                  StMinUs(*g.stMin, strict));
    s += b;
  }
  return s;
}

void Line(std::string& out, const char* label, const std::string& value) {
  char b[48];
  std::snprintf(b, sizeof b, "  %-28s ", label);
  out += b;
  out += value;
  out += '\n';
}

} // namespace

std::string FormatTiming(const TimingReport& r, bool strict) {
  std::string out = "timing (host time stamps):\n";
  if (!r.requestSeen) {
    Line(out, "request", "no request frame seen");
    return out;
  }
  Line(out, "request end -> answer", r.firstAnswerMs ? Ms(*r.firstAnswerMs) : "no answer frame");
  if (r.ourFfToTheirFcMs) {
    std::string v = Ms(*r.ourFfToTheirFcMs);
    if (r.theirWaitFrames)
      v += "; " + std::to_string(r.theirWaitFrames) + " FC WAIT frames in all";
    Line(out, "our FF -> their FC", v);
  }
  if (r.theirFfToOurFcMs)
    Line(out, "their FF -> our FC", Ms(*r.theirFfToOurFcMs));
  if (r.ourCfs.gaps)
    Line(out, "our CF gaps", Gaps(r.ourCfs, "they asked", strict));
  if (r.theirCfs.gaps)
    Line(out, "their CF gaps", Gaps(r.theirCfs, "we asked", strict));
  if (r.pending)
    Line(out, "response pending",
         std::to_string(r.pending) + " answers (NRC 0x78), added " +
             (r.pendingAddedMs ? Ms(*r.pendingAddedMs) : std::string("the rest")));
  if (r.responseTransferMs && *r.responseTransferMs > 0)
    Line(out, "response transfer", Rate(r.responseBytes, *r.responseTransferMs));
  if (r.exchangeMs)
    Line(out, "throughput", Rate(r.requestBytes + r.responseBytes, *r.exchangeMs));
  return out;
}

} // namespace oxeltool
