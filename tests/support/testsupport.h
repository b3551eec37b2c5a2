// SPDX-License-Identifier: MIT
// Shared fixtures for the library's tests: a recording transmit callback,
// message, request and parameter builders, and a log capture that points the
// process-wide log at a temporary file. The byte and frame helpers are in
// testbytes.h, the ISO-TP frames in the test side's codec (isotpcodec.h).
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "isotpcodec.h"
#include "log.h"
#include "oxel.h"
#include "testbytes.h"

namespace oxeltest {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// The frames a peer puts on the bus for one message, as the test side's own
// codec builds them: a first frame (12-bit length, or 10 00 + 32-bit length
// above 4095 bytes) of m bytes, then consecutive frames of up to m bytes with
// sequence numbers 1, 2, ... 15, 0, 1, ...; the last one is padded to m only
// when a fill byte is given. The message must need more than a single frame.
inline std::vector<Bytes> Segment(const Bytes& message, uint32_t m = 8,
                                  std::optional<uint8_t> fill = std::nullopt) {
  isotp::FrameFormat format;
  format.maxFrameLen = static_cast<uint8_t>(m);
  format.padding = fill ? 2 : 0;
  format.fill = fill.value_or(0);
  return isotp::Segment(message, format);
}

// A request record for sid + data on src/dst; data (null when len is 0) must
// stay valid while the request runs.
inline _OXEL_REQUEST MakeRequest(uint32_t src, uint32_t dst, uint8_t sid, const uint8_t* data,
                                 size_t len, uint8_t sups = 0) {
  _OXEL_REQUEST r;
  std::memset(&r, 0, sizeof r);
  r.src = src;
  r.dst = dst;
  r.sups = sups;
  r.sid = sid;
  r.data = len ? data : nullptr;
  r.data_len = static_cast<uint32_t>(len);
  return r;
}
// The same for a whole message, its service first.
inline _OXEL_REQUEST MessageRequest(uint32_t src, uint32_t dst, const Bytes& message,
                                    uint8_t sups = 0) {
  return MakeRequest(src, dst, message.at(0), message.data() + 1, message.size() - 1, sups);
}
// The record points into the message: a temporary would be gone before use.
_OXEL_REQUEST MessageRequest(uint32_t src, uint32_t dst, Bytes&& message,
                             uint8_t sups = 0) = delete;

inline _OXEL_TRANS_PARAM TransParam(uint8_t version = 0, uint8_t maxFrameLen = 8,
                                    uint8_t padding = 0, uint8_t fill = 0xCC) {
  _OXEL_TRANS_PARAM p;
  std::memset(&p, 0, sizeof p);
  p.version = version;
  p.max_frame_len = maxFrameLen;
  p.padding = padding;
  p.fill_byte = fill;
  p.frame_type = 0;
  p.fc_timeout = 1000;
  return p;
}

inline _OXEL_SESSION_PARAM SessionParam(uint16_t p2 = 1000, uint16_t p2star = 5000,
                                        uint8_t options = 0) {
  _OXEL_SESSION_PARAM p;
  std::memset(&p, 0, sizeof p);
  p.request_timeout = p2;
  p.pending_timeout = p2star;
  p.options = options;
  return p;
}

inline _OXEL_TESTER_PRESENT_PARAM TesterPresentParam(uint32_t src, uint16_t periodMs,
                                                     uint8_t sups = 0) {
  _OXEL_TESTER_PRESENT_PARAM p;
  std::memset(&p, 0, sizeof p);
  p.src = src;
  p.period_ms = periodMs;
  p.sups = sups;
  return p;
}

struct RecordedFrame {
  _OXEL_FRAME frame;
  unsigned call; // index of the callback call that carried it
  std::chrono::steady_clock::time_point time;
};

// The bytes of each recorded frame, in order.
inline std::vector<Bytes> DataOfAll(const std::vector<RecordedFrame>& frames) {
  std::vector<Bytes> out;
  for (const auto& f : frames)
    out.push_back(DataOf(f.frame));
  return out;
}

// A transmit callback that records every call. A hook may answer (for example
// by pushing frames back with OXEL_OnReceive) and chooses the result.
class Recorder {
public:
  using Hook = std::function<uint32_t(const _OXEL_FRAME* frames, uint32_t count, unsigned call)>;

  static uint32_t Transmit(void* ctx, const _OXEL_FRAME* frames, uint32_t count) {
    return static_cast<Recorder*>(ctx)->OnTransmit(frames, count);
  }

  void SetHook(Hook h) {
    std::lock_guard<std::mutex> lock(mutex);
    hook = std::move(h);
  }

