// Running a script: each step through its verb's row, the line timeouts, and
// the summary line.
#include <variant>

#include "base/output.h"
#include "script/verbs.h"
#include "session/report.h"

namespace oxeltool {

namespace {

// Runs the steps in order; the first status that is not positive is the
// script's.
int RunSteps(StepRunner& r, const std::vector<ScriptStep>& steps) {
  int status = kExitPositive;
  for (size_t i = 0; i < steps.size(); ++i) {
    const ScriptStep& s = steps[i];
    if (r.signals.Interrupted())
      return status == kExitPositive ? kExitCancel : status;
    Out("%s# line %u\n", i == 0 ? "" : "\n", s.line);
    const bool request = std::holds_alternative<RequestStep>(s.body);
    r.others += !request;
    r.expectFollows = i + 1 < steps.size() && std::holds_alternative<ExpectStep>(steps[i + 1].body);
    if (s.timeoutMs)
      r.tester.SetLineTimeout(s.timeoutMs);
    const int code = RowOf(s.body).run(r, s);
    if (s.timeoutMs)
      r.tester.SetLineTimeout(std::nullopt);
    if (status == kExitPositive)
      status = code;
    // A request that is not positive lets the script go on; a failed step
    // of any other kind ends it, as does a cancel.
    if (code != kExitPositive && (!request || code == kExitCancel))
      break;
    if (const std::string f = r.tester.GetBus().Failure(); !f.empty()) {
      r.busFailed = true;
      return Fail(kExitBackend, f);
    }
  }
  return status;
}

} // namespace

int RunScriptSteps(Tester& t, const std::vector<ScriptStep>& steps, const std::string& label,
                   SignalWatcher& signals) {
  StepRunner r(t, label, signals);
  const int status = RunSteps(r, steps);
  if (r.busFailed) // the script ends without its summary
    return status;
  size_t requestSteps = 0;
  for (const auto& s : steps)
    requestSteps += std::holds_alternative<RequestStep>(s.body);
  Out("\nscript: %u of %zu requests run, %u positive, %u negative, %u without response", r.requests,
      requestSteps, r.positive, r.negative, r.noAnswer);
  if (r.others != 0)
    Out("; %u other steps", r.others);
  Out("\n");
  return status;
}

} // namespace oxeltool
