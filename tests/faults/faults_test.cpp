// SPDX-License-Identifier: MIT
// Fault injection on the host's side: the transmit callback fails or blocks at
// chosen protocol steps, the keep-alive's sends fail, and the log file
// vanishes, cannot be written or reaches its size limit while traffic runs.
// Every request must end with the status the fault calls for, within its
// time limit plus a generous slack, and the instance must serve the next
// request as if nothing had happened.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "simecu.h"
#include "testsupport.h"

namespace {

using namespace oxeltest;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kReqId = 0x7E0;
constexpr uint32_t kRespId = 0x7E8;
constexpr uint32_t kKeepAliveId = 0x7DF;
constexpr uint16_t kP2 = 200;
constexpr uint16_t kFcTimeout = 100;
constexpr auto kSlack = 500ms;

// Figures printed at the end of the run.
struct Figures {
  std::mutex mutex;
  std::map<int, unsigned> statuses;
  unsigned requests = 0, failedCalls = 0, blockedCalls = 0, logFaults = 0;
  Clock::duration longest{};
  void Add(uint8_t status, Clock::duration took) {
    std::lock_guard<std::mutex> lock(mutex);
    ++requests;
    ++statuses[status];
    if (took > longest)
      longest = took;
  }
};
Figures gFigures;

class FiguresPrinter : public ::testing::Environment {
public:
  void TearDown() override {
    std::lock_guard<std::mutex> lock(gFigures.mutex);
    std::printf(
        "[faults] requests %u, failed transmit calls %u, blocked calls %u, log faults %u,"
        " longest request %lld ms\n[faults] outcomes:",
        gFigures.requests, gFigures.failedCalls, gFigures.blockedCalls, gFigures.logFaults,
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(gFigures.longest).count()));
    for (const auto& [status, n] : gFigures.statuses)
      std::printf(" status %d x%u", status, n);
    std::printf("\n");
  }
};
[[maybe_unused]] const auto* const kPrinter =
    ::testing::AddGlobalTestEnvironment(new FiguresPrinter);

// The peer's answer: positive response echoing the request and a tail of
// `extra` bytes, so every response is checkable byte for byte.
Bytes AnswerTo(const Bytes& request, size_t extra) {
  Bytes answer{static_cast<uint8_t>(request[0] + 0x40)};
  answer.insert(answer.end(), request.begin() + 1, request.end());
  const Bytes tail = Pattern(extra, request[0]);
  answer.insert(answer.end(), tail.begin(), tail.end());
  return answer;
}

// The peer: the simulated ECU in its inline mode (classic CAN, frames padded
// to 8 bytes with AA), answering every request with AnswerTo, behind rules
// that fail or block chosen transmit calls. Calls may come from several
// library threads at once; a blocked call waits before the ECU sees it, so
// the others go on.
class Peer {
public:
  // Returns non-zero to fail the call (its frames are then not seen by the
  // peer), 0 to let it through.
  using FailRule = std::function<uint32_t(const _OXEL_FRAME& first, uint32_t count)>;
  // Milliseconds the call is held before it is served.
  using BlockRule = std::function<unsigned(const _OXEL_FRAME& first, uint32_t count)>;

  explicit Peer(uint32_t handle) : h(handle) {
    Restart();
    Install();
  }

  // Makes the peer the instance's transmit callback (again).
  void Install() { OXEL_SetTransmitHandler(h, this, &Peer::Transmit); }
  // A fresh ECU with the same settings, as after a power cycle: an answer
  // whose flow control the tester never sent is gone at once, rather than
  // holding up the next answer until the ECU's own time limit.
  void Restart() {
    auto fresh = std::make_shared<simecu::SimEcu>(simecu::Mode::Inline);
    fresh->SetService(
        [this](const Bytes& request) { return simecu::Reply{{AnswerTo(request, extra.load())}}; });
    const uint32_t handle = h;
    fresh->SetSink([handle](const _OXEL_FRAME& f) { OXEL_OnReceive(handle, &f); });
    std::lock_guard<std::mutex> lock(mutex);
    if (ecu)
      fresh->SetConfig(ecu->Config());
    ecu = std::move(fresh);
  }
  void SetRules(FailRule f, BlockRule b = nullptr) {
    std::lock_guard<std::mutex> lock(mutex);
    fail = std::move(f);
    block = std::move(b);
  }
  void SetExtra(size_t n) { extra = n; }
  // The block size of the peer's flow control frames.
  void SetBlockSize(uint8_t bs) {
    const std::shared_ptr<simecu::SimEcu> current = Ecu();
    simecu::IsoTpConfig config = current->Config();
    config.blockSize = bs;
    current->SetConfig(config);
  }
  unsigned KeepAlives() const { return keepAlives.load(); }

private:
  static uint32_t Transmit(void* ctx, const _OXEL_FRAME* frames, uint32_t count) {
    return static_cast<Peer*>(ctx)->OnCall(frames, count);
  }

