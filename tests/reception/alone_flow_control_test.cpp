// SPDX-License-Identifier: MIT
// Alone flow control: with no request running, first frames from the peer on
// the given identifier are answered with our flow control frames so that a
// peer can finish sending; the messages themselves are not delivered.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "peer.h"

namespace rxtest {
namespace {

constexpr uint32_t kAloneSrc = 0x700;
constexpr uint32_t kAloneDst = 0x708;

TEST(AloneFlowControlStart, ResultByHandle) {
  Bench bench(Mode::Api);
  EXPECT_EQ(OXEL_StartAloneFlowControl(bench.handle, kAloneSrc, kAloneDst), OXEL_STATUS_OK);
  EXPECT_TRUE(bench.logs.Contains("Start Alone Flow Control"));

  const uint32_t empty = OXEL_Init(1); // holds a slot, has no transports
  ASSERT_NE(empty, OXEL_INVALID_HANDLE);
  EXPECT_EQ(OXEL_StartAloneFlowControl(empty, kAloneSrc, kAloneDst), OXEL_STATUS_OTHER_ERROR);
  const uint32_t freed = OXEL_Init(0);
  ASSERT_NE(freed, OXEL_INVALID_HANDLE);
  OXEL_Release(freed);
  EXPECT_EQ(OXEL_StartAloneFlowControl(freed, kAloneSrc, kAloneDst), OXEL_STATUS_OTHER_ERROR);
  OXEL_Release(empty);
  EXPECT_EQ(OXEL_StartAloneFlowControl(100, kAloneSrc, kAloneDst), OXEL_STATUS_OTHER_ERROR);
  EXPECT_EQ(OXEL_StartAloneFlowControl(OXEL_INVALID_HANDLE, kAloneSrc, kAloneDst),
            OXEL_STATUS_OTHER_ERROR);
  EXPECT_EQ(bench.logs.Count("Start Alone Flow Control"), 1u);
}

_OXEL_TRANS_PARAM AloneParams() {
  _OXEL_TRANS_PARAM tp = TransParam();
  tp.block_size = 2;
  tp.st_min = 0x05;
  tp.fill_byte = 0x33;
  return tp;
}

const Bytes kOurFc{0x30, 0x02, 0x05, 0x33, 0x33, 0x33, 0x33, 0x33};

// A probe: a first frame whose flow control shows that every frame pushed
// before it has been handled (frames are handled in order).
const Bytes kProbe{0x10, 0x40, 1, 2, 3, 4, 5, 6};

// A whole segmented message with no request running: one FC per block on
// our identifier, and the message is not traced as received.
TEST(AloneFlowControl, AnswersFirstFramesWithoutRequest) {
  Bench bench(Mode::Api, AloneParams());
  ASSERT_EQ(bench.StartAlone(kAloneSrc, kAloneDst), OXEL_STATUS_OK);
  const auto steps = Blocks(Segment(Answer(0x22, 40)), 2); // FF, 2 CFs, 2 CFs, 1 CF
  ASSERT_EQ(steps.size(), 4u);
  for (unsigned i = 1; i < steps.size(); ++i) {
    std::vector<Bench::Reply> replies;
    for (const auto& f : steps[i])
      replies.push_back({0, f, kAloneDst});
    bench.On(i - 1, replies);
  }
  bench.Push(steps[0][0], kAloneDst);
  ASSERT_TRUE(bench.rec.WaitForFrames(3));
  bench.Push(kProbe, kAloneDst);
  ASSERT_TRUE(bench.rec.WaitForFrames(4));

  const auto frames = bench.rec.Frames();
  ASSERT_EQ(frames.size(), 4u);
  for (const auto& f : frames) {
    EXPECT_EQ(uint32_t{f.frame.id}, kAloneSrc);
    EXPECT_EQ(Hex(DataOf(f.frame)), Hex(kOurFc));
  }
  EXPECT_FALSE(bench.logs.Contains("CANTransport Rx:"));
  EXPECT_EQ(bench.logs.Count("OnReceive: 0x708"), 7u); // FF, 5 CFs, probe
}

// Frames on other identifiers, and every frame after the stop, are refused
// at the door; a restart takes frames again.
TEST(AloneFlowControl, StopRefusesLaterFrames) {
  Bench bench(Mode::Api, AloneParams());
  ASSERT_EQ(bench.StartAlone(kAloneSrc, kAloneDst), OXEL_STATUS_OK);
  bench.Push(kProbe, kAloneDst);
  ASSERT_TRUE(bench.rec.WaitForFrames(1));

  bench.Push(kProbe, kDst); // not our identifier
  bench.StopAlone();
  EXPECT_TRUE(bench.logs.Contains("Stop Alone Flow Control"));
  bench.Push(kProbe, kAloneDst);
  EXPECT_EQ(bench.logs.Count("OnReceive:"), 1u);

  ASSERT_EQ(bench.StartAlone(kAloneSrc, kAloneDst), OXEL_STATUS_OK);
  bench.Push(kProbe, kAloneDst);
  ASSERT_TRUE(bench.rec.WaitForFrames(2));
  EXPECT_EQ(bench.logs.Count("OnReceive:"), 2u);
  EXPECT_EQ(bench.rec.Frames().size(), 2u); // nothing of the refused frames came late
}

// Every frame of a connection carries the frame type its driver accepts:
// the type of the last type-2 call (alone flow control's start, every
// request). A type-1 call that changes frame_type meanwhile reaches neither
// the frames taken nor our flow control frames that answer them; both change
// together at the next request.
TEST(AloneFlowControl, FlowControlCarriesTheTypeTheConnectionAccepts) {
  const std::pair<uint8_t, uint8_t> table[] = {{1, 0}, {0, 1}};
  for (const auto& [started, changedTo] : table) {
    SCOPED_TRACE("frame_type " + std::to_string(started) + " then " + std::to_string(changedTo));
    _OXEL_TRANS_PARAM tp = AloneParams();
    tp.frame_type = started;
    Bench bench(Mode::Api, tp, SessionParam(1000));
    ASSERT_EQ(bench.StartAlone(kAloneSrc, kAloneDst), OXEL_STATUS_OK);
    tp.frame_type = changedTo;
    bench.SetTrans(tp);

    bench.Push(kProbe, kAloneDst, changedTo); // not yet the connection's type: refused
    bench.Push(kProbe, kAloneDst, started);
    ASSERT_TRUE(bench.rec.WaitForFrames(1));
    auto frames = bench.rec.Frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].frame.type, started);
    EXPECT_EQ(Hex(DataOf(frames[0].frame)), Hex(kOurFc));
    EXPECT_EQ(bench.logs.Count("OnReceive: "), 1u);

