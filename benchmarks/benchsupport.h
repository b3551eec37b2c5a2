// SPDX-License-Identifier: MIT
// Helpers of the benchmark suite: a simulated peer that answers inside the
// transmit callback, an instance set up the way a flashing tool sets it up,
// the log switch (closed, or pointed at a temporary file) and readings of the
// process's CPU time and resident size.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "isotpcodec.h"
#include "log.h"
#include "oxel.h"
#include "testsupport.h"

namespace oxelbench {

using oxeltest::Bytes;

constexpr uint32_t kRequestId = 0x7E0;  // our requests and flow control frames
constexpr uint32_t kResponseId = 0x7E8; // the peer's answers
constexpr uint32_t kTesterId = 0x7DF;   // keep-alive requests

// ---------------------------------------------------------------------------
// Process readings

inline int64_t ProcessCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// CPU time of the calling thread, in ns.
inline int64_t ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// Context switches of the whole process so far (voluntary: a thread went to
// sleep; each sleep that ends is a wake-up).
inline int64_t VoluntarySwitches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw;
}

// Voluntary context switches of the process's threads whose name (comm) is
// none of `skip`, from /proc/self/task/*/status; -1 when unreadable. The
// simulated bus's and ECU's threads name themselves, so that the tester's
// own sleeps can be told from theirs.
inline int64_t VoluntarySwitchesExcept(const std::vector<std::string>& skip) {
  DIR* dir = opendir("/proc/self/task");
  if (!dir)
    return -1;
  int64_t total = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.')
      continue;
    const std::string task = std::string("/proc/self/task/") + entry->d_name;
    char name[32] = {};
    if (std::FILE* f = std::fopen((task + "/comm").c_str(), "r")) {
      if (std::fscanf(f, "%31s", name) != 1)
        name[0] = 0;
      std::fclose(f);
    }
    if (std::find(skip.begin(), skip.end(), name) != skip.end())
      continue;
    if (std::FILE* f = std::fopen((task + "/status").c_str(), "r")) {
      char line[256];
      long long n = 0;
      while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "voluntary_ctxt_switches: %lld", &n) == 1)
          total += n;
      std::fclose(f);
    }
  }
  closedir(dir);
  return total;
}

// Run time of every thread of the process except the calling one, in ns,
// from /proc/self/task/*/schedstat (the first field).
inline int64_t OtherThreadsRunNs() {
  const std::string self = std::to_string(static_cast<long>(gettid()));
  int64_t total = 0;
  DIR* dir = opendir("/proc/self/task");
  if (!dir)
    return -1;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.' || self == entry->d_name)
      continue;
    const std::string path = std::string("/proc/self/task/") + entry->d_name + "/schedstat";
    if (std::FILE* f = std::fopen(path.c_str(), "r")) {
      long long ns = 0;
      if (std::fscanf(f, "%lld", &ns) == 1)
        total += ns;
      std::fclose(f);
    }
  }
  closedir(dir);
  return total;
}

// Resident set size in bytes, from the second field of /proc/self/statm.
inline int64_t ResidentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f)
    return -1;
  long size = 0;
  long resident = 0;
  const int n = std::fscanf(f, "%ld %ld", &size, &resident);
  std::fclose(f);
  if (n != 2)
    return -1;
  return int64_t{resident} * sysconf(_SC_PAGESIZE);
}

// A size in bytes that the environment variable `name` may set in KiB (at
// least 1), else `defaultKib` KiB.
inline size_t KibFromEnv(const char* name, size_t defaultKib) {
  if (const char* kib = std::getenv(name))
    return static_cast<size_t>(std::max(1L, std::atol(kib))) * 1024;
  return defaultKib * 1024;
}

// ---------------------------------------------------------------------------
// Log

// The first OXEL_Init of a process points the log at "/oxel.log"; it must have
// happened before a benchmark redirects the log, or it would take it back.
inline void EnsureFirstInit() {
  static const bool done = [] {
    const uint32_t h = OXEL_Init(1);
    OXEL_Release(h);
    oxel::TheLog().Close();
    return true;
  }();
  (void)done;
}

// One temporary log file for the whole run, removed at exit by RemoveLogFile.
inline const std::string& LogFilePath() {
  static const std::string path = [] {
    char name[] = "/tmp/oxel-bench-log-XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0)
      close(fd);
    return std::string(name);
  }();
  return path;
}

inline void RemoveLogFile() {
  oxel::TheLog().Close();
  std::remove(LogFilePath().c_str());
}