  std::vector<RecordedFrame> Frames() const {
    std::lock_guard<std::mutex> lock(mutex);
    return frames;
  }
  std::vector<uint32_t> CallSizes() const {
    std::lock_guard<std::mutex> lock(mutex);
    return callSizes;
  }
  // Raw bytes of every call, to check the 75-byte stride and zeroed fields.
  std::vector<Bytes> RawCalls() const {
    std::lock_guard<std::mutex> lock(mutex);
    return rawCalls;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex);
    frames.clear();
    callSizes.clear();
    rawCalls.clear();
  }
  bool WaitForFrames(size_t n, std::chrono::milliseconds timeout = 5000ms) const {
    std::unique_lock<std::mutex> lock(mutex);
    return cond.wait_for(lock, timeout, [&] { return frames.size() >= n; });
  }

private:
  uint32_t OnTransmit(const _OXEL_FRAME* f, uint32_t count) {
    Hook h;
    unsigned call;
    {
      std::lock_guard<std::mutex> lock(mutex);
      call = static_cast<unsigned>(callSizes.size());
      callSizes.push_back(count);
      const auto* raw = reinterpret_cast<const uint8_t*>(f);
      rawCalls.emplace_back(raw, raw + size_t{count} * sizeof(_OXEL_FRAME));
      const auto now = std::chrono::steady_clock::now();
      for (uint32_t i = 0; i < count; ++i)
        frames.push_back({f[i], call, now});
      h = hook;
    }
    cond.notify_all();
    return h ? h(f, count, call) : 0;
  }

  mutable std::mutex mutex;
  mutable std::condition_variable cond;
  std::vector<RecordedFrame> frames;
  std::vector<uint32_t> callSizes;
  std::vector<Bytes> rawCalls;
  Hook hook;
};

// Points the process-wide log at a fresh temporary file for the life of the
// object. The first OXEL_Init of a process names "/oxel.log"; make sure that
// has happened first so that it cannot take the log back later.
class LogCapture {
public:
  LogCapture() {
    static const bool inited = [] {
      const uint32_t h = OXEL_Init(1);
      OXEL_Release(h);
      return true;
    }();
    (void)inited;
    char name[] = "/tmp/oxel-test-log-XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0)
      close(fd);
    path = name;
    oxel::TheLog().SetFileName(path.c_str());
  }
  ~LogCapture() {
    oxel::TheLog().Close();
    std::remove(path.c_str());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines without their time stamps ("[ERR] " stays).
  std::vector<std::string> Lines() const {
    std::ifstream in(path);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
      const auto close = line.find("] ");
      lines.push_back(close == std::string::npos ? line : line.substr(close + 2));
    }
    return lines;
  }
  bool Contains(const std::string& text) const {
    for (const auto& line : Lines())
      if (line.find(text) != std::string::npos)
        return true;
    return false;
  }
  size_t Count(const std::string& text) const {
    size_t n = 0;
    for (const auto& line : Lines())
      if (line.find(text) != std::string::npos)
        ++n;
    return n;
  }
  const std::string& Path() const { return path; }

private:
  std::string path;
};

// Lines of the log that are exactly `line` (without the time stamp).
inline size_t CountExact(const LogCapture& log, const std::string& line) {
  size_t n = 0;
  for (const auto& l : log.Lines())
    if (l == line)
      ++n;
  return n;
}
inline size_t CountErrors(const LogCapture& log) {
  size_t n = 0;
  for (const auto& l : log.Lines())
    if (l.rfind("[ERR] ", 0) == 0)
      ++n;
  return n;
}

// How a scripted peer puts its answers on the bus: a list without delays is
// pushed at once, from inside the transmit call that triggered it; a list
// with delays from a thread of its own, each item at its delay after the
// call. Item has a field delayMs. Join (and the destructor) wait for those
// threads; join before the instance they push to goes.
template <typename Item> class TimedPushes {
public:
  using Push = std::function<void(const Item&)>;

  explicit TimedPushes(Push pushItem) : push(std::move(pushItem)) {}
  ~TimedPushes() { Join(); }
  TimedPushes(const TimedPushes&) = delete;
  TimedPushes& operator=(const TimedPushes&) = delete;

  void Deliver(const std::vector<Item>& items) {
    const bool delayed =
        std::any_of(items.begin(), items.end(), [](const Item& i) { return i.delayMs != 0; });
    if (!delayed) {
      for (const auto& i : items)
        push(i);
      return;
    }
    const auto t0 = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex);
    threads.emplace_back([this, t0, items] {
      for (const auto& i : items) {
        std::this_thread::sleep_until(t0 + std::chrono::milliseconds(i.delayMs));
        push(i);
      }
    });
  }

  void Join() {
    std::vector<std::thread> joining;
    {
      std::lock_guard<std::mutex> lock(mutex);
      joining.swap(threads);
    }
    for (auto& t : joining)
      t.join();
  }

private:
  const Push push;
  std::mutex mutex;
  std::vector<std::thread> threads; // guarded by mutex
};

} // namespace oxeltest
