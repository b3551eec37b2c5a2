// SPDX-License-Identifier: MIT
// How the tool reports one exchange and its failures: the request and
// response lines, the outcome line, the --out file of answers and the one-line
// errors on standard error. The commands, the script and the transfers all
// report through it, so it sits below them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "analysis/timing.h"
#include "session/tester.h"

namespace oxeltool {

// "oxeltool: MESSAGE" on standard error; returns status.
int Fail(int status, const std::string& message);
// The same with the hint to --help; returns kExitUsage.
int UsageError(const std::string& message);
// Hex lines of at most 32 bytes, continuation lines indented; limit cuts
// long dumps (0: all).
std::string WrappedHex(const std::vector<uint8_t>& b, size_t limit);
// What a positive answer says, for people: the DTCs of 59 and 54 answers,
// the identifiers of a 62 answer by name (built-in table and --dids), those
// the request asked for when it is given; empty when there is nothing
// beyond the hex.
std::vector<std::string> DescribeAnswer(const std::vector<uint8_t>& answer,
                                        const std::vector<uint8_t>& request = {});
// "-> 22 F1 90  (ReadDataByIdentifier)".
void PrintRequest(const std::vector<uint8_t>& msg, size_t limit);
// The response line and the outcome line of one request (written to --out
// as well).
void PrintOutcome(const Tester& t, const Outcome& r, size_t limit,
                  const std::vector<uint8_t>& request = {});
// The same with the response timeouts that a timeout line names; the
// request, when given, tells what the answer says.
void PrintOutcome(const Outcome& r, size_t limit, uint16_t p2, uint16_t p2star,
                  const std::vector<uint8_t>& request = {});
// The refusal of a suppressed request, shown as any negative answer is,
// under a line that names the request (and the ECU, for a functional one).
void PrintRefusal(const Refusal& r, size_t limit);
// The outcome of a refused suppressed request: a negative answer.
Outcome RefusalOutcome(const Refusal& r);
// The end of a command whose last request was suppressed: waits P2 for the
// refusals still due (Ctrl-C ends the wait), shows each one and returns
// kExitNegative when one came, else status.
int AwaitRefusals(RefusalWatch& watch, SignalWatcher& signals, size_t limit, int status);

// One request with its output; the frames of the exchange are left in
// *frames when given, and analysed with --timing. limit 0: --max-bytes.
Outcome Exchange(Tester& t, const std::vector<uint8_t>& msg, size_t limit = 0,
                 std::vector<TimedFrame>* frames = nullptr);

// --out FILE: every answer in full, one line of hex each. Opened before the
// first request (false with errno set), closed at the end ("" when every
// line was written, else the reason; "" as well when it was never opened).
bool OpenAnswerFile(const std::string& path);
std::string CloseAnswerFile();

} // namespace oxeltool