// present: the process-wide log writes to the temporary file; absent: closed.
class LogMode {
public:
  explicit LogMode(bool present) {
    EnsureFirstInit();
    if (present)
      oxel::TheLog().SetFileName(LogFilePath().c_str());
    else
      oxel::TheLog().Close();
  }
  ~LogMode() { oxel::TheLog().Close(); }
  LogMode(const LogMode&) = delete;
  LogMode& operator=(const LogMode&) = delete;
};

// ---------------------------------------------------------------------------
// Frames

inline _OXEL_FRAME Frame(uint32_t id, const Bytes& data, uint8_t type) {
  return oxeltest::MakeFrame(id, data, type);
}

// A message as a peer's frames: consecutive frames of m bytes each, the last
// one padded with 0xCC; the escape first frame when the length needs more
// than 12 bits.
inline std::vector<_OXEL_FRAME> Segment(uint32_t id, uint8_t type, const Bytes& message,
                                        uint32_t m) {
  std::vector<_OXEL_FRAME> frames;
  for (const Bytes& data : oxeltest::Segment(message, m, 0xCC))
    frames.push_back(Frame(id, data, type));
  return frames;
}

// ---------------------------------------------------------------------------
// Peer

// A server that answers inside the transmit callback, on whichever library
// thread sends, as an in-process simulated ECU does.
class Peer {
public:
  enum class Mode {
    kSink,         // takes every frame; counts our flow control frames
    kSingleAnswer, // a single-frame request is answered with `answer[0]`
    kMultiAnswer,  // a single-frame request gets answer[0] (a first frame);
                   // our flow control frame gets all the rest at once
    kFlowControl,  // answers our first frame, and each full block, with 30 BS STmin
    kGenerated,    // a single-frame request gets a first frame (escape form) for a
                   // positive answer of `generatedLength` bytes to service 22; our flow
                   // control frame gets the rest, each frame made as it is pushed
  };

  Peer(uint32_t handleValue, uint8_t frameType, uint32_t frameLen)
      : handle(handleValue), type(frameType), m(frameLen) {}

  static uint32_t Transmit(void* ctx, const _OXEL_FRAME* frames, uint32_t count) {
    return static_cast<Peer*>(ctx)->OnTransmit(frames, count);
  }

  // Waits until our side has sent `n` flow control frames in all.
  bool WaitFlowControls(uint64_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    return cond.wait_for(lock, timeout, [&] { return flowControls >= n; });
  }
  uint64_t FlowControls() {
    std::lock_guard<std::mutex> lock(mutex);
    return flowControls;
  }

  Mode mode = Mode::kSink;
  std::vector<_OXEL_FRAME> answer;
  uint8_t blockSize = 0;        // kFlowControl: the BS the peer announces
  uint8_t stMin = 0;            // kFlowControl: the STmin the peer announces
  uint32_t generatedLength = 0; // kGenerated: the answer's length, above 4095 bytes

  std::atomic<uint64_t> sent{0};   // frames the library handed to the callback
  std::atomic<uint64_t> pushed{0}; // frames the peer pushed back

private:
  void Push(const _OXEL_FRAME& f) {
    OXEL_OnReceive(handle, &f);
    pushed.fetch_add(1, std::memory_order_relaxed);
  }

  // 30 BS STmin, padded to 8 bytes with CC.
  void PushFlowControl() {
    isotp::FrameFormat format;
    format.fill = 0xCC;
    Push(Frame(kResponseId, isotp::FlowControlFrame(isotp::kClearToSend, blockSize, stMin, format),
               type));
  }

  // The generated answer: 62 5A 5A ..., every frame m bytes (the last one
  // filled with 5A), made one at a time so that the whole message is never
  // held on the peer's side.
  isotp::FrameFormat GeneratedFormat() const {
    isotp::FrameFormat format;
    format.maxFrameLen = static_cast<uint8_t>(m);
    format.padding = 2;
    format.fill = 0x5A;
    format.escapeFirstFrame = true;
    return format;
  }
  void PushGeneratedFirstFrame() {
    const isotp::FrameFormat format = GeneratedFormat();
    Bytes head(m - isotp::FirstFrameHeader(generatedLength, format), 0x5A); // what it carries
    head[0] = 0x62;
    Push(Frame(kResponseId, isotp::FirstFrame(head.data(), generatedLength, format), type));
  }
  void PushGeneratedRest() {
    const isotp::FrameFormat format = GeneratedFormat();
    const Bytes chunk(m - 1, 0x5A);
    uint8_t sequence = 1;
    const auto header = static_cast<uint32_t>(isotp::FirstFrameHeader(generatedLength, format));
    for (uint32_t left = generatedLength - (m - header); left > 0; ++sequence) {
      const uint32_t n = std::min(left, m - 1);
      Push(Frame(kResponseId, isotp::ConsecutiveFrame(sequence, chunk.data(), n, format), type));
      left -= n;
    }
  }

