// SPDX-License-Identifier: MIT
// Reception: single frames of both forms, first frames, consecutive frames
// with their sequence and block rules, this side's flow control frames, and
// the guards against a peer that lies about lengths or repeats itself.
//
// Most cases run a real exchange: the request goes out, the scripted peer
// answers with the frames under test. A frame that must be ignored is
// followed by a known "sentinel" answer; frames are handled in order, so the
// answer the exchange returns tells whether the frame under test was taken.
#include <atomic>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "peer.h"

namespace rxtest {
namespace {

constexpr uint8_t kSid = 0x22;
constexpr uint8_t kPos = 0x62;

// Frame as the peer sends it: bytes and the len field (bytes beyond the given
// data up to len are padding 0x55, so a too-short len is just a shorter list).
Bytes Padded(Bytes b, size_t len) {
  b.resize(len, 0x55);
  return b;
}

const Bytes kSentinel{0x03, kPos, 0x5E, 0x5E};
const Bytes kSentinelMessage{kPos, 0x5E, 0x5E};

Bytes Message(const Bench::Outcome& o) {
  Bytes m{o.response.response_sid};
  const Bytes d = ResponseData(o.response);
  m.insert(m.end(), d.begin(), d.end());
  return m;
}

// ---------------------------------------------------------------------------
// Single frames and first frames that must be taken or ignored.

struct FrameCase {
  const char* name;
  Bytes frame;         // exactly as it goes on the bus (its size is len)
  Bytes delivered;     // the message the exchange must return; the sentinel when ignored
  size_t flowControls; // our flow control frames the frame causes
};

void PrintTo(const FrameCase& c, std::ostream* os) {
  *os << c.name;
}

std::vector<FrameCase> FrameCases() {
  const Bytes nine = Pattern(9, 0xA0);
  return {
      {"sf_short_padded", Padded({0x03, kPos, 0xBB, 0xCC}, 8), {kPos, 0xBB, 0xCC}, 0},
      {"sf_short_exact_length", {0x03, kPos, 0xBB, 0xCC}, {kPos, 0xBB, 0xCC}, 0},
      {"sf_short_seven", {0x07, kPos, 1, 2, 3, 4, 5, 6}, {kPos, 1, 2, 3, 4, 5, 6}, 0},
      {"sf_short_truncated", {0x03, kPos, 0xBB}, kSentinelMessage, 0},
      {"sf_pci_only", {0x01}, kSentinelMessage, 0},
      {"sf_escape_ten", Concat({{0x00, 0x0A, kPos}, nine}), Concat({{kPos}, nine}), 0},
      {"sf_escape_ten_in_64", Padded(Concat({{0x00, 0x0A, kPos}, nine}), 64),
       Concat({{kPos}, nine}), 0},
      {"sf_escape_sixty_two", Concat({{0x00, 0x3E, kPos}, Pattern(61)}),
       Concat({{kPos}, Pattern(61)}), 0},
      {"sf_escape_longer_than_frame", Concat({{0x00, 0x0B, kPos}, nine}), kSentinelMessage, 0},
      {"sf_escape_without_length", {0x00}, kSentinelMessage, 0},
      {"sf_escape_length_only", {0x00, 0x05}, kSentinelMessage, 0},
      {"sf_escape_zero_length", {0x00, 0x00, kPos}, kSentinelMessage, 0},
      // First frames that announce no more than they carry would put more
      // bytes into the message than it is long: ignored, no flow control.
      {"ff_length_equal_carried", Padded({0x10, 0x06, kPos}, 8), kSentinelMessage, 0},
      {"ff_length_below_carried", Padded({0x10, 0x02, kPos}, 8), kSentinelMessage, 0},
      {"ff_length_zero_12bit_short", Padded({0x10, 0x00, 0x00, 0x00}, 6), kSentinelMessage, 0},
      {"ff_escape_length_equal_carried", Padded({0x10, 0x00, 0, 0, 0, 2, kPos}, 8),
       kSentinelMessage, 0},
      {"ff_canfd_length_equal_carried", Padded({0x10, 0x3E, kPos}, 64), kSentinelMessage, 0},
      {"ff_pci_only", {0x10, 0x14}, kSentinelMessage, 0},
      // Taken first frames without their consecutive frames: the sentinel,
      // a single frame, still completes the exchange, after our flow control.
      {"ff_taken", Padded({0x10, 0x14, kPos}, 8), kSentinelMessage, 1},
      {"ff_escape_taken", Padded({0x10, 0x00, 0, 0, 0x10, 0, kPos}, 8), kSentinelMessage, 1},
      // Unknown protocol control information.
      {"pci_4", Padded({0x43, kPos, 1, 2}, 8), kSentinelMessage, 0},
      {"pci_F", Padded({0xF3, kPos, 1, 2}, 8), kSentinelMessage, 0},
  };
}

class FrameReception : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FrameReception, TakenOrIgnoredExactly) {
  const FrameCase& c = GetParam();
  _OXEL_TRANS_PARAM tp = TransParam(1, 64);
  Bench bench(Mode::Api, tp, SessionParam(2000));
  bench.OnFrames(0, {c.frame, kSentinel});

