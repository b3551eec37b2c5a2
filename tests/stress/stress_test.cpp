// SPDX-License-Identifier: MIT
// Concurrency stress: up to 100 instances at once, each with its keep-alive
// on, run loops of requests against simulated ECUs (simecu::SimEcu, threaded)
// that answer with random sizes after random delays, with response-pending
// answers and WAIT flow control frames, and on half of the instances with
// dropped, duplicated and reordered frames. Meanwhile other threads stop
// requests at random moments and change parameters, and every instance is
// released and created again now and then.
//
// Checked for every request:
//  - it ends with a defined status within its budget: P2 + the ECU's
//    response-pending answers x P2* + the consecutive-frame timeout + one
//    flow control timeout + the transfer time + a slack;
//  - a positive (or negative) response is byte-exact to what the ECU
//    computed from this request; an answer to an earlier request of the same
//    instance (late after a stop or a timeout) is counted as stale, anything
//    else is corruption;
//  - on an ECU without frame faults, a request that no stop disturbed and
//    whose predecessor ended cleanly must be answered: otherwise the message
//    is lost.
// A watchdog turns a request that outlives its budget by far, or a run that
// outlives its duration by far, into a failure with the stacks of all
// threads. Leaks are LeakSanitizer's in the ASan build.
//
// Environment: OXEL_STRESS_SECONDS (default 30; 10 under ThreadSanitizer,
// whose slowdown makes a long run cost minutes of CI), OXEL_STRESS_INSTANCES
// (default 100; 40 under ThreadSanitizer), OXEL_STRESS_SEED (default 1).
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "log.h"
#include "oxel.h"
#include "simecu.h"

#if defined(__SANITIZE_THREAD__)
#define OXEL_STRESS_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define OXEL_STRESS_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define OXEL_STRESS_SLOW 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OXEL_STRESS_SLOW 1
#endif
#endif
#if defined(OXEL_STRESS_TSAN)
#define OXEL_STRESS_SLOW 1
#endif

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

constexpr uint32_t kKeepAliveId = 0x7DF; // functional: the ECUs record, never answer
constexpr uint8_t kNrcSid = 0x27;        // requests of this service get 7F 27 22 every time
constexpr size_t kStaleWindow = 256;     // earlier requests whose late answers are recognised

#if defined(OXEL_STRESS_TSAN)
constexpr int kDefaultSeconds = 10;
constexpr int kDefaultInstances = 40;
#else
constexpr int kDefaultSeconds = 30;
constexpr int kDefaultInstances = 100;
#endif
#if defined(OXEL_STRESS_SLOW)
constexpr int64_t kSlackMs = 10000;
#else
constexpr int64_t kSlackMs = 3000;
#endif
// Parameter values the changer picks from; budgets use the largest. Under
// the sanitizers (and a CI machine of 2 cores) threads can be kept waiting
// for hundreds of milliseconds, so the limits are three times longer there:
// an ECU without frame faults must never be timed out by a slow machine.
#if defined(OXEL_STRESS_SLOW)
constexpr uint16_t kScale = 3;
#else
constexpr uint16_t kScale = 1;
#endif
constexpr std::array<uint16_t, 3> kP2{300 * kScale, 600 * kScale, 1000 * kScale};
constexpr std::array<uint16_t, 2> kP2Star{1000 * kScale, 2000 * kScale};
constexpr std::array<uint16_t, 3> kFcTimeout{300 * kScale, 600 * kScale, 1000 * kScale};
constexpr std::array<uint8_t, 4> kOurBlockSize{0, 1, 4, 8};
constexpr std::array<uint8_t, 8> kFdLengths{8, 12, 16, 20, 24, 32, 48, 64};

// 32-bit draws as unsigned, so that arithmetic on them needs no casts.
class Rng {
public:
  explicit Rng(uint32_t seed) : engine(seed) {}
  unsigned operator()() { return static_cast<unsigned>(engine()); }

private:
  std::mt19937 engine;
};

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

