// SPDX-License-Identifier: MIT
// The transport object around the driver: its parameter records (what each
// copy holds, when the driver sees them), a stop before any request, and
// teardown while its threads are busy.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "candriver.h"
#include "cantransport.h"
#include "control.h"
#include "drivertest.h"
#include "oxel.h"
#include "probes.h"
#include "testsupport.h"

namespace {

using namespace oxeltest;
using namespace drivertest;
using oxel::CANDriver;
using oxel::CANTransport;

// Registering the environment is the only purpose of this variable, hence the maybe_unused.
// GoogleTest takes ownership of the object and deletes it, so nothing here may free it.
[[maybe_unused]] auto* const kQuietLog = ::testing::AddGlobalTestEnvironment(new QuietLog);

// Compares the whole memory of two records, reserved fields included, so a record has to be copied
// complete to pass. It is meant for plain records only, since any padding bytes would be compared
// too.
template <typename Record> bool SameBytes(const Record& a, const Record& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// The record is taken by value, so SetParam gets the address of a temporary copy and callers can
// pass the result of TransParam directly. Anything SetParam wrote into the record would not reach
// the caller.
void SetTrans(oxel::ITransport& t, _OXEL_TRANS_PARAM p) {
  t.SetParam(OXEL_PARAM_TRANSPORT, &p);
}

// ---------------------------------------------------------------------------
// Life

TEST(CANTransportLife, GetDriverIsTheSameForTheWholeLife) {
  CANTransport transport;
  CANDriver* const driver = transport.GetDriver();
  ASSERT_NE(driver, nullptr);
  oxel::ITransport& base = transport;
  EXPECT_EQ(base.GetDriver(), driver);

  auto session = SessionParam(50);
  transport.SetParam(OXEL_PARAM_SESSION, &session);
  SetTrans(transport, TransParam(1, 64));
  auto address = Address(kSrc, kDst);
  transport.SetParam(OXEL_PARAM_ADDRESS, &address);
  EXPECT_EQ(transport.GetDriver(), driver);

  // A request without a transmit callback fails to send, at once.
  const _OXEL_REQUEST request{kSrc, kDst, 0, 0x3E, {0, 0}, nullptr, 0};
  _OXEL_RESPONSE response{};
  transport.Request(&request, &response);
  EXPECT_EQ(response.status, OXEL_STATUS_SEND_FAIL);
  transport.Stop();
  EXPECT_EQ(transport.GetDriver(), driver);
  EXPECT_EQ(base.GetDriver(), driver);
}

// ---------------------------------------------------------------------------
// Parameter records

TEST(CANTransportParam, FcTimeoutIsClampedBesideTheRecordAsGiven) {
  // Pairs of the value given and the limit expected. Zero selects 1000, 1 to 19 rise to 20, and
  // values above 10000 fall to 10000; the rows sit on both sides of each bound.
  const std::pair<uint16_t, uint16_t> table[] = {
      {0, 1000}, {1, 20}, {19, 20}, {20, 20}, {10000, 10000}, {10001, 10000}, {65535, 10000}};
  CANTransport transport;
  for (const auto& [given, clamped] : table) {
    SCOPED_TRACE("fc_timeout " + std::to_string(given));
    // The other fields get distinct values as well, so that the byte comparison below notices a
    // field that was dropped or swapped on the way.
    auto p = TransParam(1, 16, 2, 0x55);
    p.block_size = 4;
    p.st_min = 9;
    p.frame_type = 1;
    p.fixed_st_min = 1;
    p.tx_st_min = 3;
    p.fc_timeout = given;
    SetTrans(transport, p);

    // One snapshot holds the record as given and the clamped time limit.
    const oxel::ConfigPtr config = transport.Config();
    // The clamp must not leak into the record: for 65535, trans.fc_timeout still reads 65535 while
    // fcTimeout counts 10000.
    EXPECT_TRUE(SameBytes(config->trans, p));
    EXPECT_EQ(config->fcTimeout.count(), clamped);
  }
}

TEST(CANTransportParam, AddressRecordIsCompletedAndConfiguresTheDriver) {
  // The trace has to be captured from the start, because the number of "OnReceive: " lines is how
  // this test tells a frame that was taken from one that was dropped.
  LogCapture log;
  Recorder rec;
  CANTransport transport;
  CANDriver& driver = *transport.GetDriver();
  driver.SetTransmitHandler(&rec, &Recorder::Transmit);
  SetTrans(transport, TransParam(1, 16, 0, 0xCC));
  // Replaces the record set just before. The address must later be completed with frame_type 2
  // from this one, not with the value of the first.
  auto p = TransParam(1, 16, 0, 0xCC);
  p.frame_type = 2;
  SetTrans(transport, p);

  // The two 0xEE arguments are markers for frame_type and max_frame_len. SetParam has to overwrite
  // them with 2 and 16 from the transport record, whatever the caller put there.
  _OXEL_ADDRESS_PARAM address = Address(0x18DA10F1, 0x18DAF110, 0xEE, 0xEE);
  address.reserved[0] = 0xAB;
  address.reserved[1] = 0xCD;
  transport.SetParam(OXEL_PARAM_ADDRESS, &address);
  // Bytes 8 and 9 come back as stored; the rest of the record is left alone.
  EXPECT_EQ(Val(address.src), 0x18DA10F1u);
  EXPECT_EQ(Val(address.dst), 0x18DAF110u);
  EXPECT_EQ(address.frame_type, 2);
  EXPECT_EQ(address.max_frame_len, 16);
  EXPECT_EQ(address.reserved[0], 0xAB);
  EXPECT_EQ(address.reserved[1], 0xCD);

  const _OXEL_ADDRESS_PARAM inDriver = driver.Address();
  EXPECT_EQ(Val(inDriver.src), 0x18DA10F1u);
  EXPECT_EQ(Val(inDriver.dst), 0x18DAF110u);
  EXPECT_EQ(inDriver.frame_type, 2);
  EXPECT_EQ(inDriver.max_frame_len, 16);

  // Only dst with type byte 2 is taken.
  driver.requesting = true;
  struct Row {
    uint32_t id;
    uint8_t type;
    bool taken;
  };
  // The first row matches in both id and type. The second has the transport's own src as its id,
  // and the last two have the right id with the wrong type, so each condition is seen to fail
  // alone.
  for (const Row& row : {Row{0x18DAF110, 2, true}, Row{0x18DA10F1, 2, false},
                         Row{0x18DAF110, 0, false}, Row{0x18DAF110, 1, false}}) {
    SCOPED_TRACE(std::to_string(row.id) + "/" + std::to_string(row.type));
    const _OXEL_FRAME f = MakeFrame(row.id, {0x01, 0x7E}, row.type);
    // The count is taken anew for each row, since lines of earlier rows stay in the log. A taken
    // frame adds exactly one line and a dropped one adds none.
    const size_t before = log.Count("OnReceive: ");
    driver.OnReceive(&f);
    EXPECT_EQ(log.Count("OnReceive: "), before + (row.taken ? 1 : 0));
  }

  // A 40-byte message: a first frame of 16 bytes, then after the peer's flow
  // control one batch that the driver cuts at 16 bytes (16 + 12).
  rec.SetHook([&](const _OXEL_FRAME* f, uint32_t, unsigned) -> uint32_t {
    // A high nibble of 1 marks a first frame. The flow control is pushed from inside the transmit
    // callback, so it can arrive before Send starts to wait for it. It says continue, with no
    // block limit and no separation time, and carries type 2 because the driver drops other types.
    if ((f[0].data[0] & 0xF0) == 0x10) {
      const _OXEL_FRAME fc = MakeFrame(0x18DAF110, {0x30, 0x00, 0x00}, 2);
      driver.OnReceive(&fc);
    }
    return 0;
  });
  const Bytes message = Pattern(40);
  ASSERT_EQ(transport.Send(message.data(), 40), 0u);
  EXPECT_EQ(rec.CallSizes(), (std::vector<uint32_t>{1, 2}));
  const auto calls = rec.RawCalls();
  ASSERT_EQ(calls.size(), 2u);
  // The first frame spends 2 of its 16 bytes on the header and carries 14 of the message. The
  // remaining 26 go as 15 and 11, each behind one header byte, which gives lengths 16 and 12: 14 +
  // 15 + 11 = 40.
  const std::vector<std::vector<uint8_t>> lens = {{16}, {16, 12}};
  for (size_t call = 0; call < 2; ++call)
    for (size_t i = 0; i < lens[call].size(); ++i) {
      SCOPED_TRACE("call " + std::to_string(call) + ", record " + std::to_string(i));
      const RawRecord r = DecodeRecord(calls[call], i);
      EXPECT_EQ(r.id, 0x18DA10F1u);
      EXPECT_EQ(r.type, 0); // frame_type 2 sends type 0
      EXPECT_EQ(r.len, lens[call][i]);
    }
  const auto frames = rec.Frames();
  ASSERT_EQ(frames.size(), 3u);
  // The first frame holds the message length in 12 bits, here 0x028, split over the low nibble of
  // byte 0 and byte 1. The consecutive frames then count 1 and 2 in their low nibble.
  EXPECT_EQ(frames[0].frame.data[0], 0x10);
  EXPECT_EQ(frames[0].frame.data[1], 40);
  EXPECT_EQ(frames[1].frame.data[0], 0x21);
  EXPECT_EQ(frames[2].frame.data[0], 0x22);
}

TEST(CANTransportParam, TransportRecordReachesTheDriverAtTheNextAddressChange) {
  CANTransport transport;
  CANDriver& driver = *transport.GetDriver();
  auto p = TransParam(1, 16);
  p.frame_type = 2;
  SetTrans(transport, p);
  auto address = Address(kSrc, kDst);
  transport.SetParam(OXEL_PARAM_ADDRESS, &address);
  ASSERT_EQ(driver.Address().frame_type, 2);

  p = TransParam(1, 64);
  p.frame_type = 1;
  SetTrans(transport, p);
  // At this point the two copies differ: the transport's snapshot already has frame_type 1, while
  // the driver goes on with 2 and 16 from the last address change. A host that changes the
  // transport record must set the address again for the driver to follow.
  EXPECT_EQ(transport.Config()->trans.frame_type, 1);
  EXPECT_EQ(driver.Address().frame_type, 2);
  EXPECT_EQ(driver.Address().max_frame_len, 16);

  // Zeros go in for type and length, so the 1 and 64 read back can only come from the newer
  // transport record.
  address = Address(0x700, 0x708, 0, 0);
  transport.SetParam(OXEL_PARAM_ADDRESS, &address);
  EXPECT_EQ(address.frame_type, 1);
  EXPECT_EQ(address.max_frame_len, 64);
  EXPECT_EQ(Val(driver.Address().src), 0x700u);
  EXPECT_EQ(Val(driver.Address().dst), 0x708u);
  EXPECT_EQ(driver.Address().frame_type, 1);
  EXPECT_EQ(driver.Address().max_frame_len, 64);
}

TEST(CANTransportParam, UnknownTypesChangeNothing) {
  CANTransport transport;
  auto session = SessionParam(111, 2222, 1);
  transport.SetParam(OXEL_PARAM_SESSION, &session);
  auto p = TransParam(1, 32, 1, 0x77);
  p.fc_timeout = 5;
  SetTrans(transport, p);
  auto address = Address(kSrc, kDst);
  transport.SetParam(OXEL_PARAM_ADDRESS, &address);

  const oxel::ConfigPtr config0 = transport.Config();
  const auto address0 = transport.GetDriver()->Address();
  for (uint8_t type : {uint8_t{3}, uint8_t{4}, uint8_t{255}}) {
    SCOPED_TRACE(static_cast<int>(type));
    // A known pattern shows that SetParam leaves the caller's buffer alone for these types. This
    // matters because the address type does write into the record it is given.
    uint8_t junk[16];
    std::memset(junk, 0x5A, sizeof junk);
    transport.SetParam(type, junk);
    EXPECT_EQ(Bytes(junk, junk + 16), Bytes(16, 0x5A));
    EXPECT_EQ(transport.Config(), config0); // the same snapshot, not even a copy
    EXPECT_TRUE(SameBytes(transport.GetDriver()->Address(), address0));
  }
}

// What OXEL_SetParam hands to an instance reaches both of its transports: the
// request transport and the keep-alive's.
TEST(CANTransportParam, InstanceSetParamReachesBothTransports) {
  oxel::Control control(0);
  auto session = SessionParam(123, 4567, OXEL_OPTION_EVENT_WAIT);
  control.SetParam(OXEL_PARAM_SESSION, &session);
  auto p = TransParam(1, 32, 2, 0x5A);
  p.frame_type = 1;
  p.fc_timeout = 5;
  control.SetParam(OXEL_PARAM_TRANSPORT, &p);
  // The caller's record is completed here too, although one call feeds two transports. The markers
  // must be gone afterwards, replaced by 1 and 32.
  auto address = Address(0x18DA10F1, 0x18DAF110, 0xEE, 0xEE);
  control.SetParam(OXEL_PARAM_ADDRESS, &address);
  EXPECT_EQ(address.frame_type, 1);
  EXPECT_EQ(address.max_frame_len, 32);

  using oxel::ControlProbe;
  for (oxel::ITransport* t :
       {ControlProbe::RequestTransport(control), ControlProbe::TesterTransport(control)}) {
    // Config() is reached through the concrete class, so the interface pointer is cast and checked
    // for null before use.
    auto* transport = dynamic_cast<CANTransport*>(t);
    ASSERT_NE(transport, nullptr);
    const oxel::ConfigPtr config = transport->Config();
    EXPECT_TRUE(SameBytes(config->session, session));
    EXPECT_TRUE(SameBytes(config->trans, p));
    EXPECT_EQ(config->fcTimeout.count(), 20);
    const auto a = transport->GetDriver()->Address();
    EXPECT_EQ(Val(a.src), 0x18DA10F1u);
    EXPECT_EQ(Val(a.dst), 0x18DAF110u);
    EXPECT_EQ(a.frame_type, 1);
    EXPECT_EQ(a.max_frame_len, 32);
  }
  // Control can be asked for its drivers directly. Those pointers must be the very drivers its
  // transports own, or handlers and frames would go to a different object than the parameters.
  EXPECT_EQ(ControlProbe::RequestDriver(control),
            ControlProbe::RequestTransport(control)->GetDriver());
  EXPECT_EQ(ControlProbe::TesterDriver(control),
            ControlProbe::TesterTransport(control)->GetDriver());
}

// The same seen on the bus: a CAN FD record with frame_type 1 shapes both the
// request and the keep-alive frames.
TEST(CANTransportParam, ExportedSetParamShapesRequestAndKeepAliveFrames) {
  const uint32_t h = OXEL_Init(0);
  ASSERT_LT(h, 100u);
  Recorder rec;
  OXEL_SetTransmitHandler(h, &rec, &Recorder::Transmit);
  auto session = SessionParam(100);
  OXEL_SetParam(h, OXEL_PARAM_SESSION, &session);
  auto p = TransParam(1, 64, 2, 0x5A);
  p.frame_type = 1;
  OXEL_SetParam(h, OXEL_PARAM_TRANSPORT, &p);
  auto address = Address(kSrc, kDst, 0xEE, 0xEE);
  OXEL_SetParam(h, OXEL_PARAM_ADDRESS, &address);
  EXPECT_EQ(address.frame_type, 1);
  EXPECT_EQ(address.max_frame_len, 64);

  // Bit 0x80 of the sub-function asks the peer not to send a positive response. The request can
  // therefore finish with no peer on this bus.
  const uint8_t sub = 0x80;
  const _OXEL_REQUEST request{0x700, 0x708, 1, 0x3E, {0, 0}, &sub, 1};
  _OXEL_RESPONSE response{};
  OXEL_Request(h, &request, &response);
  EXPECT_EQ(response.status, OXEL_STATUS_SUPPRESS_RESPONSE);

  _OXEL_TESTER_PRESENT_PARAM tp{};
  tp.src = 0x7DF;
  // With a period of one minute, only the first keep-alive falls within the test. The wait of 10
  // seconds below therefore also shows that it is sent without waiting a full period.
  tp.period_ms = 60000;
  tp.sups = 0;
  OXEL_SetTesterPresent(h, 1, &tp);
  EXPECT_TRUE(rec.WaitForFrames(2, 10000ms));
  OXEL_SetTesterPresent(h, 0, nullptr);
  // Released before the frames are read, so the count of two is final and no keep-alive can still
  // be on its way into the recorder.
  OXEL_Release(h);

  const auto frames = rec.Frames();
  ASSERT_EQ(frames.size(), 2u);
  // The request comes first because OXEL_Request returns before the keep-alive is started. Each
  // message is two bytes behind a length byte of 2, and 61 fill bytes bring it to 64.
  const std::pair<uint32_t, Bytes> expected[] = {{0x700, {0x02, 0x3E, 0x80}},
                                                 {0x7DF, {0x02, 0x3E, 0x00}}};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const _OXEL_FRAME& f = frames[i].frame;
    EXPECT_EQ(Val(f.id), expected[i].first);
    EXPECT_EQ(f.type, 1);
    ASSERT_EQ(f.len, 64);
    Bytes body = expected[i].second;
    body.resize(64, 0x5A);
    EXPECT_EQ(DataOf(f), body);
  }
}

// The receiver builds its flow control frames from its own copy of the
// transport record on the dispatch thread while the host replaces the record:
// every frame must carry the BS, STmin and fill byte of one record entirely.
TEST(CANTransportParam, TransportRecordChangesWhileFlowControlFramesAreBuilt) {
  const uint32_t h = OXEL_Init(0);
  ASSERT_LT(h, 100u);
  // The two records differ in block size, STmin and fill byte, so a frame that mixes them, such as
  // 30 11 55 66, matches neither expected frame and counts as torn.
  auto a = TransParam(0, 8, 0, 0x33);
  a.block_size = 0x11;
  a.st_min = 0x22;
  auto b = TransParam(0, 8, 0, 0x66);
  b.block_size = 0x44;
  b.st_min = 0x55;
  const Bytes fcA = {0x30, 0x11, 0x22, 0x33, 0x33, 0x33, 0x33, 0x33};
  const Bytes fcB = {0x30, 0x44, 0x55, 0x66, 0x66, 0x66, 0x66, 0x66};

  // The counters are atomic because the hook runs on the dispatch thread while the peer thread
  // reads them to pace itself.
  std::atomic<size_t> seenA{0};
  std::atomic<size_t> seenB{0};
  std::atomic<size_t> torn{0};
  Recorder rec;
  rec.SetHook([&](const _OXEL_FRAME* f, uint32_t count, unsigned) -> uint32_t {
    for (uint32_t i = 0; i < count; ++i) {
      const Bytes d = DataOf(f[i]);
      if (d == fcA)
        ++seenA;
      else if (d == fcB)
        ++seenB;
      else
        ++torn;
    }
    return 0;
  });
  OXEL_SetTransmitHandler(h, &rec, &Recorder::Transmit);
  OXEL_SetParam(h, OXEL_PARAM_TRANSPORT, &a);
  ASSERT_EQ(OXEL_StartAloneFlowControl(h, kSrc, kDst), 0u);

  std::atomic<bool> done{false};
  std::thread setter([&] {
    for (bool flip = false; !done; flip = !flip) {
      // Each round hands over a fresh copy, as OXEL_SetParam takes a pointer to a writable record.
      // a and b stay as they were for the next rounds.
      auto record = flip ? a : b;
      OXEL_SetParam(h, OXEL_PARAM_TRANSPORT, &record);
    }
  });
  std::thread peer([&] {
    // Announces 0x040 = 64 bytes and carries six. No consecutive frame follows, so each push
    // starts a new message and calls for one flow control frame.
    const _OXEL_FRAME ff = MakeFrame(kDst, {0x10, 0x40, 0, 1, 2, 3, 4, 5});
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    size_t pushed = 0;
    // Runs for at least 2000 frames and until both records have been seen, however the threads are
    // scheduled. The deadline ends the loop if one of them never shows up.
    while ((pushed < 2000 || seenA == 0 || seenB == 0) &&
           std::chrono::steady_clock::now() < deadline) {
      // Keep the queue short: the peer waits for the flow control frames.
      if (pushed - (seenA + seenB + torn) > 50) {
        std::this_thread::yield();
        continue;
      }
      OXEL_OnReceive(h, &ff);
      ++pushed;
    }
    // Waits for the queue to drain first. The exact comparison after it then catches a surplus
    // answer as well as a missing one.
    EXPECT_TRUE(Eventually([&] { return seenA + seenB + torn >= pushed; }, 20000ms));
    EXPECT_EQ(seenA + seenB + torn, pushed);
  });
  // The peer is joined before done is set, so the record keeps changing for as long as frames are
  // being pushed and answered.
  peer.join();
  done = true;
  setter.join();
  OXEL_StopAloneFlowControl(h);
  OXEL_Release(h);

  EXPECT_EQ(torn.load(), 0u);
  EXPECT_GT(seenA.load(), 0u);
  EXPECT_GT(seenB.load(), 0u);
}

// ---------------------------------------------------------------------------
// Stop

// OXEL_Stop without a running request has no effect on the next one, whether
// it is sent as a single frame or by the multi-frame sender.
TEST(CANTransportStop, StopBeforeAnyRequestLeavesTheNextOneAlone) {
  struct Case {
    const char* what;
    size_t dataLen;
    size_t framesSent;
  };
  // With the service byte, 2 data bytes make a message of 3, which fits a single frame. 19 make
  // 20, sent as 6 in the first frame and 7 + 7 in two consecutive frames, three frames in all.
  for (const Case& c : {Case{"single frame", 2, 1}, Case{"multi-frame", 19, 3}}) {
    SCOPED_TRACE(c.what);
    Recorder rec;
    const uint32_t h = OXEL_Init(0);
    ASSERT_LT(h, 100u);
    // The peer: flow control for a first frame, the answer once the request
    // is complete.
    rec.SetHook([&](const _OXEL_FRAME* f, uint32_t, unsigned) -> uint32_t {
      // The high nibble tells the frame kinds apart. Only a first frame gets flow control; a
      // single frame or a batch of consecutive frames gets the answer, whose 0x6E is the request's
      // 0x2E plus 0x40.
      const uint8_t pci = f[0].data[0] & 0xF0;
      if (pci == 0x10) {
        const _OXEL_FRAME fc = MakeFrame(kDst, {0x30, 0x00, 0x00});
        OXEL_OnReceive(h, &fc);
      } else {
        const _OXEL_FRAME answer = MakeFrame(kDst, {0x03, 0x6E, 0xAB, 0xCD});
        OXEL_OnReceive(h, &answer);
      }
      return 0;
    });
    OXEL_SetTransmitHandler(h, &rec, &Recorder::Transmit);
    auto session = SessionParam(1000);
    OXEL_SetParam(h, OXEL_PARAM_SESSION, &session);
    auto p = TransParam();
    OXEL_SetParam(h, OXEL_PARAM_TRANSPORT, &p);

    OXEL_Stop(h);
    const Bytes data = Pattern(c.dataLen, 0x10);
    const _OXEL_REQUEST request{
        kSrc, kDst, 0, 0x2E, {0, 0}, data.data(), static_cast<uint32_t>(data.size())};
    _OXEL_RESPONSE response{};
    {
      // The watchdog covers the request alone. Its scope ends before the checks, so a failed check
      // is reported normally rather than as a hang.
      Watchdog dog(30s, "a request after a stop");
      OXEL_Request(h, &request, &response);
    }
    EXPECT_EQ(response.status, OXEL_STATUS_OK);
    EXPECT_EQ(response.positive, 1);
    EXPECT_EQ(response.response_sid, 0x6E);
    EXPECT_EQ(Val(response.data_len), 2u);
    // Repeats the length check and tests the pointer, because EXPECT failures do not end the test
    // and the bytes below must not be read from a short or null buffer.
    if (Val(response.data_len) == 2u && response.data) {
      EXPECT_EQ(Bytes(response.data, response.data + 2), (Bytes{0xAB, 0xCD}));
    }
    EXPECT_EQ(rec.Frames().size(), c.framesSent);
    OXEL_Release(h);
  }
}

// ---------------------------------------------------------------------------
// Teardown

// The host stops pushing, then releases at once: the dispatch thread may
// still have first frames queued and be sending flow control.
TEST(CANTransportLife, ReleaseRightAfterThePeerStopsPushing) {
  Watchdog dog(120s, "release right after the peer stopped");
  // How much is still queued at the release depends on scheduling, so the sequence is repeated to
  // meet different moments.
  for (int round = 0; round < 20; ++round) {
    Recorder rec;
    const uint32_t h = OXEL_Init(0);
    ASSERT_LT(h, 100u);
    OXEL_SetTransmitHandler(h, &rec, &Recorder::Transmit);
    auto p = TransParam();
    p.block_size = 2;
    OXEL_SetParam(h, OXEL_PARAM_TRANSPORT, &p);
    ASSERT_EQ(OXEL_StartAloneFlowControl(h, kSrc, kDst), 0u);
    // The first frame announces 0x020 = 32 bytes, and with the consecutive frame only 6 + 7 = 13
    // arrive. No message is ever complete, and the next first frame begins another while one is
    // unfinished.
    std::thread peer([h] {
      const _OXEL_FRAME ff = MakeFrame(kDst, {0x10, 0x20, 0, 1, 2, 3, 4, 5});
      const _OXEL_FRAME cf = MakeFrame(kDst, {0x21, 6, 7, 8, 9, 10, 11, 12});
      for (int i = 0; i < 200; ++i) {
        OXEL_OnReceive(h, &ff);
        OXEL_OnReceive(h, &cf);
      }
    });
    // No host thread may be inside OXEL_OnReceive when the instance is released, so the join comes
    // first. What remains is the library's own work, and the flow control receiver is deliberately
    // still running.
    peer.join();
    OXEL_Release(h);
  }
}

// The transport goes while its dispatch thread is inside the "cantp" handler,
// in the middle of sending a flow control frame: the handler finishes on
// state that is still there, and the destructor returns.
TEST(CANTransportLife, DestroyWhileTheDispatchThreadSendsFlowControl) {
  LogCapture log;
  // Once the gate opens, the held call reports success in one round and a failed send in the
  // other. Both ways out of the handler have to work during teardown.
  for (uint32_t hostResult : {0u, 1u}) {
    SCOPED_TRACE("host result " + std::to_string(hostResult));
    Gate entered;
    Gate release;
    Recorder rec;
    auto transport = std::make_unique<CANTransport>();
    // Declared after the transport, so it is destroyed first. If an assertion leaves the test
    // early, the gate opens before the transport's destructor waits for the blocked dispatch
    // thread.
    OpenOnExit releaseAtEnd{release};
    rec.SetHook([&](const _OXEL_FRAME* f, uint32_t, unsigned) -> uint32_t {
      if ((f[0].data[0] & 0xF0) == 0x30) {
        entered.Open();
        release.Wait();
      }
      return hostResult;
    });
    CANDriver* driver = transport->GetDriver();
    driver->SetTransmitHandler(&rec, &Recorder::Transmit);
    SetTrans(*transport, TransParam());
    auto address = Address(kSrc, kDst);
    transport->SetParam(OXEL_PARAM_ADDRESS, &address);
    driver->requesting = true;

    const _OXEL_FRAME ff = MakeFrame(kDst, {0x10, 0x20, 0, 1, 2, 3, 4, 5});
    driver->OnReceive(&ff);
    ASSERT_TRUE(entered.WaitFor(10000ms));

    std::atomic<bool> destroyed{false};
    // The reset needs its own thread: it cannot return while the hook waits at the gate, and this
    // thread is the one that opens it.
    std::thread destroyer([&] {
      transport.reset();
      destroyed = true;
    });
    // The raw driver pointer is still usable here because the destructor is held up by the blocked
    // handler. A refused probe proves that teardown has begun, so the check that follows does not
    // pass merely because the destroyer was slow to start.
    EXPECT_TRUE(WaitUntilRefusing(*driver, ff, log));
    EXPECT_FALSE(destroyed.load());
    release.Open();
    {
      Watchdog dog(30s, "destroying a transport inside its flow control");
      destroyer.join();
    }
    EXPECT_TRUE(destroyed.load());
    // Probes accepted before the refusal are first frames too. A count of one shows that none of
    // them was answered once the held call returned.
    EXPECT_EQ(rec.Frames().size(), 1u);
  }
}

} // namespace
