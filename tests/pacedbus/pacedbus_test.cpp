#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "oxel.h"
#include "pacedbus.h"
#include "simecu.h"
#include "testsupport.h"

namespace {

using oxeltest::Bytes;
using simecu::BitTiming;
using simecu::FrameBits;
using simecu::PacedBus;
using simecu::Side;
using simecu::Stuffing;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

_OXEL_FRAME FrameOf(uint8_t type, uint8_t len, uint32_t id = 0x7E0) {
  _OXEL_FRAME f{};
  f.id = id;
  f.type = type;
  f.len = len;
  std::memset(f.data, 0x55, std::min<size_t>(len, sizeof f.data));
  return f;
}

// ---------------------------------------------------------------------------
// Bit counts, counted by hand from the fields of ISO 11898-1 (intermission
// included).
//  classic, 11-bit id: 1 SOF + 11 id + RTR + IDE + r0 + 4 DLC + 8n + 15 CRC
//    + CRC delimiter + 2 ACK + 7 EOF + 3 IFS = 47 + 8n; stuffed region 34 + 8n
//  classic, 29-bit id: + SRR, 18 id bits, r1 = 67 + 8n; stuffed 54 + 8n
//  CAN FD, 11-bit id: nominal 17 (SOF .. BRS) + 13 (CRC delimiter .. IFS);
//    data 5 (ESI, DLC) + 8n + 4 stuff count + CRC-17 + 6 fixed stuff bits
//    (n <= 16), or CRC-21 + 7 fixed stuff bits
//  CAN FD, 29-bit id: nominal 36 + 13
struct BitsCase {
  const char* name;
  uint8_t type;
  uint8_t len;
  bool extended;
  Stuffing stuffing;
  FrameBits bits;
};

const BitsCase kBitsCases[] = {
    {"ClassicEmpty", 0, 0, false, Stuffing::None, {47, 0}},
    {"Classic3", 0, 3, false, Stuffing::None, {71, 0}},
    {"Classic8", 0, 8, false, Stuffing::None, {111, 0}},
    {"ClassicLenAbove8CarriesEight", 0, 12, false, Stuffing::None, {111, 0}},
    {"Classic8WorstCase", 0, 8, false, Stuffing::WorstCase, {135, 0}},
    {"ClassicEmptyWorstCase", 0, 0, false, Stuffing::WorstCase, {47 + 8, 0}},
    {"Extended8", 0, 8, true, Stuffing::None, {131, 0}},
    {"Extended8WorstCase", 0, 8, true, Stuffing::WorstCase, {160, 0}},
    {"Fd8", 1, 8, false, Stuffing::None, {30, 32 + 64}},
    {"Fd16Crc17", 1, 16, false, Stuffing::None, {30, 32 + 128}},
    {"Fd13RoundsTo16", 1, 13, false, Stuffing::None, {30, 32 + 128}},
    {"Fd20Crc21", 1, 20, false, Stuffing::None, {30, 37 + 160}},
    {"Fd33RoundsTo48", 1, 33, false, Stuffing::None, {30, 37 + 384}},
    {"Fd64", 1, 64, false, Stuffing::None, {30, 549}},
    {"FdExtended64", 1, 64, true, Stuffing::None, {49, 549}},
    // Stuffed dynamically: 17 + 5 + 512 = 534 bits, 133 stuff bits, of which
    // 4 fall in the 17 bits before the switch.
    {"Fd64WorstCase", 1, 64, false, Stuffing::WorstCase, {34, 549 + 129}},
};

class FrameBitsTest : public testing::TestWithParam<BitsCase> {};

TEST_P(FrameBitsTest, CountsTheFieldsOfTheFrame) {
  const BitsCase& c = GetParam();
  const FrameBits bits = simecu::CountFrameBits(FrameOf(c.type, c.len), c.extended, c.stuffing);
  EXPECT_EQ(bits.nominal, c.bits.nominal);
  EXPECT_EQ(bits.data, c.bits.data);
}

INSTANTIATE_TEST_SUITE_P(Frames, FrameBitsTest, testing::ValuesIn(kBitsCases),
                         [](const testing::TestParamInfo<BitsCase>& i) { return i.param.name; });

struct TimeCase {
  const char* name;
  uint8_t type;
  uint8_t len;
  uint32_t id;
  BitTiming timing;
  std::chrono::nanoseconds time;
};

const TimeCase kTimeCases[] = {
    {"Classic500k", 0, 8, 0x7E0, {500000, 0, false, Stuffing::None}, 222000ns},
    {"Classic1M", 0, 8, 0x7E0, {1000000, 0, false, Stuffing::None}, 111000ns},
    {"Classic1MWorstCase", 0, 8, 0x7E0, {1000000, 0, false, Stuffing::WorstCase}, 135000ns},
    {"IdAbove7FFIsExtended", 0, 8, 0x18DA00F1, {500000, 0, false, Stuffing::None}, 262000ns},
    {"ExtendedIdsOnTheBus", 0, 8, 0x7E0, {500000, 0, true, Stuffing::None}, 262000ns},
    // 30 bits at 500 kbit/s (60 us) and 549 at the data rate.
    {"Fd64At2M", 1, 64, 0x7E0, {500000, 2000000, false, Stuffing::None}, 334500ns},
    {"Fd64At5M", 1, 64, 0x7E0, {500000, 5000000, false, Stuffing::None}, 169800ns},
    {"Fd64At8M", 1, 64, 0x7E0, {500000, 8000000, false, Stuffing::None}, 128625ns},
    {"FdWithoutBitRateSwitch", 1, 64, 0x7E0, {500000, 0, false, Stuffing::None}, 1158000ns},
    // 47 + 8 * 3 = 71 bits at 1/3 Mbit/s: 213 us, rounded up.
    {"RoundedUp", 0, 3, 0x7E0, {333333, 0, false, Stuffing::None}, 213001ns},
};

class FrameTimeTest : public testing::TestWithParam<TimeCase> {};

TEST_P(FrameTimeTest, IsTheBitsAtTheirRates) {
  const TimeCase& c = GetParam();
  EXPECT_EQ(simecu::FrameTime(FrameOf(c.type, c.len, c.id), c.timing).count(), c.time.count());
}

INSTANTIATE_TEST_SUITE_P(Frames, FrameTimeTest, testing::ValuesIn(kTimeCases),
                         [](const testing::TestParamInfo<TimeCase>& i) { return i.param.name; });

// ---------------------------------------------------------------------------
// The bus itself.

struct Delivery {
  Side to;
  _OXEL_FRAME frame;
  Clock::time_point time;
};

class Recorder {
public:
  simecu::Receiver For(Side side) {
    return [this, side](const _OXEL_FRAME& f) {
      std::lock_guard<std::mutex> lock(m_);
      all_.push_back({side, f, Clock::now()});
      cv_.notify_all();
    };
  }
  bool WaitFor(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return all_.size() >= n; });
  }
  std::vector<Delivery> All() {
    std::lock_guard<std::mutex> lock(m_);
    return all_;
  }

