// SPDX-License-Identifier: MIT
// `oxeltool conform`: the tester as an ECU's conformance bench. Each case
// sends what a tester may send (and what a correct one never does: the
// frames of conformlink.h), watches the ECU's reaction on the bus and gives
// a verdict against ISO 15765-2:2016, ISO 14229-1:2020 or ISO 14229-2, with
// the frames that show it. The timing verdicts are the trace analyser's
// (analysis/traceanalysis.h): the limits and the tolerance of `check`.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "analysis/timing.h"
#include "analysis/traceanalysis.h"
#include "base/options.h"
#include "buses/bus.h"
#include "commands/conformlink.h"

namespace oxeltool {

enum class Verdict { Pass, Fail, NotApplicable };
const char* VerdictWord(Verdict v); // "pass", "fail", "n/a"

// What one case found.
struct CaseResult {
  std::string id;
  Verdict verdict = Verdict::Pass;
  std::string reason;             // the first failure, why not applicable, or what held
  std::vector<std::string> steps; // what the bench sent and saw, in order
  double startMs = 0, endMs = 0;  // on the link's clock
  std::vector<TimedFrame> evidence;

  void Step(const std::string& text) { steps.push_back(text); }
  // The first failure is the reason; later ones are steps.
  void Fail(const std::string& why);
  // Not applicable, unless the case failed already.
  void NotApplicable(const std::string& why);
  bool Failed() const { return verdict == Verdict::Fail; }
  bool Open() const { return verdict == Verdict::Pass; } // neither failed nor n/a
};

// The ECU's timing as the last session control answer announced it.
struct SessionTiming {
  uint32_t p2Ms = kDefaultP2Ms;
  uint32_t p2StarMs = kDefaultP2StarMs;
};

// One request of the bench and what came back.
struct BenchExchange {
  Bytes request;
  std::string problem;             // the request could not be sent whole
  double requestEndMs = 0;         // its last frame
  std::vector<EcuMessage> answers; // response-pending answers first, the final one last
  std::vector<EcuMessage> others;  // messages of the ECU that answer another service

  const EcuMessage* Final() const; // a complete answer other than response pending
  bool Positive() const;
  std::optional<uint8_t> Nrc() const; // of a negative final answer
  size_t Pending() const;
  std::string Describe() const; // "7F 22 31 (requestOutOfRange) after 0.412 ms", "no answer"
};

// The case's surroundings: the link, the options, the simulated ECU's hooks
// (null on a real bus) and what the bench learnt so far.
class Bench {
public:
  Bench(ConformLink& link, const Options& options, SimulatedPeer* peer);

  ConformLink& link;
  const Options& options;
  SimulatedPeer* const peer;
  SessionTiming timing;

  // Sends the request (physical, or on the functional identifier) and reads
  // the answers: the first within P2 and a margin, each one after response
  // pending within P2* and a margin, until the final one. A positive answer
  // to session control updates `timing`.
  BenchExchange Ask(const Bytes& request, bool functional = false, OurFlowControl fc = {});
  // The request on the bus, a single frame or segmented under the ECU's flow
  // control: the time of its last frame, or nothing with the problem.
  std::optional<double> Send(const Bytes& request, bool functional, std::string& problem);
  // Reads and drops the ECU's frames until none has come for quietMs (at
  // most a few seconds): the end of an answer a case did not read.
  void Quiet(double quietMs);
  // How long an answer may take before the bench calls it missing (and how
  // long it listens to be sure that none comes).
  double AnswerWindowMs() const;
  double PendingWindowMs() const;
  // True when the ECU sends no single or first frame until the deadline;
  // else the first one (its flow control frames are passed over).
  std::optional<EcuFrame> FirstMessageFrame(double deadlineMs);

  // Session control to `session`, the answer positive: false otherwise, with
  // the case made not applicable.
  bool EnterSession(uint8_t session, CaseResult& r);
  void BackToDefaultSession();
  // The active session from 22 F1 86 (ISO 14229-1's
  // ActiveDiagnosticSessionDataIdentifier); nothing when the ECU gives none.
  std::optional<uint8_t> ReadSession();

  // A request with enough bytes for a first frame and `consecutives`
  // consecutive frames: ReadDataByIdentifier of the VIN, repeated.
  Bytes LongMessage(size_t consecutives) const;
  // A request with a long answer (--long-request, 22 10 01 by default).
  Bytes LongRequest() const;
  // A request the ECU answers after response pending: on the simulated bus
  // it is asked to (ResetPending ends that), else --pending-request; false
  // with the case made not applicable when there is none.
  bool PendingRequest(Bytes& request, CaseResult& r);
  void ResetPending();

  // The key for a seed: the key program of --key-command, else the
  // demonstration algorithm. False with the reason.
  bool Key(uint8_t level, const Bytes& seed, Bytes& key, std::string& error);

  // The trace analyser's timing violations in frames of the link, with P2
  // and P2* from the session control answers among them.
  std::vector<TraceViolation> Violations(const std::vector<TimedFrame>& frames) const;
  std::vector<TraceViolation> Violations(const CaseResult& r) const;

  // The ECU's reception of a message of ours may still be open since `ms`
  // (it took our first frame and not the rest): Settle, before the next
  // case, waits until N_Cr has surely ended it.
  void ReceptionMayBeOpenSince(double ms) { settleUntilMs_ = std::max(settleUntilMs_, ms); }
  void Settle();

private:
  double settleUntilMs_ = 0;
};

struct ConformCase {
  const char* id;                     // "isotp.rx.wrong-sn"
  const char* clause;                 // "ISO 15765-2:2016, SequenceNumber (SN) error handling"
  const char* checks;                 // what the ECU must do, one line
  const char* sends;                  // what the tester sends
  bool timer;                         // waits out an ISO-TP or UDS timer (a second or more)
  std::vector<const char*> dependsOn; // cases whose rule this one relies on too
  void (*run)(Bench& bench, CaseResult& result);
};

// In the order they run.
const std::vector<ConformCase>& ConformCases();
const ConformCase* FindConformCase(const std::string& id);

// The cases --only selects: an entry is an id or a group of them ("isotp",
// "isotp.tx"); "" when every entry names something, else the error.
std::string SelectConformCases(const std::vector<std::string>& only,
                               std::vector<const ConformCase*>& out);

// The help text of conform: the cases, the timer cases marked.
std::string ConformHelp();

// The whole run.
struct ConformRun {
  std::string bus;  // "sim", "can0"
  std::string link; // "7E0/7E8"
  double startMs = 0, endMs = 0;
  std::vector<CaseResult> results;
  size_t Count(Verdict v) const;
};

// Writers of the outputs (conformoutput.cpp).
std::string ConformJUnit(const ConformRun& run);
// The "conformance" member of the report's JSON document (and so of the
// page's data): "\"conformance\":{...}", times in seconds from originMs.
std::string ConformJsonMember(const ConformRun& run, double originMs);

} // namespace oxeltool