// The ECU's answer, computed from the request alone: request = sid, counter
// (2 bytes), tail code, filler. Response = sid + 0x40, counter, tail of
// TailLength(code) bytes; sid 0x27 is always refused with NRC 0x22.
size_t TailLength(uint8_t code) {
  return code < 200 ? code : size_t{code - 200u} * 70u;
}

Bytes Answer(const Bytes& request) {
  if (request.size() < 4)
    return {};
  if (request[0] == kNrcSid)
    return {0x7F, kNrcSid, 0x22};
  Bytes a{static_cast<uint8_t>(request[0] + 0x40), request[1], request[2]};
  const size_t n = TailLength(request[3]);
  for (size_t i = 0; i < n; ++i)
    a.push_back(static_cast<uint8_t>(request[1] * 31 + request[2] + i * 7));
  return a;
}

struct Figures {
  std::atomic<uint64_t> requests{0}, framesToEcu{0}, framesFromEcu{0}, bytesVerified{0},
      verified{0}, verifiedNegative{0}, stale{0}, garbled{0}, excused{0}, lost{0}, late{0},
      corrupt{0}, stops{0}, paramChanges{0}, instancesCreated{0}, keepAliveStarts{0};
  std::atomic<int> live{0}, maxLive{0};
  std::array<std::atomic<uint64_t>, 256> byStatus{};
  std::mutex reportMutex;
  std::deque<std::string> problems; // the first few, for the report
  void Problem(const std::string& text) {
    std::lock_guard<std::mutex> lock(reportMutex);
    if (problems.size() < 20)
      problems.push_back(text);
  }
};
Figures gFig;

// Init and Release must never overlap (a host obligation).
std::mutex gLifecycle;

// One place in the test: an instance and its ECU, created and released
// again and again by the slot's worker thread.
struct Slot {
  int index = 0;
  uint32_t reqId = 0, respId = 0;
  // Shared: a call on the handle from another thread (stop, parameters, the
  // ECU's frames); exclusive: creating and releasing.
  std::shared_mutex gate;
  bool alive = false; // guarded by gate
  uint32_t handle = OXEL_INVALID_HANDLE;
  std::unique_ptr<simecu::SimEcu> ecu;
  bool fd = false;
  uint8_t maxFrameLen = 8;
  // Stops: the epoch moves before and after every OXEL_Stop, and stopping
  // counts the calls under way, so that a request that a stop reached can
  // always tell (a stop may land just after the request it was aimed at and
  // cancel the next one before the stopper has counted it).
  std::atomic<uint64_t> stopEpoch{0};
  std::atomic<int> stopping{0};
  // Watchdog: start of the running request (ms, 0 idle) and its budget.
  std::atomic<int64_t> requestStart{0}, budgetMs{0};
  // Parameters as last set (the changer and the worker); guarded by paramMutex.
  std::mutex paramMutex;
  _OXEL_TRANS_PARAM trans{};
  _OXEL_SESSION_PARAM session{};
};

uint32_t CountingTransmit(void* ctx, const _OXEL_FRAME* frames, uint32_t count) {
  auto* slot = static_cast<Slot*>(ctx);
  gFig.framesToEcu += count;
  return simecu::SimEcu::TransmitHandler(slot->ecu.get(), frames, count);
}

void ApplyParams(Slot& s) {
  _OXEL_TRANS_PARAM t;
  _OXEL_SESSION_PARAM p;
  {
    std::lock_guard<std::mutex> lock(s.paramMutex);
    t = s.trans;
    p = s.session;
  }
  OXEL_SetParam(s.handle, OXEL_PARAM_TRANSPORT, &t);
  OXEL_SetParam(s.handle, OXEL_PARAM_SESSION, &p);
}

