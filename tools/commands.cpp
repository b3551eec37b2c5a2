/*
 * Runs one command of the tool from its arguments to its exit status. Run parses the options,
 * reads a script in full before a bus exists, opens the bus and its output files, and then hands a
 * started Tester to the command; decode is the exception and reads a trace without a bus. Requests
 * mostly go through Exchange, which prints the request, sends it, prints the outcome and takes the
 * recorded frames; only the blocks of a download call the Tester directly. Results go to standard
 * output, errors and the progress bar to standard error. The answer file is shared state: Run
 * opens and closes it, PrintOutcome writes to it.
 */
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
#include "decode.h"
#include "input.h"
#include "names.h"
#include "options.h"
#include "output.h"
#include "simecu.h"
#include "tester.h"
#include "timing.h"

#ifndef OXEL_VERSION
// Lets a build that defines no version compile; --version then prints "oxeltool (liboxel
// unknown)".
#define OXEL_VERSION "unknown"
#endif

namespace oxeltool {

namespace {

using Bytes = std::vector<uint8_t>;

// --out FILE: every answer in full, one line of hex each.
CheckedFile& AnswerFile() {
  // One object for the whole process, so PrintOutcome needs no extra parameter. Without --out it
  // is never opened, and IsOpen() is what keeps PrintOutcome from writing.
  static CheckedFile file;
  return file;
}

// Hands the status back so that a caller can report and leave in one statement, as in return
// Fail(status, text).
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
  // A limit of 0 shows everything. With 100 bytes and a limit of 40 the output is a line of 32
  // bytes, a line of 8 and then " ... (100 bytes)", the full count.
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
  // Reads the first byte without a check, so the message must not be empty. ReadScript drops empty
  // lines for this reason, and the other callers pass fixed or already checked requests.
  const std::string name = ServiceName(msg[0]);
  Out("-> %s%s\n", WrappedHex(msg, limit).c_str(),
      name.empty() ? "" : ("  (" + name + ")").c_str());
}

// The response and the outcome line; limit cuts long hex dumps (0: all).
void PrintOutcome(const Tester& t, const Outcome& r, size_t limit) {
  // An exchange without a response adds no line to the answer file, so its lines count answers and
  // not requests. The file gets the full hex whatever the limit is.
  if (!r.response.empty()) {
    if (AnswerFile().IsOpen())
      AnswerFile().Write(Hex(r.response) + "\n");
    // The text beside the hex shows no more bytes than the hex does.
    const size_t textBytes = std::min<size_t>(limit != 0 ? limit : 64, 64);
    // Stays empty unless the answer is positive and longer than one byte. The quoted text holds at
    // most 64 characters: a limit of 16 cuts it to 16, while 0 or 100 both give 64.
    std::string text;
    if (r.positive && r.response.size() > 1)
      text = "  \"" + Printable(r.response.data(), std::min<size_t>(r.response.size(), textBytes)) +
             (r.response.size() > textBytes ? "..." : "") + "\"";
    Out("<- %s%s\n", WrappedHex(r.response, limit).c_str(), text.c_str());
  }
  const std::string outcome = OutcomeName(r.status);
  // The outcome line depends on the status alone, not on whether bytes arrived. Only an OK status
  // looks at r.positive, so a negative response is a completed exchange here and not an error.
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
    Out("%s: no response (P2 %u ms, P2* %u ms; %.3f ms)\n", outcome.c_str(), t.P2(), t.P2Star(),
        r.ms);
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

// Runs one request with its output; the frames of the exchange are left in
// *frames when given.
Outcome Exchange(Tester& t, const Bytes& msg, size_t limit = 0,
                 std::vector<TimedFrame>* frames = nullptr) {
  const Options& o = t.GetOptions();
  // Zero means that the caller has no wish of its own, so --max-bytes applies. A caller therefore
  // cannot ask for a full dump against that option.
  if (limit == 0)
    limit = o.maxBytes;
  // Printed before sending, so that the request is visible while the answer is awaited.
  PrintRequest(msg, limit);
  Outcome r = t.Request(msg);
  PrintOutcome(t, r, limit);
  // Comes after PrintOutcome, whose timeout line shows the tester's P2 and P2*: adopting new
  // values earlier would print times that were not in force during this request.
  if (const std::string adopted = t.AdoptServerTiming(r); !adopted.empty())
    Out("   %s", adopted.c_str());
  if (o.timing || frames != nullptr) {
    // Taking the frames empties the log for the next exchange. The timing analysis must read them
    // before they are moved to the caller below.
    auto taken = t.GetBus().Log().TakeFrames();
    if (o.timing)
      Out("%s", FormatTiming(AnalyzeTiming(taken, o.txId, o.rxId), !o.plainIso).c_str());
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

// The exit status is that of the first request that was not positive; later ones change only the
// counters. Outcomes of positive, negative and timeout give the status of the negative one and a
// summary of 1, 1 and 1.
int RunScript(Tester& t, const std::vector<ScriptLine>& lines, SignalWatcher& signals) {
  int status = kExitPositive;
  unsigned positive = 0, negative = 0, failed = 0, run = 0;
  for (const auto& line : lines) {
    // Looked at before each request, so an interrupt between two requests sends nothing more, and
    // the summary still says how many of the lines were run.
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
    // A cancelled request has been counted under "without response" by now. The remaining lines
    // are not sent, but the summary is printed.
    if (code == kExitCancel)
      break;
    // A bus that has failed cannot carry the remaining requests, so the run ends here with the
    // backend's status in place of the one gathered so far.
    if (const std::string f = t.GetBus().Failure(); !f.empty())
      return Fail(kExitBackend, f);
  }
  Out("\nscript: %u of %zu requests run, %u positive, %u negative, %u without response\n", run,
      lines.size(), positive, negative, failed);
  return status;
}

// A script line holds one request in hex; a whole script is checked before
// anything is sent, so both are bounded.
constexpr size_t kMaxScriptLine = 1 << 20;
// 64u << 20 is 67108864 bytes, or 64 times the longest line allowed.
constexpr size_t kMaxScriptBytes = 64u << 20;

// On false, a message has been printed and status set, and `lines` may already hold the requests
// before the bad line. The caller must then send none of them.
bool ReadScript(const std::string& name, std::vector<ScriptLine>& lines, int& status) {
  InputFile in;
  std::string error;
  if (!in.Open(name, error, "script")) {
    status = Fail(kExitNoInput, error);
    return false;
  }
  LineReader reader(in, kMaxScriptLine);
  std::string text;
  size_t total = 0;
  while (reader.Next(text, error)) {
    // The added 1 stands for the line ending, so a script of nothing but empty lines reaches the
    // bound as well.
    total += text.size() + 1;
    if (total > kMaxScriptBytes) {
      status = Fail(kExitNoInput, "script '" + in.Label() + "' is longer than " +
                                      std::to_string(kMaxScriptBytes) + " bytes");
      return false;
    }
    Bytes bytes;
    std::string lineError;
    if (!ParseScriptLine(text, bytes, lineError)) {
      status = UsageError(in.Label() + ":" + std::to_string(reader.Number()) + ": " + lineError);
      return false;
    }
    // A line that parses to no bytes is skipped, which keeps empty requests away from
    // PrintRequest. Its number is still counted by the reader, so "# line N" matches the file.
    if (!bytes.empty())
      lines.push_back({reader.Number(), std::move(bytes)});
  }
  // Next returns false both at the end of the input and on a read error; only the error text tells
  // them apart.
  if (!error.empty()) {
    status = Fail(kExitNoInput, error);
    return false;
  }
  return true;
}

// -------------------------------------------------------------- download

// Deterministic filler for --size: a 32-bit linear congruential sequence, so
// runs can be compared and no two blocks look alike.
Bytes GeneratedData(size_t n) {
  Bytes b(n);
  // The seed is fixed, so the same size gives the same bytes in every run, and a shorter run is a
  // prefix of a longer one.
  uint32_t x = 0x0C0FFEE5u;
  for (auto& v : b) {
    x = x * 1664525u + 1013904223u;
    // Takes the top byte because the low bits of such a sequence repeat after short periods. The
    // unsigned multiplication above wraps modulo 2^32 by definition.
    v = static_cast<uint8_t>(x >> 24);
  }
  return b;
}

class Progress {
public:
  // The bar is drawn only when standard error is a terminal, so a redirected log gets no carriage
  // returns.
  explicit Progress(size_t total) : total_(total), on_(isatty(STDERR_FILENO) != 0) {}
  void Show(size_t done, double seconds) {
    if (!on_)
      return;
    constexpr int kWidth = 30;
    const double part = total_ ? static_cast<double>(done) / static_cast<double>(total_) : 1.0;
    // 500 of 1000 bytes give 15 marks and 15 dots. `done` must not exceed the total: the count of
    // dots would turn negative and become a huge size in the cast below.
    const int filled = static_cast<int>(part * kWidth);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kWidth - filled), '.');
    std::fprintf(stderr, "\r[%s] %3d%% %zu/%zu bytes %.0f bytes/s ", bar.c_str(),
                 static_cast<int>(part * 100), done, total_,
                 seconds > 0 ? static_cast<double>(done) / seconds : 0.0);
    std::fflush(stderr);
    shown_ = true;
  }
  // Ends the bar's line before other output is printed. Clearing shown_ makes a second call do
  // nothing, so each way out of the download can call it freely, and a later Show starts the bar
  // anew.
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

// Appends exactly `bytes` bytes, high byte first: 0x1234 in 4 bytes becomes 00 00 12 34. Higher
// bits that do not fit are dropped, so the caller has to bound the value.
void PutBigEndian(Bytes& b, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i)
    b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A download carries a 32-bit memory size. A pipe or a device has no size
// to check first: it is read into memory, up to a bound.
constexpr uint64_t kMaxDownload = 0xFFFFFFFFu;
constexpr uint64_t kMaxStreamedDownload = 64u << 20;

// The bytes of a download: a regular file read block by block as they are
// sent, a pipe or a device read whole up to a bound, or generated data.
class DownloadSource {
public:
  // False with the exit status and a line on standard error.
  bool Open(const Options& o, SignalWatcher& signals, int& status) {
    if (o.args.empty()) {
      // Without a file argument --size decides the length, and 65536 bytes are made when it is
      // absent too.
      memory_ = GeneratedData(o.size.value_or(65536));
      label_ = "generated data";
      return true;
    }
    std::string error;
    SignalWatcher::ExitOnSignal interruptible(signals); // a FIFO may keep us waiting
    if (!file_.Open(o.args[0], error)) {
      status = Fail(kExitNoInput, error);
      return false;
    }
    label_ = o.args[0];
    // For a regular file only the size is examined here; the contents are read later, block by
    // block. Anything else has no known size and is read whole into memory_.
    if (file_.Regular()) {
      if (file_.Size() > kMaxDownload) {
        status = Fail(kExitNoInput, "'" + label_ + "' has " + std::to_string(file_.Size()) +
                                        " bytes; a download carries at most " +
                                        std::to_string(kMaxDownload));
        return false;
      }
    } else if (!ReadAll(file_, kMaxStreamedDownload, memory_, error)) {
      status = Fail(kExitNoInput, error);
      return false;
    }
    // Covers an empty regular file and a pipe that ended without data alike.
    if (Size() == 0) {
      status = Fail(kExitNoInput, "'" + label_ + "' is empty");
      return false;
    }
    return true;
  }
  // Generated data leaves file_ unopened, so this relies on an unopened InputFile not counting as
  // regular.
  uint64_t Size() const { return file_.Regular() ? file_.Size() : memory_.size(); }
  const std::string& Label() const { return label_; }
  bool Read(uint64_t offset, size_t n, uint8_t* out, std::string& error) {
    if (file_.Regular())
      return file_.ReadAt(offset, out, n, error);
    // Nothing checks the range here: offset + n must stay within Size(), which both callers ensure
    // by taking the minimum with what remains.
    std::copy_n(memory_.begin() + static_cast<long>(offset), n, out);
    return true;
  }

private:
  InputFile file_;
  Bytes memory_;
  std::string label_;
};

// The first offset at which the ECU's bytes differ from the source's, or
// nothing when they are the same; status set when the source fails.
std::optional<uint64_t> FirstDifference(DownloadSource& source, const Bytes& got, int& status) {
  constexpr size_t kChunk = 1 << 16;
  Bytes chunk;
  // The step is the size of the chunk just compared. It is at least 1 because offset is below the
  // size, so the loop ends.
  for (uint64_t offset = 0; offset < source.Size(); offset += chunk.size()) {
    chunk.resize(static_cast<size_t>(std::min<uint64_t>(kChunk, source.Size() - offset)));
    std::string error;
    if (!source.Read(offset, chunk.size(), chunk.data(), error)) {
      status = Fail(kExitNoInput, error);
      // This offset is not a difference. The caller has to look at status first, which it can only
      // do if status was kExitPositive before the call.
      return offset;
    }
    for (size_t i = 0; i < chunk.size(); ++i)
      if (offset + i >= got.size() || got[offset + i] != chunk[i])
        return offset + i;
  }
  // Every source byte matched, so a remaining difference in length means that the ECU holds more;
  // the first extra byte sits at the source's size. Missing bytes were already caught in the loop.
  if (got.size() != source.Size())
    return source.Size();
  return std::nullopt;
}

int RunDownload(Tester& t, const Options& o, SignalWatcher& signals) {
  DownloadSource source;
  int status = kExitPositive;
  if (!source.Open(o, signals, status))
    return status;
  const uint64_t size = source.Size();
  Out("download: %llu bytes (%s) to address 0x%08X\n", static_cast<unsigned long long>(size),
      source.Label().c_str(), o.address);

  // dataFormatIdentifier 00 (plain), addressAndLengthFormatIdentifier 44:
  // four bytes of memory size, four of address.
  Bytes req = {0x34, 0x00, 0x44};
  // Address first, then size. Address 0x1000 and 65536 bytes give 34 00 44 00 00 10 00 00 01 00
  // 00. The size fits four bytes because Open refuses larger files.
  PutBigEndian(req, o.address, 4);
  PutBigEndian(req, size, 4);
  Outcome r = Exchange(t, req);
  if (ExitFor(r) != kExitPositive)
    return ExitFor(r);
  // 74 LFI maxNumberOfBlockLength: the high nibble of LFI counts its bytes.
  const size_t lengthBytes = r.response.size() >= 2 ? (r.response[1] >> 4) : 0;
  // More than 8 length bytes would not fit the 64-bit maxBlock, and the answer must really hold as
  // many bytes as it announces before they are read.
  if (lengthBytes == 0 || lengthBytes > 8 || r.response.size() < 2 + lengthBytes)
    return Fail(kExitOtherError, "RequestDownload answer carries no maxNumberOfBlockLength");
  // Read high byte first: an answer 74 20 0F FF has 2 length bytes and gives 4095, which leaves
  // 4093 data bytes per block after the two header bytes.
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

  Progress progress(static_cast<size_t>(size));
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  // The first TransferData carries counter 1, not 0; 0 appears only after the wrap.
  uint8_t counter = 1;
  uint64_t offset = 0;
  size_t blocks = 0;
  // Only the request being run is printed in full; blocks get one line.
  while (offset < size) {
    // Between blocks an interrupt is seen here. The offset reported counts only blocks that the
    // ECU has confirmed.
    if (signals.Interrupted()) {
      progress.End();
      Out("cancel: download interrupted after %llu bytes\n",
          static_cast<unsigned long long>(offset));
      return kExitCancel;
    }
    // The last block takes what is left: 65536 bytes at 4093 per block are 16 full blocks and one
    // of 48 bytes.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(perBlock, size - offset));
    // Sized once and filled in place from the source.
    Bytes block(2 + n);
    block[0] = 0x36;
    block[1] = counter;
    if (std::string error; !source.Read(offset, n, block.data() + 2, error)) {
      progress.End();
      return Fail(kExitNoInput, error);
    }
    t.GetBus().Log().StartExchange();
    const Outcome b = t.Request(block);
    // A positive answer is not enough: it must be a 76 that repeats the counter just sent,
    // otherwise the block cannot be taken as stored.
    const bool ok = ExitFor(b) == kExitPositive && b.response.size() >= 2 &&
                    b.response[0] == 0x76 && b.response[1] == counter;
    // A block shows up in the output only when it failed or when --timing asks for it. The bar is
    // ended first, so that the text does not land on its line.
    if (!ok || o.timing) {
      progress.End();
      Out("-> 36 %02X ... (%zu bytes, block %zu at offset %llu)\n", counter, block.size(),
          blocks + 1, static_cast<unsigned long long>(offset));
      PrintOutcome(t, b, 16);
      if (o.timing)
        Out("%s",
            FormatTiming(AnalyzeTiming(t.GetBus().Log().TakeFrames(), o.txId, o.rxId), !o.plainIso)
                .c_str());
    }
    if (!ok) {
      // ExitFor may well be positive here, when the answer had the wrong service or counter; that
      // case needs its own message and status.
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
    // Moves on only after the block was confirmed and the bus reported no failure.
    offset += n;
    ++blocks;
    counter = static_cast<uint8_t>(counter + 1); // wraps FF -> 00
    progress.Show(static_cast<size_t>(offset), elapsed());
  }
  // Taken before RequestTransferExit, so the rate printed below covers the blocks alone.
  const double seconds = elapsed();
  progress.End();
  r = Exchange(t, {0x37});
  if (ExitFor(r) != kExitPositive)
    return ExitFor(r);
  Out("downloaded %llu bytes in %zu TransferData blocks in %.3f s: %.0f bytes/s\n",
      static_cast<unsigned long long>(size), blocks, seconds,
      seconds > 0 ? static_cast<double>(size) / seconds : 0.0);
  // Only the simulated ECU can be asked what it received, so on other buses the run ends without
  // this comparison.
  if (simecu::SimEcu* ecu = t.GetBus().Ecu()) {
    const Bytes got = ecu->Server().Downloaded();
    if (const auto diff = FirstDifference(source, got, status)) {
      // A status that is no longer positive means that the source could not be read again; the
      // message is out already and no mismatch is claimed.
      if (status != kExitPositive)
        return status;
      Out("MISMATCH: the simulated ECU holds %zu bytes, first difference at offset %llu\n",
          got.size(), static_cast<unsigned long long>(*diff));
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
  // Needs a bus with a simulated ECU: the pointer is used without a check.
  simecu::SimEcu& ecu = *t.GetBus().Ecu();
  constexpr uint16_t kKeepAliveMs = 20;
  Out("oxeltool demo: a diagnostic session with the simulated ECU in this process\n"
      "(%s, requests on 0x%X, answers on 0x%X, P2 %u ms)\n",
      o.fd ? "CAN FD" : "classic CAN", o.txId, o.rxId, o.p2);

  int status = kExitPositive;
  unsigned steps = 0, asExpected = 0;
  // Numbers and prints one step, runs it and judges it. The frame summary needs the bus to keep
  // its frames, which Run switches on for this command.
  auto step = [&](const char* title, const Bytes& req, bool expectPositive,
                  size_t limit) -> Outcome {
    Out("\n%u. %s\n", ++steps, title);
    std::vector<TimedFrame> frames;
    const Outcome r = Exchange(t, req, limit, &frames);
    Out("   frames: %s\n", FrameSummary(frames, o.txId, o.rxId).c_str());
    // A negative answer counts as expected when the step asks for one. If the answer is positive
    // where a negative was due, ExitFor reports success, so kExitOtherError takes its place; the
    // first unexpected step sets the demo's status.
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
  // Skips 62 F1 90, the service and identifier that come before the data.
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
  // Starts from the faults set on the command line and changes only these two, so the other
  // options still apply to this step.
  faults.pendingCount = 2;
  faults.pendingIntervalMs = 20;
  ecu.SetFaults(faults);
  std::vector<TimedFrame> frames;
  // Not run through step, because its frames are needed for the timing report as well; number,
  // count and status are therefore kept by hand in the same way.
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
  // Puts the command line's faults back, so that the reset below is not delayed by the two extra
  // pending answers.
  ecu.SetFaults(EcuFaults(o));

  step("Reset the ECU", {0x11, 0x01}, true, 0);
  // Stopped before the count, so that no further background request is added to the list while it
  // is read.
  t.SetTesterPresent(false, 0);
  unsigned keepAlives = 0;
  for (const auto& m : ecu.Requests())
    if (m.size() == 2 && m[0] == 0x3E && m[1] == (o.tpSups ? 0x80 : 0x00))
      ++keepAlives;
  // The request sent by hand was 3E 00. It looks like the background ones only when those are 3E
  // 00 too, so it is taken off in that case alone.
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
  // An 11-bit identifier is printed with at least three digits in a field of eight, so 7E0 lines
  // up with 18DAF110. A frame without a direction mark gets a blank.
  std::snprintf(head, sizeof head, m.extended ? "%s %08X %c" : "%s %8.3X %c",
                TraceTime(m.start).c_str(), m.id, m.direction ? m.direction : ' ');
  const MessageRole role = RoleOf(m.bytes);
  // Requests and unknown messages have no latency to show and end here; what follows deals with
  // answers only.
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
    // Reads the third byte unchecked, relying on RoleOf to call only complete 7F messages
    // negative.
    std::snprintf(b, sizeof b, "negative, NRC 0x%02X %s", m.bytes[2], NrcName(m.bytes[2]).c_str());
    what = b;
  }
  if (exchange) {
    // The latency runs from the end of the request to the start of the answer: a request ending at
    // 10.000 s and an answer starting at 10.012 s give 12.000 ms. An answer spread over several
    // frames gets a second figure for its end.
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
      // Adds 1 for a line that holds something but is no trace line; lines of blanks are not
      // counted.
      unread += line.find_first_not_of(" \t") != std::string::npos;
      continue;
    }
    ++frames;
    const auto m = decoder.Feed(*frame);
    // Most frames of a long message only fill the decoder; it yields a message once one is
    // complete.
    if (!m)
      continue;
    ++messages;
    const auto exchange = builder.Add(*m);
    const MessageRole role = RoleOf(m->bytes);
    requests += role == MessageRole::Request;
    answers += role == MessageRole::Positive || role == MessageRole::Negative;
    PrintDecoded(*m, exchange, builder, o.maxBytes);
  }
  // Checked after the loop, so the messages before the error have been printed. An overlong line
  // counts as bad data, other errors as unreadable input.
  if (!error.empty())
    return Fail(lines.LineTooLong() ? kExitDataError : kExitNoInput, error);
  if (frames == 0)
    return Fail(kExitDataError, "decode: '" + in.Label() + "' holds no candump log line");
  Out("\ndecode: %zu frames, %zu messages: %zu requests, %zu answers; %zu lines not read\n", frames,
      messages, requests, answers, unread);
  return kExitPositive;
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
  // Decoding reads a file only, so it leaves before a bus is made or an output file is created.
  if (o.command == Command::Decode)
    return RunDecode(o, signals);

  // Script lines are checked before anything is sent.
  std::vector<ScriptLine> script;
  if (o.command == Command::Script) {
    SignalWatcher::ExitOnSignal interruptible(signals);
    // ReadScript sets this on each of its failures, so the 0 is not returned.
    int status = 0;
    if (!ReadScript(o.args.empty() ? "-" : o.args[0], script, status))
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
  {
    // The block ends the tester before the bus is asked for a failure and the trace is closed, and
    // so before the bus it refers to is destroyed.
    Tester tester(o, *bus, signals);
    if (!tester.Start(error))
      return Fail(kExitOtherError, error);
    // The demo starts and stops its own keep-alive with a fixed period, so --tester-present is
    // left aside there.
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
    // Decode has returned above; the case is listed beside None so that the switch names each
    // command.
    case Command::Decode:
    case Command::None:
      break;
    }
    if (keepAlive)
      tester.SetTesterPresent(false, 0);
  }
  // A failed bus outweighs the command's own status.
  if (const std::string f = bus->Failure(); !f.empty())
    return Fail(kExitBackend, f);
  // Output that did not reach its file makes the run fail.
  for (const std::string& e : {bus->Log().CloseTrace(), AnswerFile().Close()})
    if (!e.empty()) {
      // Both files have been closed by the time the loop starts, since the list is built first.
      // Only the first error is reported, and its status replaces that of the command.
      status = Fail(kExitIoError, e);
      break;
    }
  return status;
}

} // namespace oxeltool
