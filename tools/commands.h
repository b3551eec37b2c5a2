// oxeltool's commands: request, script, download and demo.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tester.h"
#include "timing.h"

namespace oxeltool {

// Output helpers shared by the commands (commands.cpp, script.cpp,
// transfer.cpp, functional.cpp). Out writes to standard output and flushes.
void Out(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "oxeltool: MESSAGE" on standard error; returns status.
int Fail(int status, const std::string& message);
// The same with the hint to --help; returns kExitUsage.
int UsageError(const std::string& message);
// "-> 22 F1 90  (ReadDataByIdentifier)"; limit cuts long dumps (0: all).
void PrintRequest(const std::vector<uint8_t>& msg, size_t limit);
// The response line and the outcome line of one request.
void PrintOutcome(const Options& o, const Outcome& r, size_t limit);
// One request with its output; the frames of the exchange are left in
// *frames when given, and analysed with --timing.
Outcome Exchange(Tester& t, const std::vector<uint8_t>& msg, size_t limit = 0,
                 std::vector<TimedFrame>* frames = nullptr);

// The whole tool: parses the arguments (without argv[0]), runs the command
// and returns the exit status. Writes results to standard output, errors and
// the download progress bar to standard error.
int Run(const std::vector<std::string>& args);

} // namespace oxeltool