// Random, valid parameters for the slot's bus (classic or CAN FD).
void RandomParams(Slot& s, Rng& rng) {
  auto pick = [&](auto& table) { return table[rng() % table.size()]; };
  std::lock_guard<std::mutex> lock(s.paramMutex);
  std::memset(&s.trans, 0, sizeof s.trans);
  s.trans.version = s.fd ? 1 : 0;
  s.trans.max_frame_len = s.maxFrameLen;
  s.trans.block_size = pick(kOurBlockSize);
  s.trans.st_min = static_cast<uint8_t>(rng() % 2);
  s.trans.fill_byte = static_cast<uint8_t>(rng());
  s.trans.frame_type = 0;
  s.trans.fc_timeout = pick(kFcTimeout);
  s.trans.padding = static_cast<uint8_t>(rng() % 3);
  std::memset(&s.session, 0, sizeof s.session);
  s.session.request_timeout = pick(kP2);
  s.session.pending_timeout = pick(kP2Star);
  s.session.options = static_cast<uint8_t>((rng() % 2) ? OXEL_OPTION_EVENT_WAIT : 0);
}

struct EcuShape {
  bool faulty = false;
  unsigned pendingCount = 0;
  unsigned stMin = 0, waitFrames = 0, waitIntervalMs = 0;
};

EcuShape CreateInstance(Slot& s, Rng& rng) {
  EcuShape shape;
  shape.faulty = rng() % 2 == 0;
  shape.pendingCount = rng() % 4 == 0 ? 1 + rng() % 2 : 0;
  shape.stMin = rng() % 3;
  // WAIT frames only where no frame is dropped: after a WAIT the library
  // waits for the next flow control frame without a limit (until a stop),
  // so a dropped CTS would hold the request until the next random stop.
  shape.waitFrames = !shape.faulty && rng() % 4 == 0 ? 1 + rng() % 2 : 0;
  shape.waitIntervalMs = rng() % 3;
  const bool fd = rng() % 3 == 0;
  const uint8_t maxFrameLen = fd ? kFdLengths[rng() % kFdLengths.size()] : 8;

  auto ecu = std::make_unique<simecu::SimEcu>(simecu::Mode::Threaded);
  simecu::IsoTpConfig cfg;
  cfg.requestId = s.reqId;
  cfg.responseId = s.respId;
  cfg.frameType = 0;
  cfg.maxFrameLen = maxFrameLen;
  cfg.padding = static_cast<uint8_t>(rng() % 3);
  cfg.blockSize = static_cast<uint8_t>(rng() % 3 == 0 ? 0 : 1 + rng() % 8);
  cfg.stMin = static_cast<uint8_t>(shape.stMin);
  cfg.waitFrames = shape.waitFrames;
  cfg.waitIntervalMs = shape.waitIntervalMs;
  ecu->SetConfig(cfg);
  simecu::Faults faults;
  faults.responseDelayMs = rng() % 21;
  faults.pendingCount = shape.pendingCount;
  faults.pendingIntervalMs = 5 + rng() % 16;
  faults.seed = static_cast<uint32_t>(rng());
  if (shape.faulty) {
    faults.dropProbability = 0.01;
    faults.duplicateProbability = 0.02;
    faults.reorderProbability = 0.02;
  }
  ecu->SetFaults(faults);
  ecu->SetService([](const Bytes& request) {
    simecu::Reply reply;
    Bytes a = Answer(request);
    if (!a.empty())
      reply.messages.push_back(std::move(a));
    return reply;
  });
  Slot* slot = &s;
  ecu->SetSink([slot](const _OXEL_FRAME& f) {
    ++gFig.framesFromEcu;
    std::shared_lock<std::shared_mutex> lock(slot->gate);
    if (slot->alive)
      OXEL_OnReceive(slot->handle, &f);
  });

  std::unique_lock<std::shared_mutex> lock(s.gate);
  s.fd = fd;
  s.maxFrameLen = maxFrameLen;
  s.ecu = std::move(ecu);
  {
    std::lock_guard<std::mutex> life(gLifecycle);
    s.handle = OXEL_Init(0);
  }
  if (s.handle == OXEL_INVALID_HANDLE) {
    gFig.Problem("OXEL_Init found no free slot");
    std::abort();
  }
  s.alive = true;
  ++gFig.instancesCreated;
  const int live = ++gFig.live;
  int seen = gFig.maxLive.load();
  while (live > seen && !gFig.maxLive.compare_exchange_weak(seen, live)) {
  }
  OXEL_SetTransmitHandler(s.handle, &s, &CountingTransmit);
  RandomParams(s, rng);
  ApplyParams(s);
  _OXEL_TESTER_PRESENT_PARAM tp{};
  tp.src = kKeepAliveId;
  tp.period_ms = static_cast<uint16_t>(5 + rng() % 46);
  tp.sups = 1;
  OXEL_SetTesterPresent(s.handle, 1, &tp);
  ++gFig.keepAliveStarts;
  return shape;
}