  uint32_t OnCall(const _OXEL_FRAME* frames, uint32_t count) {
    FailRule f;
    BlockRule b;
    {
      std::lock_guard<std::mutex> lock(mutex);
      f = fail;
      b = block;
    }
    if (b) {
      if (const unsigned ms = b(frames[0], count)) {
        {
          std::lock_guard<std::mutex> lock(gFigures.mutex);
          ++gFigures.blockedCalls;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      }
    }
    if (f) {
      if (const uint32_t result = f(frames[0], count)) {
        std::lock_guard<std::mutex> lock(gFigures.mutex);
        ++gFigures.failedCalls;
        return result;
      }
    }
    for (uint32_t i = 0; i < count; ++i)
      keepAlives += frames[i].id == kKeepAliveId;
    // The ECU of now: a call held by a rule may outlast a restart.
    return Ecu()->OnFrames(frames, count);
  }

  std::shared_ptr<simecu::SimEcu> Ecu() {
    std::lock_guard<std::mutex> lock(mutex);
    return ecu;
  }

  const uint32_t h;
  std::mutex mutex;
  FailRule fail;   // guarded by mutex
  BlockRule block; // guarded by mutex
  std::atomic<size_t> extra{0};
  std::atomic<unsigned> keepAlives{0};
  // Guarded by mutex; a call keeps the ECU it entered alive. Last: its
  // service reads extra until it goes.
  std::shared_ptr<simecu::SimEcu> ecu;
};

struct Outcome {
  _OXEL_RESPONSE response;
  Bytes data;
  Clock::duration took;
};

Outcome RunRequest(uint32_t h, const Bytes& message) {
  _OXEL_REQUEST request{};
  request.src = kReqId;
  request.dst = kRespId;
  request.sid = message[0];
  request.data = message.size() > 1 ? message.data() + 1 : nullptr;
  request.data_len = static_cast<uint32_t>(message.size() - 1);
  Outcome out{};
  const auto t0 = Clock::now();
  OXEL_Request(h, &request, &out.response);
  out.took = Clock::now() - t0;
  if (out.response.status == OXEL_STATUS_OK && out.response.positive && out.response.data)
    out.data.assign(out.response.data, out.response.data + out.response.data_len);
  gFigures.Add(out.response.status, out.took);
  return out;
}

Bytes Message(uint8_t sid, size_t len) {
  Bytes m = Pattern(len, 0x10);
  m[0] = sid;
  return m;
}

// The response data the peer sends for message (without the response sid).
Bytes Expected(const Bytes& message, size_t extra) {
  const Bytes answer = AnswerTo(message, extra);
  return Bytes(answer.begin() + 1, answer.end());
}

class Instance {
public:
  explicit Instance(uint8_t ourBlockSize = 0) : h(OXEL_Init(0)) {
    peer = std::make_unique<Peer>(h);
    _OXEL_TRANS_PARAM tp = TransParam(0, 8, 1, 0xCC);
    tp.fc_timeout = kFcTimeout;
    tp.block_size = ourBlockSize;
    OXEL_SetParam(h, OXEL_PARAM_TRANSPORT, &tp);
    _OXEL_SESSION_PARAM sp = SessionParam(kP2, kP2);
    OXEL_SetParam(h, OXEL_PARAM_SESSION, &sp);
  }
  ~Instance() {
    OXEL_SetTesterPresent(h, 0, nullptr);
    OXEL_Release(h);
  }
  const uint32_t h;
  std::unique_ptr<Peer> peer;
};

// After a fault the instance serves a clean exchange, byte for byte.
void ExpectRecovered(Instance& in, size_t reqLen, size_t extra) {
  in.peer->SetRules(nullptr);
  in.peer->Restart();
  const Bytes message = Message(0x2E, reqLen);
  const Outcome out = RunRequest(in.h, message);
  EXPECT_EQ(out.response.status, OXEL_STATUS_OK);
  EXPECT_EQ(out.data, Expected(message, extra));
}

// ---------------------------------------------------------------------------
// The transmit callback fails at one protocol step.

struct FailCase {
  const char* name;
  size_t requestLen; // message length (sid included)
  size_t extra;      // bytes the answer adds: > 1 makes it multi-frame for long requests
  uint8_t ourBs;     // block size of our flow control frames
  uint8_t peerBs;    // block size of the peer's flow control frames
  uint8_t pci;       // kind of call that fails: 0 SF, 1 FF, 2 CF batch, 3 our FC
  unsigned nth;      // the n-th call of that kind fails (0-based)
  uint32_t result;   // what the host returns for it
};

// Test names carry the case name; the listing shows it instead of raw bytes.
void PrintTo(const FailCase& c, std::ostream* os) {
  *os << c.name;
}

class TransmitFailure : public ::testing::TestWithParam<FailCase> {};

TEST_P(TransmitFailure, EndsWithSendFailAndTheInstanceRecovers) {
  const FailCase& c = GetParam();
  Instance in(c.ourBs);
  in.peer->SetExtra(c.extra);
  in.peer->SetBlockSize(c.peerBs);
  auto seen = std::make_shared<std::atomic<unsigned>>(0);
  auto failedAt = std::make_shared<std::atomic<bool>>(false);
  in.peer->SetRules([&c, seen, failedAt](const _OXEL_FRAME& f, uint32_t) -> uint32_t {
    if (f.id != kReqId || PciType(f) != c.pci || (*seen)++ != c.nth)
      return 0;
    failedAt->store(true);
    return c.result;
  });

  const Bytes message = Message(0x2E, c.requestLen);
  const Outcome out = RunRequest(in.h, message);
  EXPECT_TRUE(failedAt->load()) << "the chosen call never came";
  EXPECT_EQ(out.response.status, OXEL_STATUS_SEND_FAIL);
  EXPECT_EQ(out.response.positive, 1);
  const uint32_t dataLen = out.response.data_len; // the record is packed: no reference to it
  EXPECT_EQ(dataLen, 0u);
  // A failed send is reported at once, not after a protocol timeout.
  EXPECT_LT(out.took, std::chrono::milliseconds(kFcTimeout) + kSlack);
  ExpectRecovered(in, c.requestLen, c.extra);
}

// A C++ host whose callback throws: the library treats it as a failed send
// at that step, whatever thread made the call, and goes on.
TEST_P(TransmitFailure, CallbackThatThrowsCountsAsAFailedSend) {
  const FailCase& c = GetParam();
  Instance in(c.ourBs);
  in.peer->SetExtra(c.extra);
  in.peer->SetBlockSize(c.peerBs);
  auto seen = std::make_shared<std::atomic<unsigned>>(0);
  in.peer->SetRules([&c, seen](const _OXEL_FRAME& f, uint32_t) -> uint32_t {
    if (f.id != kReqId || PciType(f) != c.pci || (*seen)++ != c.nth)
      return 0;
    throw std::runtime_error("host transmit failed");
  });

  const Outcome out = RunRequest(in.h, Message(0x2E, c.requestLen));
  EXPECT_EQ(out.response.status, OXEL_STATUS_SEND_FAIL);
  EXPECT_LT(out.took, std::chrono::milliseconds(kFcTimeout) + kSlack);
  ExpectRecovered(in, c.requestLen, c.extra);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, TransmitFailure,
    ::testing::Values(FailCase{"SingleFrameRequest", 3, 0, 0, 0, 0, 0, 1},
                      FailCase{"FirstFrame", 50, 0, 0, 0, 1, 0, 1},
                      FailCase{"FirstFrameOddResult", 50, 0, 0, 0, 1, 0, 0xFFFFFFFFu},
                      FailCase{"FirstBatchOfConsecutiveFrames", 50, 0, 0, 0, 2, 0, 1},
                      FailCase{"LaterBatchUnderBlockSize", 50, 0, 0, 2, 2, 1, 7},
                      FailCase{"LastBatchUnderBlockSize", 50, 0, 0, 2, 2, 3, 1},
                      FailCase{"OurFlowControlFrame", 3, 40, 0, 0, 3, 0, 1},
                      FailCase{"OurSecondFlowControlFrame", 3, 40, 2, 0, 3, 1, 2},
                      FailCase{"OurFlowControlAfterLongRequest", 50, 40, 0, 0, 3, 0, 1}),
    [](const ::testing::TestParamInfo<FailCase>& p) { return std::string(p.param.name); });

TEST(TransmitFailure, NoHandlerFailsEverySendUntilOneIsInstalled) {
  Instance in;
  OXEL_SetTransmitHandler(in.h, nullptr, nullptr);
  for (size_t len : {3u, 50u}) {
    const Outcome out = RunRequest(in.h, Message(0x22, len));
    EXPECT_EQ(out.response.status, OXEL_STATUS_SEND_FAIL) << len;
  }
  in.peer->Install();
  ExpectRecovered(in, 50, 0);
}

// ---------------------------------------------------------------------------
// The transmit callback blocks for 300 ms at one protocol step: the exchange
// waits for the host, then goes on; no protocol timer runs out on its own
// side while the host holds a call.

constexpr unsigned kBlockMs = 300;

struct BlockCase {
  const char* name;
  size_t requestLen, extra;
  uint8_t pci;
};

void PrintTo(const BlockCase& c, std::ostream* os) {
  *os << c.name;
}

class BlockingTransmit : public ::testing::TestWithParam<BlockCase> {};

TEST_P(BlockingTransmit, ExchangeWaitsForTheHostAndSucceeds) {
  const BlockCase& c = GetParam();
  Instance in;
  in.peer->SetExtra(c.extra);
  auto once = std::make_shared<std::atomic<bool>>(false);
  in.peer->SetRules(nullptr, [&c, once](const _OXEL_FRAME& f, uint32_t) -> unsigned {
    return f.id == kReqId && PciType(f) == c.pci && !once->exchange(true) ? kBlockMs : 0;
  });
  const Bytes message = Message(0x31, c.requestLen);
  const Outcome out = RunRequest(in.h, message);
  EXPECT_TRUE(once->load());
  EXPECT_EQ(out.response.status, OXEL_STATUS_OK);
  EXPECT_EQ(out.data, Expected(message, c.extra));
  EXPECT_GE(out.took, std::chrono::milliseconds(kBlockMs));
  EXPECT_LT(out.took, std::chrono::milliseconds(kBlockMs + kP2) + kSlack);
}

INSTANTIATE_TEST_SUITE_P(Steps, BlockingTransmit,
                         ::testing::Values(BlockCase{"SingleFrameRequest", 3, 0, 0},
                                           BlockCase{"FirstFrame", 50, 0, 1},
                                           BlockCase{"ConsecutiveFrames", 50, 0, 2},
                                           BlockCase{"OurFlowControlFrame", 3, 60, 3}),
                         [](const ::testing::TestParamInfo<BlockCase>& p) {
                           return std::string(p.param.name);
                         });

TEST(BlockingTransmit, StopDuringABlockedFirstFrameEndsWhenTheHostReturns) {
  std::atomic<bool> entered{false}; // before the instance: its callback uses it
  Instance in;
  in.peer->SetRules(nullptr, [&](const _OXEL_FRAME& f, uint32_t) -> unsigned {
    if (f.id != kReqId || PciType(f) != 1)
      return 0;
    entered = true;
    return kBlockMs;
  });
  std::thread stopper([&] {
    ASSERT_TRUE(Eventually([&] { return entered.load(); }));
    OXEL_Stop(in.h);
  });
  const Outcome out = RunRequest(in.h, Message(0x36, 50));
  stopper.join();
  // A stop that ends the sending of a multi-frame request reports a send
  // failure; it cannot take effect before the host gives the call back.
  EXPECT_EQ(out.response.status, OXEL_STATUS_SEND_FAIL);
  EXPECT_GE(out.took, std::chrono::milliseconds(kBlockMs));
  EXPECT_LT(out.took, std::chrono::milliseconds(kBlockMs) + kSlack);
  ExpectRecovered(in, 50, 0);
}

TEST(BlockingTransmit, StuckKeepAliveDoesNotHoldRequests) {
  // Declared before the instance, whose keep-alive thread uses them until
  // the instance goes.
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> stuck{false};
  Instance in;
  // The keep-alive's first call is held until the requests are done (at most
  // 5 s); its transport and thread are its own.
  in.peer->SetRules(nullptr, [&](const _OXEL_FRAME& f, uint32_t) -> unsigned {
    if (f.id != kKeepAliveId || stuck.exchange(true))
      return 0;
    std::unique_lock<std::mutex> lock(m);
    cv.wait_for(lock, 5s, [&] { return release; });
    return 0;
  });
  _OXEL_TESTER_PRESENT_PARAM tp{};
  tp.src = kKeepAliveId;
  tp.period_ms = 10;
  OXEL_SetTesterPresent(in.h, 1, &tp);
  ASSERT_TRUE(Eventually([&] { return stuck.load(); }));
  for (size_t len : {3u, 50u, 3u}) {
    const Bytes message = Message(0x22, len);
    const Outcome out = RunRequest(in.h, message);
    EXPECT_EQ(out.response.status, OXEL_STATUS_OK);
    EXPECT_EQ(out.data, Expected(message, 0));
  }
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  // Once the host lets go, the keep-alive goes on.
  EXPECT_TRUE(Eventually([&] { return in.peer->KeepAlives() >= 3; }));
}

// ---------------------------------------------------------------------------
// The keep-alive's send fails: the keep-alive ends silently, requests go on,
// and a new start brings it back.

TEST(KeepAliveFailure, FailedSendEndsTheKeepAliveAndRestartBringsItBack) {
  for (unsigned failAt : {0u, 2u}) {
    SCOPED_TRACE(failAt);
    Instance in;
    auto calls = std::make_shared<std::atomic<unsigned>>(0);
    in.peer->SetRules([calls, failAt](const _OXEL_FRAME& f, uint32_t) -> uint32_t {
      return f.id == kKeepAliveId && (*calls)++ == failAt ? 1 : 0;
    });
    _OXEL_TESTER_PRESENT_PARAM tp{};
    tp.src = kKeepAliveId;
    tp.period_ms = 2;
    OXEL_SetTesterPresent(in.h, 1, &tp);
    ASSERT_TRUE(Eventually([&] { return calls->load() > failAt; }));
    // Twenty exchanges take well over the 2 ms period: a keep-alive still
    // running would have called again meanwhile.
    for (int i = 0; i < 20; ++i)
      ASSERT_EQ(RunRequest(in.h, Message(0x22, 3)).response.status, OXEL_STATUS_OK);
    EXPECT_EQ(calls->load(), failAt + 1);
    OXEL_SetTesterPresent(in.h, 1, &tp);
    EXPECT_TRUE(Eventually([&] { return calls->load() >= failAt + 4; }));
  }
}

// ---------------------------------------------------------------------------
// A peer that completes its answer and at once starts another message (a
// first frame whose consecutive frames never come) before the exchange has
// looked: the complete answer must still be reported, not lost behind the
// unfinished message.

TEST(PeerFaults, AnswerFollowedAtOnceByAFirstFrameIsNotLost) {
  const uint32_t h = OXEL_Init(0);
  Recorder recorder;
  recorder.SetHook([&](const _OXEL_FRAME* f, uint32_t, unsigned call) -> uint32_t {
    if (call != 0 || f[0].data[0] != 0x02)
      return 0;
    const _OXEL_FRAME answer = MakeFrame(kRespId, {0x03, 0x62, 0xF1, 0x90, 0, 0, 0, 0});
    const _OXEL_FRAME next = MakeFrame(kRespId, {0x10, 0x40, 0x62, 1, 2, 3, 4, 5});
    OXEL_OnReceive(h, &answer);
    OXEL_OnReceive(h, &next);
    // Our flow control for the second message shows both frames were taken
    // before this call returns and the exchange first looks.
    EXPECT_TRUE(recorder.WaitForFrames(2));
    return 0;
  });
  OXEL_SetTransmitHandler(h, &recorder, &Recorder::Transmit);
  _OXEL_TRANS_PARAM tp = TransParam();
  OXEL_SetParam(h, OXEL_PARAM_TRANSPORT, &tp);
  _OXEL_SESSION_PARAM sp = SessionParam(kP2, kP2);
  OXEL_SetParam(h, OXEL_PARAM_SESSION, &sp);

  const Outcome out = RunRequest(h, {0x22, 0xF1});
  EXPECT_EQ(out.response.status, OXEL_STATUS_OK);
  EXPECT_EQ(out.data, (Bytes{0xF1, 0x90}));
  // Well before the 1000 ms consecutive-frame timeout of the second message.
  EXPECT_LT(out.took, std::chrono::milliseconds(kP2) + kSlack);
  OXEL_Release(h);
}

// ---------------------------------------------------------------------------
// The log file misbehaves while two instances exchange requests and keep
// alive at 1 ms: traffic goes on, every request succeeds, nothing crashes.

class LogFaults : public ::testing::Test {
protected:
  // Runs requests on two instances until told to stop; counts failures.
  void StartTraffic() {
    for (int i = 0; i < 2; ++i)
      instances.push_back(std::make_unique<Instance>());
    for (auto& in : instances) {
      _OXEL_TESTER_PRESENT_PARAM tp{};
      tp.src = kKeepAliveId;
      tp.period_ms = 1;
      OXEL_SetTesterPresent(in->h, 1, &tp);
      threads.emplace_back([this, h = in->h] {
        size_t n = 0;
        while (!stop.load()) {
          const size_t len = (n++ % 3 == 0) ? 60 : 3;
          const Bytes message = Message(0x22, len);
          const Outcome out = RunRequest(h, message);
          if (out.response.status != OXEL_STATUS_OK || out.data != Expected(message, 0))
            ++bad;
          ++done;
        }
      });
    }
  }
  void WaitRequests(unsigned more) {
    const unsigned target = done.load() + more;
    ASSERT_TRUE(Eventually([&] { return done.load() >= target; }, 20000ms));
  }
  void StopTraffic() {
    stop = true;
    for (auto& t : threads)
      t.join();
    threads.clear();
    instances.clear();
    EXPECT_EQ(bad.load(), 0u);
    std::lock_guard<std::mutex> lock(gFigures.mutex);
    ++gFigures.logFaults;
  }
  void TearDown() override {
    if (!threads.empty())
      StopTraffic();
  }

