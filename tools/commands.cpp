#include "commands.h"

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

#include "bus.h"
#include "names.h"
#include "options.h"
#include "simecu.h"
#include "tester.h"
#include "timing.h"

#ifndef OXEL_VERSION
#define OXEL_VERSION "unknown"
#endif

namespace oxeltool {

namespace {

using Bytes = std::vector<uint8_t>;

void Out(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Out(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
}

int Fail(int status, const std::string& message) {
  std::fprintf(stderr, "oxeltool: %s\n", message.c_str());
  return status;
}

int UsageError(const std::string& message) {
  std::fprintf(stderr, "oxeltool: %s; %s\n", message.c_str(), kUsageHint);
  return kExitUsage;
}

// Hex lines of at most perLine bytes; continuation lines indented.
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

// The response and the outcome line; limit cuts long hex dumps (0: all).
void PrintOutcome(const Options& o, const Outcome& r, size_t limit) {
  if (!r.response.empty()) {
    std::string text;
    if (r.positive && r.response.size() > 1)
      text = "  \"" + Printable(r.response.data(), std::min<size_t>(r.response.size(), 64)) +
             (r.response.size() > 64 ? "..." : "") + "\"";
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
    Out("%s: no response (P2 %u ms, P2* %u ms; %.3f ms)\n", outcome.c_str(), o.p2, o.p2star, r.ms);
    break;
  case OXEL_STATUS_SEND_FAIL:
    Out("%s: the request or our flow control frame could not be sent (%.3f ms)\n", outcome.c_str(),
        r.ms);
    break;
  case OXEL_STATUS_CANCEL:
    Out("%s: the request was cancelled (%.3f ms)\n", outcome.c_str(), r.ms);
    break;
  case OXEL_STATUS_SUPPRESS_RESPONSE:
    Out("%s: no response expected (%.3f ms)\n", outcome.c_str(), r.ms);
    break;
  default:
    Out("%s: the library could not run the exchange (%.3f ms)\n", outcome.c_str(), r.ms);
    break;
  }
}

// Runs one request with its output; the frames of the exchange are left in
// *frames when given.
Outcome Exchange(Tester& t, const Bytes& msg, size_t limit = 0,
                 std::vector<TimedFrame>* frames = nullptr) {
  const Options& o = t.GetOptions();
  PrintRequest(msg, limit);
  Outcome r = t.Request(msg);
  PrintOutcome(o, r, limit);
  if (o.timing || frames != nullptr) {
    auto taken = t.GetBus().Log().TakeFrames();
    if (o.timing)
      Out("%s", FormatTiming(AnalyzeTiming(taken, o.txId, o.rxId)).c_str());
    if (frames != nullptr)
      *frames = std::move(taken);
  }
  return r;
}

// ---------------------------------------------------------------- script

struct ScriptLine {
  unsigned number;
  Bytes bytes;
};

int RunScript(Tester& t, const std::vector<ScriptLine>& lines, SignalWatcher& signals) {
  int status = kExitPositive;
  unsigned positive = 0, negative = 0, failed = 0, run = 0;
  for (const auto& line : lines) {
    if (signals.Interrupted())
      break;
    if (run != 0)
      Out("\n");
    ++run;
    Out("# line %u\n", line.number);
    const Outcome r = Exchange(t, line.bytes);
    const int code = ExitFor(r);
    if (code == kExitPositive)
      ++positive;
    else if (code == kExitNegative)
      ++negative;
    else
      ++failed;
    if (status == kExitPositive)
      status = code;
    if (code == kExitCancel)
      break;
    if (const std::string f = t.GetBus().Failure(); !f.empty())
      return Fail(kExitBackend, f);
  }
  Out("\nscript: %u of %zu requests run, %u positive, %u negative, %u without response\n", run,
      lines.size(), positive, negative, failed);
  return status;
}

bool ReadScript(const std::string& name, std::vector<ScriptLine>& lines, int& status) {
  std::ifstream file;
  std::istream* in = &std::cin;
  const bool stdinInput = name.empty() || name == "-";
  if (!stdinInput) {
    file.open(name);
    if (!file) {
      status = Fail(kExitNoInput, "cannot read script '" + name + "': " + std::strerror(errno));
      return false;
    }
    in = &file;
  }
  const std::string label = stdinInput ? "<stdin>" : name;
  std::string text;
  unsigned number = 0;
  while (std::getline(*in, text)) {
    ++number;
    Bytes bytes;
    std::string error;
    if (!ParseScriptLine(text, bytes, error)) {
      status = UsageError(label + ":" + std::to_string(number) + ": " + error);
      return false;
    }
    if (!bytes.empty())
      lines.push_back({number, std::move(bytes)});
  }
  return true;
}

// -------------------------------------------------------------- download

// Deterministic filler for --size: a 32-bit linear congruential sequence, so
// runs can be compared and no two blocks look alike.
Bytes GeneratedData(size_t n) {
  Bytes b(n);
  uint32_t x = 0x0C0FFEE5u;
  for (auto& v : b) {
    x = x * 1664525u + 1013904223u;
    v = static_cast<uint8_t>(x >> 24);
  }
  return b;
}

class Progress {
public:
  explicit Progress(size_t total) : total_(total), on_(isatty(STDERR_FILENO) != 0) {}
  void Show(size_t done, double seconds) {
    if (!on_)
      return;
    constexpr int kWidth = 30;
    const double part = total_ ? static_cast<double>(done) / static_cast<double>(total_) : 1.0;
    const int filled = static_cast<int>(part * kWidth);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kWidth - filled), '.');
    std::fprintf(stderr, "\r[%s] %3d%% %zu/%zu bytes %.0f bytes/s ", bar.c_str(),
                 static_cast<int>(part * 100), done, total_,
                 seconds > 0 ? static_cast<double>(done) / seconds : 0.0);
    std::fflush(stderr);
    shown_ = true;
  }
  void End() {
    if (shown_)
      std::fputc('\n', stderr);
    shown_ = false;
  }

private:
  size_t total_;
  bool on_;
  bool shown_ = false;
};

void PutBigEndian(Bytes& b, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i)
    b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

int RunDownload(Tester& t, const Options& o, SignalWatcher& signals) {
  Bytes data;
  std::string source;
  if (!o.args.empty()) {
    std::ifstream file(o.args[0], std::ios::binary);
    if (!file)
      return Fail(kExitNoInput, "cannot read '" + o.args[0] + "': " + std::strerror(errno));
    data.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    if (data.empty())
      return Fail(kExitNoInput, "'" + o.args[0] + "' is empty");
    if (data.size() > 0xFFFFFFFFu)
      return Fail(kExitNoInput, "'" + o.args[0] + "' is larger than 4 GiB");
    source = o.args[0];
  } else {
    data = GeneratedData(o.size.value_or(65536));
    source = "generated data";
  }
  Out("download: %zu bytes (%s) to address 0x%08X\n", data.size(), source.c_str(), o.address);

  // dataFormatIdentifier 00 (plain), addressAndLengthFormatIdentifier 44:
  // four bytes of memory size, four of address.
  Bytes req = {0x34, 0x00, 0x44};
  PutBigEndian(req, o.address, 4);
  PutBigEndian(req, data.size(), 4);
  Outcome r = Exchange(t, req);
  if (ExitFor(r) != kExitPositive)
    return ExitFor(r);
  // 74 LFI maxNumberOfBlockLength: the high nibble of LFI counts its bytes.
  const size_t lengthBytes = r.response.size() >= 2 ? (r.response[1] >> 4) : 0;
  if (lengthBytes == 0 || lengthBytes > 8 || r.response.size() < 2 + lengthBytes)
    return Fail(kExitOtherError, "RequestDownload answer carries no maxNumberOfBlockLength");
  uint64_t maxBlock = 0;
  for (size_t i = 0; i < lengthBytes; ++i)
    maxBlock = (maxBlock << 8) | r.response[2 + i];
  // The block length counts the sid and the block sequence counter. Classic
  // ISO-TP carries at most 4095 bytes per message.
  uint64_t perBlock = maxBlock > 2 ? maxBlock - 2 : 0;
  if (!o.fd && perBlock > 4093)
    perBlock = 4093;
  if (perBlock == 0)
    return Fail(kExitOtherError,
                "maxNumberOfBlockLength " + std::to_string(maxBlock) + " leaves no room for data");
  Out("   maxNumberOfBlockLength %llu: %llu data bytes per TransferData\n",
      static_cast<unsigned long long>(maxBlock), static_cast<unsigned long long>(perBlock));

  Progress progress(data.size());
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  uint8_t counter = 1;
  size_t offset = 0, blocks = 0;
  // Only the request being run is printed in full; blocks get one line.
  while (offset < data.size()) {
    if (signals.Interrupted()) {
      progress.End();
      Out("cancel: download interrupted after %zu bytes\n", offset);
      return kExitCancel;
    }
    const size_t n = std::min<size_t>(static_cast<size_t>(perBlock), data.size() - offset);
    // Sized once and filled in place (g++ 12 at -O3 warns falsely about an
    // insert after a two-byte initializer list).
    Bytes block(2 + n);
    block[0] = 0x36;
    block[1] = counter;
    std::copy(data.begin() + static_cast<long>(offset),
              data.begin() + static_cast<long>(offset + n), block.begin() + 2);
    t.GetBus().Log().StartExchange();
    const Outcome b = t.Request(block);
    const bool ok = ExitFor(b) == kExitPositive && b.response.size() >= 2 &&
                    b.response[0] == 0x76 && b.response[1] == counter;
    if (!ok || o.timing) {
      progress.End();
      Out("-> 36 %02X ... (%zu bytes, block %zu at offset %zu)\n", counter, block.size(),
          blocks + 1, offset);
      PrintOutcome(o, b, 16);
      if (o.timing)
        Out("%s",
            FormatTiming(AnalyzeTiming(t.GetBus().Log().TakeFrames(), o.txId, o.rxId)).c_str());
    }
    if (!ok) {
      const int code = ExitFor(b);
      if (code != kExitPositive)
        return code;
      return Fail(kExitOtherError,
                  "TransferData answer does not confirm block counter " + std::to_string(counter));
    }
    if (const std::string f = t.GetBus().Failure(); !f.empty())
      return Fail(kExitBackend, f);
    // The simulated ECU records every frame it sees; a long download would
    // keep them all. Only the stored download is needed afterwards.
    if (simecu::SimEcu* ecu = t.GetBus().Ecu())
      ecu->Clear();
    offset += n;
    ++blocks;
    counter = static_cast<uint8_t>(counter + 1); // wraps FF -> 00
    progress.Show(offset, elapsed());
  }
  const double seconds = elapsed();
  progress.End();
  r = Exchange(t, {0x37});
  if (ExitFor(r) != kExitPositive)
    return ExitFor(r);
  Out("downloaded %zu bytes in %zu TransferData blocks in %.3f s: %.0f bytes/s\n", data.size(),
      blocks, seconds, seconds > 0 ? static_cast<double>(data.size()) / seconds : 0.0);
  if (simecu::SimEcu* ecu = t.GetBus().Ecu()) {
    const Bytes got = ecu->Server().Downloaded();
    if (got != data) {
      size_t i = 0;
      while (i < got.size() && i < data.size() && got[i] == data[i])
        ++i;
      Out("MISMATCH: the simulated ECU holds %zu bytes, first difference at offset %zu\n",
          got.size(), i);
      return kExitMismatch;
    }
    Out("verified: the simulated ECU received all %zu bytes unchanged\n", got.size());
  }
  return kExitPositive;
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

} // namespace

int Run(const std::vector<std::string>& args) {
  const ParseResult parsed = ParseArgs(args);
  if (!parsed.error.empty())
    return UsageError(parsed.error);
  const Options& o = parsed.options;
  if (o.help) {
    std::fputs(HelpText().c_str(), stdout);
    return kExitPositive;
  }
  if (o.version) {
    Out("oxeltool (liboxel %s)\n", OXEL_VERSION);
    return kExitPositive;
  }

  // Script lines are checked before anything is sent.
  std::vector<ScriptLine> script;
  if (o.command == Command::Script) {
    int status = 0;
    if (!ReadScript(o.args.empty() ? "-" : o.args[0], script, status))
      return status;
  }

  SignalWatcher signals; // before any other thread starts
  std::unique_ptr<Bus> bus = MakeBus(o);
  std::string error;
  if (!bus->Open(error))
    return Fail(kExitBackend, error);
  if (!o.trace.empty() && !bus->Log().OpenTrace(o.trace, bus->Name()))
    return Fail(kExitCantCreate,
                "cannot create trace file '" + o.trace + "': " + std::strerror(errno));
  // Frames are kept for analysis only where something reads them.
  bus->Log().KeepFrames(o.timing || o.command == Command::Demo);

  int status = kExitPositive;
  {
    Tester tester(o, *bus, signals);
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
      status = RunScript(tester, script, signals);
      break;
    case Command::Download:
      status = RunDownload(tester, o, signals);
      break;
    case Command::Demo:
      status = RunDemo(tester, o);
      break;
    case Command::None:
      break;
    }
    if (keepAlive)
      tester.SetTesterPresent(false, 0);
  }
  if (const std::string f = bus->Failure(); !f.empty())
    return Fail(kExitBackend, f);
  return status;
}

} // namespace oxeltool
