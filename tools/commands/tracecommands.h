// SPDX-License-Identifier: MIT
// The commands that read a trace: decode (the exchanges, in time order),
// check (the ECU's timing against ISO 15765-2 and ISO 14229-2) and report
// (one self-contained HTML page, and JSON for scripts). All three stream the
// trace through one TraceAnalyser, so a trace of any length runs in bounded
// memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "analysis/candump.h"
#include "analysis/traceanalysis.h"
#include "base/options.h"
#include "session/tester.h"

namespace oxeltool {

struct TraceJob {
  std::string path; // "-": standard input
  AnalysisSettings analysis;
  bool listAll = false; // decode: frames of other identifiers too
  size_t maxBytes = 0;  // decode: bytes shown of each message, 0: all
  std::string html;     // report: the HTML page
  std::string json;     // report: the same data as JSON
  uint32_t bitrate = 0; // report: the bus's nominal rate, for the throughput limit
  uint32_t dbitrate = 0;
};

int RunTraceDecode(const TraceJob& job);
int RunTraceCheck(const TraceJob& job);
int RunTraceReport(const TraceJob& job);

// The report of frames already in memory, in time order (conform's run):
// the page and the JSON of job, with another member of the document
// ("\"name\":value") when extraMember is not empty. 0 or the exit status,
// with the reason on standard error.
int WriteFramesReport(const TraceJob& job, const std::vector<CanFrame>& frames,
                      const std::string& extraMember);

// The status of check (and report): 1 when the ECU broke a timing rule,
// else 65 when the trace holds broken messages, else 0; the reason on
// standard error.
int TraceVerdict(const std::string& command, const AnalysisCounts& c);

// The analyser's sentence about a trace that looks extended or mixed
// addressed, as a line of the command's summary (nothing when it has none).
void PrintAddressingHint(const char* command, const TraceAnalyser& a);

// "(1700000000.123456)", or "(line 12)" in a trace without stamps.
std::string TraceStamp(int64_t us, unsigned line, bool timed);

} // namespace oxeltool
