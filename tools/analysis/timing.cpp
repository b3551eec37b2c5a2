// SPDX-License-Identifier: MIT
#include "analysis/timing.h"

#include <algorithm>
#include <cstdio>

#include "isotpcodec.h"

namespace oxeltool {

namespace {

enum Pci { kSingle = 0, kFirst = 1, kConsecutive = 2, kFlowControl = 3 };

// The message bytes of a single frame (both forms) whose PCI follows
// addressBytes bytes of address; empty when malformed.
std::vector<uint8_t> SinglePayload(const std::vector<uint8_t>& d, size_t addressBytes) {
  const isotp::Pci pci = isotp::ParsePci(d, addressBytes);
  if (pci.kind != isotp::FrameKind::Single)
    return {};
  const auto begin = d.begin() + static_cast<long>(pci.dataOffset);
  return {begin, begin + static_cast<long>(pci.length)};
}

bool IsTesterPresent(const std::vector<uint8_t>& m) {
  return m.size() == 2 && m[0] == 0x3E && (m[1] == 0x00 || m[1] == 0x80);
}
bool IsTesterPresentAnswer(const std::vector<uint8_t>& m) {
  return m.size() == 2 && m[0] == 0x7E && m[1] == 0x00;
}

bool OfTheExchange(const TimedFrame& f, uint32_t txId, uint32_t rxId, size_t addressBytes) {
  return f.data.size() > addressBytes && ((f.tx && f.id == txId) || (!f.tx && f.id == rxId));
}

// Statistics of the time between neighbouring consecutive frames of one block. Frames at 0, 10 and
// 20 ms, a new block, then 50 and 62 ms give the gaps 10, 10 and 12; the 30 ms spent between the
// blocks are not counted.
struct GapTracker {
  bool haveLast = false;
  double last = 0;
  double sum = 0;
  GapStats stats;
  void Frame(double t) {
    if (haveLast) {
      const double gap = t - last;
      // The first gap sets both ends, because a minimum left at its initial 0 would never rise.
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
  // The gaps into the report's stats, keeping the STmin noted there.
  void Into(GapStats& out) const {
    // The flow control handlers write STmin straight into the report and the tracker never knows
    // it, so a plain copy would erase it.
    const auto stMin = out.stMin;
    out = stats;
    out.stMin = stMin;
  }
};

// The frames of one exchange read in order: one handler per direction and
// frame kind, the messages rebuilt by the codec's reassembler (one per
// direction), so the byte counts are the codec's and not kept twice.
class TimingAnalyser {
public:
  TimingAnalyser(bool requestIsTesterPresent, size_t addressBytes)
      : requestIsTesterPresent_(requestIsTesterPresent), a_(addressBytes),
        ours_(size_t{1} << 30, addressBytes), theirs_(size_t{1} << 30, addressBytes) {}

  // Every frame has more than a_ bytes (OfTheExchange).
  void Feed(const TimedFrame& f) {
    switch (static_cast<Pci>(f.data[a_] >> 4)) {
    case kSingle:
      return f.tx ? OurSingle(f) : TheirSingle(f);
    case kFirst:
      return f.tx ? OurFirst(f) : TheirFirst(f);
    case kConsecutive:
      return f.tx ? OurConsecutive(f) : TheirConsecutive(f);
    case kFlowControl:
      return f.tx ? OurFlowControl(f) : TheirFlowControl(f);
    default:
      return;
    }
  }

  TimingReport Finish() {
    r_.requestSeen = requestStart_.has_value();
    ourCf_.Into(r_.ourCfs);
    theirCf_.Into(r_.theirCfs);
    // With a request at 0 ms, a pending answer at 20, a first frame at 100 and the last
    // consecutive frame at 130, firstAnswerMs is 20, pendingAddedMs 80, responseTransferMs 30 and
    // exchangeMs 130.
    if (firstPending_ && answerStart_)
      r_.pendingAddedMs = *answerStart_ - *firstPending_;
    // answerDone_ implies that both answer times are set. An answer that broke off midway has a
    // start but no end, and gets no transfer time.
    if (answerDone_)
      r_.responseTransferMs = *answerEnd_ - *answerStart_;
    if (answerDone_ && requestStart_)
      r_.exchangeMs = *answerEnd_ - *requestStart_;
    return r_;
  }

private:
  // ---------------------------------------------------------- our frames
  // The request: the first single frame that is not a keep-alive (unless
  // the keep-alive is all there is), or the first first frame.
  void OurSingle(const TimedFrame& f) {
    if (requestStart_)
      return;
    const auto m = SinglePayload(f.data, a_);
    if (m.empty() || (IsTesterPresent(m) && !requestIsTesterPresent_))
      return;
    requestStart_ = requestEnd_ = f.ms;
    r_.requestBytes = m.size();
    sid_ = m[0];
  }

  void OurFirst(const TimedFrame& f) {
    // The order matters: once a request has started, the reassembler is not fed another first
    // frame that could disturb the message being rebuilt.
    if (requestStart_ || ours_.Feed(f.data) != isotp::Reassembler::Result::Started)
      return;
    // requestEnd_ stays unset until the last consecutive frame, which keeps their frames from
    // being taken as an answer too early.
    requestStart_ = ourFf_ = f.ms;
    r_.requestBytes = ours_.Expected();
    sid_ = ours_.Message().empty() ? 0 : ours_.Message()[0];
  }

  void OurConsecutive(const TimedFrame& f) {
    if (!ourFf_ || requestEnd_)
      return;
    ourCf_.Frame(f.ms);
    // If the message never completes, requestEnd_ stays unset and no answer is measured.
    if (ours_.Feed(f.data) == isotp::Reassembler::Result::Complete)
      requestEnd_ = f.ms;
  }

  // Our flow control for their segmented answer.
  void OurFlowControl(const TimedFrame& f) {
    if (!theirFf_)
      return;
    if (!r_.theirFfToOurFcMs)
      r_.theirFfToOurFcMs = f.ms - *theirFf_;
    if (f.data.size() >= a_ + 3)
      r_.theirCfs.stMin = f.data[a_ + 2];
    theirCf_.NewBlock();
  }

  // -------------------------------------------------------- their frames
  // Their flow control for our segmented request.
  void TheirFlowControl(const TimedFrame& f) {
    if (!ourFf_ || requestEnd_)
      return;
    if (!r_.ourFfToTheirFcMs)
      r_.ourFfToTheirFcMs = f.ms - *ourFf_;
    if ((f.data[a_] & 0x0F) == isotp::kWait)
      ++r_.theirWaitFrames;
    else if (f.data.size() >= a_ + 3)
      r_.ourCfs.stMin = f.data[a_ + 2];
    ourCf_.NewBlock();
  }

  // The answer comes after the whole request and counts until it is done.
  bool AnswerExpected() const { return requestEnd_ && !answerDone_; }

  void TheirSingle(const TimedFrame& f) {
    if (!AnswerExpected() || answerStart_)
      return;
    const auto m = SinglePayload(f.data, a_);
    if (m.empty() || (IsTesterPresentAnswer(m) && sid_ != 0x3E))
      return;
    NoteFirstAnswer(f.ms);
    if (m.size() == 3 && m[0] == 0x7F && m[1] == sid_ && m[2] == 0x78) {
      ++r_.pending;
      if (!firstPending_)
        firstPending_ = f.ms;
      return;
    }
    answerStart_ = answerEnd_ = f.ms;
    r_.responseBytes = m.size();
    answerDone_ = true;
  }

  void TheirFirst(const TimedFrame& f) {
    // The reassembler is fed last, when the request is complete and no answer has begun.
    if (!AnswerExpected() || answerStart_ ||
        theirs_.Feed(f.data) != isotp::Reassembler::Result::Started)
      return;
    NoteFirstAnswer(f.ms);
    answerStart_ = theirFf_ = f.ms;
    r_.responseBytes = theirs_.Expected();
  }

  void TheirConsecutive(const TimedFrame& f) {
    if (!AnswerExpected() || !theirFf_)
      return;
    theirCf_.Frame(f.ms);
    if (theirs_.Feed(f.data) == isotp::Reassembler::Result::Complete) {
      answerEnd_ = f.ms;
      answerDone_ = true;
    }
  }

  void NoteFirstAnswer(double t) {
    // Callers have checked AnswerExpected, so requestEnd_ is set. Later calls change nothing,
    // which keeps the time of the first pending answer.
    if (!r_.firstAnswerMs)
      r_.firstAnswerMs = t - *requestEnd_;
  }

  const bool requestIsTesterPresent_;
  const size_t a_; // address bytes in front of every PCI
  TimingReport r_;
  isotp::Reassembler ours_, theirs_;
  // These times are also the state: an unset one means the event has not happened yet, and the
  // handlers decide by that what to accept.
  std::optional<double> requestStart_, requestEnd_, ourFf_, theirFf_, answerStart_, answerEnd_,
      firstPending_;
  uint8_t sid_ = 0;
  bool answerDone_ = false;
  GapTracker ourCf_, theirCf_;
};

// Whether the keep-alive is the request itself: no first frame and no other
// single frame was sent.
bool RequestIsTesterPresent(const std::vector<const TimedFrame*>& frames, size_t addressBytes) {
  for (const auto* f : frames) {
    const int pci = f->data[addressBytes] >> 4;
    if (f->tx && (pci == kFirst ||
                  (pci == kSingle && !IsTesterPresent(SinglePayload(f->data, addressBytes)))))
      return false;
  }
  return true;
}

} // namespace

double StMinUs(uint8_t value, bool strict) {
  // 0x0A is 10000 us either way, but 0xF1 is 100 us when strict and 241000 us otherwise.
  if (!strict)
    return value * 1000.0;
  return static_cast<double>(isotp::StMinDuration(value).count());
}

TimingReport AnalyzeTiming(const std::vector<TimedFrame>& all, uint32_t txId, uint32_t rxId,
                           size_t addressBytes) {
  std::vector<const TimedFrame*> frames;
  for (const auto& f : all)
    if (OfTheExchange(f, txId, rxId, addressBytes))
      frames.push_back(&f);
  TimingAnalyser analyser(RequestIsTesterPresent(frames, addressBytes), addressBytes);
  for (const auto* f : frames)
    analyser.Feed(*f);
  return analyser.Finish();
}

namespace {

// A sent frame that is not a keep-alive makes keep-alives noise.
bool OnlyKeepAliveSent(const std::vector<TimedFrame>& frames, uint32_t txId, size_t addressBytes) {
  for (const auto& f : frames)
    if (f.tx && f.id == txId && f.data.size() > addressBytes &&
        !IsTesterPresent(SinglePayload(f.data, addressBytes)))
      return false;
  return true;
}

bool IsKeepAlive(const TimedFrame& f, size_t addressBytes) {
  const auto m = SinglePayload(f.data, addressBytes);
  return f.tx ? IsTesterPresent(m) : IsTesterPresentAnswer(m);
}

// "-> FF", "<- CF", ... for each frame of the exchange; keep-alive frames
// left out unless they are the exchange.
std::vector<std::pair<int, bool>> FrameKinds(const std::vector<TimedFrame>& frames, uint32_t txId,
                                             uint32_t rxId, size_t addressBytes) {
  const bool keepAliveOnly = OnlyKeepAliveSent(frames, txId, addressBytes);
  std::vector<std::pair<int, bool>> kinds; // PCI kind, sent by us
  for (const auto& f : frames) {
    if (!OfTheExchange(f, txId, rxId, addressBytes))
      continue;
    const int pci = f.data[addressBytes] >> 4;
    if (pci > kFlowControl || (pci == kSingle && !keepAliveOnly && IsKeepAlive(f, addressBytes)))
      continue;
    kinds.emplace_back(pci, f.tx);
  }
  return kinds;
}

} // namespace

std::string FrameSummary(const std::vector<TimedFrame>& frames, uint32_t txId, uint32_t rxId,
                         size_t addressBytes) {
  static const char* const kKinds[] = {"SF", "FF", "CF", "FC"};
  const auto kinds = FrameKinds(frames, txId, rxId, addressBytes);
  std::string out;
  // Runs of consecutive frames in one direction are joined: "<- 3 CF".
  for (size_t i = 0; i < kinds.size();) {
    size_t run = 1;
    while (kinds[i].first == kConsecutive && i + run < kinds.size() && kinds[i + run] == kinds[i])
      ++run;
    out += (out.empty() ? "" : ", ") + std::string(kinds[i].second ? "-> " : "<- ") +
           (run > 1 ? std::to_string(run) + " " : "") + kKinds[kinds[i].first];
    i += run;
  }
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
  // Guards the division, as frames with equal stamps take 0 ms. 62 bytes in 31 ms give 2000
  // bytes/s.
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
  // Only the label goes through the fixed buffer; the value is appended as a string and may have
  // any length.
  std::snprintf(b, sizeof b, "  %-28s ", label);
  out += b;
  out += value;
  out += '\n';
}

} // namespace

std::string FormatTiming(const TimingReport& r, bool strict) {
  std::string out = "timing (host time stamps):\n";
  // All other figures depend on a request having been seen, so the report ends here without one.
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
  // Without a final answer there is no added time to show, and the text says "the rest" instead.
  if (r.pending)
    Line(out, "response pending",
         std::to_string(r.pending) + " answers (NRC 0x78), added " +
             (r.pendingAddedMs ? Ms(*r.pendingAddedMs) : std::string("the rest")));
  // A single-frame answer starts and ends at the same time; its transfer of 0 ms is left out.
  if (r.responseTransferMs && *r.responseTransferMs > 0)
    Line(out, "response transfer", Rate(r.responseBytes, *r.responseTransferMs));
  // Bytes of both directions over the whole exchange, so the ECU's thinking time lowers this rate
  // but not the one above.
  if (r.exchangeMs)
    Line(out, "throughput", Rate(r.requestBytes + r.responseBytes, *r.exchangeMs));
  return out;
}

} // namespace oxeltool
