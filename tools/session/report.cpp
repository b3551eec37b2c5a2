// SPDX-License-Identifier: MIT
#include "session/report.h"

#include <algorithm>
#include <cstdio>

#include "base/dids.h"
#include "base/dtc.h"
#include "base/names.h"
#include "base/options.h"
#include "base/output.h"

namespace oxeltool {

namespace {

using Bytes = std::vector<uint8_t>;

// --out FILE: every answer in full, one line of hex each.
CheckedFile& AnswerFile() {
  // Built on the first call and kept until the program exits, so opening, writing and closing all
  // reach the same file.
  static CheckedFile file;
  return file;
}

// Printed under the answer's hex.
void PrintDescription(const Bytes& answer, const Bytes& request) {
  for (const std::string& line : DescribeAnswer(answer, request))
    Out("   %s\n", line.c_str());
}

// ", after 2 response-pending answers" when there were any.
std::string PendingNote(const Outcome& r) {
  if (r.pending == 0)
    return "";
  return ", after " + std::to_string(r.pending) + " response-pending answer" +
         (r.pending == 1 ? "" : "s");
}

} // namespace

std::vector<std::string> DescribeAnswer(const Bytes& answer, const Bytes& request) {
  const DidTable& dids = ActiveDids();
  if (const auto report = DecodeDtcAnswer(answer, &dids))
    return DescribeDtcReport(*report, &dids);
  return DescribeReadAnswer(answer, dids, request);
}

bool OpenAnswerFile(const std::string& path) {
  return AnswerFile().Open(path);
}

std::string CloseAnswerFile() {
  return AnswerFile().Close();
}

// Returns the status unchanged, so that a caller can report and return in one statement.
int Fail(int status, const std::string& message) {
  std::fprintf(stderr, "oxeltool: %s\n", message.c_str());
  return status;
}

int UsageError(const std::string& message) {
  std::fprintf(stderr, "oxeltool: %s; %s\n", message.c_str(), kUsageHint);
  return kExitUsage;
}

std::string WrappedHex(const Bytes& b, size_t limit) {
  constexpr size_t perLine = 32;
  // A limit of 0 shows everything. With 100 bytes and a limit of 40, shown is 40: one line of 32
  // bytes, one of 8, then " ... (100 bytes)".
  const size_t shown = limit != 0 && b.size() > limit ? limit : b.size();
  std::string s;
  for (size_t i = 0; i < shown; i += perLine) {
    // Three spaces put continuation lines under the first byte, after the "-> " or "<- " the
    // callers print.
    if (i != 0)
      s += "\n   ";
    s += Hex(b.data() + i, std::min(perLine, shown - i));
  }
  if (shown < b.size())
    s += " ... (" + std::to_string(b.size()) + " bytes)";
  return s;
}

void PrintRequest(const Bytes& msg, size_t limit) {
  // The message must hold at least one byte, as the first one selects the service name.
  const std::string name = ServiceName(msg[0]);
  Out("-> %s%s\n", WrappedHex(msg, limit).c_str(),
      name.empty() ? "" : ("  (" + name + ")").c_str());
}

void PrintOutcome(const Tester& t, const Outcome& r, size_t limit, const Bytes& request) {
  PrintOutcome(r, limit, t.P2(), t.P2Star(), request);
}

namespace {

// The answer's line (and --out line), and what it says under it.
void PrintAnswer(const Outcome& r, size_t limit, const Bytes& request) {
  if (AnswerFile().IsOpen())
    AnswerFile().Write(Hex(r.response) + "\n");
  // The text beside the hex shows no more bytes than the hex does.
  const size_t textBytes = std::min<size_t>(limit != 0 ? limit : 64, 64);
  std::string text;
  if (r.positive && r.response.size() > 1)
    text = "  \"" + Printable(r.response.data(), std::min<size_t>(r.response.size(), textBytes)) +
           (r.response.size() > textBytes ? "..." : "") + "\"";
  Out("<- %s%s\n", WrappedHex(r.response, limit).c_str(), text.c_str());
  // Only under an answer shown whole: --max-bytes asks for short output.
  if (r.positive && (limit == 0 || r.response.size() <= limit))
    PrintDescription(r.response, request);
}

} // namespace

void PrintOutcome(const Outcome& r, size_t limit, uint16_t p2, uint16_t p2star,
                  const Bytes& request) {
  if (!r.response.empty())
    PrintAnswer(r, limit, request);
  const std::string outcome = OutcomeName(r.status);
  switch (r.status) {
  case OXEL_STATUS_OK:
    // A negative answer is an answer, but not a success: no "OK" before it.
    if (r.positive)
      Out("%s: positive response, %zu byte%s%s (%.3f ms)\n", outcome.c_str(), r.response.size(),
          r.response.size() == 1 ? "" : "s", PendingNote(r).c_str(), r.ms);
    else
      Out("negative response: NRC 0x%02X %s%s (%.3f ms)\n", r.nrc, NrcName(r.nrc).c_str(),
          PendingNote(r).c_str(), r.ms);
    break;
  case OXEL_STATUS_TIMEOUT:
    Out("%s: no response (P2 %u ms, P2* %u ms; %.3f ms)\n", outcome.c_str(), p2, p2star, r.ms);
    break;
  case OXEL_STATUS_SEND_FAIL:
    if (!r.reason.empty())
      Out("%s: %s (%.3f ms)\n", outcome.c_str(), r.reason.c_str(), r.ms);
    else
      Out("%s: the request or our flow control frame could not be sent (%.3f ms)\n",
          outcome.c_str(), r.ms);
    break;
  case OXEL_STATUS_CANCEL:
    Out("%s: the request was cancelled%s%s (%.3f ms)\n", outcome.c_str(),
        r.reason.empty() ? "" : ", ", r.reason.c_str(), r.ms);
    break;
  case OXEL_STATUS_SUPPRESS_RESPONSE:
    Out("%s: no response expected (%.3f ms)\n", outcome.c_str(), r.ms);
    break;
  default:
    Out("%s: the library could not run the exchange (%.3f ms)\n", outcome.c_str(), r.ms);
    break;
  }
}

Outcome RefusalOutcome(const Refusal& r) {
  Outcome o;
  o.status = OXEL_STATUS_OK;
  o.positive = false;
  o.response = r.answer;
  o.nrc = r.answer.size() > 2 ? r.answer[2] : 0;
  o.ms = r.ms;
  o.pending = r.pending;
  return o;
}

void PrintRefusal(const Refusal& r, size_t limit) {
  if (r.functional)
    Out("ECU 0x%X -> 0x%X refused the suppressed %s:\n", r.ecu.request, r.ecu.response,
        Hex(r.request).c_str());
  else
    Out("the ECU refused the suppressed %s:\n", Hex(r.request).c_str());
  PrintOutcome(RefusalOutcome(r), limit, 0, 0);
}

int AwaitRefusals(RefusalWatch& watch, SignalWatcher& signals, size_t limit, int status) {
  watch.AwaitOpen([&signals] { return signals.Interrupted(); });
  const std::vector<Refusal> found = watch.Take();
  for (const Refusal& r : found)
    PrintRefusal(r, limit);
  if (signals.Interrupted() && status == kExitSuppressed)
    return kExitCancel;
  return found.empty() ? status : kExitNegative;
}

Outcome Exchange(Tester& t, const Bytes& msg, size_t limit, std::vector<TimedFrame>* frames) {
  const Options& o = t.GetOptions();
  if (limit == 0)
    limit = o.maxBytes;
  PrintRequest(msg, limit);
  Outcome r = t.Request(msg, [](const Bytes& pending) {
    Out("<- %s  response pending (%s)\n", Hex(pending).c_str(), NrcName(pending[2]).c_str());
  });
  PrintOutcome(t, r, limit, msg);
  if (const std::string adopted = t.AdoptServerTiming(r); !adopted.empty())
    Out("   %s", adopted.c_str());
  if (o.timing || frames != nullptr) {
    auto taken = t.GetBus().Log().TakeFrames();
    if (o.timing)
      Out("%s", FormatTiming(AnalyzeTiming(taken, o.txId, o.rxId, o.AddressBytes()), !o.plainIso)
                    .c_str());
    if (frames != nullptr)
      *frames = std::move(taken);
  }
  return r;
}

} // namespace oxeltool
