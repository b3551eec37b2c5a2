// SPDX-License-Identifier: MIT
// OXEL_Release against other calls on the same handle and against the
// instance's own threads: it frees the handle at once, cancels a running
// request, waits for the calls that hold the instance and joins every thread
// of the instance before destroying it; from inside the instance's own
// transmit callback it is refused.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "oxel.h"
#include "testsupport.h"

namespace {

using namespace oxeltest;
using namespace std::chrono_literals;

constexpr uint32_t kSrc = 0x7E0;
constexpr uint32_t kDst = 0x7E8;

// A handle is free once OXEL_StartAloneFlowControl refuses it.
bool HandleFree(uint32_t handle) {
  return OXEL_StartAloneFlowControl(handle, kSrc, kDst) == OXEL_STATUS_OTHER_ERROR;
}

struct ReleaseBench {
  ReleaseBench() {
    handle = OXEL_Init(0);
    OXEL_SetTransmitHandler(handle, &rec, &Recorder::Transmit);
    auto tp = TransParam();
    OXEL_SetParam(handle, OXEL_PARAM_TRANSPORT, &tp);
    auto sp = SessionParam(5000, 5000);
    OXEL_SetParam(handle, OXEL_PARAM_SESSION, &sp);
  }
  ~ReleaseBench() {
    OXEL_Release(handle); // does nothing when the test released it
    rec.SetHook(nullptr);
  }
  // A keep-alive whose first request goes out at once, the next one only
  // after 5 s.
  void StartKeepAlive() {
    const auto tp = TesterPresentParam(0x7DF, 5000);
    OXEL_SetTesterPresent(handle, 1, &tp);
  }
  void Push(const Bytes& data) {
    const _OXEL_FRAME f = MakeFrame(kDst, data);
    OXEL_OnReceive(handle, &f);
  }