  const auto o = bench.Request(kSid, {0x01});
  ASSERT_EQ(o.response.status, OXEL_STATUS_OK);
  ASSERT_EQ(o.response.positive, 1);
  EXPECT_EQ(Hex(Message(o)), Hex(c.delivered));
  EXPECT_EQ(bench.FlowControls().size(), c.flowControls);
  EXPECT_EQ(bench.logs.Count("CANTransport Rx: " + Hex(c.delivered)), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, FrameReception, ::testing::ValuesIn(FrameCases()),
                         [](const auto& p) { return std::string(p.param.name); });

// The empty single frame: nothing is delivered, yet the receiver reports a
// completed message (an exchange examines the queue, finds it empty and goes
// back to waiting).
TEST(EmptySingleFrame, CompletesWithoutDelivering) {
  Bench bench(Mode::Inner);
  const Bytes frame{0x00, 0x00, 0x55};
  bench.Receiver().OnSingleFrame(frame.data(), static_cast<uint32_t>(frame.size()), oxel::SysNow());
  EXPECT_EQ(bench.Receiver().State(), oxel::RX_COMPLETE);
  EXPECT_FALSE(bench.logs.Contains("CANTransport Rx:"));
}

// ---------------------------------------------------------------------------
// First frames straight into the receiver: the announced length, the bytes
// kept, and the flow control frame.

struct FirstFrameCase {
  const char* name;
  Bytes frame;
  bool taken;
  uint32_t length;   // MessageLength() after it
  uint32_t received; // Received() after it
};

void PrintTo(const FirstFrameCase& c, std::ostream* os) {
  *os << c.name;
}

class FirstFrameUnit : public ::testing::TestWithParam<FirstFrameCase> {};

TEST_P(FirstFrameUnit, LengthAndFlowControl) {
  const FirstFrameCase& c = GetParam();
  _OXEL_TRANS_PARAM tp = TransParam(1, 64);
  tp.block_size = 4;
  tp.st_min = 0x14;
  tp.fill_byte = 0xAA;
  Bench bench(Mode::Inner, tp);
  _OXEL_ADDRESS_PARAM address{};
  address.src = kSrc;
  address.dst = kDst;
  bench.SetParam(OXEL_PARAM_ADDRESS, &address);

  bench.Receiver().OnFirstFrame(c.frame.data(), static_cast<uint32_t>(c.frame.size()),
                                oxel::SysNow());
  EXPECT_EQ(oxel::ReceiverProbe::MessageLength(bench.Receiver()), c.length);
  EXPECT_EQ(oxel::ReceiverProbe::Received(bench.Receiver()), c.received);
  const auto sent = bench.Sent();
  if (c.taken) {
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Hex(sent[0]), "30 04 14 AA AA AA AA AA");
    EXPECT_EQ(uint32_t{bench.rec.Frames()[0].frame.id}, kSrc);
    EXPECT_EQ(bench.Receiver().State(), oxel::RX_CONSECUTIVE);
    EXPECT_EQ(oxel::ReceiverProbe::FlowStep(bench.Receiver()), oxel::STEP_FLOW_CONTROL);
  } else {
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(bench.Receiver().State(), oxel::RX_IDLE);
    EXPECT_EQ(oxel::ReceiverProbe::FlowStep(bench.Receiver()), oxel::STEP_NONE);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FirstFrameUnit,
    ::testing::Values(
        FirstFrameCase{"ff_19", Concat({{0x10, 0x13}, Pattern(6)}), true, 19, 6},
        FirstFrameCase{"ff_seven_carrying_six", Concat({{0x10, 0x07}, Pattern(6)}), true, 7, 6},
        FirstFrameCase{"ff_4095", Concat({{0x1F, 0xFF}, Pattern(6)}), true, 4095, 6},
        FirstFrameCase{"ff_escape_4096", Concat({{0x10, 0x00, 0x00, 0x00, 0x10, 0x00}, Pattern(2)}),
                       true, 4096, 2},
        FirstFrameCase{"ff_escape_4g", Concat({{0x10, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}, Pattern(58)}),
                       true, 0xFFFFFFFFu, 58},
        FirstFrameCase{"ff_canfd_64", Concat({{0x10, 0x40}, Pattern(62)}), true, 64, 62},
        FirstFrameCase{"ff_escape_header_only", {0x10, 0x00, 0x00, 0x00, 0x10, 0x00}, false, 0, 0},
        FirstFrameCase{"ff_escape_five", {0x10, 0x00, 0x00, 0x00, 0x10}, false, 0, 0},
        FirstFrameCase{"ff_two_bytes", {0x10, 0x13}, false, 0, 0},
        FirstFrameCase{"ff_equal_carried", Concat({{0x10, 0x06}, Pattern(6)}), false, 0, 0},
        FirstFrameCase{"ff_below_carried", Concat({{0x10, 0x05}, Pattern(6)}), false, 0, 0},
        FirstFrameCase{"ff_canfd_equal_carried", Concat({{0x10, 0x3E}, Pattern(62)}), false, 0, 0},
        FirstFrameCase{"ff_escape_equal_carried",
                       Concat({{0x10, 0x00, 0x00, 0x00, 0x00, 0x02}, Pattern(2)}), false, 0, 0},
        FirstFrameCase{"ff_escape_zero", Concat({{0x10, 0x00, 0x00, 0x00, 0x00, 0x00}, Pattern(2)}),
                       false, 0, 0}),
    [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// Segmented answers through the exchange: the message comes out byte for
// byte, and our flow control frames are exactly 30 BS STmin + 5 fill bytes,
// once per message with BS 0, after every BS consecutive frames otherwise.

struct SegmentedCase {
  const char* name;
  uint32_t length;   // whole message, response SID included
  uint8_t frameLen;  // the peer's frames
  uint8_t blockSize; // ours
  size_t flowControls;
};

void PrintTo(const SegmentedCase& c, std::ostream* os) {
  *os << c.name;
}

class SegmentedReception : public ::testing::TestWithParam<SegmentedCase> {};

TEST_P(SegmentedReception, ReassembledExactly) {
  const SegmentedCase& c = GetParam();
  _OXEL_TRANS_PARAM tp = TransParam(1, 64);
  tp.block_size = c.blockSize;
  tp.st_min = 0x00;
  tp.fill_byte = 0x77;
  Bench bench(Mode::Api, tp, SessionParam(3000));
  const Bytes message = Answer(kSid, c.length);
  bench.OnMessage(0, message, c.frameLen, c.blockSize);

  const auto o = bench.Request(kSid, {0xF1, 0x90});
  ASSERT_EQ(o.response.status, OXEL_STATUS_OK);
  ASSERT_EQ(o.response.response_sid, kPos);
  ASSERT_EQ(uint32_t{o.response.data_len}, c.length - 1);
  EXPECT_TRUE(ResponseData(o.response) == Bytes(message.begin() + 1, message.end()));

  const auto fcs = bench.FlowControls();
  EXPECT_EQ(fcs.size(), c.flowControls);
  const Bytes fc{0x30, c.blockSize, 0x00, 0x77, 0x77, 0x77, 0x77, 0x77};
  for (const auto& f : fcs)
    EXPECT_EQ(Hex(f), Hex(fc));
  for (const auto& f : bench.rec.Frames())
    EXPECT_EQ(uint32_t{f.frame.id}, kSrc);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SegmentedReception,
    ::testing::Values(
        SegmentedCase{"len20_bs0", 20, 8, 0, 1}, SegmentedCase{"len40_bs2", 40, 8, 2, 3},
        SegmentedCase{"len41_bs2", 41, 8, 2, 3}, SegmentedCase{"len125_sn_wraps_bs0", 125, 8, 0, 1},
        SegmentedCase{"len125_bs3", 125, 8, 3, 6}, SegmentedCase{"len4095_bs0", 4095, 8, 0, 1},
        SegmentedCase{"len4096_escape_bs0", 4096, 8, 0, 1},
        SegmentedCase{"len5000_canfd_escape_bs0", 5000, 64, 0, 1},
        SegmentedCase{"len5000_canfd_escape_bs8", 5000, 64, 8, 10},
        SegmentedCase{"len65536_canfd_bs0", 65536, 64, 0, 1},
        SegmentedCase{"len65536_classic_bs0", 65536, 8, 0, 1},
        SegmentedCase{"len65536_classic_bs255", 65536, 8, 255, 37}),
    [](const auto& p) { return std::string(p.param.name); });

// The worked example: FF 10 13 + 6 bytes, CF 21 and CF 22 of 7 bytes each;
// 19 bytes make the message, so the last byte of CF 22 is not part of it.
TEST(SegmentedReceptionExample, NineteenBytesAndOurFlowControl) {
  _OXEL_TRANS_PARAM tp = TransParam();
  tp.st_min = 0x0A;
  tp.block_size = 0x05;
  tp.fill_byte = 0x5A;
  Bench bench(Mode::Api, tp, SessionParam(2000));
  bench.OnFrames(0, {{0x10, 0x13, kPos, 0xF1, 0x90, 0x01, 0x02, 0x03}});
  bench.OnFrames(1, {{0x21, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A},
                     {0x22, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0xEE}});

  const auto o = bench.Request(kSid, {0xF1, 0x90});
  ASSERT_EQ(o.response.status, OXEL_STATUS_OK);
  EXPECT_EQ(Hex(ResponseData(o.response)), "F1 90 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10");
  const auto frames = bench.rec.Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(uint32_t{frames[1].frame.id}, kSrc);
  EXPECT_EQ(Hex(DataOf(frames[1].frame)), "30 05 0A 5A 5A 5A 5A 5A");
  EXPECT_TRUE(bench.logs.Contains(
      "CANTransport Rx: 62 F1 90 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10"));
}

// ---------------------------------------------------------------------------
// Consecutive frames the receiver must not take.

// The sequence: after the first frame only SN 1 continues; a 2 is dropped
// and its bytes never show in the message.
TEST(ConsecutiveFrameRules, OutOfSequenceFrameIsIgnored) {
  Bench bench(Mode::Api, TransParam(), SessionParam(2000));
  const Bytes message = Answer(kSid, 20);
  const auto frames = Segment(message); // FF, 21, 22
  ASSERT_EQ(frames.size(), 3u);
  bench.OnFrames(0, {frames[0]});
  bench.OnFrames(1, {Padded({0x22}, 8), Padded({0x23}, 8), frames[1],
                     Padded({0x21}, 8) /* repeat of 1: now out of sequence */, frames[2]});
  const auto o = bench.Request(kSid);
  ASSERT_EQ(o.response.status, OXEL_STATUS_OK);
  EXPECT_EQ(Hex(Message(o)), Hex(message));
}

// A second first frame in the middle of a message starts over with its own
// length; the bytes of the first one are gone.
TEST(ConsecutiveFrameRules, SecondFirstFrameRestarts) {
  Bench bench(Mode::Api, TransParam(), SessionParam(2000));
  const Bytes first = Answer(kSid, 30, 0x40);
  const Bytes second = Answer(kSid, 20, 0x90);
  const auto a = Segment(first);
  const auto b = Segment(second);
  bench.OnFrames(0, {a[0]});
  bench.OnFrames(1, {a[1], b[0]});                               // our FC for a
  bench.OnFrames(2, std::vector<Bytes>(b.begin() + 1, b.end())); // our FC for b
  const auto o = bench.Request(kSid);
  ASSERT_EQ(o.response.status, OXEL_STATUS_OK);
  EXPECT_EQ(Hex(Message(o)), Hex(second));
  EXPECT_EQ(bench.FlowControls().size(), 2u);
}

// With BS 2, a consecutive frame sent before the peer could have seen our
// second flow control frame (here: queued while our first one was still
// being handed over) is stale; the block it would fill starts with that FC.
TEST(ConsecutiveFrameRules, FrameOlderThanOurFlowControlIsIgnored) {
  _OXEL_TRANS_PARAM tp = TransParam();
  tp.block_size = 2;
  Bench bench(Mode::Api, tp, SessionParam(2000));
  const Bytes message = Answer(kSid, 34); // FF + 4 CFs
  const auto f = Segment(message);
  ASSERT_EQ(f.size(), 5u);
  Bytes stale = f[3];
  for (size_t i = 1; i < stale.size(); ++i)
    stale[i] = 0xEE;
  bench.OnFrames(0, {f[0]});
  bench.OnFrames(1, {f[1], f[2], stale}); // stamped before our second FC
  bench.OnFrames(2, {f[3], f[4]});
  const auto o = bench.Request(kSid);
  ASSERT_EQ(o.response.status, OXEL_STATUS_OK);
  EXPECT_EQ(Hex(Message(o)), Hex(message));
  EXPECT_EQ(bench.FlowControls().size(), 2u);
}

// The same rule on the receiver itself with explicit time stamps: a frame
// stamped a nanosecond before our flow control frame went out is ignored,
// one stamped after it is taken.
TEST(ConsecutiveFrameRules, ExplicitStampBeforeFlowControl) {
  _OXEL_TRANS_PARAM tp = TransParam();
  tp.block_size = 2;
  Bench bench(Mode::Inner, tp, SessionParam(3000));
  const Bytes message = Answer(kSid, 34);
  const auto f = Segment(message);
  Bytes stale = f[3];
  for (size_t i = 1; i < stale.size(); ++i)
    stale[i] = 0xEE;

  Bench::Outcome o;
  std::thread exchange([&] { o = bench.Request(kSid); });
  ASSERT_TRUE(bench.rec.WaitForFrames(1)); // the request is out, the exchange waits
  // This thread now plays the dispatch thread: no frame is pushed to the driver.
  auto& rx = bench.Receiver();
  auto feed = [&](const Bytes& b, oxel::SysTime t) {
    rx.OnConsecutiveFrame(b.data(), static_cast<uint32_t>(b.size()), t);
  };
  rx.OnFirstFrame(f[0].data(), static_cast<uint32_t>(f[0].size()), oxel::SysNow());
  feed(f[1], oxel::SysNow());
  const oxel::SysTime beforeSecondFc = oxel::SysNow();
  feed(f[2], oxel::SysNow()); // completes the block: our second FC goes out
  EXPECT_EQ(bench.FlowControls().size(), 2u);
  const uint32_t received = oxel::ReceiverProbe::Received(rx);
  feed(stale, beforeSecondFc - std::chrono::nanoseconds(1));
  EXPECT_EQ(oxel::ReceiverProbe::Received(rx), received);
  feed(f[3], oxel::SysNow());
  EXPECT_EQ(oxel::ReceiverProbe::Received(rx), received + 7);
  feed(f[4], oxel::SysNow());
  exchange.join();
  ASSERT_EQ(o.response.status, OXEL_STATUS_OK);
  EXPECT_EQ(Hex(Message(o)), Hex(message));
}

// Our flow control frame cannot be sent: the exchange ends with a send
// failure, and the consecutive frames the peer sends anyway change nothing.
TEST(ConsecutiveFrameRules, FailedFlowControlEndsTheExchange) {
  for (uint8_t options : {uint8_t{0}, uint8_t{OXEL_OPTION_EVENT_WAIT}}) {
    SCOPED_TRACE("options " + std::to_string(options));
    Bench bench(Mode::Api, TransParam(), SessionParam(3000, 3000, options));
    const auto f = Segment(Answer(kSid, 20));
    bench.OnFrames(0, {f[0]});
    bench.OnFrames(1, {f[1], f[2]}, /*result=*/1);
    const auto o = bench.Request(kSid);
    EXPECT_EQ(RecordHex(o.response), RecordHex(Record(OXEL_STATUS_SEND_FAIL)));
    EXPECT_LT(o.MsAfterSend(bench.rec.Frames()), 1000.0);
    EXPECT_TRUE(bench.logs.Contains("response=send fail"));
    EXPECT_FALSE(bench.logs.Contains("CANTransport Rx:"));
  }
}

TEST(ConsecutiveFrameRules, FramesAfterFailedFlowControlChangeNothing) {
  Bench bench(Mode::Inner);
  _OXEL_ADDRESS_PARAM address{};
  address.src = kSrc;
  address.dst = kDst;
  bench.SetParam(OXEL_PARAM_ADDRESS, &address);
  bench.On(0, {}, 1); // our flow control frame fails
  const auto f = Segment(Answer(kSid, 20));
  auto& rx = bench.Receiver();
  rx.OnFirstFrame(f[0].data(), static_cast<uint32_t>(f[0].size()), oxel::SysNow());
  EXPECT_EQ(rx.State(), oxel::RX_ERROR);
  EXPECT_EQ(oxel::ReceiverProbe::FlowStep(rx), oxel::STEP_NONE);
  for (size_t i = 1; i < f.size(); ++i)
    rx.OnConsecutiveFrame(f[i].data(), static_cast<uint32_t>(f[i].size()), oxel::SysNow());
  EXPECT_EQ(oxel::ReceiverProbe::Received(rx), 6u);
  EXPECT_EQ(rx.State(), oxel::RX_ERROR);
}

// Consecutive frames without a first frame (nothing to continue) and a
// consecutive frame of the PCI byte alone are ignored.
TEST(ConsecutiveFrameRules, NoMessageToContinue) {
  Bench bench(Mode::Api, TransParam(), SessionParam(2000));
  bench.OnFrames(0, {Padded({0x21, kPos, 1, 2}, 8), {0x21}, kSentinel});
  const auto o = bench.Request(kSid);
  ASSERT_EQ(o.response.status, OXEL_STATUS_OK);
  EXPECT_EQ(Hex(Message(o)), Hex(kSentinelMessage));
  EXPECT_TRUE(bench.FlowControls().empty());
}

// ---------------------------------------------------------------------------
// Peers that lie or repeat.

// Consecutive frames after the message is complete (a repeat of the next
// sequence number) deliver nothing again: the next request gets its own
// answer, not the old message.
TEST(PeerSafety, LateFramesDoNotRedeliverACompleteMessage) {
  Bench bench(Mode::Api, TransParam(), SessionParam(2000));
  const Bytes first = Answer(kSid, 20, 0x10);
  bench.OnMessage(0, first);
  const auto o1 = bench.Request(kSid);
  ASSERT_EQ(o1.response.status, OXEL_STATUS_OK);
  EXPECT_EQ(Hex(Message(o1)), Hex(first));

  bench.Reset();
  // FF, 21, 22 were used: 23 is the sequence number the receiver expects.
  bench.OnFrames(0, {Padded({0x23, 0xEE}, 8), Padded({0x24, 0xEE}, 8), kSentinel});
  const auto o2 = bench.Request(kSid);
  ASSERT_EQ(o2.response.status, OXEL_STATUS_OK);
  EXPECT_EQ(Hex(Message(o2)), Hex(kSentinelMessage));
  EXPECT_EQ(bench.logs.Count("CANTransport Rx: " + Hex(first)), 1u);
}

// A first frame announcing 4 GiB and then silence: the exchange ends after
// the consecutive-frame timeout, and memory follows the bytes that came, not
// the length announced.
TEST(PeerSafety, HugeAnnouncedLengthCostsNothing) {
  _OXEL_TRANS_PARAM tp = TransParam(1, 64);
  Bench bench(Mode::Inner, tp, SessionParam(100));
  bench.OnFrames(0, {Concat({{0x10, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}, Pattern(58)})});
  const auto o = bench.Request(kSid);
  EXPECT_EQ(RecordHex(o.response), RecordHex(Record(OXEL_STATUS_TIMEOUT)));
  const auto frames = bench.rec.Frames();
  ASSERT_EQ(frames.size(), 2u); // request, our FC
  const double sinceFc = std::chrono::duration<double, std::milli>(o.end - frames[1].time).count();
  EXPECT_GE(sinceFc, 1000.0);
  EXPECT_LT(sinceFc, 3000.0);
  EXPECT_TRUE(bench.logs.Contains("wait for consecutive frame timeout 1000ms"));
  EXPECT_FALSE(bench.logs.Contains("wait for response frame timeout"));
  EXPECT_EQ(oxel::ReceiverProbe::MessageLength(bench.Receiver()), 0xFFFFFFFFu);
  EXPECT_EQ(oxel::ReceiverProbe::Received(bench.Receiver()), 58u);
  EXPECT_LE(oxel::ReceiverProbe::BufferCapacity(bench.Receiver()), 64u * 1024u);
}

// A peer that keeps sending consecutive frames out of sequence does not hold
// the exchange: only frames that continue the message restart the 1000 ms
// wait for the next one.
TEST(PeerSafety, FramesOutOfSequenceDoNotExtendTheWait) {
  Bench bench(Mode::Inner, TransParam(), SessionParam(100));
  const auto frames = Segment(Answer(kSid, 40));
  bench.OnFrames(0, {frames[0]});
  std::atomic<bool> done{false};
  std::thread noise([&] {
    // Pacing of the stimulus, not a synchronisation: a wrong frame every
    // 300 ms for 2.4 s, long past the point where the wait must end.
    for (int i = 0; i < 8 && !done.load(); ++i) {
      std::this_thread::sleep_for(300ms);
      bench.Push(Padded({0x25, 0xEE}, 8));
    }
  });
  const auto o = bench.Request(kSid);
  done.store(true);
  noise.join();
  EXPECT_EQ(RecordHex(o.response), RecordHex(Record(OXEL_STATUS_TIMEOUT)));
  const auto sent = bench.rec.Frames();
  ASSERT_GE(sent.size(), 2u); // request, our FC
  const double sinceFc = std::chrono::duration<double, std::milli>(o.end - sent[1].time).count();
  EXPECT_GE(sinceFc, 1000.0);
  EXPECT_LT(sinceFc, 2000.0);
  EXPECT_TRUE(bench.logs.Contains("wait for consecutive frame timeout 1000ms"));
}

// ---------------------------------------------------------------------------
// The peer's flow control frames reach the transmitter only while it sends,
// and only when they are long enough to carry BS and STmin.

TEST(PeerFlowControl, ShortOrUnexpectedFrameChangesNothing) {
  _OXEL_TRANS_PARAM tp = TransParam();
  tp.block_size = 3;
  tp.tx_st_min = 0;
  Bench bench(Mode::Inner, tp);
  _OXEL_ADDRESS_PARAM address{};
  address.src = kSrc;
  address.dst = kDst;
  bench.SetParam(OXEL_PARAM_ADDRESS, &address);
  auto& tx = oxel::TransportProbe::TransmittorOf(bench.Transport());
  using Probe = oxel::TransmittorProbe;
  auto handedOver = [&] { return Probe::LastFlowControl(tx); };
  const Probe::HandedOver before = handedOver();
  ASSERT_EQ(Probe::LastFlowControl(tx).count, 0u);

  // Nothing is being sent: step 0xFF.
  ASSERT_EQ(Probe::Step(tx), oxel::STEP_NONE);
  const Bytes fc{0x30, 0x07, 0x09};
  tx.HandOver(fc.data(), 3, oxel::SysNow());
  EXPECT_TRUE(before == handedOver());

  // While a first frame waits for its flow control: a 2-byte frame is
  // ignored, a full one is taken.
  Probe::HandedOver duringShort{};
  Probe::HandedOver duringFull{};
  bench.rec.SetHook([&](const _OXEL_FRAME* f, uint32_t, unsigned) -> uint32_t {
    if ((f[0].data[0] & 0xF0) == 0x10) {
      // As the dispatch thread would: with the frames' receive time.
      const oxel::SysTime received = oxel::SysNow();
      const Bytes shortFc{0x30, 0x05};
      tx.HandOver(shortFc.data(), 2, received);
      duringShort = handedOver();
      const Bytes full{0x30, 0x00, 0x00};
      tx.HandOver(full.data(), 3, received);
      duringFull = Probe::LastFlowControl(tx);
    }
    return 0;
  });
  const Bytes message = Pattern(20);
  ASSERT_EQ(bench.Transport().Send(message.data(), 20), 0u);
  EXPECT_TRUE(before == duringShort);
  EXPECT_EQ(duringFull.count, 1u);
  EXPECT_EQ(duringFull.blockSize, 0);
  EXPECT_EQ(bench.Sent().size(), 3u); // FF, then both CFs in one batch (BS 0 now)
  EXPECT_EQ(bench.rec.CallSizes(), (std::vector<uint32_t>{1, 2}));

  // Sending is over: step 0xFF again, nothing changes.
  const Probe::HandedOver after = handedOver();
  ASSERT_EQ(Probe::Step(tx), oxel::STEP_NONE);
  tx.HandOver(fc.data(), 3, oxel::SysNow());
  EXPECT_TRUE(after == handedOver());
}

// ---------------------------------------------------------------------------
// Consecutive frames that wait in the driver's queue. The peer pushes them
// from its own thread, one by one, as a host's receive thread does; the
// driver's bound is set far beyond the test, so every frame handled early
// was released by a frame that needed prompt work.

// A peer thread's replies, `stepMs` apart, starting `firstMs` after the call.
std::vector<Bench::Reply> Paced(const std::vector<Bytes>& frames, uint32_t firstMs,
                                uint32_t stepMs) {
  std::vector<Bench::Reply> replies;
  for (size_t i = 0; i < frames.size(); ++i)
    replies.push_back({firstMs + static_cast<uint32_t>(i) * stepMs, frames[i]});
  return replies;
}

struct HeldRunCase {
  const char* name;
  uint8_t blockSize;
  uint8_t options;
};

void PrintTo(const HeldRunCase& c, std::ostream* os) {
  *os << c.name;
}

class HeldConsecutiveFrames : public ::testing::TestWithParam<HeldRunCase> {};

TEST_P(HeldConsecutiveFrames, ReassembledInOrderWithOurFlowControlAfterEachBlock) {
  const HeldRunCase& c = GetParam();
  _OXEL_TRANS_PARAM tp = TransParam();
  tp.block_size = c.blockSize;
  Bench bench(Mode::Inner, tp, SessionParam(2000, 5000, c.options));
  bench.Driver().SetHoldBound(std::chrono::minutes(10));
  const Bytes message = Answer(kSid, 125); // FF and 17 CFs, the SN wraps
  const auto steps = Blocks(Segment(message, 8), c.blockSize);
  bench.OnFrames(0, steps[0]);
  for (size_t i = 1; i < steps.size(); ++i)
    bench.On(static_cast<unsigned>(i), Paced(steps[i], 1, 1));

  const auto o = bench.Request(kSid, {0xF1, 0x90});
  ASSERT_EQ(o.response.status, OXEL_STATUS_OK);
  ASSERT_EQ(uint32_t{o.response.data_len}, 124u);
  EXPECT_TRUE(ResponseData(o.response) == Bytes(message.begin() + 1, message.end()));
  // One flow control frame for the first frame and one after every full
  // block: a block's last frame was not left waiting behind the others.
  EXPECT_EQ(bench.FlowControls().size(), steps.size() - 1);
  EXPECT_LT(o.MsAfterSend(bench.rec.Frames()), 60000.0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HeldConsecutiveFrames,
    ::testing::Values(HeldRunCase{"bs0_poll", 0, 0}, HeldRunCase{"bs3_poll", 3, 0},
                      HeldRunCase{"bs0_event_wait", 0, OXEL_OPTION_EVENT_WAIT},
                      HeldRunCase{"bs4_event_wait", 4, OXEL_OPTION_EVENT_WAIT}),
    [](const auto& p) { return std::string(p.param.name); });

class HeldFrameTimeout : public ::testing::TestWithParam<uint8_t> {};

// Two consecutive frames arrive and wait in the queue; then the peer falls
// silent. The 1000 ms wait for the next frame counts from the second frame's
// arrival, as if it had been handled then, not from our flow control frame.
TEST_P(HeldFrameTimeout, CountsFromTheArrivalOfTheLastFrame) {
  Bench bench(Mode::Inner, TransParam(), SessionParam(2000, 5000, GetParam()));
  bench.Driver().SetHoldBound(std::chrono::minutes(10));
  const auto frames = Segment(Answer(kSid, 40), 8); // FF and 5 CFs
  bench.OnFrames(0, {frames[0]});
  bench.On(1, {{50, frames[1]}, {600, frames[2]}});

  const auto o = bench.Request(kSid, {0xF1, 0x90});
  EXPECT_EQ(o.response.status, OXEL_STATUS_TIMEOUT);
  const auto sent = bench.rec.Frames();
  ASSERT_EQ(sent.size(), 2u); // the request and our flow control frame
  const double sinceFc = std::chrono::duration<double, std::milli>(o.end - sent[1].time).count();
  EXPECT_GE(sinceFc, 1600.0);
  EXPECT_TRUE(bench.logs.Contains("wait for consecutive frame timeout 1000ms"));
  bench.Reset();
}

INSTANTIATE_TEST_SUITE_P(Modes, HeldFrameTimeout,
                         ::testing::Values(uint8_t{0}, uint8_t{OXEL_OPTION_EVENT_WAIT}),
                         [](const auto& p) { return p.param ? "event_wait" : "poll"; });

} // namespace
} // namespace rxtest
