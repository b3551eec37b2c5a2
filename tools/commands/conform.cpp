// SPDX-License-Identifier: MIT
// The conform command: the cases selected run one after the other against
// the ECU on --bus, each verdict printed as it comes; then the JUnit file,
// the report page and its JSON of the whole run.
#include "commands/conform.h"

#include <cerrno>
#include <cstring>

#include "base/names.h"
#include "commands/commands.h"
#include "commands/tracecommands.h"
#include "session/busrun.h"
#include "session/report.h"

namespace oxeltool {

namespace {

// Before each case the bus must be quiet this long: the end of an answer
// the case before did not read is dropped.
constexpr double kQuietMs = 100;
// ISO 15765-4's functional identifier of 11-bit OBD addressing, taken when
// --functional names none.
constexpr uint32_t kDefaultFunctionalId = 0x7DF;

// An --only entry takes the case of its id and every case of its group.
bool Selects(const std::string& want, const ConformCase& c) {
  const std::string id = c.id;
  return id == want || id.rfind(want + ".", 0) == 0;
}

Connection ConnectionOf(const Options& o) {
  Connection c;
  c.txId = o.txId;
  c.rxId = o.rxId;
  if (o.functional)
    c.functionalId = *o.functional;
  else if (o.txId <= 0x7FF)
    c.functionalId = kDefaultFunctionalId;
  // Extended or mixed addressing: the byte in front of every PCI, ours and
  // the ECU's, and that of a functional request.
  if (o.addressing != Addressing::Normal) {
    const ConnectionAddress address = AddressOf(o, {o.txId, o.rxId});
    c.txAddress = address.sent;
    c.rxAddress = address.received;
    c.functionalAddress = FunctionalAddress(o);
  }
  c.frameLen = o.FrameLen();
  c.padding = o.padding;
  c.fill = o.fill;
  c.fd = o.fd;
  c.strict = !o.plainIso;
  return c;
}

void PrintResult(const CaseResult& r) {
  static const char* const kWords[] = {"PASS", "FAIL", "N/A "};
  const ConformCase& c = *FindConformCase(r.id);
  Out("%s  %-26s %s (%.3f s)\n", kWords[static_cast<int>(r.verdict)], r.id.c_str(), c.clause,
      (r.endMs - r.startMs) / 1000.0);
  if (!r.reason.empty())
    Out("      %s\n", r.reason.c_str());
  if (r.verdict != Verdict::Fail)
    return;
  for (const std::string& step : r.steps)
    Out("      . %s\n", step.c_str());
}

CaseResult RunCase(Bench& bench, const ConformCase& c) {
  bench.Settle();
  bench.Quiet(kQuietMs);
  CaseResult r;
  r.id = c.id;
  r.startMs = bench.link.Now();
  c.run(bench, r);
  // A case cut short says so, whatever its waits made of the cut.
  if (bench.link.Interrupted()) {
    r.verdict = Verdict::Fail;
    r.reason = "cancelled";
  }
  r.endMs = bench.link.Now();
  r.evidence = bench.link.Frames(r.startMs, r.endMs);
  return r;
}

int WriteOutputs(const Options& o, const ConformRun& run, const ConformLink& link,
                 const std::vector<TimedFrame>& frames) {
  if (!o.junitOut.empty()) {
    CheckedFile junit;
    if (!junit.Open(o.junitOut))
      return Fail(kExitCantCreate,
                  "conform: cannot create '" + o.junitOut + "': " + std::strerror(errno));
    junit.Write(ConformJUnit(run));
    if (const std::string e = junit.Close(); !e.empty())
      return Fail(kExitIoError, "conform: " + e);
  }
  if (o.reportOut.empty() && o.jsonOut.empty())
    return kExitPositive;
  TraceJob job;
  job.path = "conform " + run.link + " on " + run.bus;
  job.analysis.links = BenchLinks(o);
  job.html = o.reportOut;
  job.json = o.jsonOut;
  job.bitrate = o.bitrate;
  job.dbitrate = o.fd ? o.dbitrate : 0;
  const double origin = frames.empty() ? run.startMs : frames.front().ms;
  return WriteFramesReport(job, link.AsTrace(frames), ConformJsonMember(run, origin));
}

int RunSuite(const Options& o, Bus& bus, SignalWatcher& signals,
             const std::vector<const ConformCase*>& cases) {
  const Connection connection = ConnectionOf(o);
  ConformLink link(bus, connection, signals);
  Bench bench(link, o, bus.Peer());
  ConformRun run;
  run.bus = bus.Name();
  run.link = connection.Name();
  run.startMs = link.Now();
  Out("conform: %zu cases against %s on %s\n", cases.size(), run.link.c_str(), run.bus.c_str());
  // The default session, and its P2 and P2* learnt.
  const BenchExchange start = bench.Ask({0x10, 0x01});
  Out("10 01 -> %s\n", start.Describe().c_str());
  for (const ConformCase* c : cases) {
    run.results.push_back(RunCase(bench, *c));
    PrintResult(run.results.back());
    if (link.Interrupted())
      break;
  }
  run.endMs = link.Now();
  Out("conform: %zu passed, %zu failed, %zu not applicable in %.1f s\n", run.Count(Verdict::Pass),
      run.Count(Verdict::Fail), run.Count(Verdict::NotApplicable),
      (run.endMs - run.startMs) / 1000.0);
  if (link.FramesLost() != 0)
    Out("conform: %zu frames past %zu were not recorded\n", link.FramesLost(),
        ConformLink::kMaxFrames);
  if (const int status = WriteOutputs(o, run, link, link.Frames(run.startMs));
      status != kExitPositive)
    return status;
  if (link.Interrupted())
    return Fail(kExitCancel, "conform: cancelled");
  return run.Count(Verdict::Fail) == 0 ? kExitPositive : kExitNegative;
}

} // namespace

size_t ConformRun::Count(Verdict v) const {
  size_t n = 0;
  for (const CaseResult& r : results)
    n += r.verdict == v ? 1 : 0;
  return n;
}

std::string SelectConformCases(const std::vector<std::string>& only,
                               std::vector<const ConformCase*>& out) {
  out.clear();
  for (const ConformCase& c : ConformCases()) {
    const bool chosen =
        only.empty() ||
        std::any_of(only.begin(), only.end(), [&](const auto& want) { return Selects(want, c); });
    if (chosen)
      out.push_back(&c);
  }
  for (const std::string& want : only) {
    const bool known = std::any_of(ConformCases().begin(), ConformCases().end(),
                                   [&](const ConformCase& c) { return Selects(want, c); });
    if (!known)
      return "conform: --only: no case '" + want + "' (see --help)";
  }
  return "";
}

std::string ConformHelp() {
  std::string all, timers;
  for (const ConformCase& c : ConformCases()) {
    all += (all.empty() ? "" : ", ") + std::string(c.id);
    if (c.timer)
      timers += (timers.empty() ? "" : ", ") + std::string(c.id);
  }
  return WrapWords("the ECU's conformance bench (ISO 15765-2:2016, ISO 14229-1/-2): each case "
                   "sends, watches the bus and gives pass, fail or not applicable with the "
                   "frames; status 1 when one fails. --junit FILE the verdicts as JUnit XML, -o "
                   "PAGE and --json FILE the report with its conformance section. Cases: " +
                       all + ". Timer cases (a second or more each; --only leaves them out): " +
                       timers + ". --only takes ids or groups (isotp.rx, uds)",
                   56);
}

std::string CheckConform(const Options& o) {
  if (!o.args.empty())
    return "conform: takes no arguments (cases with --only)";
  std::vector<const ConformCase*> cases;
  return SelectConformCases(o.only, cases);
}

int RunConform(const Options& o, SignalWatcher& signals) {
  std::vector<const ConformCase*> cases;
  SelectConformCases(o.only, cases); // checked by CheckConform
  // A simulated ECU takes the bench's functional identifier too.
  Options run = o;
  if (!run.functional && o.txId <= 0x7FF)
    run.functional = kDefaultFunctionalId;
  return RunOnBus(run, signals, false,
                  [&](Bus& bus) { return RunSuite(run, bus, signals, cases); });
}

} // namespace oxeltool
