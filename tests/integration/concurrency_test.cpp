// SPDX-License-Identifier: MIT
// What runs beside or across an exchange: the keep-alive on its own
// identifier during long segmented transfers, OXEL_Stop from another thread
// while a request is being sent or answered, and alone flow control for a
// message the ECU sends while no request runs.
#include "integration.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace itest {
namespace {

// --- Keep-alive during a long exchange --------------------------------------

using KeepAliveParam = std::tuple<Link, uint8_t, Mode>;

std::string KeepAliveName(const ::testing::TestParamInfo<KeepAliveParam>& info) {
  return std::string(std::get<0>(info.param).name) + "_Pad" +
         std::to_string(std::get<1>(info.param)) + "_" + ModeName(std::get<2>(info.param));
}

class KeepAlive : public ::testing::TestWithParam<KeepAliveParam> {};

// A keep-alive every 20 ms on the functional identifier while a segmented
// request (ECU STmin 2 ms) and a segmented answer (our STmin 2 ms) of about
// 60 consecutive frames each take their time: both stay exact, 3E 00 frames
// go out between the request's consecutive frames, every keep-alive frame is
// a padded single frame 02 3E 00 on 0x7DF, and nothing else uses 0x7DF.
TEST_P(KeepAlive, RunsBesideLongSegmentedExchange) {
  const auto& [link, padding, mode] = GetParam();
  Bench bench(mode, link, padding);
  bench.ChangeEcu([](simecu::IsoTpConfig& c) { c.stMin = 2; });
  bench.trans.st_min = 2;
  bench.ApplyTrans();

  _OXEL_TESTER_PRESENT_PARAM tp;
  std::memset(&tp, 0, sizeof tp);
  tp.src = kFunctionalId;
  tp.period_ms = 20;
  tp.sups = 0;
  OXEL_SetTesterPresent(bench.handle, 1, &tp);

  const uint16_t did = 0xD001;
  const Bytes data = Body(60 * (link.maxFrameLen - 1u), 0x3C);
  const Outcome w = bench.Request(WriteDid(did, data));
  const Outcome r = bench.Request(ReadDid(did));
  OXEL_SetTesterPresent(bench.handle, 0, nullptr);

  ASSERT_EQ(w.status, OXEL_STATUS_OK);
  EXPECT_EQ(w.data, DidBytes(did));
  ASSERT_EQ(r.status, OXEL_STATUS_OK);
  EXPECT_TRUE(SameBytes(r.data, Concat(DidBytes(did), data)));

  ASSERT_TRUE(bench.ecu->WaitIdle(5s)); // every keep-alive frame taken in
  Bytes keepAlive{0x02, 0x3E, 0x00};
  keepAlive.resize(PaddedLength(3, padding, link.maxFrameLen), kOurFill);
  const auto received = bench.ecu->Received();
  size_t first = received.size(), last = 0, keepAlives = 0, between = 0;
  for (size_t i = 0; i < received.size(); ++i) {
    const _OXEL_FRAME& f = received[i].frame;
    if (f.id == kRequestId && PciType(f) == 1 && first == received.size())
      first = i; // the write's first frame
    if (f.id == kRequestId && PciType(f) == 2)
      last = i; // ends at the write's last consecutive frame
  }
  for (size_t i = 0; i < received.size(); ++i) {
    const _OXEL_FRAME& f = received[i].frame;
    if (f.id != kFunctionalId) {
      EXPECT_EQ(f.id, kRequestId);
      continue;
    }
    ++keepAlives;
    EXPECT_EQ(oxeltest::DataOf(f), keepAlive);
    EXPECT_EQ(f.type, link.frameType);
    if (i > first && i < last)
      ++between;
  }
  EXPECT_GE(between, 3u) << "keep-alive frames between the request's consecutive frames";
  size_t seen = 0;
  for (const auto& req : bench.ecu->Requests())
    if (req == Bytes{0x3E, 0x00})
      ++seen;
  EXPECT_EQ(seen, keepAlives);
  EXPECT_GE(seen, 3u);
}

INSTANTIATE_TEST_SUITE_P(Matrix, KeepAlive,
                         ::testing::Combine(::testing::ValuesIn(kLinks),
                                            ::testing::Values(uint8_t{0}, uint8_t{2}),
                                            ::testing::Values(Mode::Inline, Mode::Threaded)),
                         KeepAliveName);

// --- OXEL_Stop --------------------------------------------------------------

// Runs one request on another thread; Stop() cancels it and tells how long
// the request took to return after the cancel.
class Runner {
public:
  Runner(Bench& b, Bytes msg) : bench(b), request(std::move(msg)) {
    thread = std::thread([this] {
      outcome = bench.Request(request);
      end = Clock::now();
      done.set_value();
    });
  }
  ~Runner() {
    if (thread.joinable())
      thread.join();
  }
  // Cancels and waits (generously) for the request to return.
  bool StopAndWait(Ms& afterStop) {
    const auto stop = Clock::now();
    OXEL_Stop(bench.handle);
    auto ready = done.get_future();
    if (ready.wait_for(10s) != std::future_status::ready)
      return false;
    thread.join();
    afterStop = std::chrono::duration_cast<Ms>(end - stop);
    return true;
  }