void ReleaseInstance(Slot& s) {
  std::unique_ptr<simecu::SimEcu> ecu;
  {
    std::unique_lock<std::shared_mutex> lock(s.gate);
    s.alive = false;
    std::lock_guard<std::mutex> life(gLifecycle);
    OXEL_Release(s.handle);
    s.handle = OXEL_INVALID_HANDLE;
    ecu = std::move(s.ecu);
  }
  --gFig.live;
  ecu.reset(); // its thread may still be in the sink, which now drops frames
}

Bytes MakeRequest(uint16_t counter, bool fd, Rng& rng) {
  const unsigned kind = rng() % 100;
  uint8_t sid = std::array<uint8_t, 4>{0x22, 0x2E, 0x31, 0x36}[rng() % 4];
  if (kind < 5)
    sid = kNrcSid;
  // Answers: mostly short, some multi-frame, a few up to 3850 bytes.
  const unsigned size = rng() % 100;
  const uint8_t code = static_cast<uint8_t>(size < 50   ? rng() % 4
                                            : size < 90 ? rng() % 200
                                                        : 200 + rng() % 56);
  Bytes r{sid, static_cast<uint8_t>(counter >> 8), static_cast<uint8_t>(counter), code};
  // Requests: half single frames, the rest up to 600 bytes (2000 on CAN FD).
  const unsigned len = rng() % 2 ? 0 : 1 + rng() % (fd ? 2000 : 600);
  for (unsigned i = 0; i < len; ++i)
    r.push_back(static_cast<uint8_t>(counter + i));
  return r;
}

// Upper bound of the request's duration before the slack.
int64_t BudgetMs(const Bytes& request, const EcuShape& shape, uint8_t maxFrameLen) {
  const int64_t p2 = *std::max_element(kP2.begin(), kP2.end());
  const int64_t p2star = *std::max_element(kP2Star.begin(), kP2Star.end());
  const int64_t fc = *std::max_element(kFcTimeout.begin(), kFcTimeout.end());
  const size_t answer = Answer(request).size();
  const int64_t requestFrames = static_cast<int64_t>(request.size() / (maxFrameLen - 1) + 1);
  const int64_t answerFrames = static_cast<int64_t>(answer / (maxFrameLen - 1) + 1);
  const int64_t transfer =
      requestFrames * (shape.stMin + 1 + shape.waitFrames * (shape.waitIntervalMs + 1)) +
      answerFrames * 2; // our STmin is at most 1 ms
  // A duplicated response-pending answer restarts P2* once more.
  const int64_t pending = int64_t{shape.pendingCount} * (shape.faulty ? 2 : 1);
  return p2 + pending * p2star + 1000 + fc + transfer;
}

struct History {
  std::deque<Bytes> answers; // expected answers of the last requests, newest last
};

