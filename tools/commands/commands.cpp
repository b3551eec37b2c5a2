#include "commands/commands.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include <unistd.h>

#include "analysis/decode.h"
#include "analysis/timing.h"
#include "base/input.h"
#include "base/names.h"
#include "base/options.h"
#include "base/output.h"
#include "buses/bus.h"
#include "script/script.h"
#include "session/functional.h"
#include "session/tester.h"
#include "simecu.h"
#include "transfer/transfer.h"

#ifndef OXEL_VERSION
#define OXEL_VERSION "unknown"
#endif

namespace oxeltool {

namespace {

using Bytes = std::vector<uint8_t>;

// --out FILE: every answer in full, one line of hex each.
CheckedFile& AnswerFile() {
  static CheckedFile file;
  return file;
}

} // namespace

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
  const size_t shown = limit != 0 && b.size() > limit ? limit : b.size();
  std::string s;
  for (size_t i = 0; i < shown; i += perLine) {
    if (i != 0)
      s += "\n   ";
    s += Hex(b.data() + i, std::min(perLine, shown - i));
  }
  if (shown < b.size())
    s += " ... (" + std::to_string(b.size()) + " bytes)";
  return s;
}

void PrintRequest(const Bytes& msg, size_t limit) {
  const std::string name = ServiceName(msg[0]);
  Out("-> %s%s\n", WrappedHex(msg, limit).c_str(),
      name.empty() ? "" : ("  (" + name + ")").c_str());
}

void PrintOutcome(const Tester& t, const Outcome& r, size_t limit) {
  PrintOutcome(r, limit, t.P2(), t.P2Star());
}

