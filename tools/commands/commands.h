// oxeltool's commands: request (physical or functional), script, download,
// upload, demo and decode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "analysis/timing.h"
#include "base/output.h"
#include "session/tester.h"

namespace oxeltool {

// Helpers the commands share (commands.cpp, script.cpp, transfer.cpp,
// functional.cpp); Out (output.h) writes to standard output.
// "oxeltool: MESSAGE" on standard error; returns status.
int Fail(int status, const std::string& message);
// The same with the hint to --help; returns kExitUsage.
int UsageError(const std::string& message);
// Hex lines of at most 32 bytes, continuation lines indented; limit cuts
// long dumps (0: all).
std::string WrappedHex(const std::vector<uint8_t>& b, size_t limit);
// "-> 22 F1 90  (ReadDataByIdentifier)".
void PrintRequest(const std::vector<uint8_t>& msg, size_t limit);
// The response line and the outcome line of one request (written to --out
// as well).
void PrintOutcome(const Tester& t, const Outcome& r, size_t limit);
// The same with the response timeouts that a timeout line names.
void PrintOutcome(const Outcome& r, size_t limit, uint16_t p2, uint16_t p2star);
// One request with its output; the frames of the exchange are left in
// *frames when given, and analysed with --timing. limit 0: --max-bytes.
Outcome Exchange(Tester& t, const std::vector<uint8_t>& msg, size_t limit = 0,
                 std::vector<TimedFrame>* frames = nullptr);

// The whole tool: parses the arguments (without argv[0]), runs the command
// and returns the exit status. Writes results to standard output, errors and
// the transfer progress bar to standard error.
int Run(const std::vector<std::string>& args);

} // namespace oxeltool