  LogCapture log;
  Recorder rec;
  uint32_t handle = OXEL_INVALID_HANDLE;
};

// A request waiting for its answer on another thread: the release ends it
// as cancelled and returns only after OXEL_Request has returned.
TEST(ReleaseConcurrency, CancelsARunningRequestAndWaitsForIt) {
  ReleaseBench bench;
  Gate sent;
  bench.rec.SetHook([&](const _OXEL_FRAME*, uint32_t, unsigned) {
    sent.Open();
    return 0u;
  });
  _OXEL_RESPONSE response;
  std::memset(&response, 0xA5, sizeof response);
  std::thread requester([&] {
    const uint8_t did[] = {0xF1, 0x90};
    const _OXEL_REQUEST r = MakeRequest(kSrc, kDst, 0x22, did, sizeof did);
    OXEL_Request(bench.handle, &r, &response);
  });
  ASSERT_TRUE(sent.WaitFor(5000ms));
  const auto begin = std::chrono::steady_clock::now();
  OXEL_Release(bench.handle);
  const auto took = std::chrono::steady_clock::now() - begin;
  // The request's call has ended, its record written, when the release
  // returns (the requester thread itself may not have run on yet).
  EXPECT_EQ(response.status, OXEL_STATUS_CANCEL);
  requester.join();
  EXPECT_EQ(response.positive, 1);
  EXPECT_EQ(uint32_t{response.data_len}, 0u);
  EXPECT_LT(took, 3000ms); // far below the 5000 ms the request would wait
  EXPECT_TRUE(HandleFree(bench.handle));
  EXPECT_EQ(bench.log.Count("[ERR]"), 0u);
}

// The dispatch thread is inside the host's callback sending our flow control
// frame (alone flow control), and that callback then calls OXEL_Stop and
// OXEL_OnReceive on the same handle. The release frees the handle at once,
// so those calls find it free, and waits for the dispatch thread before it
// destroys anything.
TEST(ReleaseConcurrency, WaitsForTheDispatchThreadInsideTheCallback) {
  ReleaseBench bench;
  Gate entered;
  Gate goOn;
  std::atomic<int> callsAfter{0};
  bench.rec.SetHook([&](const _OXEL_FRAME* f, uint32_t, unsigned) {
    if ((f[0].data[0] & 0xF0) == 0x30) {
      entered.Open();
      goOn.Wait();
      const _OXEL_FRAME cf = MakeFrame(kDst, {0x21, 1, 2, 3, 4, 5, 6, 7});
      for (int i = 0; i < 100; ++i) {
        OXEL_Stop(bench.handle);
        OXEL_OnReceive(bench.handle, &cf);
        callsAfter.fetch_add(1);
      }
    }
    return 0u;
  });
  ASSERT_EQ(OXEL_StartAloneFlowControl(bench.handle, kSrc, kDst), OXEL_STATUS_OK);
  bench.Push({0x10, 0x20, 0x62, 1, 2, 3, 4, 5});
  ASSERT_TRUE(entered.WaitFor(5000ms));

  std::atomic<bool> released{false};
  std::thread releaser([&] {
    OXEL_Release(bench.handle);
    released.store(true);
  });
  ASSERT_TRUE(Eventually([&] { return HandleFree(bench.handle); }));
  EXPECT_FALSE(released.load()); // still waiting for the dispatch thread
  goOn.Open();
  releaser.join();
  EXPECT_EQ(callsAfter.load(), 100);
  EXPECT_EQ(bench.log.Count("[ERR]"), 0u);
}

// A stop of the keep-alive on one thread is joining the keep-alive thread,
// which is inside the host's callback, when another thread releases the
// handle: the release waits for the stop instead of joining the same thread.
TEST(ReleaseConcurrency, WaitsForATesterPresentCallOnAnotherThread) {
  ReleaseBench bench;
  Gate entered;
  Gate goOn;
  bench.rec.SetHook([&](const _OXEL_FRAME*, uint32_t, unsigned) {
    entered.Open();
    goOn.Wait();
    return 0u;
  });
  bench.StartKeepAlive();
  ASSERT_TRUE(entered.WaitFor(5000ms));

  std::thread stopper([&] { OXEL_SetTesterPresent(bench.handle, 0, nullptr); });
  ASSERT_TRUE(Eventually([&] { return bench.log.Contains("set tester present, stop"); }));
  std::thread releaser([&] { OXEL_Release(bench.handle); });
  ASSERT_TRUE(Eventually([&] { return HandleFree(bench.handle); }));
  goOn.Open();
  stopper.join();
  releaser.join();
  EXPECT_EQ(bench.log.Count("[ERR]"), 0u);
}

// From inside the instance's own callback a release would wait for the very
// thread it runs on: it is refused with an error line and the instance stays.
TEST(ReleaseConcurrency, RefusedFromTheInstancesOwnCallback) {
  ReleaseBench bench;
  Gate tried;
  std::atomic<bool> first{true};
  bench.rec.SetHook([&](const _OXEL_FRAME*, uint32_t, unsigned) {
    if (first.exchange(false)) {
      OXEL_Release(bench.handle);
      tried.Open();
    }
    return 0u;
  });
  bench.StartKeepAlive();
  ASSERT_TRUE(tried.WaitFor(5000ms));
  EXPECT_TRUE(bench.log.Contains("from its own transmit callback refused"));
  EXPECT_FALSE(HandleFree(bench.handle));
  OXEL_Release(bench.handle);
  EXPECT_TRUE(HandleFree(bench.handle));
}

// Instances created and released over and over while other threads call
// every handle: the table is read while slots are freed and given out again.
TEST(ReleaseConcurrency, TableReadWhileSlotsComeAndGo) {
  LogCapture log;
  std::atomic<bool> done{false};
  std::vector<std::thread> callers;
  for (int t = 0; t < 3; ++t) {
    callers.emplace_back([&] {
      const _OXEL_FRAME f = MakeFrame(kDst, {0x03, 0x62, 0xF1, 0x90});
      while (!done.load()) {
        for (uint32_t h = 0; h < 4; ++h) {
          OXEL_OnReceive(h, &f);
          OXEL_Stop(h);
          OXEL_StopAloneFlowControl(h);
        }
      }
    });
  }
  std::vector<std::thread> owners;
  for (int t = 0; t < 2; ++t) {
    owners.emplace_back([] {
      for (int i = 0; i < 50; ++i)
        OXEL_Release(OXEL_Init(0));
    });
  }
  for (auto& t : owners)
    t.join();
  done.store(true);
  for (auto& t : callers)
    t.join();
  EXPECT_EQ(log.Count("[ERR]"), 0u);
  EXPECT_EQ(log.Count("create instance"), log.Count("delete instance"));
}

} // namespace