  uint32_t OnTransmit(const _OXEL_FRAME* f, uint32_t count) {
    sent.fetch_add(count, std::memory_order_relaxed);
    const isotp::Pci pci = isotp::ParsePci(f[0].data, f[0].len);
    switch (mode) {
    case Mode::kSink:
      if (pci.kind == isotp::FrameKind::FlowControl) {
        {
          std::lock_guard<std::mutex> lock(mutex);
          ++flowControls;
        }
        cond.notify_all();
      }
      break;
    case Mode::kSingleAnswer:
      if (pci.kind == isotp::FrameKind::Single)
        Push(answer[0]);
      break;
    case Mode::kMultiAnswer:
      if (pci.kind == isotp::FrameKind::Single)
        Push(answer[0]);
      else if (pci.kind == isotp::FrameKind::FlowControl)
        for (size_t i = 1; i < answer.size(); ++i)
          Push(answer[i]);
      break;
    case Mode::kGenerated:
      if (pci.kind == isotp::FrameKind::Single)
        PushGeneratedFirstFrame();
      else if (pci.kind == isotp::FrameKind::FlowControl)
        PushGeneratedRest();
      break;
    case Mode::kFlowControl:
      // The multi-frame sender calls us from one worker thread at a time,
      // so the block state needs no lock.
      if (pci.kind == isotp::FrameKind::First) {
        remaining = pci.length - static_cast<uint32_t>(f[0].len - pci.dataOffset);
        inBlock = 0;
        PushFlowControl();
      } else if (pci.kind == isotp::FrameKind::Consecutive) {
        for (uint32_t i = 0; i < count; ++i) {
          remaining -= std::min<uint32_t>(remaining, f[i].len - 1u);
          ++inBlock;
        }
        if (blockSize != 0 && inBlock >= blockSize && remaining > 0) {
          inBlock = 0;
          PushFlowControl();
        }
      }
      break;
    }
    return 0;
  }

  const uint32_t handle;
  const uint8_t type;
  const uint32_t m; // data bytes of the generated answer's frames
  uint32_t remaining = 0;
  uint32_t inBlock = 0;

  std::mutex mutex;
  std::condition_variable cond;
  uint64_t flowControls = 0; // guarded by mutex
};

// ---------------------------------------------------------------------------
// Instance

// The transport record of every benchmark's tester. Classic CAN: 2004
// edition, 8-byte frames, type 0. CAN FD: 2016 edition, 64-byte frames, type
// 1. Frames are padded to the full length with CC (padding 2), our block
// size is 0.
inline _OXEL_TRANS_PARAM BusTransParam(bool fd) {
  _OXEL_TRANS_PARAM trans = oxeltest::TransParam(fd ? 1 : 0, fd ? 64 : 8, 2, 0xCC);
  trans.frame_type = fd ? 1 : 0;
  return trans;
}

// A tester instance with a peer on its transmit callback, on BusTransParam.
class Instance {
public:
  Instance(bool fd, uint8_t options)
      : handle(OXEL_Init(0)), peer(handle, fd ? 1 : 0, fd ? 64 : 8), frameLen(fd ? 64 : 8) {
    _OXEL_SESSION_PARAM session = oxeltest::SessionParam(1000, 5000, options);
    OXEL_SetParam(handle, OXEL_PARAM_SESSION, &session);
    _OXEL_TRANS_PARAM trans = BusTransParam(fd);
    OXEL_SetParam(handle, OXEL_PARAM_TRANSPORT, &trans);
    OXEL_SetTransmitHandler(handle, &peer, &Peer::Transmit);
  }
  ~Instance() { OXEL_Release(handle); }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  bool Valid() const { return handle != OXEL_INVALID_HANDLE; }
  uint8_t Type() const { return frameLen == 64 ? 1 : 0; }

  const uint32_t handle;
  Peer peer;
  const uint32_t frameLen;
};

// The two long exchanges that both the benchmarks and the callgrind profile
// run, set up once here.

// A single-frame request (ReadMemoryByAddress) that the peer answers with a
// long positive response: 4095 bytes on classic CAN, 64 KiB on CAN FD (an
// escape first frame), all consecutive frames pushed at once after our flow
// control frame.
class LongAnswer {
public:
  LongAnswer(Instance& instance, bool fd) : inst(instance), length(fd ? 65536 : 4095) {
    Bytes message = oxeltest::Pattern(length, 7);
    message[0] = 0x63; // positive response to ReadMemoryByAddress
    inst.peer.mode = Peer::Mode::kMultiAnswer;
    inst.peer.answer = Segment(kResponseId, inst.Type(), message, inst.frameLen);
    request.src = kRequestId;
    request.dst = kResponseId;
    request.sid = 0x23;
    request.data = address; // format 0x22, 2-byte address, 2-byte size
    request.data_len = sizeof address;
  }
  // One exchange; false when the answer was not the whole response.
  bool Run() {
    OXEL_Request(inst.handle, &request, &response);
    return response.status == OXEL_STATUS_OK && response.response_sid == 0x63 &&
           response.data_len == length - 1;
  }

