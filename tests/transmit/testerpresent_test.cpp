// SPDX-License-Identifier: MIT
// The tester-present keep-alive driven through OXEL_SetTesterPresent: the
// frames it sends, its period, start, restart and stop, failed sends, and its
// independence from a request running beside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "oxel.h"
#include "testsupport.h"
#include "txpeer.h"

namespace {

using namespace txtest;
using namespace std::chrono_literals;

[[maybe_unused]] auto* const kQuietLog = ::testing::AddGlobalTestEnvironment(new QuietLog);

constexpr uint32_t kKeepAlive = 0x7DF; // functional address of the keep-alive

size_t CountOn(const Recorder& rec, uint32_t id) {
  size_t n = 0;
  for (const auto& f : rec.Frames())
    n += f.frame.id == id;
  return n;
}

// ---------------------------------------------------------------------------
// Frames

struct FrameCase {
  const char* name;
  _OXEL_TRANS_PARAM tp;
  uint8_t sups;
  Bytes frame;
  uint8_t type;
};

std::ostream& operator<<(std::ostream& os, const FrameCase& c) {
  return os << c.name;
}

_OXEL_TRANS_PARAM Tp(uint8_t version, uint8_t m, uint8_t padding, uint8_t fill = 0xCC,
                     uint8_t frameType = 0) {
  auto p = TransParam(version, m, padding, fill);
  p.frame_type = frameType;
  return p;
}

class KeepAliveFrames : public ::testing::TestWithParam<FrameCase> {};

TEST_P(KeepAliveFrames, EveryRequestIsTheSameSingleFrame) {
  const FrameCase& c = GetParam();
  Instance inst(c.tp);
  inst.TesterPresent(kKeepAlive, 5, c.sups);
  ASSERT_TRUE(inst.rec.WaitForFrames(3));
  inst.StopTesterPresent();
  const auto frames = inst.rec.Frames();
  ASSERT_GE(frames.size(), 3u);
  for (const auto& f : frames) {
    EXPECT_EQ(Hex(DataOf(f.frame)), Hex(c.frame));
    EXPECT_EQ(Val(f.frame.id), kKeepAlive);
    EXPECT_EQ(f.frame.type, c.type);
  }
  for (uint32_t n : inst.rec.CallSizes())
    EXPECT_EQ(n, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    TesterPresent, KeepAliveFrames,
    ::testing::Values(FrameCase{"Suppressed", Tp(0, 8, 0), 1, {0x02, 0x3E, 0x80}, 0},
                      FrameCase{"NotSuppressed", Tp(0, 8, 0), 0, {0x02, 0x3E, 0x00}, 0},
                      FrameCase{"AnySupsValueSuppresses", Tp(0, 8, 0), 0x42, {0x02, 0x3E, 0x80}, 0},
                      FrameCase{"PaddedTo8", Tp(0, 8, 1), 1, Concat({{0x02, 0x3E, 0x80}, Fill(5)}),
                                0},
                      FrameCase{"NotSuppressedPaddedTo8", Tp(0, 8, 2, 0x00), 0,
                                Concat({{0x02, 0x3E, 0x00}, Fill(5, 0)}), 0},
                      FrameCase{"FdShortest", Tp(1, 64, 0, 0xCC, 1), 1, {0x02, 0x3E, 0x80}, 1},
                      FrameCase{"FdPaddedToMax", Tp(1, 64, 2, 0x55, 1), 1,
                                Concat({{0x02, 0x3E, 0x80}, Fill(61, 0x55)}), 1}),
    [](const ::testing::TestParamInfo<FrameCase>& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// Timing

TEST(KeepAliveTiming, FirstRequestAtOnceAndStopCutsThePause) {
  Instance inst(TransParam());
  const auto started = Clock::now();
  inst.TesterPresent(kKeepAlive, 5000, 1);
  ASSERT_TRUE(inst.rec.WaitForFrames(1));
  EXPECT_LT(Ms(inst.rec.Frames()[0].time - started), 500);

  const auto stopping = Clock::now();
  inst.StopTesterPresent();
  EXPECT_LT(Ms(Clock::now() - stopping), 500);
  EXPECT_EQ(inst.rec.Frames().size(), 1u);
}

TEST(KeepAliveTiming, RequestsComeOnePeriodApart) {
  Instance inst(TransParam());
  inst.TesterPresent(kKeepAlive, 50, 1);
  ASSERT_TRUE(inst.rec.WaitForFrames(5));
  inst.StopTesterPresent();
  const auto frames = inst.rec.Frames();
  for (size_t i = 0; i + 1 < frames.size(); ++i) {
    const double gap = Ms(frames[i + 1].time - frames[i].time);
    EXPECT_GE(gap, 50.0) << "request " << i;
    EXPECT_LT(gap, 550.0) << "request " << i;
  }
}

TEST(KeepAliveTiming, PeriodZeroSendsBackToBackUntilStopped) {
  Instance inst(TransParam());
  inst.TesterPresent(kKeepAlive, 0, 1);
  ASSERT_TRUE(inst.rec.WaitForFrames(200));
  const auto stopping = Clock::now();
  inst.StopTesterPresent();
  EXPECT_LT(Ms(Clock::now() - stopping), 500);
  // The thread is joined: nothing more can come.
  const size_t atStop = inst.rec.Frames().size();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(inst.rec.Frames().size(), atStop);
}

// ---------------------------------------------------------------------------
// Start, restart, stop

TEST(KeepAliveControl, StartWhileRunningRestartsWithTheNewSettings) {
  Instance inst(TransParam());
  inst.TesterPresent(kKeepAlive, 5000, 1);
  ASSERT_TRUE(inst.rec.WaitForFrames(1));
  const auto restarted = Clock::now();
  inst.TesterPresent(0x700, 5000, 0);
  ASSERT_TRUE(inst.rec.WaitForFrames(2));
  inst.StopTesterPresent();

  const auto frames = inst.rec.Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(Val(frames[0].frame.id), kKeepAlive);
  EXPECT_EQ(Hex(DataOf(frames[0].frame)), "02 3E 80");
  EXPECT_EQ(Val(frames[1].frame.id), 0x700u);
  EXPECT_EQ(Hex(DataOf(frames[1].frame)), "02 3E 00");
  EXPECT_LT(Ms(frames[1].time - restarted), 500);
}

TEST(KeepAliveControl, StopWithoutStartDoesNothing) {
  LogCapture log;
  Instance inst(TransParam());
  inst.StopTesterPresent();
  inst.StopTesterPresent();
  OXEL_SetTesterPresent(inst.handle, 1, nullptr); // no settings: nothing starts
  EXPECT_EQ(log.Count("set tester present, stop"), 2u);
  EXPECT_EQ(log.Count("set tester present, start"), 0u);
  EXPECT_TRUE(inst.rec.Frames().empty());
  // It still starts normally afterwards.
  inst.TesterPresent(kKeepAlive, 5000, 1);
  EXPECT_TRUE(inst.rec.WaitForFrames(1));
  inst.StopTesterPresent();
}

// With no transmit callback the first send fails and the keep-alive ends: with
// period 0 a thread that went on would fail again and again.
TEST(KeepAliveControl, NoTransmitHandlerEndsTheKeepAlive) {
  LogCapture log;
  Instance inst(TransParam(), SessionParam(), false);
  inst.TesterPresent(kKeepAlive, 0, 1);
  ASSERT_TRUE(Eventually([&] { return log.Count("[ERR] no client transmittor!") >= 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(log.Count("[ERR] no client transmittor!"), 1u);
  const auto stopping = Clock::now();
  inst.StopTesterPresent();
  EXPECT_LT(Ms(Clock::now() - stopping), 500);

  // A start after the callback is installed runs again.
  OXEL_SetTransmitHandler(inst.handle, &inst.rec, &Recorder::Transmit);
  inst.TesterPresent(kKeepAlive, 5000, 1);
  EXPECT_TRUE(inst.rec.WaitForFrames(1));
  inst.StopTesterPresent();
}

TEST(KeepAliveControl, FailingSendEndsTheKeepAlive) {
  Instance inst(TransParam());
  std::atomic<bool> failThird{true};
  inst.SetHook([&](const _OXEL_FRAME*, uint32_t, unsigned call) {
    return failThird.load() && call == 2 ? 5u : 0u;
  });
  inst.TesterPresent(kKeepAlive, 0, 1);
  ASSERT_TRUE(inst.rec.WaitForFrames(3));
  std::this_thread::sleep_for(50ms); // period 0: a live thread would have sent many more
  EXPECT_EQ(inst.rec.Frames().size(), 3u);
  const auto stopping = Clock::now();
  inst.StopTesterPresent();
  EXPECT_LT(Ms(Clock::now() - stopping), 500);

  failThird.store(false);
  inst.TesterPresent(kKeepAlive, 5000, 1);
  EXPECT_TRUE(inst.rec.WaitForFrames(4));
  inst.StopTesterPresent();
}

// Start and stop in every order, many times: a stop that came between the
// thread's check and its pause would wait out the 5000 ms.
TEST(KeepAliveControl, StartStopCyclesNeverWaitOutThePause) {
  Instance inst(TransParam());
  const auto begin = Clock::now();
  for (int i = 0; i < 200; ++i) {
    const size_t before = inst.rec.Frames().size();
    const auto t0 = Clock::now();
    inst.TesterPresent(kKeepAlive, 5000, 1);
    switch (i % 3) {
    case 0: // at once
      break;
    case 1: // once the first request is out
      ASSERT_TRUE(inst.rec.WaitForFrames(before + 1));
      break;
    default: // after a restart
      inst.TesterPresent(kKeepAlive, 5000, 0);
      break;
    }
    inst.StopTesterPresent();
    ASSERT_LT(Ms(Clock::now() - t0), 1000) << "cycle " << i;
  }
  EXPECT_LT(Ms(Clock::now() - begin), 20000);
}

// ---------------------------------------------------------------------------
// Beside a request

// The keep-alive runs on its own transport and identifier while a
// multi-frame request waits for a late response: neither holds up the other.
TEST(KeepAliveBesideRequest, BothProceed) {
  auto tp = TransParam();
  Instance inst(tp, SessionParam(2000));
  inst.peer.ScriptFcs({Fc(0)});
  inst.peer.Respond({0x03, 0x62, 0xF1, 0x90}, 300);
  inst.TesterPresent(kKeepAlive, 20, 1);
  ASSERT_TRUE(inst.rec.WaitForFrames(1));

  const auto begin = Clock::now();
  const _OXEL_RESPONSE r = inst.Request(Concat({{0x22, 0xF1, 0x90}, Pattern(17)}));
  const auto end = Clock::now();
  // The keep-alive goes on after the request too.
  const size_t afterRequest = CountOn(inst.rec, kKeepAlive);
  ASSERT_TRUE(Eventually([&] { return CountOn(inst.rec, kKeepAlive) >= afterRequest + 2; }));
  inst.StopTesterPresent();

  EXPECT_EQ(r.status, OXEL_STATUS_OK);
  EXPECT_EQ(r.response_sid, 0x62);
  ASSERT_EQ(Val(r.data_len), 2u);
  EXPECT_EQ(r.data[0], 0xF1);
  EXPECT_EQ(r.data[1], 0x90);
  EXPECT_GE(Ms(end - begin), 300);
  EXPECT_LT(Ms(end - begin), 300 + 1000);

  // Each frame on its own identifier; the request's frames complete and in
  // order, keep-alive requests throughout the 300 ms wait.
  std::vector<Bytes> request;
  size_t keepAliveDuring = 0;
  std::vector<RecordedFrame> keepAlive;
  for (const auto& f : inst.rec.Frames()) {
    if (f.frame.id == kSrc) {
      request.push_back(DataOf(f.frame));
    } else {
      ASSERT_EQ(Val(f.frame.id), kKeepAlive);
      EXPECT_EQ(Hex(DataOf(f.frame)), "02 3E 80");
      keepAlive.push_back(f);
      keepAliveDuring += f.time > begin && f.time < end;
    }
  }
  std::string error;
  EXPECT_EQ(Reassemble(request, error), Concat({{0x22, 0xF1, 0x90}, Pattern(17)})) << error;
  EXPECT_GE(keepAliveDuring, 5u);
  for (size_t i = 0; i + 1 < keepAlive.size(); ++i) {
    const double gap = Ms(keepAlive[i + 1].time - keepAlive[i].time);
    EXPECT_GE(gap, 20.0);
    EXPECT_LT(gap, 520.0);
  }
}

} // namespace

namespace {

// ---------------------------------------------------------------------------
// Transport parameters changed while the keep-alive runs

// Every keep-alive request is one frame encoded and cut from one set of
// parameters: after a change from classic CAN to CAN FD 64 (padding 2) a
// request is one frame of 8 bytes and type 0, or one of 64 bytes and type
// 1, never a 64-byte single frame cut into eight classic frames.
TEST(KeepAliveParams, ChangeOfTransportParametersTakesEffectWhole) {
  Instance inst(Tp(0, 8, 2));
  inst.TesterPresent(kKeepAlive, 5, 1);
  ASSERT_TRUE(inst.rec.WaitForFrames(1));
  inst.SetTrans(Tp(1, 64, 2, 0xCC, 1));
  const size_t callsAtChange = inst.rec.CallSizes().size();
  ASSERT_TRUE(Eventually([&] { return inst.rec.CallSizes().size() >= callsAtChange + 2; }));
  inst.StopTesterPresent();

  for (uint32_t n : inst.rec.CallSizes())
    EXPECT_EQ(n, 1u);
  const auto frames = inst.rec.Frames();
  for (const auto& f : frames) {
    const bool classic = f.frame.len == 8 && f.frame.type == 0;
    const bool fd = f.frame.len == 64 && f.frame.type == 1;
    EXPECT_TRUE(classic || fd) << "len " << int{f.frame.len} << " type " << int{f.frame.type};
  }
  EXPECT_EQ(Hex(DataOf(frames.back().frame)), Hex(Concat({{0x02, 0x3E, 0x80}, Fill(61)})));
  EXPECT_EQ(frames.back().frame.type, 1);
}

// ---------------------------------------------------------------------------
// The keep-alive and a segmented request on the same identifier

struct SharedIdCase {
  const char* name;
  uint8_t options;
  uint32_t keepAliveId;
  bool keepAliveInside; // may a keep-alive frame come between the FF and the last CF?
};

std::ostream& operator<<(std::ostream& os, const SharedIdCase& c) {
  return os << c.name;
}

class KeepAliveAndSegmentedRequest : public ::testing::TestWithParam<SharedIdCase> {};

// A request of 300 bytes at STmin 2 ms lasts about 90 ms; the keep-alive is
// due every 5 ms. Where a keep-alive may come inside the message, a
// consecutive frame's transmit call waits until one has come, which shows
// that nothing holds it back; where it may not, none comes inside, and the
// one that was due goes out after the message's last frame.
TEST_P(KeepAliveAndSegmentedRequest, KeepAliveFramesInsideTheMessage) {
  const SharedIdCase& c = GetParam();
  Instance inst(TransParam(), SessionParam(2000, 5000, c.options));
  inst.peer.ScriptFcs({Fc(0, 0, 2)});
  std::atomic<size_t> keepAlivesSeen{0};
  std::atomic<int> consecutiveCalls{0};
  std::atomic<bool> cameInside{false};
  inst.SetHook([&](const _OXEL_FRAME* f, uint32_t, unsigned) -> uint32_t {
    if (f[0].id == c.keepAliveId && f[0].data[0] == 0x02 && f[0].data[1] == 0x3E)
      keepAlivesSeen.fetch_add(1);
    if (c.keepAliveInside && (f[0].data[0] & 0xF0) == 0x20 && ++consecutiveCalls == 3) {
      const size_t before = keepAlivesSeen.load();
      cameInside.store(Eventually([&] { return keepAlivesSeen.load() > before; }));
    }
    return 0u;
  });
  inst.TesterPresent(c.keepAliveId, 5, 1);
  ASSERT_TRUE(Eventually([&] { return keepAlivesSeen.load() >= 1; }));

  const Bytes message = Concat({{0x36, 0x01}, Pattern(300)});
  const _OXEL_RESPONSE r = inst.Request(message, 1); // suppressed: ends once sent
  EXPECT_EQ(r.status, OXEL_STATUS_SUPPRESS_RESPONSE);
  const size_t afterRequest = keepAlivesSeen.load();
  ASSERT_TRUE(Eventually([&] { return keepAlivesSeen.load() >= afterRequest + 2; }));
  inst.StopTesterPresent();

  const auto frames = inst.FramesOn(kSrc);
  const auto first = std::find_if(frames.begin(), frames.end(),
                                  [](const RecordedFrame& f) { return f.frame.data[0] >> 4 == 1; });
  ASSERT_NE(first, frames.end());
  auto last = first;
  std::vector<Bytes> request{DataOf(first->frame)};
  size_t inside = 0;
  for (auto it = first + 1; it != frames.end(); ++it) {
    if (IsKeepAlive(*it)) {
      ++inside;
      continue;
    }
    request.push_back(DataOf(it->frame));
    last = it;
  }
  // Keep-alive frames after the last consecutive frame are not inside.
  for (auto it = last + 1; it != frames.end(); ++it)
    inside -= IsKeepAlive(*it);
  std::string error;
  EXPECT_EQ(Reassemble(request, error), message) << error;
  if (c.keepAliveInside) {
    EXPECT_TRUE(cameInside.load()) << "the keep-alive was held back";
  } else {
    EXPECT_EQ(inside, 0u);
    EXPECT_TRUE(std::any_of(last + 1, frames.end(), IsKeepAlive))
        << "no keep-alive after the message";
  }
}

INSTANTIATE_TEST_SUITE_P(
    TesterPresent, KeepAliveAndSegmentedRequest,
    ::testing::Values(SharedIdCase{"IsoStrictKeepsItOut", OXEL_OPTION_ISO_STRICT, kSrc, false},
                      SharedIdCase{"IsoStrictOtherIdentifierRunsFree", OXEL_OPTION_ISO_STRICT,
                                   kKeepAlive, true},
                      SharedIdCase{"PlainRunsFree", 0, kSrc, true}),
    [](const ::testing::TestParamInfo<SharedIdCase>& p) { return std::string(p.param.name); });

} // namespace