void PrintOutcome(const Outcome& r, size_t limit, uint16_t p2, uint16_t p2star) {
  if (!r.response.empty()) {
    if (AnswerFile().IsOpen())
      AnswerFile().Write(Hex(r.response) + "\n");
    // The text beside the hex shows no more bytes than the hex does.
    const size_t textBytes = std::min<size_t>(limit != 0 ? limit : 64, 64);
    std::string text;
    if (r.positive && r.response.size() > 1)
      text = "  \"" + Printable(r.response.data(), std::min<size_t>(r.response.size(), textBytes)) +
             (r.response.size() > textBytes ? "..." : "") + "\"";
    Out("<- %s%s\n", WrappedHex(r.response, limit).c_str(), text.c_str());
  }
  const std::string outcome = OutcomeName(r.status);
  switch (r.status) {
  case OXEL_STATUS_OK:
    if (r.positive)
      Out("%s: positive response, %zu byte%s (%.3f ms)\n", outcome.c_str(), r.response.size(),
          r.response.size() == 1 ? "" : "s", r.ms);
    else
      Out("%s: negative response, NRC 0x%02X %s (%.3f ms)\n", outcome.c_str(), r.nrc,
          NrcName(r.nrc).c_str(), r.ms);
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

Outcome Exchange(Tester& t, const Bytes& msg, size_t limit, std::vector<TimedFrame>* frames) {
  const Options& o = t.GetOptions();
  if (limit == 0)
    limit = o.maxBytes;
  PrintRequest(msg, limit);
  Outcome r = t.Request(msg);
  PrintOutcome(t, r, limit);
  if (const std::string adopted = t.AdoptServerTiming(r); !adopted.empty())
    Out("   %s", adopted.c_str());
  if (o.timing || frames != nullptr) {
    auto taken = t.GetBus().Log().TakeFrames();
    if (o.timing)
      Out("%s", FormatTiming(AnalyzeTiming(taken, o.txId, o.rxId), !o.plainIso).c_str());
    if (frames != nullptr)
      *frames = std::move(taken);
  }
  return r;
}

namespace {

// ---------------------------------------------------------------- script

// A script is checked whole before anything is sent, so its lines and its
// size are bounded.
constexpr size_t kMaxScriptLine = 1 << 20;
constexpr size_t kMaxScriptBytes = 64u << 20;

bool ReadScript(const std::string& name, const Options& o, std::vector<ScriptStep>& steps,
                int& status) {
  InputFile in;
  std::string error;
  if (!in.Open(name, error, "script")) {
    status = Fail(kExitNoInput, error);
    return false;
  }
  LineReader reader(in, kMaxScriptLine);
  std::string text, line;
  while (reader.Next(line, error)) {
    text += line;
    text += '\n';
    if (text.size() > kMaxScriptBytes) {
      status = Fail(kExitNoInput, "script '" + in.Label() + "' is longer than " +
                                      std::to_string(kMaxScriptBytes) + " bytes");
      return false;
    }
  }
  if (!error.empty()) {
    status = Fail(kExitNoInput, error);
    return false;
  }
  std::istringstream lines(text);
  if (!ParseScript(lines, in.Label(), o, steps, status, error)) {
    status = status == kExitUsage ? UsageError(error) : Fail(status, error);
    return false;
  }
  return true;
}

// ------------------------------------------------------------------ demo

struct DemoStep {
  const char* title;
  Bytes request;
  bool expectPositive;
};

int RunDemo(Tester& t, const Options& o) {
  simecu::SimEcu& ecu = *t.GetBus().Ecu();
  constexpr uint16_t kKeepAliveMs = 20;
  Out("oxeltool demo: a diagnostic session with the simulated ECU in this process\n"
      "(%s, requests on 0x%X, answers on 0x%X, P2 %u ms)\n",
      o.fd ? "CAN FD" : "classic CAN", o.txId, o.rxId, o.p2);

  int status = kExitPositive;
  unsigned steps = 0, asExpected = 0;
  auto step = [&](const char* title, const Bytes& req, bool expectPositive,
                  size_t limit) -> Outcome {
    Out("\n%u. %s\n", ++steps, title);
    std::vector<TimedFrame> frames;
    const Outcome r = Exchange(t, req, limit, &frames);
    Out("   frames: %s\n", FrameSummary(frames, o.txId, o.rxId).c_str());
    const bool expected = r.status == OXEL_STATUS_OK && r.positive == expectPositive;
    if (expected)
      ++asExpected;
    else if (status == kExitPositive)
      status = ExitFor(r) == kExitPositive ? kExitOtherError : ExitFor(r);
    return r;
  };

  step("Enter the extended diagnostic session", {0x10, 0x03}, true, 0);

  Outcome r =
      step("Read the VIN (identifier F190): a multi-frame answer", {0x22, 0xF1, 0x90}, true, 0);
  if (r.positive && r.response.size() > 3)
    Out("   VIN: %s\n", Printable(r.response.data() + 3, r.response.size() - 3).c_str());

  step("Tester present by hand, then kept alive by the library", {0x3E, 0x00}, true, 0);
  t.SetTesterPresent(true, kKeepAliveMs);
  Out("   keep-alive: 3E %s on 0x%X every %u ms from now on\n", o.tpSups ? "80" : "00",
      o.TesterPresentId(), kKeepAliveMs);

  step("A negative answer: an identifier the ECU does not know", {0x22, 0x12, 0x34}, false, 0);

  r = step("A long read: 100 bytes of identifier 0100, with our flow control", {0x22, 0x01, 0x00},
           true, 0);

  // The ECU is made to ask for more time twice before it answers; the
  // library waits through the response-pending answers with P2*.
  simecu::Faults faults = EcuFaults(o);
  faults.pendingCount = 2;
  faults.pendingIntervalMs = 20;
  ecu.SetFaults(faults);
  std::vector<TimedFrame> frames;
  Out("\n%u. Start routine FF00: the ECU answers 'response pending' twice first\n", ++steps);
  r = Exchange(t, {0x31, 0x01, 0xFF, 0x00}, 0, &frames);
  const TimingReport timing = AnalyzeTiming(frames, o.txId, o.rxId);
  Out("   frames: %s\n", FrameSummary(frames, o.txId, o.rxId).c_str());
  Out("   %u response-pending answers (7F 31 78, %s) kept the request open for %.1f ms\n",
      timing.pending, NrcName(0x78).c_str(), timing.pendingAddedMs.value_or(0));
  if (r.status == OXEL_STATUS_OK && r.positive)
    ++asExpected;
  else if (status == kExitPositive)
    status = ExitFor(r) == kExitPositive ? kExitOtherError : ExitFor(r);
  ecu.SetFaults(EcuFaults(o));

  step("Reset the ECU", {0x11, 0x01}, true, 0);
  t.SetTesterPresent(false, 0);
  unsigned keepAlives = 0;
  for (const auto& m : ecu.Requests())
    if (m.size() == 2 && m[0] == 0x3E && m[1] == (o.tpSups ? 0x80 : 0x00))
      ++keepAlives;
  if (!o.tpSups && keepAlives > 0)
    --keepAlives; // the one sent by hand
  Out("\nkeep-alive stopped; it sent %u tester present request%s in the background\n", keepAlives,
      keepAlives == 1 ? "" : "s");
  Out("demo: %u of %u steps as expected\n", asExpected, steps);
  return status;
}

// ---------------------------------------------------------------- decode

std::string TraceTime(double seconds) {
  char b[32];
  std::snprintf(b, sizeof b, "(%.6f)", seconds);
  return b;
}

void PrintDecoded(const DecodedMessage& m, std::optional<size_t> exchange,
                  const ExchangeBuilder& builder, size_t limit) {
  // "(time)      7E0 T" or "(time) 18DAF110 R": identifiers right-aligned.
  char head[64];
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
    what = "response pending (NRC 0x78)";
  } else {
    std::snprintf(b, sizeof b, "negative, NRC 0x%02X %s", m.bytes[2], NrcName(m.bytes[2]).c_str());
    what = b;
  }
  if (exchange) {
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
      unread += line.find_first_not_of(" \t") != std::string::npos;
      continue;
    }
    ++frames;
    const auto m = decoder.Feed(*frame);
    if (!m)
      continue;
    ++messages;
    const auto exchange = builder.Add(*m);
    const MessageRole role = RoleOf(m->bytes);
    requests += role == MessageRole::Request;
    answers += role == MessageRole::Positive || role == MessageRole::Negative;
    PrintDecoded(*m, exchange, builder, o.maxBytes);
  }
  if (!error.empty())
    return Fail(lines.LineTooLong() ? kExitDataError : kExitNoInput, error);
  if (frames == 0)
    return Fail(kExitDataError, "decode: '" + in.Label() + "' holds no candump log line");
  Out("\ndecode: %zu frames, %zu messages: %zu requests, %zu answers; %zu lines not read\n", frames,
      messages, requests, answers, unread);
  return kExitPositive;
}

// The commands that run on one liboxel instance.
int RunCommand(const Options& o, Bus& bus, SignalWatcher& signals,
               const std::vector<ScriptStep>& script, const std::string& scriptName) {
  int status = kExitPositive;
  std::string error;
  Tester tester(o, bus, signals);
  if (!tester.Start(error))
    return Fail(kExitOtherError, error);
  const bool keepAlive = o.testerPresent.has_value() && o.command != Command::Demo;
  if (keepAlive)
    tester.SetTesterPresent(true, *o.testerPresent);
  switch (o.command) {
  case Command::Request: {
    Bytes msg;
    ParseHexBytes(o.args, msg, error); // checked by ParseArgs
    status = ExitFor(Exchange(tester, msg));
    break;
  }
  case Command::Script:
    status = RunScriptSteps(tester, script, scriptName == "-" ? "<stdin>" : scriptName, signals);
    break;
  case Command::Download:
    status = RunDownload(tester, o, signals);
    break;
  case Command::Upload:
    status = RunUpload(tester, o, signals);
    break;
  case Command::Demo:
    status = RunDemo(tester, o);
    break;
  case Command::Decode:
  case Command::None:
    break;
  }
  if (keepAlive)
    tester.SetTesterPresent(false, 0);
  return status;
}

} // namespace