  Instance& inst;
  const uint32_t length;

private:
  const uint8_t address[5] = {0x22, 0x10, 0x00, 0x0F, 0xFF};
  _OXEL_REQUEST request{};
  _OXEL_RESPONSE response{};
};

// A long TransferData request (4095 bytes classic, 64 KiB CAN FD) to a peer
// that answers flow control at once with the given block size and the peer's stMin (0 unless set).
// sups=1 ends the exchange as soon as the request is out, so only the
// multi-frame sender is measured.
class LongRequest {
public:
  LongRequest(Instance& instance, bool fd, uint8_t blockSize)
      : inst(instance), length(fd ? 65536 : 4095), data(oxeltest::Pattern(length - 1, 3)) {
    inst.peer.mode = Peer::Mode::kFlowControl;
    inst.peer.blockSize = blockSize;
    request.src = kRequestId;
    request.dst = kResponseId;
    request.sups = 1;
    request.sid = 0x36; // TransferData
    request.data = data.data();
    request.data_len = length - 1;
  }
  // One exchange; false when the request did not go out.
  bool Run() {
    OXEL_Request(inst.handle, &request, &response);
    return response.status == OXEL_STATUS_SUPPRESS_RESPONSE;
  }

  Instance& inst;
  const uint32_t length; // sid + data

private:
  const Bytes data;
  _OXEL_REQUEST request{};
  _OXEL_RESPONSE response{};
};

// ReadDataByIdentifier F190, answered at once with one single frame: the
// round trip of the smallest exchange.
class ShortAnswer {
public:
  explicit ShortAnswer(Instance& instance) : inst(instance) {
    inst.peer.mode = Peer::Mode::kSingleAnswer;
    inst.peer.answer = {Frame(kResponseId, {0x05, 0x62, 0xF1, 0x90, 0x12, 0x34, 0xCC, 0xCC}, 0)};
    request.src = kRequestId;
    request.dst = kResponseId;
    request.sid = 0x22;
    request.data = did;
    request.data_len = sizeof did;
  }
  // One exchange; false when the answer was not the positive response.
  bool Run() {
    OXEL_Request(inst.handle, &request, &response);
    return response.status == OXEL_STATUS_OK && response.response_sid == 0x62;
  }

  Instance& inst;

private:
  const uint8_t did[2] = {0xF1, 0x90};
  _OXEL_REQUEST request{};
  _OXEL_RESPONSE response{};
};

// A download of `image` to address 0 as a flashing tool sends it:
// RequestDownload (34, format 00, 4-byte address and size), TransferData (36)
// in blocks of `blockData` bytes, RequestTransferExit (37). Each request goes
// through exchange(message, positive response sid), which is true for that
// positive answer; false at the first that fails.
template <class Exchange>
bool RunDownload(const Bytes& image, size_t blockData, Exchange&& exchange) {
  const auto size = static_cast<uint32_t>(image.size());
  if (!exchange(Bytes{0x34, 0x00, 0x44, 0, 0, 0, 0, static_cast<uint8_t>(size >> 24),
                      static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 8),
                      static_cast<uint8_t>(size)},
                0x74))
    return false;
  uint8_t counter = 1;
  Bytes block;
  for (size_t at = 0; at < image.size(); at += blockData) {
    const size_t n = std::min(blockData, image.size() - at);
    block.assign({0x36, counter});
    block.insert(block.end(), image.begin() + static_cast<long>(at),
                 image.begin() + static_cast<long>(at + n));
    if (!exchange(block, 0x76))
      return false;
    counter = static_cast<uint8_t>(counter + 1);
  }
  return exchange(Bytes{0x37}, 0x77);
}

// Median and 99th percentile of a sample, in its own unit.
struct Percentiles {
  double median = 0;
  double p99 = 0;
};

inline Percentiles ComputePercentiles(std::vector<double> sample) {
  Percentiles p;
  if (sample.empty())
    return p;
  std::sort(sample.begin(), sample.end());
  p.median = sample[sample.size() / 2];
  p.p99 = sample[std::min(sample.size() - 1, sample.size() * 99 / 100)];
  return p;
}

} // namespace oxelbench