  std::vector<std::unique_ptr<Instance>> instances;
  std::vector<std::thread> threads;
  std::atomic<bool> stop{false};
  std::atomic<unsigned> done{0}, bad{0};
};

long FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

TEST_F(LogFaults, FileUnlinkedWhileOpen) {
  LogCapture log;
  StartTraffic();
  WaitRequests(20);
  ASSERT_EQ(unlink(log.Path().c_str()), 0);
  WaitRequests(50);
  StopTraffic();
  EXPECT_EQ(FileSize(log.Path()), -1) << "the library must not create the file again";
}

TEST_F(LogFaults, FileOnAFullDevice) {
  LogCapture log;
  // Every write fails with "no space left"; the library cannot tell and
  // must not care.
  if (!oxel::TheLog().SetFileName("/dev/full"))
    GTEST_SKIP() << "/dev/full cannot be opened here";
  StartTraffic();
  WaitRequests(50);
  StopTraffic();
  oxel::TheLog().Close();
}

TEST_F(LogFaults, FileReachesItsSizeLimit) {
  LogCapture log;
  StartTraffic();
  WaitRequests(20);
  // Sparse growth past the limit: the next line empties the file and the
  // trace starts over.
  ASSERT_EQ(truncate(log.Path().c_str(), oxel::CLog::kMaxFileSize + 1), 0);
  WaitRequests(50);
  StopTraffic();
  const long size = FileSize(log.Path());
  EXPECT_GT(size, 0);
  EXPECT_LT(size, oxel::CLog::kMaxFileSize / 10);
  EXPECT_TRUE(log.Contains("end request"));
}

TEST_F(LogFaults, SizeLimitWhenTheFileCannotBeMadeAgain) {
  LogCapture log;
  StartTraffic();
  WaitRequests(20);
  // The name goes to a directory first, then the open file grows past the
  // limit: the clearing cannot reopen it, so tracing stops while traffic
  // goes on.
  const int fd = open(log.Path().c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(unlink(log.Path().c_str()), 0);
  ASSERT_EQ(mkdir(log.Path().c_str(), 0700), 0);
  ASSERT_EQ(ftruncate(fd, oxel::CLog::kMaxFileSize + 1), 0);
  close(fd);
  ASSERT_TRUE(Eventually([] { return !oxel::TheLog().IsOpen(); }));
  WaitRequests(50);
  StopTraffic();
  EXPECT_EQ(rmdir(log.Path().c_str()), 0);
}

} // namespace
