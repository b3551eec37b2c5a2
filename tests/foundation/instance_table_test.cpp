// SPDX-License-Identifier: MIT
// The table of 100 instances as a host sees it through the exported
// functions: which handles OXEL_Init hands out, that a bad handle does
// nothing anywhere, what an instance of a type other than 0 does, and that
// null record pointers are refused.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "apitest.h"
#include "oxel.h"
#include "testsupport.h"

namespace {

using namespace apitest;
using namespace std::chrono_literals;

// Every test starts and ends with an empty table; a leftover instance would
// shift every handle of the tests that follow.
class InstanceTable : public ::testing::Test {
protected:
  void SetUp() override {
    const uint32_t probe = OXEL_Init(1);
    ASSERT_EQ(probe, 0u) << "the instance table is not empty at the start of the test";
    OXEL_Release(probe);
  }
};

TEST_F(InstanceTable, HandsOutTheLowestFreeSlotOfOneHundred) {
  // Instances of every kind take a slot: testers (0) and empty ones.
  const uint32_t types[] = {0, 1, 2, 0xFFFFFFFFu};
  std::vector<uint32_t> typeOf;
  for (uint32_t i = 0; i < 100; ++i) {
    typeOf.push_back(types[i % 4]);
    ASSERT_EQ(OXEL_Init(typeOf.back()), i);
  }
  EXPECT_EQ(OXEL_Init(0), OXEL_INVALID_HANDLE);
  EXPECT_EQ(OXEL_Init(1), OXEL_INVALID_HANDLE);

  // Each handle reaches its own instance: only testers accept alone flow
  // control.
  for (uint32_t h = 0; h < 100; ++h) {
    SCOPED_TRACE(h);
    const uint32_t expected = typeOf[h] == 0 ? OXEL_STATUS_OK : OXEL_STATUS_OTHER_ERROR;
    EXPECT_EQ(OXEL_StartAloneFlowControl(h, 0x7E0, 0x7E8), expected);
    OXEL_StopAloneFlowControl(h);
  }

  // A freed slot is reused first, the lowest of several first.
  OXEL_Release(5);
  EXPECT_EQ(OXEL_Init(1), 5u);
  EXPECT_EQ(OXEL_Init(1), OXEL_INVALID_HANDLE);
  OXEL_Release(99);
  OXEL_Release(0);
  EXPECT_EQ(OXEL_Init(0), 0u);
  EXPECT_EQ(OXEL_StartAloneFlowControl(0, 0x7E0, 0x7E8), OXEL_STATUS_OK);
  EXPECT_EQ(OXEL_Init(1), 99u);
  EXPECT_EQ(OXEL_StartAloneFlowControl(99, 0x7E0, 0x7E8), OXEL_STATUS_OTHER_ERROR);

  for (uint32_t h = 0; h < 100; ++h)
    OXEL_Release(h);
  EXPECT_EQ(OXEL_StartAloneFlowControl(0, 0x7E0, 0x7E8), OXEL_STATUS_OTHER_ERROR);
}

TEST_F(InstanceTable, ReleasingTwiceIsHarmless) {
  LogCapture log;
  const uint32_t h = OXEL_Init(0);
  ASSERT_EQ(h, 0u);
  const std::string id = LastCreatedId(log);
  ASSERT_FALSE(id.empty());
  OXEL_Release(h);
  OXEL_Release(h);
  EXPECT_EQ(log.Count("delete instance " + id), 1u);
  // Nothing was left half-released: the slot is whole again.
  EXPECT_EQ(OXEL_Init(0), h);
  EXPECT_EQ(OXEL_StartAloneFlowControl(h, 0x7E0, 0x7E8), OXEL_STATUS_OK);
  OXEL_Release(h);
}

// Calls every exported function with a handle and valid records.
uint32_t CallEverything(uint32_t handle, Records& r, Recorder& recorder) {
  OXEL_SetParam(handle, OXEL_PARAM_SESSION, &r.session);
  OXEL_SetParam(handle, OXEL_PARAM_TRANSPORT, &r.trans);
  OXEL_SetParam(handle, OXEL_PARAM_ADDRESS, &r.address);
  OXEL_SetParam(handle, 7, &r.session);
  OXEL_SetTransmitHandler(handle, &recorder, &Recorder::Transmit);
  OXEL_Request(handle, &r.request, &r.response);
  OXEL_OnReceive(handle, &r.frame);
  OXEL_SetTesterPresent(handle, 1, &r.tester);
  OXEL_SetTesterPresent(handle, 0, &r.tester);
  OXEL_Stop(handle);
  const uint32_t result = OXEL_StartAloneFlowControl(handle, 0x7E0, 0x7E8);
  OXEL_StopAloneFlowControl(handle);
  OXEL_Release(handle);
  return result;
}

struct BadHandle {
  const char* name;
  uint32_t handle;
  bool freedSlot; // use the slot just above the live instance after releasing it
};

// Test names and failure messages show the case name only.
void PrintTo(const BadHandle& c, std::ostream* os) {
  *os << c.name;
}

class BadHandles : public InstanceTable, public ::testing::WithParamInterface<BadHandle> {};

TEST_P(BadHandles, DoNothingInAnyFunction) {
  // A live tester in slot 0 must not be reached by the bad handle either.
  const uint32_t live = OXEL_Init(0);
  ASSERT_EQ(live, 0u);
  uint32_t handle = GetParam().handle;
  if (GetParam().freedSlot) {
    handle = OXEL_Init(1);
    ASSERT_EQ(handle, 1u);
    OXEL_Release(handle);
  }

  LogCapture log;
  const size_t before = log.Lines().size();
  Recorder recorder;
  auto records = MakeRecords();
  const auto original = *records;

  EXPECT_EQ(CallEverything(handle, *records, recorder), OXEL_STATUS_OTHER_ERROR);
  EXPECT_TRUE(SameBytes(*records, original)) << "a record was written";
  EXPECT_EQ(LinesFrom(log, before), std::vector<std::string>{});
  // Neither a request nor a keep-alive went out, now or a little later.
  EXPECT_FALSE(recorder.WaitForFrames(1, 100ms));

  // The live instance is untouched and still in its slot.
  EXPECT_EQ(OXEL_StartAloneFlowControl(live, 0x7E0, 0x7E8), OXEL_STATUS_OK);
  OXEL_Release(live);
}

INSTANTIATE_TEST_SUITE_P(Handles, BadHandles,
                         ::testing::Values(BadHandle{"OneHundred", 100, false},
                                           BadHandle{"HighBit", 0x80000000u, false},
                                           BadHandle{"Invalid", OXEL_INVALID_HANDLE, false},
                                           BadHandle{"FreedSlot", 0, true}),
                         [](const auto& p) { return std::string(p.param.name); });

// An instance of a type other than 0 holds its slot, logs what every
// instance logs for Stop, the transmit handler and the keep-alive switch,
// and otherwise does nothing.
TEST_F(InstanceTable, EmptyInstanceOnlyLogsItsSwitches) {
  LogCapture log;
  Recorder recorder;
  const uint32_t h = OXEL_Init(1);
  ASSERT_EQ(h, 0u);
  const std::string id = LastCreatedId(log);
  ASSERT_FALSE(id.empty());
  auto records = MakeRecords();
  const auto original = *records;

  const std::vector<Step> steps = {
      {"SetParam",
       [](uint32_t handle, Records& r, Recorder&) {
         OXEL_SetParam(handle, OXEL_PARAM_SESSION, &r.session);
         OXEL_SetParam(handle, OXEL_PARAM_TRANSPORT, &r.trans);
         OXEL_SetParam(handle, OXEL_PARAM_ADDRESS, &r.address);
       },
       {}},
      {"SetTransmitHandler",
       [](uint32_t handle, Records&, Recorder& rec) {
         OXEL_SetTransmitHandler(handle, &rec, &Recorder::Transmit);
       },
       {"set transmit handler"}},
      {"Request",
       [](uint32_t handle, Records& r, Recorder&) {
         OXEL_Request(handle, &r.request, &r.response);
       },
       {}},
      {"OnReceive",
       [](uint32_t handle, Records& r, Recorder&) { OXEL_OnReceive(handle, &r.frame); },
       {}},
      {"StartTesterPresent",
       [](uint32_t handle, Records& r, Recorder&) { OXEL_SetTesterPresent(handle, 1, &r.tester); },
       {"set tester present, start"}},
      {"StopTesterPresent",
       [](uint32_t handle, Records& r, Recorder&) { OXEL_SetTesterPresent(handle, 0, &r.tester); },
       {"set tester present, stop"}},
      {"Stop", [](uint32_t handle, Records&, Recorder&) { OXEL_Stop(handle); }, {"stop instances"}},
      {"StartAloneFlowControl",
       [](uint32_t handle, Records&, Recorder&) {
         EXPECT_EQ(OXEL_StartAloneFlowControl(handle, 0x7E0, 0x7E8), OXEL_STATUS_OTHER_ERROR);
       },
       {}},
      {"StopAloneFlowControl",
       [](uint32_t handle, Records&, Recorder&) { OXEL_StopAloneFlowControl(handle); },
       {}},
  };
  RunSteps(h, id, log, steps, *records, recorder);

  EXPECT_TRUE(SameBytes(*records, original)) << "a record was written";
  EXPECT_FALSE(recorder.WaitForFrames(1, 100ms));
  // Only instance lines were written: no driver or transport trace.
  for (const auto& line : LinesFrom(log, 1))
    EXPECT_TRUE(line.rfind("instance " + id + ", ", 0) == 0 || line == "create instance " + id)
        << line;
  OXEL_Release(h);
  EXPECT_EQ(log.Count("delete instance " + id), 1u);
}

// A tester used before any OXEL_SetParam has all its parameters at zero: a
// max_frame_len of 0 is no frame length, so the request fails to send
// without a frame reaching the host, and the record says only that.
TEST_F(InstanceTable, RequestBeforeAnySetParamFailsToSendWithNothingOnTheBus) {
  Recorder recorder;
  const uint32_t h = OXEL_Init(0);
  ASSERT_EQ(h, 0u);
  OXEL_SetTransmitHandler(h, &recorder, &Recorder::Transmit);
  auto records = MakeRecords();
  OXEL_Request(h, &records->request, &records->response);
  _OXEL_RESPONSE expected;
  std::memset(&expected, 0, sizeof expected);
  expected.status = OXEL_STATUS_SEND_FAIL;
  expected.positive = 1;
  EXPECT_EQ(std::memcmp(&records->response, &expected, sizeof expected), 0)
      << "status " << unsigned{records->response.status};
  EXPECT_TRUE(recorder.Frames().empty());

  // The same instance sends once its parameters are set.
  OXEL_SetParam(h, OXEL_PARAM_SESSION, &records->session);
  OXEL_SetParam(h, OXEL_PARAM_TRANSPORT, &records->trans);
  OXEL_Request(h, &records->request, &records->response);
  EXPECT_EQ(records->response.status, OXEL_STATUS_TIMEOUT); // nobody answers
  EXPECT_EQ(recorder.Frames().size(), 1u);
  OXEL_Release(h);
}

// Null record pointers are refused before anything is read or logged; only
// stopping the keep-alive, which needs no record, goes on.
TEST_F(InstanceTable, NullRecordsAreRefused) {
  for (const uint32_t type : {0u, 1u}) {
    SCOPED_TRACE("instance type " + std::to_string(type));
    LogCapture log;
    Recorder recorder;
    const uint32_t h = OXEL_Init(type);
    ASSERT_EQ(h, 0u);
    const std::string id = LastCreatedId(log);
    OXEL_SetTransmitHandler(h, &recorder, &Recorder::Transmit);
    auto records = MakeRecords();
    const auto original = *records;

    const std::vector<Step> steps = {
        {"Request without request",
         [](uint32_t handle, Records& r, Recorder&) { OXEL_Request(handle, nullptr, &r.response); },
         {}},
        {"Request without response",
         [](uint32_t handle, Records& r, Recorder&) { OXEL_Request(handle, &r.request, nullptr); },
         {}},
        {"Request without either",
         [](uint32_t handle, Records&, Recorder&) { OXEL_Request(handle, nullptr, nullptr); },
         {}},
        {"SetParam",
         [](uint32_t handle, Records&, Recorder&) {
           for (const uint8_t t : std::initializer_list<uint8_t>{0, 1, 2, 7})
             OXEL_SetParam(handle, t, nullptr);
         },
         {}},
        {"OnReceive",
         [](uint32_t handle, Records&, Recorder&) { OXEL_OnReceive(handle, nullptr); },
         {}},
        {"Start tester present",
         [](uint32_t handle, Records&, Recorder&) { OXEL_SetTesterPresent(handle, 1, nullptr); },
         {}},
        {"Stop tester present",
         [](uint32_t handle, Records&, Recorder&) { OXEL_SetTesterPresent(handle, 0, nullptr); },
         {"set tester present, stop"}},
    };
    RunSteps(h, id, log, steps, *records, recorder);

    EXPECT_TRUE(SameBytes(*records, original)) << "a record was written";
    EXPECT_FALSE(recorder.WaitForFrames(1, 100ms));
    OXEL_Release(h);
  }
}

} // namespace
