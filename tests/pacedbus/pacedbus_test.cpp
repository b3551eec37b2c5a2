// SPDX-License-Identifier: MIT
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

// The time of a frame, and the flags a trace gives it: a CAN FD frame sets
// BRS exactly when its data phase runs faster than its arbitration phase,
// and without it the whole frame runs at the nominal rate.
struct TimeCase {
  const char* name;
  uint8_t type;
  uint8_t len;
  uint32_t id;
  BitTiming timing;
  std::chrono::nanoseconds time;
  uint8_t fdFlags;
};

const TimeCase kTimeCases[] = {
    {"Classic500k", 0, 8, 0x7E0, {500000, 0, false, Stuffing::None}, 222000ns, 0},
    {"Classic1M", 0, 8, 0x7E0, {1000000, 0, false, Stuffing::None}, 111000ns, 0},
    {"Classic1MWorstCase", 0, 8, 0x7E0, {1000000, 0, false, Stuffing::WorstCase}, 135000ns, 0},
    {"IdAbove7FFIsExtended", 0, 8, 0x18DA00F1, {500000, 0, false, Stuffing::None}, 262000ns, 0},
    {"ExtendedIdsOnTheBus", 0, 8, 0x7E0, {500000, 0, true, Stuffing::None}, 262000ns, 0},
    // A classic frame on a bus with a data rate: no switch.
    {"ClassicOnAnFdBus", 0, 8, 0x7E0, {500000, 2000000, false, Stuffing::None}, 222000ns, 0},
    // 30 bits at 500 kbit/s (60 us) and 549 at the data rate.
    {"Fd64At2M", 1, 64, 0x7E0, {500000, 2000000, false, Stuffing::None}, 334500ns, 1},
    {"Fd64At5M", 1, 64, 0x7E0, {500000, 5000000, false, Stuffing::None}, 169800ns, 1},
    {"Fd64At8M", 1, 64, 0x7E0, {500000, 8000000, false, Stuffing::None}, 128625ns, 1},
    {"FdWithoutBitRateSwitch", 1, 64, 0x7E0, {500000, 0, false, Stuffing::None}, 1158000ns, 0},
    {"FdDataRateEqualToNominal",
     1,
     64,
     0x7E0,
     {500000, 500000, false, Stuffing::None},
     1158000ns,
     0},
    {"FdDataRateBelowNominalStaysNominal",
     1,
     64,
     0x7E0,
     {500000, 250000, false, Stuffing::None},
     1158000ns,
     0},
    // 47 + 8 * 3 = 71 bits at 1/3 Mbit/s: 213 us, rounded up.
    {"RoundedUp", 0, 3, 0x7E0, {333333, 0, false, Stuffing::None}, 213001ns, 0},
};

class FrameTimeTest : public testing::TestWithParam<TimeCase> {};

TEST_P(FrameTimeTest, IsTheBitsAtTheirRates) {
  const TimeCase& c = GetParam();
  const _OXEL_FRAME f = FrameOf(c.type, c.len, c.id);
  EXPECT_EQ(simecu::FrameTime(f, c.timing).count(), c.time.count());
  EXPECT_EQ(simecu::FdFlags(f, c.timing), c.fdFlags);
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

// Entries added on the bus thread, waited for and read by the test.
template <typename Entry> class Recording {
public:
  void Add(const Entry& entry) {
    std::lock_guard<std::mutex> lock(m_);
    all_.push_back(entry);
    cv_.notify_all();
  }
  bool WaitFor(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return all_.size() >= n; });
  }
  std::vector<Entry> All() {
    std::lock_guard<std::mutex> lock(m_);
    return all_;
  }

private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Entry> all_; // guarded by m_
};

// Every frame delivered to a side, with the moment of its delivery.
class Recorder : public Recording<Delivery> {
public:
  simecu::Receiver For(Side side) {
    return [this, side](const _OXEL_FRAME& f) { Add({side, f, Clock::now()}); };
  }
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

// Every frame the tap sees, with its stamp and the moment the tap ran.
struct Seen {
  Side from;
  _OXEL_FRAME frame;
  Clock::time_point end;
  Clock::time_point at;
};

class WireRecorder : public Recording<Seen> {
public:
  simecu::WireTap Tap() {
    return [this](Side from, const _OXEL_FRAME& f, Clock::time_point end) {
      Add({from, f, end, Clock::now()});
    };
  }
};

// A block of frames queued at once leaves the bus one frame time apart: each
// frame is stamped at the end of its own time on the wire, not when it was
// queued, and the tap never runs before that end.
TEST(PacedBusTest, WireTapStampsEachFrameAtTheEndOfItsTimeOnTheWire) {
  const BitTiming timing{500000, 2000000, false, Stuffing::None};
  WireRecorder wire;
  Recorder rec;
  PacedBus bus(timing);
  bus.SetWireTap(wire.Tap());
  bus.SetReceiver(Side::Ecu, rec.For(Side::Ecu));
  std::vector<_OXEL_FRAME> block;
  for (const uint8_t len : std::vector<uint8_t>{64, 64, 12, 64, 8})
    block.push_back(FrameOf(1, len));

  const Clock::time_point before = Clock::now();
  bus.Send(Side::Tester, block.data(), static_cast<uint32_t>(block.size()));
  const Clock::time_point after = Clock::now();
  ASSERT_TRUE(rec.WaitFor(block.size(), 10s));

  const std::vector<Seen> seen = wire.All();
  ASSERT_EQ(seen.size(), block.size());
  const Clock::time_point start = seen[0].end - simecu::FrameTime(block[0], timing);
  EXPECT_GE(start, before);
  EXPECT_LE(start, after);
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].from, Side::Tester);
    EXPECT_EQ(seen[i].frame.len, block[i].len) << i;
    EXPECT_GE(seen[i].at, seen[i].end) << i;
    if (i > 0) {
      EXPECT_EQ((seen[i].end - seen[i - 1].end).count(),
                simecu::FrameTime(block[i], timing).count())
          << i;
    }
  }
  // The receiver runs after the tap, for every frame.
  const std::vector<Delivery> delivered = rec.All();
  ASSERT_EQ(delivered.size(), seen.size());
  for (size_t i = 0; i < seen.size(); ++i)
    EXPECT_GE(delivered[i].time, seen[i].at) << i;
}