void Worker(Slot& s, Clock::time_point end, uint32_t seed) {
  Rng rng(seed);
  uint16_t counter = static_cast<uint16_t>(rng());
  while (Clock::now() < end) {
    const EcuShape shape = CreateInstance(s, rng);
    History history;
    bool previousClean = true;
    const unsigned lifetime = 10 + rng() % 90;
    for (unsigned n = 0; n < lifetime && Clock::now() < end; ++n) {
      const Bytes message = MakeRequest(++counter, s.fd, rng);
      const Bytes expected = Answer(message);
      _OXEL_REQUEST request{};
      request.src = s.reqId;
      request.dst = s.respId;
      request.sid = message[0];
      request.data = message.data() + 1;
      request.data_len = static_cast<uint32_t>(message.size() - 1);
      _OXEL_RESPONSE response;
      std::memset(&response, 0xEE, sizeof response);

      const int64_t budget = BudgetMs(message, shape, s.maxFrameLen) + kSlackMs;
      s.budgetMs = budget;
      const uint64_t epoch = s.stopEpoch.load();
      const int64_t t0 = NowMs();
      s.requestStart = t0;
      OXEL_Request(s.handle, &request, &response);
      const int64_t took = NowMs() - t0;
      s.requestStart = 0;
      bool stopped = s.stopEpoch.load() != epoch;
      if (!stopped && s.stopping.load() != 0) {
        // A stop under way may be the one that ended this request: let it
        // finish counting (it takes no longer than one OXEL_Stop call).
        while (s.stopping.load() != 0)
          std::this_thread::yield();
        stopped = s.stopEpoch.load() != epoch;
      }

      ++gFig.requests;
      ++gFig.byStatus[response.status];
      char where[96];
      std::snprintf(where, sizeof where, "slot %d counter %u sid %02X len %zu", s.index, counter,
                    message[0], message.size());
      if (took > budget) {
        ++gFig.late;
        gFig.Problem(std::string("late: ") + where + ", " + std::to_string(took) + " ms > " +
                     std::to_string(budget));
      }
      if (response.status > OXEL_STATUS_SUPPRESS_RESPONSE) {
        ++gFig.corrupt;
        gFig.Problem(std::string("undefined status ") + std::to_string(response.status) + ": " +
                     where);
      }

      bool clean = false;
      bool garbled = false;
      if (response.status == OXEL_STATUS_OK) {
        Bytes got;
        if (response.positive) {
          got.resize(size_t{1} + response.data_len);
          got[0] = response.response_sid;
          if (response.data_len)
            std::memcpy(got.data() + 1, response.data, response.data_len);
        } else {
          got = {0x7F, response.neg_sid, response.nrc};
        }
        if (got == expected) {
          clean = true;
          ++gFig.verified;
          if (!response.positive)
            ++gFig.verifiedNegative;
          gFig.bytesVerified += got.size();
        } else if (std::find(history.answers.begin(), history.answers.end(), got) !=
                   history.answers.end()) {
          ++gFig.stale;
        } else if (shape.faulty) {
          // A duplicated first frame restarts reassembly; if the ECU goes on
          // and its sequence numbers happen to line up again, the bytes
          // assembled are the bus's fault, not the library's.
          garbled = true;
          ++gFig.garbled;
          if (std::getenv("OXEL_STRESS_VERBOSE")) {
            std::string text = std::string("garbled: ") + where + ", got " +
                               std::to_string(got.size()) + " bytes, expected " +
                               std::to_string(expected.size()) + ":";
            for (size_t i = 0; i < std::min<size_t>(got.size(), 12); ++i)
              text += " " + std::to_string(got[i]);
            text += " /";
            for (size_t i = 0; i < std::min<size_t>(expected.size(), 12); ++i)
              text += " " + std::to_string(expected[i]);
            std::printf("%s\n", text.c_str());
          }
        } else {
          ++gFig.corrupt;
          gFig.Problem(std::string("corrupt answer: ") + where + ", " + std::to_string(got.size()) +
                       " bytes, expected " + std::to_string(expected.size()));
        }
      }
      if (!clean) {
        if (shape.faulty || garbled) {
          // Frames were lost on purpose: a timeout or a late answer is due.
        } else if (stopped || !previousClean) {
          ++gFig.excused;
        } else {
          ++gFig.lost;
          gFig.Problem(std::string("lost: ") + where + ", status " +
                       std::to_string(response.status) + " after " + std::to_string(took) + " ms");
        }
      }
      previousClean = clean;
      history.answers.push_back(expected);
      if (history.answers.size() > kStaleWindow)
        history.answers.pop_front();
      s.ecu->Clear(); // the ECU's recordings would grow for the whole run
    }
    ReleaseInstance(s);
  }
}