    // The request's own type-2 call takes the new type for both directions.
    bench.Reset();
    bench.On(0, {{0, {0x02, 0x7E, 0x00}, kDst, changedTo}});
    const auto o = bench.Request(0x3E, {0x00});
    ASSERT_EQ(o.response.status, OXEL_STATUS_OK);
    bench.Push(kProbe, kDst, changedTo);
    ASSERT_TRUE(bench.rec.WaitForFrames(2));
    frames = bench.rec.Frames();
    ASSERT_EQ(frames.size(), 2u);
    for (const auto& f : frames)
      EXPECT_EQ(f.frame.type, changedTo) << Hex(DataOf(f.frame));
  }
}

// A request changes the identifiers to its own and leaves them so, even
// with alone flow control on.
class AloneFlowControlAndRequest : public ::testing::TestWithParam<Mode> {};

TEST_P(AloneFlowControlAndRequest, RequestIdentifiersStay) {
  Bench bench(GetParam(), AloneParams(), SessionParam(1000));
  ASSERT_EQ(bench.StartAlone(kAloneSrc, kAloneDst), OXEL_STATUS_OK);
  bench.On(0, {{0, {0x02, 0x7E, 0x00}}});
  const auto o = bench.Request(0x3E, {0x00});
  ASSERT_EQ(o.response.status, OXEL_STATUS_OK);
  EXPECT_EQ(o.response.response_sid, 0x7E);
  if (GetParam() == Mode::Inner) {
    const _OXEL_ADDRESS_PARAM address = bench.Driver().Address();
    EXPECT_EQ(uint32_t{address.src}, kSrc);
    EXPECT_EQ(uint32_t{address.dst}, kDst);
  }

  bench.Reset();
  const size_t received = bench.logs.Count("OnReceive:");
  bench.Push(kProbe, kAloneDst); // the old identifier: refused
  EXPECT_EQ(bench.logs.Count("OnReceive:"), received);
  bench.Push(kProbe, kDst); // the request's: taken, answered on the request's src
  ASSERT_TRUE(bench.rec.WaitForFrames(1));
  const auto frames = bench.rec.Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(uint32_t{frames[0].frame.id}, kSrc);
  EXPECT_EQ(Hex(DataOf(frames[0].frame)), Hex(kOurFc));
}

INSTANTIATE_TEST_SUITE_P(Modes, AloneFlowControlAndRequest,
                         ::testing::Values(Mode::Api, Mode::Inner),
                         [](const auto& p) { return p.param == Mode::Api ? "api" : "inner"; });

} // namespace
} // namespace rxtest
