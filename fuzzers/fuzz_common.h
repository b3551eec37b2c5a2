// SPDX-License-Identifier: MIT
// Pieces shared by the fuzz targets: a reader over the fuzzer's bytes, the
// checks every frame handed to the host and every response record must pass,
// a stopper that bounds a request however long its parameters make it, and
// the process-wide log pointed at a temporary file.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sched.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "log.h"
#include "oxel.h"
#include "oxelclock.h"

namespace oxelfuzz {

// Hands out the fuzzer's bytes in order; zeros once they run out.
class Input {
public:
  Input(const uint8_t* d, size_t n) : data(d), size(n) {}
  uint8_t Byte() { return pos < size ? data[pos++] : 0; }
  uint16_t Word() {
    const uint16_t lo = Byte();
    return static_cast<uint16_t>(lo | (Byte() << 8));
  }
  // Copies up to n bytes into out, zero-filling what the input lacks.
  void Bytes(uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; ++i)
      out[i] = Byte();
  }
  bool Empty() const { return pos >= size; }

private:
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
};

[[noreturn]] inline void Fail(const char* what) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

inline void Check(bool condition, const char* what) {
  if (!condition)
    Fail(what);
}

// A frame length a CAN or CAN FD controller can carry.
inline bool BusLength(uint32_t len) {
  return (len >= 1 && len <= 8) || len == 12 || len == 16 || len == 20 || len == 24 || len == 32 ||
         len == 48 || len == 64;
}

// What the library promises about every frame it gives the host.
inline void CheckFrames(const _OXEL_FRAME* frames, uint32_t count, uint32_t expectedId) {
  Check(frames != nullptr, "frames pointer");
  Check(count >= 1 && count <= 1000, "frame count out of 1..1000");
  for (uint32_t i = 0; i < count; ++i) {
    const _OXEL_FRAME& f = frames[i];
    Check(f.id == expectedId, "frame sent on a foreign identifier");
    Check(f.type <= 1, "frame type not 0/1");
    Check(f.reserved1 == 0, "reserved1 not zero");
    Check(f.len >= 1 && f.len <= 64, "frame len out of 1..64");
    Check(BusLength(f.len), "frame len not a bus length");
    for (uint32_t b = f.len; b < sizeof f.data; ++b)
      Check(f.data[b] == 0, "byte beyond len not zero");
    for (uint8_t r : f.reserved2)
      Check(r == 0, "reserved2 not zero");
  }
}

// A request record on src/dst for service sid with the given data bytes.
inline _OXEL_REQUEST MakeRequest(uint32_t src, uint32_t dst, uint8_t sid, const uint8_t* data,
                                 uint32_t len, uint8_t sups = 0) {
  _OXEL_REQUEST request;
  std::memset(&request, 0, sizeof request);
  request.src = src;
  request.dst = dst;
  request.sid = sid;
  request.sups = sups;
  request.data = data;
  request.data_len = len;
  return request;
}

// Bytes 0, 1, 2, ... as a request body.
template <size_t N> std::array<uint8_t, N> CountingBody() {
  std::array<uint8_t, N> body;
  for (size_t i = 0; i < N; ++i)
    body[i] = static_cast<uint8_t>(i);
  return body;
}

// What every exchange leaves in the response record. The data bytes are read
// only with readData: with requests from several threads on one handle, the
// next request of another thread frees them, and so does a release.
inline void CheckResponse(const _OXEL_RESPONSE& r, uint8_t sid, bool sups, bool anyNrc,
                          bool readData = true) {
  Check(r.status <= 4, "status outside 0..4");
  for (uint8_t b : r.reserved)
    Check(b == 0, "response reserved not zero");
  if (r.status == OXEL_STATUS_SUPPRESS_RESPONSE)
    Check(sups, "suppress status without sups");
  if (r.status != OXEL_STATUS_OK) {
    Check(r.positive == 1 && r.response_sid == 0 && r.data == nullptr && r.data_len == 0,
          "failed exchange left response fields");
    return;
  }
  if (r.positive) {
    Check(r.response_sid == static_cast<uint8_t>(sid + 0x40), "positive response sid");
    Check((r.data == nullptr) == (r.data_len == 0), "data pointer vs data_len");
    // Touch every byte: the sanitizer tells if the buffer is shorter.
    volatile uint8_t sum = 0;
    for (uint32_t i = 0; readData && i < r.data_len; ++i)
      sum = static_cast<uint8_t>(sum + r.data[i]);
    (void)sum;
  } else {
    Check(r.response_sid == 0x7F, "negative response sid");
    Check(anyNrc || r.neg_sid == sid, "negative response for a foreign service");
    Check(r.nrc != 0x78, "response pending reported as the answer");
    Check(r.data_len == 0, "negative response with data_len");
  }
}

// With OXEL_FUZZ_VERBOSE set, prints each outcome (to check what a seed does).
inline void Trace(const _OXEL_RESPONSE& r, uint8_t sid) {
  static const bool verbose = std::getenv("OXEL_FUZZ_VERBOSE") != nullptr;
  if (verbose)
    std::printf("  sid %02X: status %u positive %u response_sid %02X data_len %u\n", sid, r.status,
                r.positive, r.response_sid, static_cast<unsigned>(r.data_len));
}

