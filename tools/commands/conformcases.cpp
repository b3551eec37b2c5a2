// SPDX-License-Identifier: MIT
// The cases of the conformance bench, one function each, and their table.
// A case sends, watches, and gives its verdict through CaseResult: Fail with
// what the ECU did wrong, NotApplicable with what the ECU does not offer for
// the case to run. What every case shares is in conformbench.cpp.
#include <algorithm>
#include <cstdio>

#include "base/names.h"
#include "commands/conform.h"
#include "session/refusals.h"

namespace oxeltool {

namespace {

constexpr double kNBsMs = static_cast<double>(kNBsUs) / 1000.0;
constexpr double kNCrMs = static_cast<double>(kNCrUs) / 1000.0;
// The receiver's performance requirement: (N_Br + N_Ar) < 0.9 * N_Bs.
constexpr double kNBrMaxMs = 0.9 * kNBsMs;
// Beyond a timeout the bench waits this much longer before it acts: the
// ECU's timer has surely run out then, even on a loaded machine.
constexpr double kTimerMarginMs = 500;
// How long the bench watches for a frame that must not come (after a block
// of our block size, after FC WAIT, overflow or a late flow control).
constexpr double kWatchMs = 300;
// Our FC WAITs: so many, this far apart; together longer than N_Bs, which
// each of them restarts.
constexpr int kWaits = 3;
constexpr double kWaitIntervalMs = 600;
// Wrong keys the bench sends at most before it expects NRC 0x36.
constexpr int kMaxAttempts = 10;
// The service no ECU knows (reserved by ISO 14229-1), and an identifier
// hardly any ECU has: the probes of the NRC cases.
constexpr uint8_t kUnknownService = 0x3C;

std::string Ms(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.3f ms", v);
  return b;
}

std::string HexOf(const Bytes& b) {
  return Hex(b.data(), std::min<size_t>(b.size(), 12)) + (b.size() > 12 ? " ..." : "");
}

std::string NrcText(uint8_t nrc) {
  return Hex(&nrc, 1) + " (" + NrcName(nrc) + ")";
}

// Asks 3E 00 and expects 7E 00: the ECU serves requests again.
void ExpectServed(Bench& b, CaseResult& r, const std::string& after) {
  const BenchExchange x = b.Ask({0x3E, 0x00});
  r.Step("3E 00 -> " + x.Describe());
  if (!x.Positive())
    r.Fail("the next request (3E 00) " + after + " was not answered: " + x.Describe());
}

// Expects no answer (no single or first frame of the ECU) from now for the
// answer window; else fails with the text and the answer, read to its end:
// an ECU left waiting for our flow control would answer what follows late.
void ExpectNoAnswer(Bench& b, CaseResult& r, const std::string& failure) {
  if (const auto e = b.FirstMessageFrame(b.link.Now() + b.AnswerWindowMs()))
    r.Fail(failure + ": " + HexOf(ReceiveFrom(b.link, *e, {}).bytes));
}

// The timing violations of a rule in the case's frames become failures.
// The first one is the reason, the others are counted.
void FailOnViolations(Bench& b, CaseResult& r, const std::vector<std::string>& rules) {
  size_t more = 0;
  bool reported = false;
  for (const TraceViolation& v : b.Violations(r)) {
    if (std::find(rules.begin(), rules.end(), v.rule) == rules.end())
      continue;
    if (reported) {
      ++more;
      continue;
    }
    reported = true;
    char b2[160];
    if (v.unit == "ms")
      std::snprintf(b2, sizeof b2, "%s: limit %.3f ms, measured %.3f ms", v.rule.c_str(), v.limit,
                    v.measured);
    else if (v.unit == "frames")
      std::snprintf(b2, sizeof b2, "%s: limit %.0f frames, measured %.0f", v.rule.c_str(), v.limit,
                    v.measured);
    else
      std::snprintf(b2, sizeof b2, "%s", v.rule.c_str());
    r.Fail(std::string(b2) + " (" + v.what + ")");
  }
  if (more != 0)
    r.Step("and " + std::to_string(more) + " more timing violations of the kind");
}

// ================================================================ receiving
// The ECU as the receiver of our segmented messages.

// Our first frame, taken with the ECU's flow control, and the first
// `consecutives` consecutive frames: false with the case failed (a correct
// ECU answers every first frame).
bool StartSegmented(SegmentedSend& s, CaseResult& r, size_t consecutives = 0) {
  std::string problem;
  if (!s.Start(problem)) {
    r.Fail("our first frame: " + problem);
    return false;
  }
  r.Step("our first frame of " + std::to_string(s.Consecutives()) +
         " consecutive frames: the ECU's flow control came");
  if (!s.SendUpTo(consecutives, problem)) {
    r.Fail("our consecutive frames: " + problem);
    return false;
  }
  return true;
}

void WrongSequenceNumber(Bench& b, CaseResult& r) {
  SegmentedSend s(b.link, b.LongMessage(4));
  std::string problem;
  if (!StartSegmented(s, r, 1))
    return;
  // The second consecutive frame with SN 3 where 2 is due, as after a lost
  // frame; the rest follows as if nothing had happened.
  s.SendWithSequence(3);
  s.SendRest(problem, true);
  r.Step("CF 1 with SN 1, CF 2 with SN 3 (2 due), the rest with SN 3 and 4");
  ExpectNoAnswer(b, r, "the ECU answered the message whose second consecutive frame had SN 3");
  ExpectServed(b, r, "after the wrong sequence number");
}

void NewMessage(Bench& b, CaseResult& r) {
  std::string problem;
  // A single frame in the middle: it is served, the old message is gone.
  {
    SegmentedSend old(b.link, b.LongMessage(3));
    if (!StartSegmented(old, r, 1))
      return;
    b.link.Send(b.link.SingleFrame({0x3E, 0x00}));
    const auto m = ReceiveMessage(b.link, b.link.Now() + b.AnswerWindowMs(), {});
    r.Step("after CF 1: a single frame 3E 00 -> " + (m ? HexOf(m->bytes) : "no answer"));
    if (!m || m->bytes != Bytes{0x7E, 0x00})
      r.Fail("the single frame 3E 00 during the reception was not served (" +
             (m ? HexOf(m->bytes) : std::string("no answer")) + ")");
    old.SendRest(problem, true);
    ExpectNoAnswer(b, r, "the rest of the interrupted message was glued to it and answered");
  }
  // A first frame in the middle: its message is served instead.
  SegmentedSend old(b.link, b.LongMessage(3));
  if (!StartSegmented(old, r, 1))
    return;
  SegmentedSend fresh(b.link, b.LongMessage(2));
  if (!fresh.Start(problem) || !fresh.SendRest(problem)) {
    r.Fail("a first frame during the reception: " + problem);
    b.ReceptionMayBeOpenSince(b.link.Now());
    return;
  }
  const auto m = ReceiveMessage(b.link, b.link.Now() + b.AnswerWindowMs(), {});
  r.Step("after CF 1: a new message of " + std::to_string(fresh.Consecutives()) +
         " consecutive frames -> " + (m ? HexOf(m->bytes) : "no answer"));
  if (!m || !m->complete)
    r.Fail("the message begun by a first frame during the reception was not answered");
  old.SendRest(problem, true);
  ExpectNoAnswer(b, r, "the rest of the interrupted message was answered");
}

void ConsecutiveFrameTimeout(Bench& b, CaseResult& r) {
  SegmentedSend s(b.link, b.LongMessage(3));
  std::string problem;
  if (!StartSegmented(s, r, 1))
    return;
  // Silence past N_Cr, then the rest of the message.
  if (!b.link.SleepUntil(s.LastSentMs() + kNCrMs + kTimerMarginMs))
    return r.Fail("cancelled");
  s.SendRest(problem, true);
  r.Step("after CF 1 a pause of " + Ms(kNCrMs + kTimerMarginMs) + ", then the other " +
         std::to_string(s.Consecutives() - 1) + " consecutive frames");
  ExpectNoAnswer(b, r, "the ECU took consecutive frames after N_Cr and answered the message");
  ExpectServed(b, r, "after N_Cr");
}

void Overflow(Bench& b, CaseResult& r) {
  // The escape first frame with the largest length there is, 4 GiB - 1.
  Bytes ff{0x10, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
  ff.resize(ff.size() + b.link.FirstFrameData(0xFFFFFFFF), 0x22);
  b.link.Send(ff);
  const double sent = b.link.LastSendMs();
  for (;;) {
    const auto e = b.link.Next(b.link.Now() + kNBsMs + kTimerMarginMs);
    if (!e)
      return r.Fail("no flow control for a first frame announcing 4294967295 bytes");
    if (e->pci.kind != isotp::FrameKind::FlowControl)
      continue;
    r.Step("first frame announcing 4294967295 bytes -> " + Hex(e->pdu) + " after " +
           Ms(e->ms - sent));
    if (e->pci.flowStatus == isotp::kWait)
      continue;
    if (e->pci.flowStatus != isotp::kOverflow) {
      r.Fail("flow status " + std::to_string(e->pci.flowStatus) +
             " to a first frame of 4294967295 bytes, not 2 (overflow)");
      b.ReceptionMayBeOpenSince(sent);
    }
    return;
  }
}

void UnknownPci(Bench& b, CaseResult& r) {
  // Outside a reception the frame leaves no trace.
  b.link.Send({0x50, 0x3E, 0x00});
  ExpectNoAnswer(b, r, "the ECU answered a frame of the unknown type 5");
  r.Step("a frame 50 3E 00 of the unknown type 5: no answer");
  SegmentedSend s(b.link, b.LongMessage(3));
  std::string problem;
  if (!StartSegmented(s, r, 1))
    return;
  s.SendOther({0x40, 0x22, 0xF1, 0x90});
  if (!s.SendRest(problem))
    return r.Fail(problem);
  const auto m = ReceiveMessage(b.link, s.LastSentMs() + b.AnswerWindowMs(), {});
  r.Step("after CF 1 a frame 40 22 F1 90 of the unknown type 4, then the rest -> " +
         (m ? HexOf(m->bytes) : "no answer"));
  if (!m || !m->complete)
    r.Fail("the message was not answered: the frame of the unknown type 4 ended its reception");
}

void FlowControlTime(Bench& b, CaseResult& r) {
  SegmentedSend s(b.link, b.LongMessage(4));
  std::string problem;
  if (!StartSegmented(s, r, s.Consecutives()))
    return;
  ReceiveMessage(b.link, s.LastSentMs() + b.AnswerWindowMs(), {});
  for (const FcRecord& fc : s.FlowControls()) {
    const double took = fc.fc.ms - fc.askedMs;
    r.Step("flow control " + Hex(fc.fc.pdu) + " after " + Ms(took));
    if (took > kNBrMaxMs)
      r.Fail("N_Br: the ECU's flow control came after " + Ms(took) +
             "; N_Br + N_Ar must stay below 0.9 x N_Bs = " + Ms(kNBrMaxMs));
  }
}

// ================================================================ sending
// The ECU as the sender of a long answer, under our flow control.

// The ECU's long answer begun: its first frame came.
struct LongAnswer {
  EcuFrame ff;
  size_t length = 0;
  size_t received = 0;
  std::vector<EcuFrame> cfs;
  bool Complete() const { return received >= length; }
  // One more consecutive frame of the answer, counted.
  void Take(const EcuFrame& cf) {
    received += cf.pdu.size() - 1;
    cfs.push_back(cf);
  }
};

// Sends the long request and waits for the first frame of its answer
// (after any response pending): false with the case not applicable when
// the answer is not segmented.
bool StartLongAnswer(Bench& b, CaseResult& r, LongAnswer& la) {
  const Bytes request = b.LongRequest();
  std::string problem;
  b.link.Forget();
  const auto end = b.Send(request, false, problem);
  if (!end) {
    r.Fail(HexOf(request) + ": " + problem);
    return false;
  }
  double deadline = *end + b.AnswerWindowMs();
  for (;;) {
    const auto e = b.FirstMessageFrame(deadline);
    if (!e) {
      r.NotApplicable(HexOf(request) + " got no answer (--long-request)");
      return false;
    }
    const Bytes data(e->pdu.begin() + static_cast<long>(e->pci.dataOffset), e->pdu.end());
    if (e->pci.kind == isotp::FrameKind::First) {
      la.ff = *e;
      la.length = e->pci.length;
      la.received = data.size();
      r.Step(HexOf(request) + " -> first frame of " + std::to_string(la.length) + " bytes");
      return true;
    }
    if (data.size() >= 3 && data[0] == 0x7F && data[2] == 0x78) {
      deadline = e->ms + b.PendingWindowMs();
      continue;
    }
    r.NotApplicable("the answer to " + HexOf(request) + " is one single frame (" +
                    HexOf(Bytes(data.begin(), data.begin() + std::min<long>(e->pci.length, 8))) +
                    "): --long-request names a request with a long answer");
    return false;
  }
}

// Reads n more consecutive frames of the answer (n = 0: all the rest), each
// within N_Cr and a margin: false with the problem when one does not come.
bool ReadConsecutives(Bench& b, LongAnswer& la, size_t n, std::string& problem) {
  size_t got = 0;
  while (!la.Complete() && (n == 0 || got < n)) {
    const auto e = b.link.Next(b.link.Now() + kNCrMs + kTimerMarginMs);
    if (!e) {
      problem = "no consecutive frame within N_Cr after " + std::to_string(la.received) + " of " +
                std::to_string(la.length) + " bytes";
      return false;
    }
    if (e->pci.kind != isotp::FrameKind::Consecutive)
      continue;
    la.Take(*e);
    ++got;
  }
  return true;
}

// A consecutive frame before the deadline (it is counted), or nothing.
std::optional<EcuFrame> ConsecutiveBefore(Bench& b, LongAnswer& la, double deadlineMs) {
  for (;;) {
    const auto e = b.link.Next(deadlineMs);
    if (!e || e->pci.kind == isotp::FrameKind::Consecutive) {
      if (e)
        la.Take(*e);
      return e;
    }
  }
}

// Our clear-to-send for the rest, and the rest read: the answer ends.
void FinishLongAnswer(Bench& b, CaseResult& r, LongAnswer& la) {
  if (la.Complete())
    return;
  b.link.Send(ConformLink::FlowControl(isotp::kClearToSend, 0, 0));
  std::string problem;
  if (!ReadConsecutives(b, la, 0, problem))
    r.Fail("the answer did not end: " + problem);
}

void BlockSize(Bench& b, CaseResult& r) {
  LongAnswer la;
  if (!StartLongAnswer(b, r, la))
    return;
  for (const uint8_t bs : std::initializer_list<uint8_t>{2, 2, 3}) {
    if (la.Complete())
      break;
    b.link.Send(ConformLink::FlowControl(isotp::kClearToSend, bs, 0));
    const size_t before = la.cfs.size();
    std::string problem;
    if (!ReadConsecutives(b, la, bs, problem))
      return r.Fail("after our flow control with BS " + std::to_string(bs) + ": " + problem);
    if (la.Complete())
      break;
    if (const auto extra = ConsecutiveBefore(b, la, b.link.Now() + kWatchMs)) {
      r.Fail("a consecutive frame past our block size " + std::to_string(bs) + " came " +
             Ms(extra->ms - la.cfs[before + bs - 1].ms) +
             " after the block, before our flow control");
      break;
    }
    r.Step("BS " + std::to_string(bs) + ": " + std::to_string(bs) +
           " consecutive frames, then none for " + Ms(kWatchMs));
  }
  FinishLongAnswer(b, r, la);
  FailOnViolations(b, r, {"BS", "FC"});
}

void SeparationTime(Bench& b, CaseResult& r) {
  LongAnswer la;
  if (!StartLongAnswer(b, r, la))
    return;
  struct Phase {
    uint8_t stMin;
    const char* what;
  };
  constexpr size_t kFrames = 5;
  for (const Phase phase : {Phase{0x05, "5 ms"}, Phase{0xF5, "500 us"}}) {
    if (la.Complete())
      break;
    b.link.Send(ConformLink::FlowControl(isotp::kClearToSend, kFrames, phase.stMin));
    const size_t first = la.cfs.size();
    std::string problem;
    if (!ReadConsecutives(b, la, kFrames, problem))
      return r.Fail("after our flow control with STmin " + std::string(phase.what) + ": " +
                    problem);
    double least = 1e9;
    for (size_t i = first + 1; i < la.cfs.size(); ++i)
      least = std::min(least, la.cfs[i].ms - la.cfs[i - 1].ms);
    r.Step(std::string("STmin ") + Hex(&phase.stMin, 1) + " (" + phase.what +
           "): " + std::to_string(la.cfs.size() - first) + " consecutive frames, shortest gap " +
           (least < 1e9 ? Ms(least) : std::string("none")));
  }
  FinishLongAnswer(b, r, la);
  FailOnViolations(b, r, {"STmin"});
}

void Wait(Bench& b, CaseResult& r) {
  LongAnswer la;
  if (!StartLongAnswer(b, r, la))
    return;
  for (int i = 0; i < kWaits; ++i) {
    b.link.Send(ConformLink::FlowControl(isotp::kWait, 0, 0));
    const double sent = b.link.LastSendMs();
    if (const auto e = ConsecutiveBefore(b, la, sent + kWaitIntervalMs)) {
      r.Fail("a consecutive frame " + Ms(e->ms - sent) + " after our FC WAIT");
      FinishLongAnswer(b, r, la);
      return;
    }
  }
  r.Step(std::to_string(kWaits) + " FC WAIT, " + Ms(kWaitIntervalMs) +
         " apart: no consecutive frame");
  b.link.Send(ConformLink::FlowControl(isotp::kClearToSend, 0, 0));
  std::string problem;
  if (!ReadConsecutives(b, la, 0, problem))
    return r.Fail("after our clear-to-send: " + problem +
                  " (each FC WAIT restarts the sender's N_Bs)");
  r.Step("clear-to-send: the other " + std::to_string(la.cfs.size()) + " consecutive frames");
}

void FlowControlTimeout(Bench& b, CaseResult& r) {
  LongAnswer la;
  if (!StartLongAnswer(b, r, la))
    return;
  if (const auto e = ConsecutiveBefore(b, la, la.ff.ms + kNBsMs + kTimerMarginMs))
    return r.Fail("a consecutive frame without our flow control, " + Ms(e->ms - la.ff.ms) +
                  " after the first frame");
  b.link.Send(ConformLink::FlowControl(isotp::kClearToSend, 0, 0));
  r.Step("no flow control for " + Ms(kNBsMs + kTimerMarginMs) + ", then a late clear-to-send");
  if (const auto e = ConsecutiveBefore(b, la, b.link.Now() + kWatchMs)) {
    r.Fail("the ECU went on after N_Bs: a consecutive frame after our late flow control");
    FinishLongAnswer(b, r, la);
  }
  ExpectServed(b, r, "after N_Bs");
}

void SequenceNumbers(Bench& b, CaseResult& r) {
  const BenchExchange x = b.Ask(b.LongRequest());
  const EcuMessage* m = x.Final();
  r.Step(HexOf(b.LongRequest()) + " -> " + x.Describe());
  if (m == nullptr || m->sequence.size() < 17)
    return r.NotApplicable("the answer has " + std::to_string(m ? m->sequence.size() : 0) +
                           " consecutive frames; the wrap needs 17 (--long-request)");
  for (size_t i = 0; i < m->sequence.size(); ++i) {
    const auto due = static_cast<uint8_t>((i + 1) & 0x0F);
    if (m->sequence[i] != due) {
      char b2[96];
      std::snprintf(b2, sizeof b2, "consecutive frame %zu carried SN %X where %X was due", i + 1,
                    m->sequence[i], due);
      return r.Fail(b2);
    }
  }
  r.Step(std::to_string(m->sequence.size()) + " consecutive frames with SN 1 ... F, 0, 1 ...");
}

// ---------------------------------------------------------------- padding

struct FrameCheck {
  bool padded = false, unpadded = false; // frames shorter than 8 bytes of content seen so
  std::string paddedExample, unpaddedExample;
};

bool ValidLength(size_t len, bool fd) {
  return len >= 1 && (len <= 8 || (fd && isotp::CanFdLength(len) == len));
}

// One frame of the ECU: its length holds what its PCI says, is a length a
// CAN (FD) frame has, and is padded or not like the others.
void CheckFrame(const EcuFrame& e, size_t needed, bool fd, CaseResult& r, FrameCheck& c) {
  const size_t len = e.frame.size();
  const std::string what =
      Hex(e.frame.data(), std::min<size_t>(len, 4)) + "... (" + std::to_string(len) + " bytes)";
  if (!ValidLength(len, fd))
    return r.Fail("frame " + what + ": no length a CAN frame has");
  if (len < needed)
    return r.Fail("frame " + what + ": shorter than its PCI says (" + std::to_string(needed) + ")");
  if (needed >= 8)
    return;
  if (len == needed) {
    c.unpadded = true;
    c.unpaddedExample = what;
  } else if (len < 8) {
    r.Fail("frame " + what + ": neither padded to 8 bytes nor its " + std::to_string(needed));
  } else {
    c.padded = true;
    c.paddedExample = what;
  }
}

// The bytes a frame's PCI and data need (its address byte included).
size_t Needed(const EcuFrame& e, size_t prefix, size_t left) {
  switch (e.pci.kind) {
  case isotp::FrameKind::Single:
    return prefix + e.pci.dataOffset + e.pci.length;
  case isotp::FrameKind::Consecutive:
    return prefix + 1 + left;
  case isotp::FrameKind::FlowControl:
    return prefix + 3;
  default:
    return e.frame.size(); // a first frame fills the sender's TX_DL
  }
}

void CheckMessageFrames(const EcuMessage& m, size_t prefix, bool fd, CaseResult& r, FrameCheck& c) {
  size_t left = m.bytes.size();
  size_t txDl = 0;
  for (size_t i = 0; i < m.parts.size(); ++i) {
    const EcuFrame& e = m.parts[i];
    const size_t data =
        e.frame.size() - prefix -
        (e.pci.kind == isotp::FrameKind::First ? e.pci.dataOffset
                                               : e.pci.kind == isotp::FrameKind::Consecutive);
    if (e.pci.kind == isotp::FrameKind::First)
      txDl = e.frame.size();
    const bool last = i + 1 == m.parts.size();
    if (e.pci.kind == isotp::FrameKind::Consecutive && !last && e.frame.size() != txDl)
      r.Fail("consecutive frame " + std::to_string(i) + " has " + std::to_string(e.frame.size()) +
             " bytes; the first frame's TX_DL is " + std::to_string(txDl));
    if (e.pci.kind == isotp::FrameKind::Single && e.frame.size() > 8 && !e.pci.escape)
      r.Fail("a single frame of " + std::to_string(e.frame.size()) +
             " bytes without the escape form (00 LL)");
    CheckFrame(e, Needed(e, prefix, std::min(left, e.frame.size() - prefix - 1)), fd, r, c);
    left -= std::min(left, e.pci.kind == isotp::FrameKind::Single ? left : data);
  }
}

void Padding(Bench& b, CaseResult& r) {
  const size_t prefix = b.link.Conn().rxAddress ? 1 : 0;
  const bool fd = b.link.Conn().fd;
  FrameCheck c;
  size_t frames = 0;
  for (const Bytes& request : {Bytes{0x3E, 0x00}, Bytes{kUnknownService}, b.LongRequest()}) {
    const BenchExchange x = b.Ask(request);
    r.Step(HexOf(request) + " -> " + x.Describe());
    for (const EcuMessage& m : x.answers) {
      CheckMessageFrames(m, prefix, fd, r, c);
      frames += m.parts.size();
    }
  }
  // The ECU's flow control frames.
  SegmentedSend s(b.link, b.LongMessage(2));
  std::string problem;
  if (s.Start(problem) && s.SendRest(problem))
    ReceiveMessage(b.link, s.LastSentMs() + b.AnswerWindowMs(), {});
  for (const FcRecord& fc : s.FlowControls()) {
    CheckFrame(fc.fc, prefix + 3, fd, r, c);
    ++frames;
  }
  if (c.padded && c.unpadded)
    r.Fail("padded and unpadded frames mixed: " + c.paddedExample + " and " + c.unpaddedExample);
  r.Step(std::to_string(frames) + " frames of the ECU: " +
         (c.unpadded ? "without padding (CAN frame data optimization)" : "padded"));
}

void OurOverflow(Bench& b, CaseResult& r) {
  struct Refusal {
    uint8_t status;
    const char* what;
  };
  for (const Refusal refusal : {Refusal{isotp::kOverflow, "FC overflow (FS 2)"},
                                Refusal{3, "FC with the reserved flow status 3"}}) {
    LongAnswer la;
    if (!StartLongAnswer(b, r, la))
      return;
    b.link.Send(ConformLink::FlowControl(refusal.status, 0, 0));
    if (const auto e = ConsecutiveBefore(b, la, b.link.Now() + kWatchMs)) {
      r.Fail(std::string("a consecutive frame after our ") + refusal.what);
      FinishLongAnswer(b, r, la);
    } else {
      r.Step(std::string("our ") + refusal.what + ": no consecutive frame");
    }
    ExpectServed(b, r, std::string("after our ") + refusal.what);
  }
}

// ================================================================ UDS

void P2(Bench& b, CaseResult& r) {
  for (const Bytes& request : {Bytes{0x10, 0x01}, Bytes{0x3E, 0x00}, Bytes{0x22, 0xF1, 0x90}}) {
    const BenchExchange x = b.Ask(request);
    r.Step(HexOf(request) + " -> " + x.Describe());
    if (x.answers.empty())
      r.Fail("no answer to " + HexOf(request) + " within P2 and " +
             Ms(b.AnswerWindowMs() - b.timing.p2Ms));
  }
  FailOnViolations(b, r, {"P2"});
}

// A request answered after response pending, its answers checked against
// P2 and P2* (those of the session's answer among the case's frames).
void CheckPending(Bench& b, CaseResult& r, const std::vector<std::string>& rules) {
  Bytes request;
  if (!b.PendingRequest(request, r))
    return;
  const BenchExchange x = b.Ask(request);
  b.ResetPending();
  r.Step(HexOf(request) + " -> " + std::to_string(x.Pending()) + " response pending, then " +
         x.Describe());
  if (x.Pending() == 0)
    return r.NotApplicable(HexOf(request) + " got no response pending this time");
  for (size_t i = 1; i < x.answers.size(); ++i)
    r.Step("answer " + std::to_string(i + 1) + " " +
           Ms(x.answers[i].firstMs - x.answers[i - 1].lastMs) +
           " after the response pending before it");
  if (x.Final() == nullptr)
    r.Fail("no final answer after response pending within P2* and " +
           Ms(b.PendingWindowMs() - b.timing.p2StarMs));
  FailOnViolations(b, r, rules);
}

void P2Star(Bench& b, CaseResult& r) {
  const BenchExchange x = b.Ask({0x10, 0x01});
  r.Step("10 01 -> " + x.Describe());
  CheckPending(b, r, {"P2*"});
}

void SessionTimingRecord(Bench& b, CaseResult& r) {
  if (!b.EnterSession(0x03, r))
    return;
  r.Step("announced: P2 " + std::to_string(b.timing.p2Ms) + " ms, P2* " +
         std::to_string(b.timing.p2StarMs) + " ms");
  const BenchExchange x = b.Ask({0x3E, 0x00});
  r.Step("3E 00 -> " + x.Describe());
  CheckPending(b, r, {"P2", "P2*"});
  if (r.verdict == Verdict::NotApplicable) { // P2 alone was checked
    r.verdict = Verdict::Pass;
    r.Step("P2* not checked: " + r.reason);
    r.reason.clear();
    FailOnViolations(b, r, {"P2"});
  }
  b.BackToDefaultSession();
}

void SuppressPositive(Bench& b, CaseResult& r) {
  const auto silent = [&](const Bytes& request) {
    const BenchExchange x = b.Ask(request);
    r.Step(HexOf(request) + " -> " + x.Describe());
    if (!x.answers.empty())
      r.Fail(HexOf(request) + " has the suppress bit, yet the ECU answered " + x.Describe());
  };
  silent({0x10, 0x83});
  if (const auto session = b.ReadSession()) {
    r.Step("22 F1 86: session " + Hex(&*session, 1));
    if (*session != 0x03)
      r.Fail("10 83 was not carried out: the session is " + Hex(&*session, 1));
  }
  silent({0x10, 0x81});
  // A negative answer is sent all the same.
  const BenchExchange x = b.Ask({0x10, 0xFF});
  r.Step("10 FF -> " + x.Describe());
  if (!x.Nrc())
    r.Fail("10 FF (sub-function 7F, suppress bit) got " + x.Describe() +
           "; the negative answer must come despite the bit");
  b.BackToDefaultSession();
}

void TesterPresent(Bench& b, CaseResult& r) {
  const BenchExchange plain = b.Ask({0x3E, 0x00});
  r.Step("3E 00 -> " + plain.Describe());
  if (!plain.Positive() || plain.Final()->bytes != Bytes{0x7E, 0x00})
    r.Fail("3E 00 got " + plain.Describe() + ", not 7E 00");
  const BenchExchange quiet = b.Ask({0x3E, 0x80});
  r.Step("3E 80 -> " + quiet.Describe());
  if (!quiet.answers.empty())
    r.Fail("3E 80 (suppress bit) got " + quiet.Describe() + "; no answer is due");
  if (b.link.Conn().functionalId) {
    const BenchExchange functional = b.Ask({0x3E, 0x80}, true);
    r.Step("3E 80 functional -> " + functional.Describe());
    if (!functional.answers.empty())
      r.Fail("3E 80 on the functional identifier got " + functional.Describe());
  }
  const BenchExchange wrong = b.Ask({0x3E, 0x01});
  r.Step("3E 01 -> " + wrong.Describe());
  if (wrong.Nrc() != std::optional<uint8_t>(0x12))
    r.Fail("3E 01 got " + wrong.Describe() + ", not NRC 12 (subFunctionNotSupported)");
}

void FunctionalNrc(Bench& b, CaseResult& r) {
  if (!b.link.Conn().functionalId)
    return r.NotApplicable("no functional identifier (--functional ID)");
  const BenchExchange alive = b.Ask({0x3E, 0x00}, true);
  r.Step("3E 00 functional -> " + alive.Describe());
  if (!alive.Positive())
    return r.NotApplicable("the ECU does not answer 3E 00 on the functional identifier");
  size_t probed = 0;
  for (const Bytes& request : {Bytes{kUnknownService}, Bytes{0x10, 0x7F}, Bytes{0x22, 0x12, 0x34},
                               Bytes{0x28, 0x00, 0x01}, Bytes{0x85, 0x01}}) {
    // Physically first: the probe counts when its NRC is one of them.
    const BenchExchange physical = b.Ask(request);
    const auto nrc = physical.Nrc();
    if (!nrc || !QuietForFunctional(*nrc)) {
      r.Step(HexOf(request) + " -> " + physical.Describe() + ": not a probe here");
      continue;
    }
    ++probed;
    const BenchExchange functional = b.Ask(request, true);
    r.Step(HexOf(request) + " physical -> " + NrcText(*nrc) + "; functional -> " +
           functional.Describe());
    if (!functional.answers.empty())
      r.Fail("NRC " + NrcText(*nrc) + " to the functional " + HexOf(request) +
             "; it is kept from functional requests");
  }
  if (probed == 0)
    r.NotApplicable("no request drew NRC 11, 12, 31, 7E or 7F physically");
}

// ISO 14229-1's order of the general checks: a request that breaks two
// rules gets the NRC of the earlier one.
constexpr uint8_t kNrcOrder[] = {0x11, 0x7F, 0x13, 0x12, 0x7E, 0x31};

int OrderOf(uint8_t nrc) {
  for (int i = 0; i < static_cast<int>(sizeof kNrcOrder); ++i)
    if (kNrcOrder[i] == nrc)
      return i;
  return -1;
}

// A probe: the request and the NRC due; an NRC of an earlier check is as
// good (the ECU refuses it for a reason the probe did not aim at).
void Probe(Bench& b, CaseResult& r, const Bytes& request, uint8_t due, const char* why) {
  const BenchExchange x = b.Ask(request);
  const auto nrc = x.Nrc();
  r.Step(HexOf(request) + " (" + why + ") -> " + x.Describe());
  if (!nrc)
    return r.Fail(HexOf(request) + " (" + why + ") got " + x.Describe() + ", not NRC " +
                  NrcText(due));
  if (*nrc != due && (OrderOf(*nrc) < 0 || OrderOf(*nrc) > OrderOf(due)))
    r.Fail(HexOf(request) + " (" + why + "): NRC " + NrcText(*nrc) + " where " + NrcText(due) +
           " comes first");
}

void NrcOrder(Bench& b, CaseResult& r) {
  b.Ask({0x10, 0x01});
  Probe(b, r, {kUnknownService}, 0x11, "unknown service");
  Probe(b, r, {kUnknownService, 0x01, 0x02, 0x03}, 0x11, "unknown service, any length");
  // A service the session does not take, too short as well.
  bool sessionProbe = false;
  for (const Bytes& request : {Bytes{0x28, 0x00, 0x01}, Bytes{0x85, 0x01}}) {
    if (b.Ask(request).Nrc() != std::optional<uint8_t>(0x7F))
      continue;
    Probe(b, r, {request[0]}, 0x7F, "not in this session, too short");
    sessionProbe = true;
    break;
  }
  if (!sessionProbe)
    r.Step("no service refused in the default session: 7F before 13 not probed");
  Probe(b, r, {0x31, 0x7F}, 0x13, "too short, sub-function 7F unknown");
  Probe(b, r, {0x31, 0x7F, 0x12, 0x34}, 0x12, "sub-function 7F unknown, routine 1234");
  Probe(b, r, {0x22, 0x12, 0x34, 0x56}, 0x13, "odd length, identifier 1234");
  r.Step("7E (sub-function not in this session) not probed: no sub-function of ISO "
         "14229-1 is refused in the default session");
}

void S3(Bench& b, CaseResult& r) {
  const uint32_t s3 = b.options.s3Ms;
  if (!b.EnterSession(0x03, r))
    return;
  const auto entered = b.ReadSession();
  if (!entered)
    return r.NotApplicable("the ECU does not tell its session (22 F1 86)");
  // Without tester present the session ends after S3.
  if (!b.link.SleepUntil(b.link.Now() + s3 + kTimerMarginMs))
    return r.Fail("cancelled");
  const auto after = b.ReadSession();
  r.Step("no request for " + Ms(s3 + kTimerMarginMs) + ": session " +
         (after ? Hex(&*after, 1) : std::string("unknown")));
  if (after != std::optional<uint8_t>(0x01))
    r.Fail("the session did not end after S3 (" + std::to_string(s3) +
           " ms) without tester present");
  // With it, the session stays.
  if (!b.EnterSession(0x03, r))
    return;
  const double period = s3 * 0.4;
  const double until = b.link.Now() + s3 + 2 * kTimerMarginMs;
  while (b.link.Now() < until) {
    b.link.Send(b.link.SingleFrame({0x3E, 0x80}));
    if (!b.link.SleepUntil(std::min(until, b.link.Now() + period)))
      return r.Fail("cancelled");
  }
  const auto kept = b.ReadSession();
  r.Step("3E 80 every " + Ms(period) + " for " + Ms(s3 + 2 * kTimerMarginMs) + ": session " +
         (kept ? Hex(&*kept, 1) : std::string("unknown")));
  if (kept != std::optional<uint8_t>(0x03))
    r.Fail("the session ended despite tester present every " + Ms(period));
  b.BackToDefaultSession();
}

// One seed for the level-1 key: its bytes, or nothing with the case failed
// or made not applicable.
std::optional<Bytes> Seed(Bench& b, CaseResult& r) {
  BenchExchange x = b.Ask({0x27, 0x01});
  if (x.Nrc() == std::optional<uint8_t>(0x37)) {
    // A delay still running (from power-on or an earlier run): wait it out once.
    r.Step("27 01 -> " + x.Describe() + ": waiting out the delay");
    if (!b.link.SleepUntil(b.link.Now() + b.options.securityDelayMs + kTimerMarginMs))
      return std::nullopt;
    x = b.Ask({0x27, 0x01});
  }
  if (!x.Positive() || x.Final()->bytes.size() < 3) {
    r.NotApplicable("27 01 got " + x.Describe());
    return std::nullopt;
  }
  return Bytes(x.Final()->bytes.begin() + 2, x.Final()->bytes.end());
}

// 27 02 <key>, sized up front: growing a short vector by insert trips a
// false array-bounds warning of g++ 12 at -O3.
Bytes SendKey(const Bytes& key) {
  Bytes request(2 + key.size());
  request[0] = 0x27;
  request[1] = 0x02;
  std::copy(key.begin(), key.end(), request.begin() + 2);
  return request;
}

// The key for a seed from the key program, made wrong on purpose when
// asked: false with the case failed.
bool KeyOf(Bench& b, CaseResult& r, const Bytes& seed, bool wrong, Bytes& key) {
  std::string error;
  if (!b.Key(0x01, seed, key, error)) {
    r.Fail("the key program: " + error);
    return false;
  }
  if (wrong) {
    key.resize(std::max<size_t>(key.size(), 1));
    key[0] ^= 0xFF; // surely wrong
  }
  return true;
}

// Wrong keys until NRC 36: the time it came, or 0 with the case failed or
// not applicable.
double WrongKeysUntilLocked(Bench& b, CaseResult& r) {
  std::string answers;
  double lockedAt = 0;
  for (int attempt = 1; attempt <= kMaxAttempts && lockedAt == 0 && r.Open(); ++attempt) {
    Bytes key;
    const auto seed = Seed(b, r);
    if (!seed || !KeyOf(b, r, *seed, true, key))
      return 0;
    const BenchExchange x = b.Ask(SendKey(key));
    const auto nrc = x.Nrc();
    answers += (answers.empty() ? "" : ", ") + (nrc ? Hex(&*nrc, 1) : x.Describe());
    if (x.Positive())
      r.Fail("the ECU accepted a wrong key");
    else if (nrc == std::optional<uint8_t>(0x36))
      lockedAt = x.answers.back().lastMs;
    else if (nrc != std::optional<uint8_t>(0x35))
      r.Fail("a wrong key got " + x.Describe() + ", not NRC 35 (invalidKey) or 36");
  }
  r.Step("wrong keys -> NRC " + answers);
  if (r.Open() && lockedAt == 0)
    r.Fail("no NRC 36 (exceededNumberOfAttempts) after " + std::to_string(kMaxAttempts) +
           " wrong keys");
  return r.Open() ? lockedAt : 0;
}

// Locked out: 37 at once; after the delay a seed, and the right key unlocks.
void LockedUntilTheDelay(Bench& b, CaseResult& r, double lockedAt) {
  const BenchExchange locked = b.Ask({0x27, 0x01});
  r.Step("27 01 at once -> " + locked.Describe());
  if (locked.Nrc() != std::optional<uint8_t>(0x37))
    r.Fail("27 01 right after NRC 36 got " + locked.Describe() +
           ", not NRC 37 (requiredTimeDelayNotExpired)");
  if (!b.link.SleepUntil(lockedAt + b.options.securityDelayMs + kTimerMarginMs))
    return r.Fail("cancelled");
  const BenchExchange again = b.Ask({0x27, 0x01});
  r.Step("27 01 after the delay (" + std::to_string(b.options.securityDelayMs) + " ms) -> " +
         again.Describe());
  if (!again.Positive() || again.Final()->bytes.size() < 3)
    return r.Fail("27 01 after the delay got " + again.Describe() + ", not a seed");
  Bytes key;
  if (!KeyOf(b, r, Bytes(again.Final()->bytes.begin() + 2, again.Final()->bytes.end()), false, key))
    return;
  const BenchExchange unlocked = b.Ask(SendKey(key));
  r.Step("the right key -> " + unlocked.Describe());
  if (!unlocked.Positive())
    r.Fail("the right key (from the key program) got " + unlocked.Describe() + " after the delay");
}

void SecurityAttempts(Bench& b, CaseResult& r) {
  if (!b.EnterSession(0x03, r))
    return;
  if (const double lockedAt = WrongKeysUntilLocked(b, r); lockedAt != 0)
    LockedUntilTheDelay(b, r, lockedAt);
  b.BackToDefaultSession();
}

} // namespace

// The clauses by ISO's section names.
const std::vector<ConformCase>& ConformCases() {
  static const std::vector<ConformCase> cases = {
      {"isotp.rx.wrong-sn",
       "ISO 15765-2:2016, SequenceNumber (SN) error handling",
       "a CF with a wrong SN ends the ECU's reception; the next request is answered",
       "FF, CF SN 1, CF SN 3 where 2 is due, the rest; then 3E 00",
       false,
       {},
       WrongSequenceNumber},
      {"isotp.rx.new-message",
       "ISO 15765-2:2016, unexpected arrival of N_PDU",
       "an SF or FF during a reception ends it and the new message is served",
       "FF, CF 1, then an SF 3E 00 (later an FF of another message), the rest of the first",
       false,
       {},
       NewMessage},
      {"isotp.rx.n-cr",
       "ISO 15765-2:2016, network layer timing: N_Cr",
       "a message we stop sending is dropped after N_Cr; later frames are not glued to it",
       "FF, CF 1, a pause of N_Cr + 500 ms, the rest; then 3E 00",
       true,
       {},
       ConsecutiveFrameTimeout},
      {"isotp.rx.overflow",
       "ISO 15765-2:2016, FirstFrame data length (FF_DL) error handling",
       "an FF_DL past the ECU's buffer gets FC overflow (FS 2)",
       "an escape FF announcing 4294967295 bytes",
       false,
       {},
       Overflow},
      {"isotp.rx.unknown-pci",
       "ISO 15765-2:2016, unexpected arrival of N_PDU (unknown N_PDU)",
       "a frame of an unknown PCI type is ignored, also in the middle of a reception",
       "a frame 50 ..., then FF, CF 1, a frame 40 ..., the rest",
       false,
       {},
       UnknownPci},
      {"isotp.rx.n-br",
       "ISO 15765-2:2016, network layer timing: N_Br",
       "the ECU's flow control comes within N_Br: (N_Br + N_Ar) < 0.9 x N_Bs = 900 ms",
       "a segmented request",
       false,
       {},
       FlowControlTime},
      {"isotp.tx.block-size",
       "ISO 15765-2:2016, BlockSize (BS) parameter definition",
       "the ECU sends exactly our BS consecutive frames, then waits for our FC",
       "the long request; FC BS 2, BS 2, BS 3 with a 300 ms pause after each block, then BS 0",
       false,
       {},
       BlockSize},
      {"isotp.tx.stmin",
       "ISO 15765-2:2016, SeparationTime minimum (STmin) parameter definition",
       "the ECU keeps our STmin between consecutive frames (ms and us values)",
       "the long request; FC BS 5 STmin 05 (5 ms), BS 5 STmin F5 (500 us), then BS 0",
       false,
       {},
       SeparationTime},
      {"isotp.tx.wait",
       "ISO 15765-2:2016, FlowStatus (FS) parameter definition: WAIT",
       "after our FC WAIT the ECU sends nothing until our CTS; each WAIT restarts its N_Bs",
       "the long request; 3 FC WAIT 600 ms apart, then CTS",
       true,
       {},
       Wait},
      {"isotp.tx.n-bs",
       "ISO 15765-2:2016, network layer timing: N_Bs",
       "without our FC the ECU gives up after N_Bs and answers the next request",
       "the long request; no FC for N_Bs + 500 ms, then a late CTS; then 3E 00",
       true,
       {},
       FlowControlTimeout},
      {"isotp.tx.sequence-number",
       "ISO 15765-2:2016, SequenceNumber (SN) parameter definition",
       "SNs run 1 ... 15, 0, 1 ... over a long answer",
       "the long request; FC BS 0",
       false,
       {},
       SequenceNumbers},
      {"isotp.tx.padding",
       "ISO 15765-2:2016, data link layer: CAN frame data padding and data length code",
       "the ECU's frames have valid lengths that hold their PCI, its FF and CFs the full TX_DL, "
       "padding used for all frames or none",
       "3E 00, 3C, the long request, a segmented request",
       false,
       {},
       Padding},
      {"isotp.tx.overflow",
       "ISO 15765-2:2016, FlowStatus (FS) parameter definition: OVFLW",
       "after our FC overflow or a reserved flow status the ECU sends nothing more and "
       "answers the next request",
       "the long request; FC FS 2; 3E 00; the long request; FC FS 3; 3E 00",
       false,
       {},
       OurOverflow},
      {"uds.p2",
       "ISO 14229-2, session layer timing: P2server",
       "the first answer or 0x78 comes within P2server",
       "10 01, 3E 00, 22 F1 90",
       false,
       {},
       P2},
      {"uds.p2-star",
       "ISO 14229-2, session layer timing: P2*server (response pending)",
       "response pending repeats within P2*server and the answer follows",
       "a request answered after response pending (--pending-request)",
       false,
       {},
       P2Star},
      {"uds.session-timing",
       "ISO 14229-1:2020, DiagnosticSessionControl: sessionParameterRecord (P2, P2*)",
       "the P2/P2* the session answer announces are the ones the ECU keeps",
       "10 03; 3E 00; a request answered after response pending; 10 01",
       false,
       {"uds.p2", "uds.p2-star"},
       SessionTimingRecord},
      {"uds.suppress-positive",
       "ISO 14229-1:2020, suppressPosRspMsgIndicationBit (server response behaviour)",
       "no positive answer to a request with the suppress bit; NRCs still sent",
       "10 83, 22 F1 86, 10 81, 10 FF",
       false,
       {},
       SuppressPositive},
      {"uds.tester-present",
       "ISO 14229-1:2020, TesterPresent (0x3E) service",
       "3E 00 gets 7E 00, 3E 80 no answer (physical and functional), another sub-function NRC 12",
       "3E 00, 3E 80, 3E 80 functional, 3E 01",
       false,
       {},
       TesterPresent},
      {"uds.functional-nrc",
       "ISO 14229-1:2020, server response behaviour to functionally addressed requests",
       "no NRC 11, 12, 31, 7E, 7F to a functional request",
       "3E 00 functional; 3C, 10 7F, 22 12 34, 28 00 01, 85 01 physical and functional",
       false,
       {},
       FunctionalNrc},
      {"uds.nrc-order",
       "ISO 14229-1:2020, general server response behaviour (NRC handling)",
       "NRCs in ISO 14229-1's order (11, 7F, 13, 12, 7E, 31 ...)",
       "3C; 3C 01 02 03; 28 or 85 alone; 31 7F; 31 7F 12 34; 22 12 34 56",
       false,
       {},
       NrcOrder},
      {"uds.s3",
       "ISO 14229-2, session layer timing: S3server",
       "without tester present a non-default session ends after S3; with it, it stays",
       "10 03, 22 F1 86, S3 + 500 ms of silence, 22 F1 86; 10 03, 3E 80 every 0.4 x S3, 22 F1 86",
       true,
       {},
       S3},
      {"uds.security-attempts",
       "ISO 14229-1:2020, SecurityAccess (0x27) service",
       "wrong keys give 35, then 36, then 37 until the delay has passed; then the right key "
       "unlocks",
       "10 03; 27 01 and a wrong 27 02 until NRC 36; 27 01; the delay; 27 01, the right key",
       true,
       {},
       SecurityAttempts},
  };
  return cases;
}

const ConformCase* FindConformCase(const std::string& id) {
  for (const ConformCase& c : ConformCases())
    if (id == c.id)
      return &c;
  return nullptr;
}

} // namespace oxeltool
