// SPDX-License-Identifier: MIT
// Running a script: each step through its verb's row, the line timeouts, and
// the summary line.
#include <cstdio>
#include <variant>

#include "base/names.h"
#include "base/output.h"
#include "script/verbs.h"
#include "session/report.h"

namespace oxeltool {

namespace {

// What a status means when no exchange of the step failed.
const char* StatusText(int status) {
  switch (status) {
  case kExitMismatch:
    return "the ECU's memory is not what was sent";
  case kExitKeyCommand:
    return "the key command failed";
  case kExitCancel:
    return "cancelled";
  case kExitNoInput:
  case kExitCantCreate:
  case kExitIoError:
    return "a file could not be read or written";
  default:
    return "failed";
  }
}

// The one line of a failed step that has not said why itself: its verb,
// the request that failed and how, e.g. "flash.txt:4: seedkey: 27 02 12 34
// 56 78: negative response, NRC 0x35 invalidKey".
// A cancel (Ctrl-C, SIGTERM) is named at its line too: a CI log shows where
// the script was stopped.
void ShowFailure(StepRunner& r, const ScriptStep& s, int code) {
  if (r.failureShown || code == kExitPositive)
    return;
  const VerbRow& row = RowOf(s.body);
  const std::string verb = row.keyword != nullptr ? std::string(row.keyword) + ": " : "";
  const auto& failure = r.tester.LastFailure();
  if (failure)
    r.Failed(s, code, verb + Hex(failure->request) + ": " + OutcomeText(failure->outcome));
  else
    r.Failed(s, code, verb + StatusText(code));
}

// The script's status: that of its first step (in line order) that was not
// positive. A refusal of a suppressed request may come after later steps.
struct ScriptStatus {
  int code = kExitPositive;
  unsigned line = 0;
  void Note(int c, unsigned at) {
    if (c != kExitPositive && (code == kExitPositive || at < line)) {
      code = c;
      line = at;
    }
  }
};

// "functional 10 83: ECU 0x7E0" or "10 83": the refused request.
std::string RefusedRequest(const Refusal& f) {
  if (!f.functional)
    return Hex(f.request);
  char ecu[16];
  std::snprintf(ecu, sizeof ecu, "0x%X", f.ecu.request);
  return "functional " + Hex(f.request) + ": ECU " + ecu;
}

// The refusals that came for suppressed requests so far: each is shown, and
// fails its own step with one line.
void TakeRefusals(StepRunner& r, ScriptStatus& status) {
  for (const Refusal& f : r.tester.Refusals().Take()) {
    PrintRefusal(f, r.options.maxBytes);
    r.tester.CountRefusal();
    Fail(kExitNegative, r.label + ":" + std::to_string(f.tag) + ": " + RefusedRequest(f) + ": " +
                            OutcomeText(RefusalOutcome(f)));
    status.Note(kExitNegative, f.tag);
  }
}

// Runs the steps in order; the first status that is not positive is the
// script's. A suppressed last request is waited for P2, for its refusal.
int RunSteps(StepRunner& r, const std::vector<ScriptStep>& steps) {
  ScriptStatus status;
  for (size_t i = 0; i < steps.size(); ++i) {
    const ScriptStep& s = steps[i];
    if (r.signals.Interrupted()) {
      Fail(kExitCancel, r.label + ":" + std::to_string(s.line) + ": cancelled before this step");
      return status.code == kExitPositive ? kExitCancel : status.code;
    }
    Out("%s# line %u\n", i == 0 ? "" : "\n", s.line);
    const bool request = IsRequest(s.body);
    r.expectFollows = i + 1 < steps.size() && std::holds_alternative<ExpectStep>(steps[i + 1].body);
    r.failureShown = false;
    r.tester.ForgetFailure();
    r.tester.SetTag(s.line);
    ++r.stepsRun;
    if (s.timeoutMs)
      r.tester.SetLineTimeout(s.timeoutMs);
    const int code = RowOf(s.body).run(r, s);
    if (s.timeoutMs)
      r.tester.SetLineTimeout(std::nullopt);
    ShowFailure(r, s, code);
    TakeRefusals(r, status);
    status.Note(code, s.line);
    // A request that is not positive lets the script go on; a failed step
    // of any other kind ends it, as does a cancel.
    if (code != kExitPositive && (!request || code == kExitCancel))
      break;
    if (const std::string f = r.tester.GetBus().Failure(); !f.empty()) {
      r.busFailed = true;
      return Fail(kExitBackend, f);
    }
  }
  r.tester.Refusals().AwaitOpen([&r] { return r.signals.Interrupted(); });
  TakeRefusals(r, status);
  return status.code;
}

} // namespace

int RunScriptSteps(Tester& t, const std::vector<ScriptStep>& steps, const std::string& label,
                   SignalWatcher& signals) {
  StepRunner r(t, label, signals);
  const int status = RunSteps(r, steps);
  if (r.busFailed) // the script ends without its summary
    return status;
  // Every exchange counts, whatever step made it: seed and key, erase and
  // check, each block of a transfer.
  const ExchangeTally& n = t.Tally();
  Out("\nscript: %u of %zu steps run; %u requests to the ECU: %u positive, %u negative, %u "
      "without response",
      r.stepsRun, steps.size(), n.Total(), n.positive, n.negative, n.noAnswer);
  if (n.suppressed != 0)
    Out(", %u suppressed", n.suppressed);
  if (n.notSent != 0)
    Out(", %u not sent", n.notSent);
  if (n.cancelled != 0)
    Out(", %u cancelled", n.cancelled);
  Out("\n");
  return status;
}

} // namespace oxeltool