// Stops requests at random moments.
void Stopper(std::vector<std::unique_ptr<Slot>>& slots, const std::atomic<bool>& done,
             uint32_t seed) {
  Rng rng(seed);
  while (!done.load()) {
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 20000));
    Slot& s = *slots[rng() % slots.size()];
    std::shared_lock<std::shared_mutex> lock(s.gate);
    if (!s.alive)
      continue;
    ++s.stopping;
    ++s.stopEpoch;
    OXEL_Stop(s.handle);
    ++s.stopEpoch;
    --s.stopping;
    ++gFig.stops;
  }
}

// Changes parameters between requests (OXEL_SetParam waits for a running
// request) to other valid values.
void ParamChanger(std::vector<std::unique_ptr<Slot>>& slots, const std::atomic<bool>& done,
                  uint32_t seed) {
  Rng rng(seed);
  while (!done.load()) {
    std::this_thread::sleep_for(std::chrono::microseconds(1000 + rng() % 10000));
    Slot& s = *slots[rng() % slots.size()];
    std::shared_lock<std::shared_mutex> lock(s.gate);
    if (!s.alive)
      continue;
    RandomParams(s, rng);
    ApplyParams(s);
    ++gFig.paramChanges;
  }
}

void DumpStacks() {
  char command[128];
  std::snprintf(command, sizeof command,
                "gdb -p %d -batch -ex 'thread apply all bt' 2>&1 | grep -v '^\\[New LWP'",
                static_cast<int>(getpid()));
  std::fflush(stdout);
  if (std::system(command) != 0)
    std::printf("(gdb could not print the stacks)\n");
  std::fflush(stdout);
}

// Turns a hang into a failure: a request far beyond its budget, or the run
// far beyond its duration.
void Watchdog(std::vector<std::unique_ptr<Slot>>& slots, Clock::time_point end,
              std::atomic<bool>& finished, std::mutex& m, std::condition_variable& cv) {
  const auto giveUp = end + 120s;
  std::unique_lock<std::mutex> lock(m);
  while (!cv.wait_for(lock, 200ms, [&] { return finished.load(); })) {
    const int64_t now = NowMs();
    for (auto& s : slots) {
      const int64_t start = s->requestStart.load();
      if (start != 0 && now - start > s->budgetMs.load() + 30000) {
        std::printf("HANG: slot %d request running for %" PRId64 " ms (budget %" PRId64
                    " ms); stacks:\n",
                    s->index, now - start, s->budgetMs.load());
        DumpStacks();
        std::abort();
      }
    }
    if (Clock::now() > giveUp) {
      std::printf("HANG: the run did not end 120 s after its duration; stacks:\n");
      DumpStacks();
      std::abort();
    }
  }
}

} // namespace

