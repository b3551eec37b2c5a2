// SPDX-License-Identifier: MIT
// What happens around a running request must not change it: the rest of an
// earlier answer that completes during it is not its answer, and alone flow
// control started or stopped meanwhile leaves its addressing and its flow
// control alone.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "peer.h"

namespace rxtest {
namespace {

// ---------------------------------------------------------------------------
// A message that began before the request

class StaleFirstFrame : public ::testing::TestWithParam<uint8_t> {};

// 22 F1 90 gets the first frame and one consecutive frame of its answer and
// is stopped; during the next request, 22 F1 8C, the rest of the F190 answer
// arrives and then the F18C answer. The F190 message is complete only during
// the second request, but its first frame came before that request began.
TEST_P(StaleFirstFrame, IsNeverTakenAsTheAnswer) {
  Bench bench(Mode::Api, TransParam(), SessionParam(1000, 5000, GetParam()));
  const Bytes f190 = Concat({{0x62, 0xF1, 0x90}, Pattern(17)});
  const auto frames = Segment(f190); // FF, CF 21, CF 22
  ASSERT_EQ(frames.size(), 3u);
  bench.rec.SetHook([&](const _OXEL_FRAME* f, uint32_t, unsigned call) -> uint32_t {
    switch (call) {
    case 0: // 22 F1 90
      bench.Push(frames[0]);
      break;
    case 1: // our flow control frame: one consecutive frame, then the stop
      bench.Push(frames[1]);
      bench.Stop();
      break;
    case 2: // 22 F1 8C: the rest of the old answer, then the real one
      EXPECT_EQ(Hex(DataOf(f[0])), "03 22 F1 8C");
      bench.Push(frames[2]);
      bench.Push({0x06, 0x62, 0xF1, 0x8C, 0x31, 0x32, 0x33});
      break;
    default:
      break;
    }
    return 0u;
  });
  const auto first = bench.Request(0x22, {0xF1, 0x90});
  EXPECT_EQ(first.response.status, OXEL_STATUS_CANCEL);

  const auto second = bench.Request(0x22, {0xF1, 0x8C});
  ASSERT_EQ(second.response.status, OXEL_STATUS_OK);
  EXPECT_EQ(second.response.response_sid, 0x62);
  EXPECT_EQ(Hex(ResponseData(second.response)), "F1 8C 31 32 33");
}

INSTANTIATE_TEST_SUITE_P(WaitModes, StaleFirstFrame,
                         ::testing::Values(uint8_t{0}, uint8_t{OXEL_OPTION_EVENT_WAIT}),
                         [](const auto& p) { return p.param == 0 ? "poll" : "event"; });

// ---------------------------------------------------------------------------
// Alone flow control during a request

constexpr uint32_t kAloneSrc = 0x7E1;
constexpr uint32_t kAloneDst = 0x7E9;
const Bytes kProbe{0x10, 0x40, 1, 2, 3, 4, 5, 6}; // a first frame: our FC shows it was taken

struct AloneCase {
  const char* name;
  bool stopAfterStart;    // StopAloneFlowControl follows the start during the request
  bool aloneOnAfterwards; // alone flow control answers on kAloneSrc/kAloneDst afterwards
};

std::ostream& operator<<(std::ostream& os, const AloneCase& c) {
  return os << c.name;
}

class AloneFlowControlDuringRequest : public ::testing::TestWithParam<AloneCase> {};

// While 22 F1 90 waits for its answer on kSrc/kDst, alone flow control is
// started on other identifiers (and maybe stopped again). The answer's first
// frame on kDst still gets our flow control frame on kSrc and the request
// completes; the start acts once the request has ended.
TEST_P(AloneFlowControlDuringRequest, LeavesTheRequestAlone) {
  const AloneCase& c = GetParam();
  Bench bench(Mode::Api, TransParam(), SessionParam(2000));
  const Bytes answer = Concat({{0x62, 0xF1, 0x90}, Pattern(17)});
  const auto frames = Segment(answer);
  bench.rec.SetHook([&](const _OXEL_FRAME*, uint32_t, unsigned call) -> uint32_t {
    if (call == 0) { // the request: alone flow control changes, then the answer begins
      EXPECT_EQ(bench.StartAlone(kAloneSrc, kAloneDst), OXEL_STATUS_OK);
      if (c.stopAfterStart)
        bench.StopAlone();
      bench.Push(frames[0]);
    } else if (call == 1) { // our flow control frame
      bench.Push(frames[1]);
      bench.Push(frames[2]);
    }
    return 0u;
  });
  const auto o = bench.Request(0x22, {0xF1, 0x90});
  ASSERT_EQ(o.response.status, OXEL_STATUS_OK);
  EXPECT_EQ(Hex(ResponseData(o.response)), Hex(Bytes(answer.begin() + 1, answer.end())));
  const auto sent = bench.rec.Frames();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(uint32_t{sent[1].frame.id}, kSrc);
  EXPECT_EQ(sent[1].frame.data[0], 0x30);

  bench.rec.SetHook(nullptr);
  bench.rec.Clear();
  bench.Push(kProbe, kAloneDst);
  if (c.aloneOnAfterwards) {
    ASSERT_TRUE(bench.rec.WaitForFrames(1));
    EXPECT_EQ(uint32_t{bench.rec.Frames()[0].frame.id}, kAloneSrc);
  } else {
    // A probe on the request's identifier would be refused too; a later start
    // shows that the refused probe did not come late.
    ASSERT_EQ(bench.StartAlone(kAloneSrc, kAloneDst), OXEL_STATUS_OK);
    bench.Push(kProbe, kAloneDst);
    ASSERT_TRUE(bench.rec.WaitForFrames(1));
    EXPECT_EQ(bench.rec.Frames().size(), 1u);
  }
  bench.StopAlone();
  EXPECT_TRUE(bench.logs.Contains("Alone Flow Control waits for the request to end"));
}

INSTANTIATE_TEST_SUITE_P(Cases, AloneFlowControlDuringRequest,
                         ::testing::Values(AloneCase{"StartActsAfterTheRequest", false, true},
                                           AloneCase{"StopAfterStartCancelsIt", true, false}),
                         [](const ::testing::TestParamInfo<AloneCase>& p) {
                           return std::string(p.param.name);
                         });

} // namespace
} // namespace rxtest