int Run(const std::vector<std::string>& args) {
  const ParseResult parsed = ParseArgs(args);
  if (!parsed.error.empty())
    return UsageError(parsed.error);
  const Options& o = parsed.options;
  if (o.help) {
    Out("%s", HelpText().c_str());
    return kExitPositive;
  }
  if (o.version) {
    Out("oxeltool (liboxel %s)\n", OXEL_VERSION);
    return kExitPositive;
  }

  SignalWatcher signals; // before any other thread starts, and before any file is read
  if (o.command == Command::Decode)
    return RunDecode(o, signals);

  // Script lines are checked, and the files they name read, before anything
  // is sent.
  std::vector<ScriptStep> script;
  const std::string scriptName = o.args.empty() ? "-" : o.args[0];
  if (o.command == Command::Script) {
    SignalWatcher::ExitOnSignal interruptible(signals);
    int status = 0;
    if (!ReadScript(scriptName, o, script, status))
      return status;
  }

  std::unique_ptr<Bus> bus = MakeBus(o);
  std::string error;
  {
    SignalWatcher::ExitOnSignal interruptible(signals); // a replay may read a FIFO
    if (!bus->Open(error))
      return Fail(bus->OpenFailureStatus(), error);
    // A FIFO waits for its reader.
    if (!o.trace.empty() && !bus->Log().OpenTrace(o.trace, bus->Name()))
      return Fail(kExitCantCreate,
                  "cannot create trace file '" + o.trace + "': " + std::strerror(errno));
    if (!o.out.empty() && !AnswerFile().Open(o.out))
      return Fail(kExitCantCreate,
                  "cannot create answer file '" + o.out + "': " + std::strerror(errno));
  }
  // Frames are kept for analysis only where something reads them.
  bus->Log().KeepFrames(o.timing || o.command == Command::Demo);
  bus->Log().SetStrictStMin(!o.plainIso);

  int status = kExitPositive;
  if (o.functional) {
    Bytes msg;
    ParseHexBytes(o.args, msg, error); // checked by ParseArgs
    status = RunFunctional(o, *bus, signals, msg);
  } else {
    status = RunCommand(o, *bus, signals, script, scriptName);
  }
  if (const std::string f = bus->Failure(); !f.empty())
    return Fail(kExitBackend, f);
  // Output that did not reach its file makes the run fail.
  for (const std::string& e : {bus->Log().CloseTrace(), AnswerFile().Close()})
    if (!e.empty()) {
      status = Fail(kExitIoError, e);
      break;
    }
  return status;
}

} // namespace oxeltool
