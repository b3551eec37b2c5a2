// SPDX-License-Identifier: MIT
// The verdicts of a conform run for others to read: JUnit XML for CI, and
// the "conformance" member of the report's JSON document, which the report
// page draws as its conformance section (reportpage.h).
#include <cstdio>

#include "analysis/candump.h"
#include "base/names.h"
#include "base/output.h"
#include "commands/conform.h"
#include "commands/tracecommands.h"

namespace oxeltool {

namespace {

// Evidence frames of a case kept for the outputs: the first ones and the
// last ones of a long case (its long answers), the count of the rest.
constexpr size_t kEvidenceHead = 120;
constexpr size_t kEvidenceTail = 40;

std::string Seconds(double ms) {
  char b[32];
  std::snprintf(b, sizeof b, "%.3f", ms / 1000.0);
  return b;
}

std::string Relative(double ms, double originMs) {
  char b[32];
  std::snprintf(b, sizeof b, "%.6f", (ms - originMs) / 1000.0);
  return b;
}

std::string Xml(const std::string& s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      out += "&quot;";
      break;
    default:
      // Control characters are no XML 1.0 characters; no text here has them.
      if (static_cast<unsigned char>(c) >= 0x20 || c == '\n' || c == '\t')
        out += c;
    }
  }
  return out;
}

// The frames of a case, at most kEvidenceHead + kEvidenceTail, and how many
// were left out between them.
std::vector<const TimedFrame*> Kept(const CaseResult& r, size_t& left) {
  std::vector<const TimedFrame*> kept;
  const size_t n = r.evidence.size();
  left = n > kEvidenceHead + kEvidenceTail ? n - kEvidenceHead - kEvidenceTail : 0;
  for (size_t i = 0; i < n; ++i)
    if (left == 0 || i < kEvidenceHead || i >= n - kEvidenceTail)
      kept.push_back(&r.evidence[i]);
  return kept;
}

// One candump-like line: "+0.012345 -> 7E0 [8] 02 3E 00 CC CC CC CC CC".
std::string FrameLine(const TimedFrame& f, double originMs) {
  char b[40];
  std::snprintf(b, sizeof b, "%+.6f %s ", (f.ms - originMs) / 1000.0, f.tx ? "->" : "<-");
  return b + IdText(f.id, f.id > 0x7FF) + " [" + std::to_string(f.data.size()) + "] " + Hex(f.data);
}

std::string EvidenceText(const CaseResult& r) {
  size_t left = 0;
  std::string out;
  bool gapShown = false;
  const auto kept = Kept(r, left);
  for (size_t i = 0; i < kept.size(); ++i) {
    if (left != 0 && i == kEvidenceHead && !gapShown) {
      out += "... " + std::to_string(left) + " frames ...\n";
      gapShown = true;
    }
    out += FrameLine(*kept[i], r.startMs) + "\n";
  }
  return out;
}

const ConformCase& CaseOf(const CaseResult& r) {
  return *FindConformCase(r.id);
}

std::string CaseText(const CaseResult& r) {
  const ConformCase& c = CaseOf(r);
  std::string out = std::string(c.clause) + "\nchecks: " + c.checks + "\nsends: " + c.sends + "\n";
  for (const std::string& step : r.steps)
    out += "  " + step + "\n";
  return out + "evidence (seconds from the case's start):\n" + EvidenceText(r);
}

// "isotp.rx" and "wrong-sn" of "isotp.rx.wrong-sn".
std::pair<std::string, std::string> SplitId(const std::string& id) {
  const size_t dot = id.rfind('.');
  return {id.substr(0, dot), id.substr(dot + 1)};
}

std::string StringList(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items)
    out += (out.empty() ? "" : ",") + JsonString(s);
  return "[" + out + "]";
}

std::string CaseJson(const CaseResult& r, double originMs) {
  const ConformCase& c = CaseOf(r);
  std::vector<std::string> depends(c.dependsOn.begin(), c.dependsOn.end());
  std::string evidence;
  size_t left = 0;
  for (const TimedFrame* f : Kept(r, left))
    evidence += std::string(evidence.empty() ? "" : ",") + "{\"t\":" + Relative(f->ms, originMs) +
                ",\"dir\":\"" + (f->tx ? "T" : "R") +
                "\",\"id\":" + JsonString(IdText(f->id, f->id > 0x7FF)) +
                ",\"hex\":" + JsonString(Hex(f->data)) + "}";
  return "{\"id\":" + JsonString(r.id) + ",\"clause\":" + JsonString(c.clause) +
         ",\"checks\":" + JsonString(c.checks) + ",\"sends\":" + JsonString(c.sends) +
         ",\"timer\":" + (c.timer ? "true" : "false") + ",\"dependsOn\":" + StringList(depends) +
         ",\"verdict\":" + JsonString(VerdictWord(r.verdict)) +
         ",\"reason\":" + JsonString(r.reason) + ",\"steps\":" + StringList(r.steps) +
         ",\"t0\":" + Relative(r.startMs, originMs) + ",\"t1\":" + Relative(r.endMs, originMs) +
         ",\"seconds\":" + Seconds(r.endMs - r.startMs) + ",\"evidence\":[" + evidence +
         "],\"evidenceLeftOut\":" + std::to_string(left) + "}";
}

std::string ConformJson(const ConformRun& run, double originMs) {
  std::string cases;
  for (const CaseResult& r : run.results)
    cases += (cases.empty() ? "\n" : ",\n") + CaseJson(r, originMs);
  return "{\"format\":\"oxeltool conform 1\",\"bus\":" + JsonString(run.bus) +
         ",\"link\":" + JsonString(run.link) +
         ",\"passed\":" + std::to_string(run.Count(Verdict::Pass)) +
         ",\"failed\":" + std::to_string(run.Count(Verdict::Fail)) +
         ",\"notApplicable\":" + std::to_string(run.Count(Verdict::NotApplicable)) +
         ",\"seconds\":" + Seconds(run.endMs - run.startMs) + ",\"cases\":[" + cases + "]}";
}

} // namespace

std::string ConformJUnit(const ConformRun& run) {
  const std::string counts = " tests=\"" + std::to_string(run.results.size()) + "\" failures=\"" +
                             std::to_string(run.Count(Verdict::Fail)) +
                             "\" errors=\"0\" skipped=\"" +
                             std::to_string(run.Count(Verdict::NotApplicable)) + "\" time=\"" +
                             Seconds(run.endMs - run.startMs) + "\"";
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"oxeltool conform\"" + counts +
      ">\n  <testsuite name=\"" + Xml("conform " + run.link + " on " + run.bus) + "\"" + counts +
      ">\n";
  for (const CaseResult& r : run.results) {
    const auto [group, name] = SplitId(r.id);
    out += "    <testcase classname=\"" + Xml(group) + "\" name=\"" + Xml(name) + "\" time=\"" +
           Seconds(r.endMs - r.startMs) + "\">\n";
    if (r.verdict == Verdict::Fail)
      out += "      <failure message=\"" + Xml(r.reason) + "\" type=\"" + Xml(CaseOf(r).clause) +
             "\"/>\n";
    else if (r.verdict == Verdict::NotApplicable)
      out += "      <skipped message=\"" + Xml("not applicable: " + r.reason) + "\"/>\n";
    out += "      <system-out>" + Xml(CaseText(r)) + "</system-out>\n    </testcase>\n";
  }
  return out + "  </testsuite>\n</testsuites>\n";
}

std::string ConformJsonMember(const ConformRun& run, double originMs) {
  return "\"conformance\":" + ConformJson(run, originMs);
}

} // namespace oxeltool