  Bench& bench;
  const Bytes request;
  Outcome outcome;
  Clock::time_point end;
  std::promise<void> done;
  std::thread thread;
};

using StopParam = std::tuple<Mode, uint8_t>;

std::string StopName(const ::testing::TestParamInfo<StopParam>& info) {
  return std::string(ModeName(std::get<0>(info.param))) +
         (std::get<1>(info.param) & OXEL_OPTION_EVENT_WAIT ? "_EventWait" : "_Poll");
}

class StopDuringSend : public ::testing::TestWithParam<StopParam> {};

// A stop while the consecutive frames of a 4000-byte request go out (the
// ECU asks for 10 ms between them, about 6 s in all) ends the request as a
// send failure at once; no further consecutive frame follows, and the next
// request on the instance gets its own answer.
TEST_P(StopDuringSend, EndsAsSendFailure) {
  const auto& [mode, options] = GetParam();
  Bench bench(mode, kCan, 1, true);
  bench.ChangeEcu([](simecu::IsoTpConfig& c) { c.stMin = 10; });
  bench.session.options = options;
  bench.ApplySession();
  auto consecutiveFrames = [&] {
    size_t n = 0;
    for (const auto& f : bench.ReceivedOn(kRequestId))
      n += PciType(f.frame) == 2;
    return n;
  };

  Runner runner(bench, WriteDid(0xD002, Body(4000, 5)));
  ASSERT_TRUE(oxeltest::Eventually([&] { return consecutiveFrames() >= 5; }, 10s));
  Ms afterStop{};
  ASSERT_TRUE(runner.StopAndWait(afterStop));
  EXPECT_EQ(runner.outcome.status, OXEL_STATUS_SEND_FAIL);
  EXPECT_EQ(runner.outcome.positive, 1);
  EXPECT_LT(afterStop, 500ms);
  EXPECT_LT(runner.outcome.elapsed, 3000ms);
  EXPECT_TRUE(bench.logs->Contains("stop instances"));
  EXPECT_TRUE(bench.logs->Contains("sid=2E, response=send fail"));
  const size_t sent = consecutiveFrames();
  EXPECT_LT(sent, 571u); // the whole request would be 571

  const Outcome next = bench.Request(ReadDid(UdsServer::kDid100));
  ASSERT_EQ(next.status, OXEL_STATUS_OK);
  EXPECT_TRUE(
      SameBytes(next.data, Concat(DidBytes(UdsServer::kDid100), UdsServer::PatternBytes(100))));
  EXPECT_EQ(consecutiveFrames(), sent);
  ASSERT_EQ(bench.ecu->Requests().size(), 1u);
  EXPECT_EQ(bench.ecu->Requests()[0], ReadDid(UdsServer::kDid100));
}

INSTANTIATE_TEST_SUITE_P(Modes, StopDuringSend,
                         ::testing::Combine(::testing::Values(Mode::Inline, Mode::Threaded),
                                            ::testing::Values(uint8_t{0},
                                                              uint8_t{OXEL_OPTION_EVENT_WAIT})),
                         StopName);

class StopDuringWait : public ::testing::TestWithParam<StopParam> {};

// A stop while the tester waits for an answer the ECU holds back for 3 s
// (P2 5000 ms) ends the request as cancelled within a millisecond or so.
// Threaded ECU only: an inline ECU would hold its delay inside the very
// transmit call that carries the request.
TEST_P(StopDuringWait, EndsAsCancel) {
  const auto& [mode, options] = GetParam();
  Bench bench(mode, kCan, 1, true);
  simecu::Faults faults;
  faults.responseDelayMs = 3000;
  bench.ecu->SetFaults(faults);
  bench.session.request_timeout = 5000;
  bench.session.options = options;
  bench.ApplySession();

  Runner runner(bench, ReadDid(UdsServer::kDid100));
  ASSERT_TRUE(bench.ecu->WaitForRequests(1, 10s));
  Ms afterStop{};
  ASSERT_TRUE(runner.StopAndWait(afterStop));
  EXPECT_EQ(runner.outcome.status, OXEL_STATUS_CANCEL);
  EXPECT_EQ(runner.outcome.positive, 1);
  EXPECT_EQ(runner.outcome.responseSid, 0);
  EXPECT_LT(afterStop, 500ms);
  EXPECT_LT(runner.outcome.elapsed, 2500ms);
  EXPECT_TRUE(bench.logs->Contains("sid=22, response=cancel"));
}

INSTANTIATE_TEST_SUITE_P(Options, StopDuringWait,
                         ::testing::Combine(::testing::Values(Mode::Threaded),
                                            ::testing::Values(uint8_t{0},
                                                              uint8_t{OXEL_OPTION_EVENT_WAIT})),
                         StopName);

// --- Alone flow control ------------------------------------------------------

using AloneParam = std::tuple<Link, Mode>;

std::string AloneName(const ::testing::TestParamInfo<AloneParam>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + ModeName(std::get<1>(info.param));
}

class AloneFlowControl : public ::testing::TestWithParam<AloneParam> {};

// With no request running, a segmented message from the ECU is carried by
// our flow control frames (block size 3: one after the first frame and one
// after each full block) to its last consecutive frame. It is not kept: the
// next request, to which it would look like a positive answer, gets its own.
TEST_P(AloneFlowControl, CarriesUnsolicitedMessageAndKeepsNothing) {
  const auto& [link, mode] = GetParam();
  Bench bench(mode, link);
  bench.trans.block_size = 3;
  bench.ApplyTrans();
  ASSERT_EQ(OXEL_StartAloneFlowControl(bench.handle, kRequestId, kResponseId), OXEL_STATUS_OK);

  const size_t m = link.maxFrameLen;
  const size_t cfs = 10;
  const Bytes message =
      Concat(Concat({0x62}, DidBytes(UdsServer::kDidVin)), Body((m - 2) + (cfs - 1) * (m - 1), 1));
  bench.ecu->SendMessage(message);
  ASSERT_TRUE(bench.ecu->WaitForSent(1 + cfs, 5s)) << "the ECU did not get to its last frame";
  ASSERT_TRUE(bench.ecu->WaitIdle(5s));

  const Bytes ourFc{0x30, 0x03, 0x00, kOurFill, kOurFill, kOurFill, kOurFill, kOurFill};
  const auto ours = bench.ReceivedOn(kRequestId);
  EXPECT_EQ(ours.size(), 1 + (cfs - 1) / 3);
  for (const auto& f : ours) {
    EXPECT_EQ(oxeltest::DataOf(f.frame), ourFc);
    EXPECT_EQ(f.frame.type, link.frameType);
  }
  size_t sentCfs = 0;
  for (const auto& f : bench.ecu->Sent())
    sentCfs += PciType(f.frame) == 2;
  EXPECT_EQ(sentCfs, cfs);

  const Outcome next = bench.Request(ReadDid(UdsServer::kDidVin));
  ASSERT_EQ(next.status, OXEL_STATUS_OK);
  const std::string vin = UdsServer::Vin();
  EXPECT_EQ(next.data, Concat(DidBytes(UdsServer::kDidVin), Bytes(vin.begin(), vin.end())));
  OXEL_StopAloneFlowControl(bench.handle);
}

// A transmit callback in front of the ECU that, once the ECU has taken our
// n-th flow control frame, keeps the library's receive dispatch thread in
// that call until the single frame of the next request has gone out. The
// ECU's last consecutive frames are then pushed in (OXEL_OnReceive returns)
// before the request begins, but handled only after it has begun.
class HoldingLink {
public:
  HoldingLink(SimEcu& e, size_t holdAtFc) : ecu(e), holdAt(holdAtFc) {}

