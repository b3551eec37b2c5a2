// The decode command: the UDS exchanges of a candump log, ISO-TP
// reassembled in both directions.
#include <cstdio>
#include <optional>
#include <string>

#include "analysis/decode.h"
#include "analysis/trace.h"
#include "base/input.h"
#include "base/names.h"
#include "base/output.h"
#include "commands/commands.h"
#include "session/report.h"

namespace oxeltool {

namespace {

// Six decimals keep microseconds: 1.5 becomes "(1.500000)".
std::string TraceTime(double seconds) {
  char b[32];
  std::snprintf(b, sizeof b, "(%.6f)", seconds);
  return b;
}

// Prints one message on one line. exchange is an index into builder.Exchanges(), so the message
// must have been added to that same builder first; without a value the answer has no known
// request.
void PrintDecoded(const DecodedMessage& m, std::optional<size_t> exchange,
                  const ExchangeBuilder& builder, size_t limit) {
  // "(time)      7E0 T" or "(time) 18DAF110 R": identifiers right-aligned.
  char head[64];
  // A 29-bit identifier takes eight digits with leading zeros, an 11-bit one at least three,
  // padded with blanks to the same width. An unset direction is 0 and is printed as a blank, since
  // a NUL would end the string early and shift the columns.
  std::snprintf(head, sizeof head, m.extended ? "%s %08X %c" : "%s %8.3X %c",
                TraceTime(m.start).c_str(), m.id, m.direction ? m.direction : ' ');
  const MessageRole role = RoleOf(m.bytes);
  if (role == MessageRole::Request || role == MessageRole::Unknown) {
    const std::string name = role == MessageRole::Request ? ServiceName(m.bytes[0]) : "";
    Out("%s  %s %s%s\n", head, role == MessageRole::Request ? "->" : "??",
        WrappedHex(m.bytes, limit).c_str(), name.empty() ? "" : ("  (" + name + ")").c_str());
    return;
  }
  std::string what;
  char b[160];
  if (role == MessageRole::Positive) {
    std::snprintf(b, sizeof b, "positive, %zu byte%s", m.bytes.size(),
                  m.bytes.size() == 1 ? "" : "s");
    what = b;
  } else if (IsPending(m.bytes)) {
    // Tested before the general negative case, which would otherwise show it as a plain refusal.
    // There 7F 22 31 has its NRC in the third byte, 0x31.
    what = "response pending (NRC 0x78)";
  } else {
    std::snprintf(b, sizeof b, "negative, NRC 0x%02X %s", m.bytes[2], NrcName(m.bytes[2]).c_str());
    what = b;
  }
  if (exchange) {
    // Times count from the end of the request, in milliseconds. A request ending at 10.000 s and
    // an answer from 10.012 to 10.030 s give 12.000 ms and "complete after 30.000 ms"; an answer
    // whose start and end are equal gets only the first figure.
    const DecodedMessage& req = builder.Exchanges()[*exchange].request;
    std::snprintf(b, sizeof b, ", %.3f ms after the request", (m.start - req.end) * 1000.0);
    what += b;
    if (m.end > m.start) {
      std::snprintf(b, sizeof b, " (complete after %.3f ms)", (m.end - req.end) * 1000.0);
      what += b;
    }
  } else {
    what += ", no request seen";
  }
  Out("%s  <- %s  %s\n", head, WrappedHex(m.bytes, limit).c_str(), what.c_str());
}

} // namespace

std::string CheckDecode(const Options& o) {
  return o.args.size() != 1 ? "decode: one FILE (or - for standard input)" : "";
}

int RunDecode(const Options& o, SignalWatcher& signals) {
  // Nothing to cancel here: a signal ends the tool wherever it is.
  SignalWatcher::ExitOnSignal interruptible(signals);
  InputFile in;
  std::string error;
  if (!in.Open(o.args[0], error, "trace"))
    return Fail(kExitNoInput, error);
  LineReader lines(in, kMaxTraceLine);
  MessageDecoder decoder;
  ExchangeBuilder builder;
  size_t frames = 0, messages = 0, requests = 0, answers = 0, unread = 0;
  std::string line;
  while (lines.Next(line, error)) {
    const auto frame = ParseTraceLine(line);
    if (!frame) {
      // Adds 1 only for a line with something in it, so blank lines are not reported as unread.
      unread += line.find_first_not_of(" \t") != std::string::npos;
      continue;
    }
    ++frames;
    const auto m = decoder.Feed(*frame);
    // A frame that yields no message yet, such as the first of a segmented one, counts only as a
    // frame.
    if (!m)
      continue;
    ++messages;
    const auto exchange = builder.Add(*m);
    const MessageRole role = RoleOf(m->bytes);
    // Messages of unknown role count in neither sum, so requests and answers may add up to less
    // than messages.
    requests += role == MessageRole::Request;
    answers += role == MessageRole::Positive || role == MessageRole::Negative;
    PrintDecoded(*m, exchange, builder, o.maxBytes);
  }
  // Comes before the test for no frames, so a read failure is not reported as a log without
  // frames. What was decoded up to then is already printed.
  if (!error.empty())
    return Fail(lines.LineTooLong() ? kExitDataError : kExitNoInput, error);
  if (frames == 0)
    return Fail(kExitDataError, "decode: '" + in.Label() + "' holds no candump log line");
  Out("\ndecode: %zu frames, %zu messages: %zu requests, %zu answers; %zu lines not read\n", frames,
      messages, requests, answers, unread);
  // The status tells that the log was decoded; negative answers in it do not change it.
  return kExitPositive;
}

} // namespace oxeltool
