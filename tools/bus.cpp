/*
 * Chooses between the simulated and the SocketCAN bus, and logs the frames that pass. Record
 * stamps a frame, keeps it in memory while keep_ is set and writes a line when a trace is open.
 * StartExchange empties the list before an exchange and TakeFrames hands it over afterwards; both
 * flush the trace.
 */
#include "bus.h"

#include "options.h"
#include "trace.h"

namespace oxeltool {

std::unique_ptr<Bus> MakeSimBus(const Options& options);
std::unique_ptr<Bus> MakeSocketCanBus(const Options& options);

std::unique_ptr<Bus> MakeBus(const Options& options) {
  return options.IsSim() ? MakeSimBus(options) : MakeSocketCanBus(options);
}

std::vector<uint32_t> AnswerIds(const Options& o) {
  if (!o.functional)
    return {o.rxId};
  std::vector<uint32_t> ids;
  for (const auto& e : FunctionalEcus(o))
    ids.push_back(e.response);
  return ids;
}

FrameLog::~FrameLog() {
  if (trace_ != nullptr)
    std::fclose(trace_);
}

bool FrameLog::OpenTrace(const std::string& path, const std::string& iface) {
  std::lock_guard<std::mutex> lock(mutex_);
  trace_ = std::fopen(path.c_str(), "w");
  iface_ = iface;
  return trace_ != nullptr;
}

void FrameLog::Record(bool tx, const _OXEL_FRAME& frame, bool fd, uint8_t fdFlags) {
  // Both clocks are read before the lock, so waiting for another thread does not shift the stamps.
  const auto now = std::chrono::steady_clock::now();
  const auto wall = std::chrono::system_clock::now().time_since_epoch();
  std::lock_guard<std::mutex> lock(mutex_);
  const uint8_t len = frame.len > 64 ? 64 : frame.len;
  if (keep_)
    frames_.push_back({std::chrono::duration<double, std::milli>(now - origin_).count(), tx,
                       frame.id, std::vector<uint8_t>(frame.data, frame.data + len)});
  if (trace_ != nullptr) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(wall).count();
    // Seconds and the remaining microseconds go in separately: 1700000000123456 gives 1700000000
    // and 123456.
    const std::string line = FormatTraceLine(us / 1000000, static_cast<uint32_t>(us % 1000000),
                                             iface_, frame.id, fd, fdFlags, frame.data, len);
    std::fputs(line.c_str(), trace_);
    std::fputc('\n', trace_);
  }
}

void FrameLog::StartExchange() {
  std::lock_guard<std::mutex> lock(mutex_);
  frames_.clear();
  if (trace_ != nullptr)
    std::fflush(trace_);
}

std::vector<TimedFrame> FrameLog::TakeFrames() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (trace_ != nullptr)
    std::fflush(trace_);
  // The result is built before the lock guard is destroyed, so no Record can touch the list during
  // the move.
  return std::move(frames_);
}

void FrameLog::KeepFrames(bool keep) {
  std::lock_guard<std::mutex> lock(mutex_);
  keep_ = keep;
  if (!keep)
    frames_.clear();
}

} // namespace oxeltool
