// SPDX-License-Identifier: MIT
// The transmitter under the peer's flow control: separation times, WAIT,
// refusals, missing flow control frames, cancel, and the hand-over of flow
// control frames from the dispatch thread to the sending worker, which must
// never wait for the worker and never be lost.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cantransport.h"
#include "control.h"
#include "oxel.h"
#include "probes.h"
#include "testsupport.h"
#include "txpeer.h"

namespace {

using namespace txtest;
using namespace std::chrono_literals;

[[maybe_unused]] auto* const kQuietLog = ::testing::AddGlobalTestEnvironment(new QuietLog);

_OXEL_TRANS_PARAM Tp(uint16_t fcTimeout = 5000, uint8_t m = 8) {
  auto p = TransParam(m == 8 ? 0 : 1, m);
  p.fc_timeout = fcTimeout;
  return p;
}

// A message of the first frame and n classic consecutive frames.
Bytes Classic(size_t cfs, uint8_t seed = 0) {
  return Pattern(6 + 7 * cfs, seed);
}

// The consecutive frames that were sent, with their stamps and calls.
std::vector<RecordedFrame> Cfs(const Recorder& rec) {
  std::vector<RecordedFrame> out;
  for (const auto& f : rec.Frames())
    if ((f.frame.data[0] & 0xF0) == 0x20)
      out.push_back(f);
  return out;
}

// Runs a Send on a thread of its own, for tests that act while it runs.
class AsyncSend {
public:
  AsyncSend(Link& link, Bytes message) : data(std::move(message)) {
    thread = std::thread([this, &link] {
      result = link.Send(data);
      end = Clock::now();
    });
  }
  ~AsyncSend() {
    if (thread.joinable())
      thread.join();
  }
  uint32_t Join() {
    thread.join();
    return result;
  }
  Clock::time_point end;

private:
  Bytes data;
  uint32_t result = 99;
  std::thread thread;
};

// ---------------------------------------------------------------------------
// Separation time

constexpr int kBatched = -1; // the two frames go in one host call
constexpr int kNoPause = -2; // separate calls, but no pause of stMin between them

struct StMinCase {
  const char* name;
  std::vector<Bytes> fcs;
  uint8_t fixedStMin;
  uint8_t txStMin;
  size_t cfs;
  int pauseMs;           // the separation in force
  std::vector<int> gaps; // between CF i and i + 1: at least this many ms, or kBatched / kNoPause
};

std::ostream& operator<<(std::ostream& os, const StMinCase& c) {
  return os << c.name;
}

class SeparationTime : public ::testing::TestWithParam<StMinCase> {};

TEST_P(SeparationTime, PausesBetweenConsecutiveFrames) {
  const StMinCase& c = GetParam();
  auto tp = Tp();
  tp.fixed_st_min = c.fixedStMin;
  tp.tx_st_min = c.txStMin;
  Link link(tp);
  link.peer.ScriptFcs(c.fcs);
  const Bytes message = Classic(c.cfs);

  ASSERT_EQ(link.Send(message), 0u);
  const auto returned = Clock::now();

  std::string error;
  EXPECT_EQ(Reassemble(link.Sent(), error), message) << error;
  const auto cfs = Cfs(link.rec);
  ASSERT_EQ(cfs.size(), c.cfs);
  ASSERT_EQ(c.gaps.size() + 1, c.cfs);
  for (size_t i = 0; i + 1 < cfs.size(); ++i) {
    SCOPED_TRACE("CF " + std::to_string(i + 1) + " to " + std::to_string(i + 2));
    const double gap = Ms(cfs[i + 1].time - cfs[i].time);
    if (c.gaps[i] == kBatched) {
      EXPECT_EQ(cfs[i + 1].call, cfs[i].call);
      continue;
    }
    EXPECT_NE(cfs[i + 1].call, cfs[i].call);
    if (c.gaps[i] == kNoPause) {
      EXPECT_LT(gap, c.pauseMs);
      continue;
    }
    EXPECT_GE(gap, c.gaps[i]);
    EXPECT_LT(gap, c.gaps[i] + 500);
  }
  // No pause after the last frame of the message.
  if (c.pauseMs >= 200) {
    EXPECT_LT(Ms(returned - cfs.back().time), c.pauseMs);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Transmit, SeparationTime,
    ::testing::Values(
        // Every frame its own call, the peer's STmin apart.
        StMinCase{"PeerStMin5", {Fc(0, 0, 5)}, 0, 0, 4, 5, {5, 5, 5}},
        // 0xF3 is taken as 243 ms, as every other value.
        StMinCase{"PeerStMinF3", {Fc(0, 0, 0xF3)}, 0, 0, 3, 243, {243, 243}},
        // A fixed separation of 0 ignores the peer's: one batch.
        StMinCase{"FixedZeroIgnoresPeer", {Fc(0, 0, 0xF3)}, 1, 0, 3, 0, {kBatched, kBatched}},
        StMinCase{"FixedSevenReplacesPeer", {Fc(0, 0, 0)}, 1, 7, 3, 7, {7, 7}},
        // After the last frame of a block the next flow control frame is
        // awaited at once; the new block pauses again.
        StMinCase{"NoPauseAtBlockEnd",
                  {Fc(0, 2, 0xFA), Fc(0, 2, 0xFA)},
                  0,
                  0,
                  4,
                  250,
                  {250, kNoPause, 250}}),
    [](const ::testing::TestParamInfo<StMinCase>& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// WAIT

struct WaitCase {
  const char* name;
  std::vector<Peer::Answer> answers;
  size_t waitedCf; // the CF that must come after the clear-to-send (1-based)
  uint32_t ctsAtMs;
};

std::ostream& operator<<(std::ostream& os, const WaitCase& c) {
  return os << c.name;
}

class FlowWait : public ::testing::TestWithParam<WaitCase> {};

// fc_timeout 100: the WAITs together span more than that, and they do not
// time out, since every WAIT starts the wait for the next frame afresh.
TEST_P(FlowWait, TransmissionContinuesAfterClearToSend) {
  const WaitCase& c = GetParam();
  LogCapture log;
  Link link(Tp(100));
  link.peer.Script(c.answers);
  const Bytes message = Classic(3);

  ASSERT_EQ(link.Send(message), 0u);

  std::string error;
  EXPECT_EQ(Reassemble(link.Sent(), error), message) << error;
  const auto frames = link.rec.Frames();
  ASSERT_EQ(frames.size(), 4u);
  // The peer's clock starts inside the call before the waited frame.
  const double waited = Ms(frames[c.waitedCf].time - frames[c.waitedCf - 1].time);
  EXPECT_GE(waited, c.ctsAtMs);
  EXPECT_LT(waited, c.ctsAtMs + 1000);
  EXPECT_EQ(CountErrors(log), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Transmit, FlowWait,
    ::testing::Values(
        WaitCase{"AfterFirstFrame", {{{0, Fc(1)}, {60, Fc(1)}, {120, Fc(0)}}}, 1, 120},
        WaitCase{"BetweenBlocks",
                 {{{0, Fc(0, 1)}}, {{0, Fc(1)}, {60, Fc(1)}, {120, Fc(0, 1)}}, {{0, Fc(0, 1)}}},
                 2,
                 120}),
    [](const ::testing::TestParamInfo<WaitCase>& p) { return std::string(p.param.name); });

// A cancel while the peer makes us wait is not a failure of the transmitter
// (result 0, no line); the exchange reports the cancel from its own flag. The
// cancel is given once the worker has taken the WAIT: before that it would
// still meet the flow control wait, the ordinary "cancel" failure.
bool WorkerTookTheWait(oxel::CANTransport& transport) {
  const auto fc =
      oxel::TransmittorProbe::LastFlowControl(oxel::TransportProbe::TransmittorOf(transport));
  return fc.count == 1 && fc.taken == 1 && fc.status == oxel::FS_WAIT;
}

TEST(FlowWaitCancel, TransmitterEndsWithoutFailure) {
  LogCapture log;
  Link link(Tp(1000));
  link.peer.Script({{{0, Fc(1)}}});
  AsyncSend send(link, Classic(3));
  ASSERT_TRUE(Eventually([&] { return WorkerTookTheWait(link.transport); }));
  const auto stopped = Clock::now();
  link.transport.Stop();
  const uint32_t result = send.Join();
  EXPECT_LT(Ms(send.end - stopped), 500);
  EXPECT_EQ(link.Sent().size(), 1u); // the first frame only
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(CountErrors(log), 0u);
}

// An instance made here rather than through a handle, so that its
// transmitter can be watched: the recorder as transmit callback, the peer
// answering through the instance's OnReceive.
class ProbedInstance {
public:
  explicit ProbedInstance(const _OXEL_TRANS_PARAM& tp) : peer([this](const Bytes& b) { Push(b); }) {
    control.SetTransmitHandler(&rec, &Recorder::Transmit);
    auto trans = tp;
    control.SetParam(OXEL_PARAM_TRANSPORT, &trans);
    auto session = SessionParam();
    control.SetParam(OXEL_PARAM_SESSION, &session);
    hooks.Install(rec, peer);
  }
  ~ProbedInstance() {
    peer.Join();
    rec.SetHook(nullptr);
  }
  void Push(const Bytes& data) {
    const _OXEL_FRAME f = MakeFrame(kDst, data);
    control.OnReceive(&f);
  }
  oxel::CANTransport& Transport() {
    return *dynamic_cast<oxel::CANTransport*>(oxel::ControlProbe::RequestTransport(control));
  }

  Recorder rec;
  PeerThenHook hooks;
  Peer peer;
  oxel::Control control{0}; // last: gone before the peer and the recorder
};

TEST(FlowWaitCancel, RequestReportsCancel) {
  LogCapture log;
  ProbedInstance inst(Tp(1000));
  inst.peer.Script({{{0, Fc(1)}}});
  const Bytes message = Classic(3); // the request points into it
  const _OXEL_REQUEST r = MessageRequest(kSrc, kDst, message, 0);
  _OXEL_RESPONSE response{};
  std::thread request([&] { inst.control.Request(&r, &response); });
  // No ASSERT: the thread must be joined.
  EXPECT_TRUE(Eventually([&] { return WorkerTookTheWait(inst.Transport()); }));
  inst.control.Stop();
  request.join();
  EXPECT_EQ(response.status, OXEL_STATUS_CANCEL);
  EXPECT_EQ(CountErrors(log), 0u);
  EXPECT_TRUE(log.Contains("response=cancel"));
}

// ---------------------------------------------------------------------------
// Flow status other than clear-to-send and WAIT

struct StatusCase {
  const char* name;
  uint8_t status;
  bool afterFirstBlock; // refused at the second flow control frame instead of the first
};

std::ostream& operator<<(std::ostream& os, const StatusCase& c) {
  return os << c.name;
}

class FlowRefused : public ::testing::TestWithParam<StatusCase> {};

TEST_P(FlowRefused, TransmissionFailsWithTheStatus) {
  const StatusCase& c = GetParam();
  LogCapture log;
  Link link(Tp());
  if (c.afterFirstBlock)
    link.peer.ScriptFcs({Fc(0, 1), Fc(c.status)});
  else
    link.peer.ScriptFcs({Fc(c.status)});

  EXPECT_EQ(link.Send(Classic(3)), 1u);
  EXPECT_EQ(CountExact(log, "[ERR] FC state (" + std::to_string(c.status) + ") error"), 1u);
  EXPECT_EQ(link.Sent().size(), c.afterFirstBlock ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Transmit, FlowRefused,
                         ::testing::Values(StatusCase{"Overflow", 2, false},
                                           StatusCase{"Reserved5", 5, false},
                                           StatusCase{"Reserved15", 15, false},
                                           StatusCase{"OverflowAfterFirstBlock", 2, true},
                                           StatusCase{"ReservedAfterFirstBlock", 5, true}),
                         [](const ::testing::TestParamInfo<StatusCase>& p) {
                           return std::string(p.param.name);
                         });

TEST(FlowRefusedRequest, EndsWithSendFail) {
  for (const uint8_t status : {uint8_t{2}, uint8_t{5}}) {
    SCOPED_TRACE("flow status " + std::to_string(status));
    LogCapture log;
    Instance inst(Tp());
    inst.peer.ScriptFcs({Fc(status)});
    inst.peer.Respond({0x02, 0x7E, 0x00});
    const _OXEL_RESPONSE r = inst.Request(Classic(2, 0x3E));
    EXPECT_EQ(r.status, OXEL_STATUS_SEND_FAIL);
    EXPECT_EQ(r.positive, 1);
    EXPECT_EQ(CountExact(log, "[ERR] FC state (" + std::to_string(status) + ") error"), 1u);
    EXPECT_TRUE(log.Contains("response=send fail"));
  }
}

// The host refusing a frame ends the message at once.
TEST(HostRefuses, FirstFrameOrBatchFailsTheMessage) {
  for (unsigned failingCall : {0u, 1u}) {
    SCOPED_TRACE("failing call " + std::to_string(failingCall));
    Link link(Tp());
    link.peer.ScriptFcs({Fc(0, 1), Fc(0, 1), Fc(0, 1)});
    link.SetHook([failingCall](const _OXEL_FRAME*, uint32_t, unsigned call) {
      return call == failingCall ? 7u : 0u;
    });
    EXPECT_EQ(link.Send(Classic(3)), 1u);
    EXPECT_EQ(link.rec.CallSizes().size(), failingCall + 1);
  }
}

// ---------------------------------------------------------------------------
// Missing flow control frames

struct TimeoutCase {
  const char* name;
  uint16_t fcTimeout;
  int expectedMs;
  std::vector<Bytes> fcs;
  const char* line;
};

std::ostream& operator<<(std::ostream& os, const TimeoutCase& c) {
  return os << c.name;
}

class FlowTimeout : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(FlowTimeout, FailsAfterTheClampedTimeout) {
  const TimeoutCase& c = GetParam();
  LogCapture log;
  Link link(Tp(c.fcTimeout));
  link.peer.ScriptFcs(c.fcs);

  EXPECT_EQ(link.Send(Classic(4)), 1u);
  const auto returned = Clock::now();

  const auto frames = link.rec.Frames();
  ASSERT_FALSE(frames.empty());
  const double waited = Ms(returned - frames.back().time);
  EXPECT_GE(waited, c.expectedMs);
  EXPECT_LT(waited, c.expectedMs + 1000);
  EXPECT_EQ(CountExact(log, c.line), 1u);
  EXPECT_EQ(CountErrors(log), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Transmit, FlowTimeout,
    ::testing::Values(
        TimeoutCase{"ZeroMeansOneSecond", 0, 1000, {}, "[ERR] FF wait FC timeout (1000ms)"},
        TimeoutCase{"AtLeastTwenty", 5, 20, {}, "[ERR] FF wait FC timeout (20ms)"},
        TimeoutCase{"AfterABlock", 50, 50, {Fc(0, 2)}, "[ERR] CF wait FC timeout (50ms)"},
        // A peer that answers WAIT and then falls silent must not hold the
        // message forever: each WAIT is followed by the same timeout.
        TimeoutCase{"SilentAfterWait", 50, 50, {Fc(1)}, "[ERR] FF wait FC timeout (50ms)"},
        TimeoutCase{"SilentAfterWaitBetweenBlocks",
                    50,
                    50,
                    {Fc(0, 2), Fc(1)},
                    "[ERR] CF wait FC timeout (50ms)"}),
    [](const ::testing::TestParamInfo<TimeoutCase>& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// Cancel by OXEL_Stop

struct StopCase {
  const char* name;
  std::vector<Bytes> fcs;
  size_t framesBeforeStop; // Stop once this many frames are out
  const char* line;
  int withinMs; // from the Stop to the end of the request
};

std::ostream& operator<<(std::ostream& os, const StopCase& c) {
  return os << c.name;
}

class StopWhileSending : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopWhileSending, EndsAtOnceWithSendFail) {
  const StopCase& c = GetParam();
  LogCapture log;
  Instance inst(Tp(10000));
  inst.peer.ScriptFcs(c.fcs);
  _OXEL_RESPONSE response{};
  Clock::time_point returned;
  std::thread request([&] {
    response = inst.Request(Classic(4));
    returned = Clock::now();
  });
  EXPECT_TRUE(inst.rec.WaitForFrames(c.framesBeforeStop)); // no ASSERT: the thread must be joined
  const auto stopped = Clock::now();
  OXEL_Stop(inst.handle);
  request.join();

  EXPECT_LT(Ms(returned - stopped), c.withinMs);
  EXPECT_EQ(response.status, OXEL_STATUS_SEND_FAIL);
  EXPECT_EQ(CountExact(log, c.line), 1u);
  EXPECT_EQ(CountErrors(log), 1u);
  EXPECT_LE(inst.rec.Frames().size(), c.framesBeforeStop + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Transmit, StopWhileSending,
    ::testing::Values(StopCase{"WaitingForFirstFc", {}, 1, "[ERR] cancel", 500},
                      StopCase{"BetweenBlocks", {Fc(0, 2)}, 3, "[ERR] 2 cancel", 500},
                      // The pause is 250 ms; the Stop cuts it short.
                      StopCase{
                          "DuringSeparationPause", {Fc(0, 0, 0xFA)}, 2, "[ERR] 2 cancel", 200}),
    [](const ::testing::TestParamInfo<StopCase>& p) { return std::string(p.param.name); });

TEST(StopBeforeSend, DoesNotStopTheNextMessage) {
  {
    Link link(Tp(1000));
    link.peer.ScriptFcs({Fc(0, 2), Fc(0, 2)});
    link.transport.Stop();
    const Bytes message = Classic(4);
    EXPECT_EQ(link.Send(message), 0u);
    std::string error;
    EXPECT_EQ(Reassemble(link.Sent(), error), message) << error;
  }
  {
    Instance inst(Tp(1000));
    inst.peer.ScriptFcs({Fc(0, 2), Fc(0, 2)});
    inst.peer.Respond({0x02, 0x7E, 0x00});
    OXEL_Stop(inst.handle);
    const _OXEL_RESPONSE r = inst.Request(Classic(4, 0x3E));
    EXPECT_EQ(r.status, OXEL_STATUS_OK);
    EXPECT_EQ(r.response_sid, 0x7E);
    EXPECT_EQ(inst.peer.Completed(), 1u);
  }
}

// Within an exchange a stop counts from the exchange's start: one that came
// before the message's first frame sends nothing, single or segmented, and
// says so (the request reports a cancel, not a send failure). The flag the
// transmitter clears for each message must not undo it.
TEST(StopBeforeSend, WithinAnExchangeSendsNothing) {
  for (const Bytes& message : {Bytes{0x3E, 0x00}, Classic(4)}) {
    SCOPED_TRACE(std::to_string(message.size()) + " bytes");
    Link link(Tp(1000));
    link.peer.ScriptFcs({Fc(0)});
    link.transport.Stop();
    const oxel::TransmitOutcome sent = link.transport.PostMessage(link.transport.Config(), message);
    EXPECT_TRUE(sent.stoppedBeforeFirstFrame);
    EXPECT_NE(sent.result, 0u);
    EXPECT_TRUE(link.Sent().empty());
  }
}

// ---------------------------------------------------------------------------
// Hand-over of flow control frames

// Records when the dispatch thread reaches a frame, after the transport's own
// handler ("cantp") has taken it. Declared before the link, so that it
// outlives the dispatch thread that calls it.
class DispatchProbe {
public:
  void Attach(oxel::CANDriver& driver) {
    driver.AddReceiveHandler("zz-probe", [this](const uint8_t* data, uint32_t, oxel::SysTime) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back({data[0], Clock::now()});
      }
      cond.notify_all();
    });
  }
  // Waits for a frame whose first byte is `first`; its dispatch time.
  bool WaitFor(uint8_t first, Clock::time_point& at, std::chrono::milliseconds timeout = 5000ms) {
    std::unique_lock<std::mutex> lock(mutex);
    return cond.wait_for(lock, timeout, [&] {
      for (const auto& s : seen)
        if (s.first == first) {
          at = s.second;
          return true;
        }
      return false;
    });
  }

private:
  std::mutex mutex;
  std::condition_variable cond;
  std::vector<std::pair<uint8_t, Clock::time_point>> seen;
};

// A frame that reaches nothing in the transmitter: a single frame, which the
// receiver drops because no request runs.
const Bytes kMarker{0x01, 0x55};

TEST(HandOver, DoesNotWaitForASeparationPause) {
  DispatchProbe probe;
  Link link(Tp());
  probe.Attach(*link.transport.GetDriver());
  link.peer.ScriptFcs({Fc(0, 0, 0xFA)}); // 250 ms between frames
  AsyncSend send(link, Classic(2));
  ASSERT_TRUE(link.rec.WaitForFrames(2)); // CF 1 is out: the pause runs
  const auto pushed = Clock::now();
  link.Push(Fc(0, 0, 0xFA));
  link.Push(kMarker);
  Clock::time_point dispatched;
  ASSERT_TRUE(probe.WaitFor(kMarker[0], dispatched));
  EXPECT_LT(Ms(dispatched - pushed), 150);
  EXPECT_EQ(send.Join(), 0u);
}

// The worker sends without holding anything the dispatch thread needs: a
// host call that does not return does not hold up the hand-over.
TEST(HandOver, DoesNotWaitForTheHostCall) {
  DispatchProbe probe;
  Link link(Tp());
  probe.Attach(*link.transport.GetDriver());
  Gate release;
  Gate inCall;
  link.peer.ScriptFcs({Fc(0)});
  link.SetHook([&](const _OXEL_FRAME* f, uint32_t, unsigned) {
    if ((f[0].data[0] & 0xF0) == 0x20) {
      inCall.Open();
      release.WaitFor(10000ms);
    }
    return 0u;
  });
  AsyncSend send(link, Classic(3));
  ASSERT_TRUE(inCall.WaitFor(5000ms));
  link.Push(Fc(0));
  link.Push(kMarker);
  Clock::time_point dispatched;
  // Reached while the host call is still blocked.
  const bool reached = probe.WaitFor(kMarker[0], dispatched);
  release.Open();
  EXPECT_TRUE(reached);
  EXPECT_EQ(send.Join(), 0u);
}

// A flow control frame pushed from inside the host call that carries the
// last frame before a wait (the first frame, or the block's last batch)
// arrives before the worker starts waiting. It must not be lost: with
// fc_timeout 10000 a lost one would fail the message after ten seconds.
TEST(HandOver, FcDuringTheLastCallOfABlockEndsTheWaitAtOnce) {
  LogCapture log;
  Link link(Tp(10000));
  link.peer.ScriptFcs({Fc(0, 2), Fc(0, 2), Fc(0, 2)});
  const Bytes message = Classic(5);
  const auto begin = Clock::now();
  ASSERT_EQ(link.Send(message), 0u);
  EXPECT_LT(Ms(Clock::now() - begin), 1000);
  EXPECT_EQ(link.rec.CallSizes(), (std::vector<uint32_t>{1, 2, 2, 1}));
  EXPECT_EQ(CountErrors(log), 0u);
}

// Many messages whose flow control frames all come from inside the host
// calls: any hand-over lost between the worker's check and its wait shows as
// a failed message after fc_timeout.
TEST(HandOverRace, FcBeforeTheWaitIsNeverLost) {
  struct Shape {
    std::vector<Bytes> fcs;
    size_t cfs;
  };
  const Shape shapes[] = {{{Fc(0)}, 1}, {{Fc(0, 1), Fc(0, 1), Fc(0, 1)}, 3}};
  Link link(Tp(1000));
  const auto begin = Clock::now();
  for (const Shape& shape : shapes) {
    for (int i = 0; i < 200; ++i) {
      link.peer.ScriptFcs(shape.fcs);
      link.rec.Clear();
      const auto t0 = Clock::now();
      ASSERT_EQ(link.Send(Classic(shape.cfs, static_cast<uint8_t>(i))), 0u) << "message " << i;
      ASSERT_LT(Ms(Clock::now() - t0), 900) << "message " << i;
      ASSERT_EQ(link.Sent().size(), shape.cfs + 1);
    }
  }
  EXPECT_LT(Ms(Clock::now() - begin), 20000);
}

// Stop racing the flow control wait: from inside the call that carries the
// first frame (before the wait begins), from inside the call of a block's
// last frame, and from another thread as soon as the first frame is out.
TEST(HandOverRace, CancelIsNeverLost) {
  LogCapture log;
  Link link(Tp(10000));
  size_t stopsFromCall = 0;
  for (int i = 0; i < 300; ++i) {
    const int kind = i % 3;
    link.rec.Clear();
    link.peer.ScriptFcs(kind == 1 ? std::vector<Bytes>{Fc(0, 1)} : std::vector<Bytes>{});
    link.SetHook([&, kind](const _OXEL_FRAME* f, uint32_t, unsigned) {
      const uint8_t pci = f[0].data[0] & 0xF0;
      if ((kind == 0 && pci == 0x10) || (kind == 1 && pci == 0x20)) {
        ++stopsFromCall;
        link.transport.Stop();
      }
      return 0u;
    });
    const auto t0 = Clock::now();
    AsyncSend send(link, Classic(3));
    if (kind == 2) {
      ASSERT_TRUE(link.rec.WaitForFrames(1));
      for (volatile int spin = 0; spin < (i % 7) * 200; ++spin) {
      }
      link.transport.Stop();
    }
    ASSERT_EQ(send.Join(), 1u) << "attempt " << i;
    ASSERT_LT(Ms(send.end - t0), 1000) << "attempt " << i;
  }
  EXPECT_EQ(stopsFromCall, 200u);
  EXPECT_EQ(CountExact(log, "[ERR] cancel"), 200u);
  EXPECT_EQ(CountExact(log, "[ERR] 2 cancel"), 100u);
}

// ---------------------------------------------------------------------------
// The worker

// Multi-frame messages go out on one worker thread of the transport, the same
// for every message and never the caller's; single frames on the caller's.
TEST(Worker, OneThreadServesEveryMultiFrameMessage) {
  Link link(Tp());
  link.peer.ScriptFcs({{0x30, 0x00, 0x00}, {0x30, 0x00, 0x00}, {0x30, 0x00, 0x00}});
  std::mutex mutex;
  std::vector<std::pair<uint8_t, std::thread::id>> callers; // guarded by mutex
  link.SetHook([&](const _OXEL_FRAME* f, uint32_t, unsigned) {
    std::lock_guard<std::mutex> lock(mutex);
    callers.emplace_back(f[0].data[0] & 0xF0, std::this_thread::get_id());
    return 0u;
  });
  for (int i = 0; i < 3; ++i) {
    link.peer.ScriptFcs({{0x30, 0x00, 0x00}});
    ASSERT_EQ(link.Send(Classic(3, static_cast<uint8_t>(i))), 0u);
  }
  ASSERT_EQ(link.Send({0x3E, 0x00}), 0u);
  link.peer.Join();

  std::lock_guard<std::mutex> lock(mutex);
  std::set<std::thread::id> multiFrame;
  for (const auto& [pci, id] : callers)
    if (pci == 0x10 || pci == 0x20)
      multiFrame.insert(id);
  ASSERT_EQ(multiFrame.size(), 1u);
  EXPECT_NE(*multiFrame.begin(), std::this_thread::get_id());
  ASSERT_FALSE(callers.empty());
  EXPECT_EQ(callers.back().first, 0x00);
  EXPECT_EQ(callers.back().second, std::this_thread::get_id());
  EXPECT_EQ(link.peer.Completed(), 4u);
}

// An idle worker ends with its transport; a stop ends a message that waits
// for flow control at once, and the worker is then idle again.
TEST(Worker, EndsWithItsTransportAndAStopEndsItsWait) {
  {
    Link link(Tp());
    link.peer.ScriptFcs({{0x30, 0x00, 0x00}});
    ASSERT_EQ(link.Send(Classic(2)), 0u);
  }
  const auto t0 = Clock::now();
  {
    Link link(Tp(10000));
    link.peer.ScriptFcs({}); // silent: the worker waits up to 10 s for a flow control frame
    AsyncSend send(link, Classic(2));
    EXPECT_TRUE(link.rec.WaitForFrames(1));
    link.transport.Stop();
    EXPECT_EQ(send.Join(), 1u);
  }
  EXPECT_LT(Clock::now() - t0, 5s);
}

} // namespace