// Ends a request that runs past its budget: calls OXEL_Stop every millisecond
// from the deadline on until the request has returned (a stop that comes
// before the exchange has started would otherwise be lost). One thread of the
// process serves every Stopper in turn, so that a request costs no thread of
// its own; Stoppers do not nest. The budget and the millisecond are on the
// library's clock, which the fuzz build runs faster than real time.
class Stopper {
public:
  Stopper(uint32_t h, std::chrono::milliseconds budget) {
    Service& s = TheService();
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      s.handle = h;
      s.deadline = oxel::SteadyNow() + budget;
      s.armed = true;
      ++s.generation;
    }
    s.cond.notify_all();
  }
  ~Stopper() {
    Service& s = TheService();
    std::unique_lock<std::mutex> lock(s.mutex);
    s.armed = false;
    s.cond.notify_all();
    // Back from its last OXEL_Stop: none reaches the next request.
    s.cond.wait(lock, [&] { return !s.stopping; });
  }
  Stopper(const Stopper&) = delete;
  Stopper& operator=(const Stopper&) = delete;

private:
  struct Service {
    Service() : thread([this] { Run(); }) {}
    // Serves one Stopper at a time. The next one can be armed before this
    // thread sees the last one go (the fuzzing thread keeps the processor),
    // so a wait ends with its own Stopper, not with `armed`: else the next
    // request would be stopped at the last one's deadline.
    void Run() {
      std::unique_lock<std::mutex> lock(mutex);
      for (;;) {
        cond.wait(lock, [this] { return armed; });
        const uint64_t served = generation;
        const auto gone = [&] { return !armed || generation != served; };
        if (oxel::WaitUntil(cond, lock, deadline, gone))
          continue;
        while (!gone()) {
          const uint32_t h = handle;
          stopping = true;
          lock.unlock();
          OXEL_Stop(h);
          lock.lock();
          stopping = false;
          cond.notify_all();
          oxel::WaitFor(cond, lock, std::chrono::milliseconds(1), gone);
        }
      }
    }
    std::mutex mutex;
    std::condition_variable cond;
    uint32_t handle = 0;         // guarded by mutex
    oxel::SteadyTime deadline{}; // guarded by mutex
    bool armed = false;          // guarded by mutex
    bool stopping = false;       // guarded by mutex: inside OXEL_Stop
    uint64_t generation = 0;     // guarded by mutex: Stoppers armed so far
    std::thread thread;          // last: starts once the rest is set up
  };
  static Service& TheService() {
    // Never destroyed: its thread runs until the process ends.
    static Service* service = new Service();
    return *service;
  }
};

// Every step of an input hands work from one thread to another (the harness,
// the request, the dispatch thread, the multi-frame worker). A hand-over to a
// thread on another, idle processor waits for that processor to wake: 40 us
// on the machine this was measured on, against a few microseconds for a
// switch on the same processor. So a fuzzing process keeps to the processor
// it started on, unless OXEL_FUZZ_ANY_CPU is set (threads that truly run at
// the same time, at a fraction of the speed). Its threads also run as batch
// work: a thread woken does not take the processor from the one that woke
// it, so the harness hands over several frames before the dispatch thread
// runs, as it would on a processor of its own, instead of switching twice
// per frame. Called from LLVMFuzzerInitialize, so only the libFuzzer
// binaries do it; threads started later inherit both.
inline void KeepToOneProcessor() {
  if (std::getenv("OXEL_FUZZ_ANY_CPU") != nullptr)
    return;
  const int cpu = sched_getcpu();
  if (cpu < 0)
    return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
  const sched_param batch{};
  sched_setscheduler(0, SCHED_BATCH, &batch);
}

// Where the trace goes: the null device, so that every line is formatted as
// usual but costs no file (on a real file a line's seek, size query and flush
// took a fifth of the fuzzers' time); or, for every input, the existing file
// OXEL_FUZZ_LOG names, or with OXEL_FUZZ_LOG=tmp a temporary file removed at
// exit (where a long run also reaches the clearing at the size limit).
struct TracePlan {
  std::string path;        // empty: no file could be made, no trace
  bool everyInput = false; // a file named by OXEL_FUZZ_LOG
};

inline TracePlan MakeTracePlan() {
  TracePlan plan;
  const char* keep = std::getenv("OXEL_FUZZ_LOG");
  if (keep == nullptr) {
    plan.path = "/dev/null";
    return plan;
  }
  plan.everyInput = true;
  if (std::strcmp(keep, "tmp") != 0) {
    plan.path = keep;
    return plan;
  }
  char name[] = "/tmp/oxel-fuzz-log-XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0)
    return plan;
  close(fd);
  plan.path = name;
  static std::string removed; // read by the exit handler
  removed = plan.path;
  std::atexit([] {
    oxel::TheLog().Close();
    std::remove(removed.c_str());
  });
  return plan;
}

// The first OXEL_Init of a process names "/oxel.log"; the first call does
// that once, then points the trace as planned. On the null device only an
// input of odd length is traced: even formatted for nothing, the trace took
// nearly half of an input's time, and half of the inputs keep its paths (the
// dumps of bus bytes among them) covered. Called at the start of each input.
inline void SetUpLog(size_t inputSize) {
  static const TracePlan plan = [] {
    OXEL_Release(OXEL_Init(1));
    oxel::TheLog().Close();
    return MakeTracePlan();
  }();
  static bool open = false; // the fuzzing thread's
  const bool wanted = !plan.path.empty() && (plan.everyInput || inputSize % 2 == 1);
  if (wanted == open)
    return;
  if (wanted)
    oxel::TheLog().SetFileName(plan.path.c_str());
  else
    oxel::TheLog().Close();
  open = wanted;
}

} // namespace oxelfuzz