private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Delivery> all_;
};

// Frames of both sides sent at once share the bus: each is delivered to the
// other side only after every frame carried before it and itself have had
// their full time, and each side's frames keep their order.
TEST(PacedBusTest, SerialisesBothSidesAtTheirFrameTimes) {
  const BitTiming timing{1000000, 0, false, Stuffing::None};
  Recorder rec;
  PacedBus bus(timing);
  bus.SetReceiver(Side::Tester, rec.For(Side::Tester));
  bus.SetReceiver(Side::Ecu, rec.For(Side::Ecu));

  std::vector<_OXEL_FRAME> fromTester;
  std::vector<_OXEL_FRAME> fromEcu;
  for (uint8_t i = 0; i < 10; ++i) {
    fromTester.push_back(oxeltest::MakeFrame(0x7E0, {i, 1, 2, 3, 4, 5, 6, 7}));
    fromEcu.push_back(oxeltest::MakeFrame(0x7E8, {i, 1, 2}));
  }
  const Clock::time_point t0 = Clock::now();
  bus.Send(Side::Tester, fromTester.data(), 10);
  bus.Send(Side::Ecu, fromEcu.data(), 10);
  ASSERT_TRUE(rec.WaitFor(20, 10s));
  ASSERT_TRUE(bus.WaitIdle(10s));

  const std::vector<Delivery> all = rec.All();
  ASSERT_EQ(all.size(), 20u);
  Clock::duration cumulative{};
  uint8_t nextToEcu = 0;
  uint8_t nextToTester = 0;
  for (const Delivery& d : all) {
    cumulative += simecu::FrameTime(d.frame, timing);
    EXPECT_GE(d.time - t0, cumulative);
    uint8_t& next = d.to == Side::Ecu ? nextToEcu : nextToTester;
    EXPECT_EQ(d.frame.id, d.to == Side::Ecu ? 0x7E0u : 0x7E8u);
    EXPECT_EQ(d.frame.data[0], next++);
  }
  // 10 frames of 111 us and 10 of 71 us.
  EXPECT_EQ(bus.BusyTime(), 1820us);
  EXPECT_EQ(bus.FramesCarried(), 20u);
  EXPECT_LT(all.back().time - t0, 2s);
}