  static uint32_t Transmit(void* ctx, const _OXEL_FRAME* frames, uint32_t count) {
    return static_cast<HoldingLink*>(ctx)->OnTransmit(frames, count);
  }
  bool WaitHolding() {
    std::unique_lock<std::mutex> lock(mutex);
    return cond.wait_for(lock, 5s, [&] { return holding; });
  }

private:
  uint32_t OnTransmit(const _OXEL_FRAME* frames, uint32_t count) {
    const uint32_t result = ecu.OnFrames(frames, count);
    std::unique_lock<std::mutex> lock(mutex);
    if (PciType(frames[0]) == 3 && ++fcs == holdAt) {
      holding = true;
      cond.notify_all();
      cond.wait_for(lock, 5s, [&] { return released; });
    } else if (PciType(frames[0]) == 0 && frames[0].id == kRequestId) {
      released = true;
      cond.notify_all();
    }
    return result;
  }

  SimEcu& ecu;
  const size_t holdAt;
  std::mutex mutex;
  std::condition_variable cond;
  size_t fcs = 0;
  bool holding = false;
  bool released = false;
};

// The whole unsolicited message has been pushed in before the request, but
// its last frame is handled after the request has begun: it must not be
// taken as the answer, although it looks like one.
TEST_P(AloneFlowControl, MessageReceivedBeforeTheRequestIsNotItsAnswer) {
  const auto& [link, mode] = GetParam();
  Bench bench(mode, link);
  bench.trans.block_size = 3;
  bench.ApplyTrans();
  const size_t cfs = 10; // our flow control frames: after the FF, CF 3, CF 6, CF 9
  HoldingLink holding(*bench.ecu, 4);
  OXEL_SetTransmitHandler(bench.handle, &holding, HoldingLink::Transmit);
  ASSERT_EQ(OXEL_StartAloneFlowControl(bench.handle, kRequestId, kResponseId), OXEL_STATUS_OK);

  const size_t m = link.maxFrameLen;
  bench.ecu->SendMessage(
      Concat(Concat({0x62}, DidBytes(UdsServer::kDidVin)), Body((m - 2) + (cfs - 1) * (m - 1), 1)));
  ASSERT_TRUE(holding.WaitHolding());
  ASSERT_TRUE(bench.ecu->WaitForSent(1 + cfs, 5s)) << "the ECU did not get to its last frame";
  ASSERT_TRUE(bench.ecu->WaitIdle(5s)); // every frame is through OXEL_OnReceive

  const Outcome next = bench.Request(ReadDid(UdsServer::kDidVin));
  ASSERT_EQ(next.status, OXEL_STATUS_OK);
  const std::string vin = UdsServer::Vin();
  EXPECT_EQ(next.data, Concat(DidBytes(UdsServer::kDidVin), Bytes(vin.begin(), vin.end())));
  OXEL_StopAloneFlowControl(bench.handle);
  OXEL_SetTransmitHandler(bench.handle, bench.ecu.get(), SimEcu::TransmitHandler);
}

INSTANTIATE_TEST_SUITE_P(Matrix, AloneFlowControl,
                         ::testing::Combine(::testing::ValuesIn(kLinks),
                                            ::testing::Values(Mode::Inline, Mode::Threaded)),
                         AloneName);

} // namespace
} // namespace itest
