// SPDX-License-Identifier: MIT
// What the conformance cases share: requests and their answers, sessions,
// keys, and the trace analyser's timing verdicts over a case's frames.
#include <algorithm>
#include <cstdio>

#include "base/names.h"
#include "commands/conform.h"
#include "script/script.h"
#include "seedkey.h"

namespace oxeltool {

namespace {

// Beyond P2 (P2*) the bench listens this much longer for an answer.
constexpr double kAnswerMarginMs = 500;
constexpr double kPendingMarginMs = 1000;
// N_Cr and a margin: a reception the ECU did not complete is over then.
constexpr double kSettleMs = static_cast<double>(kNCrUs) / 1000.0 + 200;
// The identifier read as the request of the rx cases, and the session's.
constexpr uint16_t kVin = 0xF190;
constexpr uint16_t kActiveSession = 0xF186;
// Quiet never waits longer than this for the bus to fall silent.
constexpr double kQuietLimitMs = 5000;
// The simulated ECU's response-pending answers for the P2* cases.
constexpr unsigned kSimPendingCount = 2;
constexpr unsigned kSimPendingIntervalMs = 100;

bool IsPendingFor(const Bytes& m, uint8_t sid) {
  return m.size() == 3 && m[0] == 0x7F && m[1] == sid && m[2] == 0x78;
}

// An answer to the service: positive (sid + 0x40) or negative (7F sid).
bool Answers(const Bytes& m, uint8_t sid) {
  return !m.empty() && (m[0] == static_cast<uint8_t>(sid + 0x40) ||
                        (m.size() >= 2 && m[0] == 0x7F && m[1] == sid));
}

} // namespace

const char* VerdictWord(Verdict v) {
  switch (v) {
  case Verdict::Pass:
    return "pass";
  case Verdict::Fail:
    return "fail";
  default:
    return "n/a";
  }
}

void CaseResult::Fail(const std::string& why) {
  if (verdict == Verdict::Fail) {
    Step("also: " + why);
    return;
  }
  verdict = Verdict::Fail;
  reason = why;
}

void CaseResult::NotApplicable(const std::string& why) {
  if (verdict != Verdict::Pass)
    return;
  verdict = Verdict::NotApplicable;
  reason = why;
}

// ------------------------------------------------------------ exchanges

const EcuMessage* BenchExchange::Final() const {
  if (answers.empty() || !answers.back().complete || IsPendingFor(answers.back().bytes, request[0]))
    return nullptr;
  return &answers.back();
}

bool BenchExchange::Positive() const {
  const EcuMessage* f = Final();
  return f != nullptr && f->bytes[0] == static_cast<uint8_t>(request[0] + 0x40);
}

std::optional<uint8_t> BenchExchange::Nrc() const {
  const EcuMessage* f = Final();
  if (f == nullptr || f->bytes.size() < 3 || f->bytes[0] != 0x7F)
    return std::nullopt;
  return f->bytes[2];
}

size_t BenchExchange::Pending() const {
  return static_cast<size_t>(
      std::count_if(answers.begin(), answers.end(),
                    [&](const EcuMessage& m) { return IsPendingFor(m.bytes, request[0]); }));
}

std::string BenchExchange::Describe() const {
  if (!problem.empty())
    return problem;
  const EcuMessage* f = Final();
  if (f == nullptr)
    return answers.empty() ? "no answer" : "no final answer after response pending";
  const size_t shown = std::min<size_t>(f->bytes.size(), 8);
  std::string s = Hex(f->bytes.data(), shown) + (f->bytes.size() > shown ? " ..." : "");
  if (f->bytes.size() > shown)
    s += " (" + std::to_string(f->bytes.size()) + " bytes)";
  if (const auto nrc = Nrc())
    s += " (" + NrcName(*nrc) + ")";
  char b[48];
  std::snprintf(b, sizeof b, " after %.3f ms", answers.front().firstMs - requestEndMs);
  return s + b;
}

Bench::Bench(ConformLink& l, const Options& o, SimulatedPeer* p) : link(l), options(o), peer(p) {}

double Bench::AnswerWindowMs() const {
  return timing.p2Ms + kAnswerMarginMs;
}

double Bench::PendingWindowMs() const {
  return std::max<double>(timing.p2StarMs, kDefaultP2StarMs) + kPendingMarginMs;
}

std::optional<EcuFrame> Bench::FirstMessageFrame(double deadlineMs) {
  for (;;) {
    auto e = link.Next(deadlineMs);
    if (!e || e->pci.kind == isotp::FrameKind::Single || e->pci.kind == isotp::FrameKind::First)
      return e;
  }
}

std::optional<double> Bench::Send(const Bytes& request, bool functional, std::string& problem) {
  if (request.size() <= link.Conn().SingleFrameCapacity()) {
    if (!link.Send(link.SingleFrame(request), functional)) {
      problem = "the bus refused the request";
      return std::nullopt;
    }
    return link.LastSendMs();
  }
  if (functional) {
    problem = "a functional request is one single frame";
    return std::nullopt;
  }
  SegmentedSend send(link, request);
  if (!send.Start(problem) || !send.SendRest(problem))
    return std::nullopt;
  return send.LastSentMs();
}

void Bench::Quiet(double quietMs) {
  const double limit = link.Now() + kQuietLimitMs;
  while (link.Now() < limit && link.Next(link.Now() + quietMs)) {
  }
  link.Forget();
}

BenchExchange Bench::Ask(const Bytes& request, bool functional, OurFlowControl fc) {
  BenchExchange x;
  x.request = request;
  link.Forget();
  const auto end = Send(request, functional, x.problem);
  if (!end)
    return x;
  x.requestEndMs = *end;
  double deadline = x.requestEndMs + AnswerWindowMs();
  for (;;) {
    auto m = ReceiveMessage(link, deadline, fc);
    if (!m)
      break;
    if (!m->complete || Answers(m->bytes, request[0])) {
      const bool pending = m->complete && IsPendingFor(m->bytes, request[0]);
      x.answers.push_back(std::move(*m));
      if (!pending)
        break;
      deadline = x.answers.back().lastMs + PendingWindowMs();
      continue;
    }
    x.others.push_back(std::move(*m));
  }
  const EcuMessage* f = x.Final();
  if (f != nullptr && request[0] == 0x10 && f->bytes.size() >= 6 && f->bytes[0] == 0x50) {
    timing.p2Ms = uint32_t{f->bytes[2]} << 8 | f->bytes[3];
    timing.p2StarMs = (uint32_t{f->bytes[4]} << 8 | f->bytes[5]) * 10;
  }
  return x;
}

// ------------------------------------------------------------ sessions

bool Bench::EnterSession(uint8_t session, CaseResult& r) {
  const BenchExchange x = Ask({0x10, session});
  r.Step("10 " + Hex(&session, 1) + " -> " + x.Describe());
  if (x.Positive())
    return true;
  r.NotApplicable("the ECU did not enter session " + Hex(&session, 1) + " (" + x.Describe() + ")");
  return false;
}

void Bench::BackToDefaultSession() {
  Ask({0x10, 0x01});
}

std::optional<uint8_t> Bench::ReadSession() {
  const BenchExchange x = Ask({0x22, kActiveSession >> 8, kActiveSession & 0xFF});
  const EcuMessage* f = x.Final();
  if (!x.Positive() || f->bytes.size() < 4 || f->bytes[1] != (kActiveSession >> 8) ||
      f->bytes[2] != (kActiveSession & 0xFF))
    return std::nullopt;
  return f->bytes[3] & 0x7F; // bit 7 is a flag of some servers, not the session
}

// ------------------------------------------------------------ requests

Bytes Bench::LongMessage(size_t consecutives) const {
  const size_t cf = link.ConsecutiveFrameData();
  // More than the first frame and consecutives - 1 full frames, an odd
  // length: 22 and whole identifiers.
  size_t length = link.FirstFrameData(4095) + (consecutives - 1) * cf + 1;
  if (length % 2 == 0)
    ++length;
  Bytes m{0x22};
  while (m.size() < length) {
    m.push_back(kVin >> 8);
    m.push_back(kVin & 0xFF);
  }
  return m;
}

Bytes Bench::LongRequest() const {
  return options.longRequest.empty() ? Bytes{0x22, 0x10, 0x01} : options.longRequest;
}

bool Bench::PendingRequest(Bytes& request, CaseResult& r) {
  if (!options.pendingRequest.empty()) {
    request = options.pendingRequest;
    return true;
  }
  if (peer == nullptr) {
    r.NotApplicable("no request known to be answered after response pending "
                    "(--pending-request BYTES)");
    return false;
  }
  // The simulated ECU answers after response pending when asked, as an ECU
  // does a routine that takes time.
  peer->SetPendingAnswers(kSimPendingCount, kSimPendingIntervalMs);
  request = {0x22, kVin >> 8, kVin & 0xFF};
  r.Step("the simulated ECU is asked to answer after " + std::to_string(kSimPendingCount) +
         " response-pending answers, " + std::to_string(kSimPendingIntervalMs) + " ms apart");
  return true;
}

void Bench::ResetPending() {
  if (peer != nullptr && options.pendingRequest.empty())
    peer->RestoreFaults();
}

bool Bench::Key(uint8_t level, const Bytes& seed, Bytes& key, std::string& error) {
  if (options.keyCommand.empty()) {
    key = simecu::DemoKey(level, seed);
    return true;
  }
  return RunKeyCommand(options.keyCommand, options.keyTimeoutMs, level, seed, key, error,
                       [this] { return link.Interrupted(); }) == kExitPositive;
}

// ------------------------------------------------------------ timing

namespace {

class ViolationSink : public TraceSink {
public:
  void OnMessage(const TraceMessage&, const TraceExchange*) override {}
  void OnBroken(const TraceBroken&) override {}
  void OnViolation(const TraceViolation& v) override { found.push_back(v); }
  void OnExchange(const TraceExchange&) override {}
  void OnOther(const CanFrame&) override {}
  void OnErrorFrame(const CanFrame&) override {}
  std::vector<TraceViolation> found;
};

} // namespace

std::vector<TraceViolation> Bench::Violations(const std::vector<TimedFrame>& frames) const {
  AnalysisSettings settings;
  settings.links = BenchLinks(options);
  // The bench's own STmin values are ISO 15765-2:2016's, 100-900 us among them.
  settings.strictStMin = true;
  ViolationSink sink;
  TraceAnalyser analyser(settings, sink);
  for (const CanFrame& f : link.AsTrace(frames))
    analyser.Feed(f);
  return sink.found;
}

std::vector<TraceViolation> Bench::Violations(const CaseResult& r) const {
  return Violations(link.Frames(r.startMs, link.Now()));
}

void Bench::Settle() {
  if (settleUntilMs_ != 0)
    link.SleepUntil(settleUntilMs_ + kSettleMs);
  settleUntilMs_ = 0;
  link.Forget();
}

} // namespace oxeltool