int main() {
  const int seconds = EnvInt("OXEL_STRESS_SECONDS", kDefaultSeconds);
  const int instances = std::clamp(EnvInt("OXEL_STRESS_INSTANCES", kDefaultInstances), 1, 100);
  const uint32_t seed = static_cast<uint32_t>(EnvInt("OXEL_STRESS_SEED", 1));
  std::printf("[stress] %d instances, %d s, seed %u\n", instances, seconds, seed);
  std::fflush(stdout);

  // The first OXEL_Init of a process names "/oxel.log"; take it, then trace
  // nowhere: the stress is about the protocol, and the trace of a million
  // frames helps nobody.
  OXEL_Release(OXEL_Init(1));
  oxel::TheLog().Close();

  const auto t0 = Clock::now();
  const auto end = t0 + std::chrono::seconds(seconds);
  std::vector<std::unique_ptr<Slot>> slots;
  for (int i = 0; i < instances; ++i) {
    auto s = std::make_unique<Slot>();
    s->index = i;
    s->reqId = 0x600u + static_cast<uint32_t>(i);
    s->respId = 0x680u + static_cast<uint32_t>(i);
    slots.push_back(std::move(s));
  }

  std::atomic<bool> finished{false};
  std::mutex wm;
  std::condition_variable wcv;
  std::thread watchdog([&] { Watchdog(slots, end, finished, wm, wcv); });
  // Stops and parameter changes go on until the last worker has finished,
  // as a host's would.
  std::atomic<bool> workersDone{false};
  std::vector<std::thread> helpers;
  for (uint32_t i = 0; i < 2; ++i) {
    helpers.emplace_back([&, i] { Stopper(slots, workersDone, seed + 17 + i); });
    helpers.emplace_back([&, i] { ParamChanger(slots, workersDone, seed + 31 + i); });
  }
  std::vector<std::thread> workers;
  for (auto& s : slots)
    workers.emplace_back([&s, end, seed] { Worker(*s, end, seed * 1000003u + s->index); });
  for (auto& t : workers)
    t.join();
  workersDone = true;
  for (auto& t : helpers)
    t.join();
  {
    std::lock_guard<std::mutex> lock(wm);
    finished = true;
  }
  wcv.notify_all();
  watchdog.join();
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();

  std::printf("[stress] ran %.1f s: instances at once %d (of %d), instances created %" PRIu64
              ", requests %" PRIu64 "\n",
              took, gFig.maxLive.load(), instances, gFig.instancesCreated.load(),
              gFig.requests.load());
  std::printf("[stress] frames to the ECUs %" PRIu64 ", frames from the ECUs %" PRIu64
              ", stops %" PRIu64 ", parameter changes %" PRIu64 ", keep-alive starts %" PRIu64 "\n",
              gFig.framesToEcu.load(), gFig.framesFromEcu.load(), gFig.stops.load(),
              gFig.paramChanges.load(), gFig.keepAliveStarts.load());
  std::printf("[stress] outcomes:");
  for (size_t i = 0; i < gFig.byStatus.size(); ++i)
    if (gFig.byStatus[i])
      std::printf(" status %zu x%" PRIu64, i, gFig.byStatus[i].load());
  std::printf("\n[stress] answers verified %" PRIu64 " (negative %" PRIu64
              "), bytes verified %" PRIu64 ", stale answers %" PRIu64
              ", garbled by frame faults %" PRIu64
              ", excused (stopped, or after a disturbed request) %" PRIu64 "\n",
              gFig.verified.load(), gFig.verifiedNegative.load(), gFig.bytesVerified.load(),
              gFig.stale.load(), gFig.garbled.load(), gFig.excused.load());
  std::printf("[stress] messages lost %" PRIu64 ", late %" PRIu64 ", corrupt %" PRIu64 "\n",
              gFig.lost.load(), gFig.late.load(), gFig.corrupt.load());
  for (const auto& p : gFig.problems)
    std::printf("[stress]   %s\n", p.c_str());
  const bool ok = gFig.lost == 0 && gFig.late == 0 && gFig.corrupt == 0 && gFig.verified > 0;
  std::printf("%s\n", ok ? "[stress] PASS" : "[stress] FAIL");
  return ok ? 0 : 1;
}