// A frame its sender decided to send earlier than it queued it (a simulated
// ECU whose thread woke late) takes the bus from that moment on the
// schedule; a frame queued while the bus is busy starts when it falls free.
// The idle time between frames is split into the bus's own late delivery and
// the turnaround of the side whose frame came next.
TEST(PacedBusTest, FramesTakeTheBusWhenTheyWereDueAndIdleTimeIsSplitBySide) {
  const BitTiming timing{1000000, 0, false, Stuffing::None};
  WireRecorder wire;
  PacedBus bus(timing);
  bus.SetWireTap(wire.Tap());
  const _OXEL_FRAME request = oxeltest::MakeFrame(0x7E0, {0x02, 0x10, 0x03});
  const _OXEL_FRAME answer = oxeltest::MakeFrame(0x7E8, {0x02, 0x50, 0x03});

  const Clock::time_point due = Clock::now() - 50ms;
  bus.Send(Side::Ecu, &answer, 1, due);
  ASSERT_TRUE(wire.WaitFor(1, 10s));
  EXPECT_EQ(wire.All()[0].end, due + simecu::FrameTime(answer, timing));

  bus.ResetCounters();
  bus.Send(Side::Tester, &request, 1);
  ASSERT_TRUE(wire.WaitFor(2, 10s));
  // Due before the request has left the bus: no gap between the two.
  bus.Send(Side::Ecu, &answer, 1, wire.All()[1].end - 1us);
  ASSERT_TRUE(wire.WaitFor(3, 10s));
  // Due only now, after the request's delivery: a gap, the ECU's.
  bus.Send(Side::Ecu, &answer, 1, Clock::now());
  ASSERT_TRUE(wire.WaitFor(4, 10s));
  ASSERT_TRUE(bus.WaitIdle(10s));

  const std::vector<Seen> seen = wire.All();
  EXPECT_EQ(seen[2].end - seen[1].end, simecu::FrameTime(answer, timing));
  const Clock::duration gap = seen[3].end - simecu::FrameTime(answer, timing) - seen[2].end;
  EXPECT_GT(gap, 0ns);
  const PacedBus::Idle idle = bus.IdleTime();
  EXPECT_EQ(idle.gaps[0], 0u);
  EXPECT_EQ(idle.gaps[1], 1u);
  EXPECT_EQ(idle.turnaround[0], 0ns);
  EXPECT_EQ(idle.lateDelivery + idle.turnaround[1], gap);
}

// The simulated ECU schedules from the arrival of what it answers: an answer
// is due when its request arrived, even when the ECU's thread gets to it
// only much later (here: still busy with the request before).
TEST(PacedBusTest, SimulatedEcuAnswersAreDueWhenTheirRequestArrived) {
  std::mutex m;
  std::condition_variable cv;
  bool holding = false;                  // guarded by m
  bool release = false;                  // guarded by m
  std::vector<Clock::time_point> due;    // guarded by m
  std::vector<Clock::time_point> handed; // guarded by m
  // Declared after what its service and sink use: its thread is joined
  // before they go, also when an ASSERT below returns early.
  simecu::SimEcu ecu(simecu::Mode::Threaded);
  ecu.SetService([&](const Bytes& request) {
    // The first request holds the ECU's thread until the test lets it go.
    if (request[1] == 0x01) {
      std::unique_lock<std::mutex> lock(m);
      holding = true;
      cv.notify_all();
      cv.wait_for(lock, 10s, [&] { return release; });
    }
    return simecu::Reply{{{0x50, request[1]}}};
  });
  ecu.SetTimedSink([&](const _OXEL_FRAME&, Clock::time_point at) {
    std::lock_guard<std::mutex> lock(m);
    due.push_back(at);
    handed.push_back(Clock::now());
    cv.notify_all();
  });
  const _OXEL_FRAME first = oxeltest::MakeFrame(0x7E0, {0x02, 0x10, 0x01});
  const _OXEL_FRAME second = oxeltest::MakeFrame(0x7E0, {0x02, 0x10, 0x03});
  ecu.OnFrames(&first, 1);
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return holding; }));
  }
  const Clock::time_point before = Clock::now();
  ecu.OnFrames(&second, 1);
  const Clock::time_point after = Clock::now();
  {
    std::unique_lock<std::mutex> lock(m);
    release = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return due.size() == 2; }));
    EXPECT_GE(due[1], before);
    EXPECT_LE(due[1], after);
    EXPECT_GT(handed[1], after);
  }
  EXPECT_TRUE(ecu.WaitIdle(10s));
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