TEST(PacedBusTest, StopDropsWaitingFramesAndCallsNoReceiverAfter) {
  Recorder rec;
  PacedBus bus({10000, 0, false, Stuffing::None}); // 11.1 ms per 8-byte frame
  bus.SetReceiver(Side::Ecu, rec.For(Side::Ecu));
  const std::vector<_OXEL_FRAME> frames(50, oxeltest::MakeFrame(0x7E0, Bytes(8, 0)));
  bus.Send(Side::Tester, frames.data(), 50);
  bus.Stop();
  const size_t delivered = rec.All().size();
  EXPECT_LT(delivered, 50u);
  bus.Send(Side::Tester, frames.data(), 1);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(rec.All().size(), delivered);
  EXPECT_TRUE(bus.WaitIdle(1s));
}

// ---------------------------------------------------------------------------
// A request of the tester to the simulated ECU over the paced bus takes at
// least the bus time of its frames.

struct RequestCase {
  const char* name;
  uint8_t version;
  uint8_t frameLen;
  BitTiming timing;
  uint16_t did;
  size_t answerLength; // 62 + did + data
  size_t frames;       // on the bus, both directions
};

const RequestCase kRequestCases[] = {
    // SF, FF, FC, 2 CF.
    {"Classic500kVin", 0, 8, {500000, 0, false, Stuffing::None}, 0xF190, 20, 5},
    // SF, escape FF (58 bytes), FC, 79 CF.
    {"Fd2M5000Bytes", 1, 64, {500000, 2000000, false, Stuffing::None}, 0x2000, 5003, 82},
};

class PacedRequestTest : public testing::TestWithParam<RequestCase> {};

TEST_P(PacedRequestTest, TakesAtLeastTheBusTimeOfItsFrames) {
  const RequestCase& c = GetParam();
  const uint8_t type = c.version == 1 ? 1 : 0;
  simecu::SimEcu ecu(simecu::Mode::Threaded);
  simecu::IsoTpConfig cfg;
  cfg.frameType = type;
  cfg.maxFrameLen = c.frameLen;
  ecu.SetConfig(cfg);

  const uint32_t h = OXEL_Init(0);
  ASSERT_NE(h, OXEL_INVALID_HANDLE);
  {
    PacedBus bus(c.timing); // stopped before the ECU and the instance go
    bus.ConnectEcu(ecu);
    bus.ConnectTester(h);
    _OXEL_SESSION_PARAM session = oxeltest::SessionParam(2000, 5000, OXEL_OPTION_EVENT_WAIT);
    _OXEL_TRANS_PARAM trans = oxeltest::TransParam(c.version, c.frameLen, 2, 0xCC);
    trans.frame_type = type;
    OXEL_SetParam(h, OXEL_PARAM_SESSION, &session);
    OXEL_SetParam(h, OXEL_PARAM_TRANSPORT, &trans);
    OXEL_SetTransmitHandler(h, &bus, &PacedBus::TransmitHandler);

    const uint8_t did[2] = {static_cast<uint8_t>(c.did >> 8), static_cast<uint8_t>(c.did)};
    const _OXEL_REQUEST req = oxeltest::MakeRequest(0x7E0, 0x7E8, 0x22, did, 2);
    _OXEL_RESPONSE rsp{};
    const Clock::time_point t0 = Clock::now();
    OXEL_Request(h, &req, &rsp);
    const Clock::duration elapsed = Clock::now() - t0;
    ASSERT_EQ(rsp.status, OXEL_STATUS_OK);
    EXPECT_EQ(rsp.data_len + 1, c.answerLength);
    ASSERT_TRUE(bus.WaitIdle(5s));

    // The bus time of every frame the ECU took and sent, computed afresh.
    Clock::duration busTime{};
    size_t frames = 0;
    for (const auto& f : ecu.Received())
      busTime += simecu::FrameTime(f.frame, c.timing), ++frames;
    for (const auto& f : ecu.Sent())
      busTime += simecu::FrameTime(f.frame, c.timing), ++frames;
    EXPECT_EQ(frames, c.frames);
    EXPECT_EQ(bus.FramesCarried(), c.frames);
    EXPECT_EQ(bus.BusyTime(), busTime);
    EXPECT_GE(elapsed, busTime);
    EXPECT_LT(elapsed, busTime + 2s);
    OXEL_SetTransmitHandler(h, nullptr, nullptr);
  }
  OXEL_Release(h);
}

INSTANTIATE_TEST_SUITE_P(Buses, PacedRequestTest, testing::ValuesIn(kRequestCases),
                         [](const testing::TestParamInfo<RequestCase>& i) { return i.param.name; });

} // namespace
