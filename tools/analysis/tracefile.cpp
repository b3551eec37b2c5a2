// SPDX-License-Identifier: MIT
#include "analysis/tracefile.h"

#include <chrono>
#include <cstdio>

#include "base/input.h"
#include "base/options.h"

namespace oxeltool {

namespace {

// A candump line is short; a longer line is no candump line.
constexpr size_t kMaxLine = 4096;

using SteadyClock = std::chrono::steady_clock;

// One line on standard error per second once the trace takes longer than a
// second: how far the tool has come.
class Progress {
public:
  Progress(const char* command, uint64_t totalBytes)
      : command_(command), total_(totalBytes), start_(SteadyClock::now()), last_(start_) {}
  ~Progress() {
    if (shown_)
      std::fprintf(stderr, "oxeltool: %s: %u lines read, done\n", command_, lines_);
  }
  void Line(size_t bytes) {
    ++lines_;
    // The added byte counts the line's newline, so that bytes_ can be compared with the file size.
    bytes_ += bytes + 1;
    // The clock is read on every 4096th line only, which keeps its cost out of the loop; a shorter
    // trace shows no progress.
    if ((lines_ & 0xFFF) != 0)
      return;
    const auto now = SteadyClock::now();
    if (now - last_ < std::chrono::seconds(1))
      return;
    last_ = now;
    shown_ = true;
    if (total_ != 0)
      std::fprintf(stderr, "oxeltool: %s: %u lines read, %.0f%% of the trace\n", command_, lines_,
                   100.0 * static_cast<double>(bytes_) / static_cast<double>(total_));
    else
      std::fprintf(stderr, "oxeltool: %s: %u lines read\n", command_, lines_);
  }

private:
  const char* command_;
  uint64_t total_;
  uint64_t bytes_ = 0;
  unsigned lines_ = 0;
  SteadyClock::time_point start_, last_;
  bool shown_ = false;
};

} // namespace

int ReadTrace(const std::string& path, const char* command, TraceAnalyser& analyser,
              const RefusedHandler& onRefused, const std::function<void()>& afterLine, bool& timed,
              std::string& error) {
  InputFile in;
  if (!in.Open(path, error, "trace"))
    return kExitNoInput;
  // A line that long is no candump line: refused as any other, and the
  // rest of the trace is read.
  LineReader lines(in, kMaxLine, LineReader::Overlong::Skip);
  CandumpReader reader;
  Progress progress(command, in.Regular() ? in.Size() : 0);
  std::string line, reason;
  CanFrame frame;
  size_t frames = 0;
  while (lines.Next(line, error)) {
    progress.Line(line.size());
    if (lines.Skipped()) {
      onRefused(lines.Number(),
                "longer than " + std::to_string(kMaxLine) + " bytes (no candump line is)");
      afterLine();
      continue;
    }
    const LineKind kind = reader.Next(line, frame, reason);
    if (kind == LineKind::Refused)
      onRefused(lines.Number(), reason);
    if (kind == LineKind::Frame) {
      ++frames;
      timed = reader.Timed();
      analyser.Feed(frame);
    }
    afterLine();
  }
  timed = reader.Timed() || frames == 0;
  if (!error.empty())
    return lines.LineTooLong() ? kExitDataError : kExitNoInput; // an endless line: no trace
  if (frames == 0) {
    error = std::string(command) + ": '" + in.Label() + "' holds no candump log line";
    return kExitDataError;
  }
  return 0;
}

} // namespace oxeltool
