// SPDX-License-Identifier: MIT
// A candump trace file read line by line into a TraceAnalyser, with a
// progress line on standard error once the reading takes over a second.
#pragma once

#include <functional>
#include <string>

#include "analysis/traceanalysis.h"

namespace oxeltool {

// Refused lines go to onRefused; after each line afterLine runs (a printer
// in time order flushes there); timed says whether the trace has time
// stamps, from its first frame on. Returns 0, or the exit status with the
// one-line reason in error: 66 for a file that cannot be read, 65 for a file
// without a single frame or with an endless line (past 1 MiB). A line longer
// than 4096 bytes is refused as any other line candump never writes. `command` names
// the caller in messages ("decode").
using RefusedHandler = std::function<void(unsigned line, const std::string& reason)>;
int ReadTrace(const std::string& path, const char* command, TraceAnalyser& analyser,
              const RefusedHandler& onRefused, const std::function<void()>& afterLine, bool& timed,
              std::string& error);

} // namespace oxeltool
