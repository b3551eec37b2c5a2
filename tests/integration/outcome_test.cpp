// SPDX-License-Identifier: MIT
// The outcome of whole requests when the ECU answers late, answers "response
// pending", refuses, stays silent or damages its answer, with the tester
// polling every millisecond or waiting for receive events
// (OXEL_OPTION_EVENT_WAIT): both must give the same statuses, records, log
// lines and timing. The ECU runs on its own thread, so that its delays run
// on real timers while the tester's clock is running.
#include "integration.h"

#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace itest {
namespace {

Bytes VinAnswer() {
  const std::string vin = UdsServer::Vin();
  return Concat(DidBytes(UdsServer::kDidVin), Bytes(vin.begin(), vin.end()));
}

// The ECU's frames reach the tester twice when they are consecutive frames.
void DuplicateConsecutiveFrames(Bench& b) {
  const uint32_t h = b.handle;
  b.ecu->SetSink([h](const _OXEL_FRAME& f) {
    OXEL_OnReceive(h, &f);
    if (PciType(f) == 2)
      OXEL_OnReceive(h, &f);
  });
}

void Faults(Bench& b, simecu::Faults faults) {
  b.ecu->SetFaults(faults);
}

void Timing(Bench& b, uint16_t p2, uint16_t p2star) {
  b.session.request_timeout = p2;
  b.session.pending_timeout = p2star;
}

struct Case {
  const char* name;
  void (*arrange)(Bench&); // faults, timing and parameters before the request
  Bytes (*request)();
  uint8_t status;
  uint8_t positive;
  uint8_t nrc;       // negative answers only
  Bytes (*answer)(); // positive answers only: the bytes after the response SID
  int minMs;         // lower bound of the request's duration, exact
  int maxMs;         // upper bound, generous
  const char* line;  // a log line the outcome must leave, or null
};

Bytes Read100() {
  return ReadDid(UdsServer::kDid100);
}
Bytes Read4092() {
  return ReadDid(UdsServer::kDid4092);
}
Bytes Read65536() {
  return ReadDid(UdsServer::kDid65536);
}
Bytes ReadVin() {
  return ReadDid(UdsServer::kDidVin);
}
Bytes Write4000() {
  return WriteDid(0xC001, Body(4000, 9));
}
Bytes Pattern100() {
  return Concat(DidBytes(UdsServer::kDid100), UdsServer::PatternBytes(100));
}
Bytes Pattern4092() {
  return Concat(DidBytes(UdsServer::kDid4092), UdsServer::PatternBytes(4092));
}
Bytes Pattern65536() {
  return Concat(DidBytes(UdsServer::kDid65536), UdsServer::PatternBytes(65536));
}
Bytes Written4000() {
  return DidBytes(0xC001);
}

const Case kCases[] = {
    // Three "response pending" 50 ms apart: P2* (1000) replaces P2 (100).
    {"PendingChain",
     [](Bench& b) {
       simecu::Faults f;
       f.pendingCount = 3;
       f.pendingIntervalMs = 50;
       Faults(b, f);
       Timing(b, 100, 1000);
     },
     ReadVin, OXEL_STATUS_OK, 1, 0, VinAnswer, 150, 1150, nullptr},
    // Pending answers further apart than P2, then a segmented answer.
    {"PendingLongerThanP2",
     [](Bench& b) {
       simecu::Faults f;
       f.pendingCount = 2;
       f.pendingIntervalMs = 150;
       Faults(b, f);
       Timing(b, 100, 1000);
     },
     Read100, OXEL_STATUS_OK, 1, 0, Pattern100, 300, 1300, nullptr},
    // After "response pending" the limit is P2* (100), not P2 (1000): the
    // answer 500 ms later comes too late.
    {"PendingTimeoutTooSmall",
     [](Bench& b) {
       simecu::Faults f;
       f.pendingCount = 1;
       f.pendingIntervalMs = 500;
       Faults(b, f);
       Timing(b, 1000, 100);
     },
     ReadVin, OXEL_STATUS_TIMEOUT, 1, 0, nullptr, 101, 450,
     "wait for response frame timeout 100ms"},
    {"PendingThenNrc",
     [](Bench& b) {
       simecu::Faults f;
       f.pendingCount = 2;
       f.pendingIntervalMs = 20;
       Faults(b, f);
       b.ecu->Server().SetForcedNrc(0x22, 0x33);
       Timing(b, 100, 1000);
     },
     ReadVin, OXEL_STATUS_OK, 0, 0x33, nullptr, 40, 1040, nullptr},
    {"Silent",
     [](Bench& b) {
       simecu::Faults f;
       f.silent = true;
       Faults(b, f);
       Timing(b, 100, 1000);
     },
     ReadVin, OXEL_STATUS_TIMEOUT, 1, 0, nullptr, 101, 601,
     "wait for response frame timeout 100ms"},
    // P2 runs from the end of the request: a long segmented request does not
    // eat into it, and the ECU's flow control still comes.
    {"SilentAfterSegmentedRequest",
     [](Bench& b) {
       simecu::Faults f;
       f.silent = true;
       Faults(b, f);
       Timing(b, 100, 1000);
     },
     Write4000, OXEL_STATUS_TIMEOUT, 1, 0, nullptr, 101, 1101,
     "wait for response frame timeout 100ms"},
    {"ForcedNrc", [](Bench& b) { b.ecu->Server().SetForcedNrc(0x22, 0x31); }, ReadVin,
     OXEL_STATUS_OK, 0, 0x31, nullptr, 0, 500, nullptr},
    {"DelayBeyondP2",
     [](Bench& b) {
       simecu::Faults f;
       f.responseDelayMs = 200;
       Faults(b, f);
       Timing(b, 100, 1000);
     },
     ReadVin, OXEL_STATUS_TIMEOUT, 1, 0, nullptr, 101, 601,
     "wait for response frame timeout 100ms"},
    {"DelayWithinP2",
     [](Bench& b) {
       simecu::Faults f;
       f.responseDelayMs = 200;
       Faults(b, f);
       Timing(b, 500, 1000);
     },
     Read100, OXEL_STATUS_OK, 1, 0, Pattern100, 200, 1200, nullptr},
    // Repeated consecutive frames fail the sequence check (or come after the
    // end of the message) and are ignored, also inside the tester's blocks.
    {"DuplicatedConsecutiveFrames", DuplicateConsecutiveFrames, Read4092, OXEL_STATUS_OK, 1, 0,
     Pattern4092, 0, 3000, nullptr},
    {"DuplicatedConsecutiveFramesInBlocks",
     [](Bench& b) {
       DuplicateConsecutiveFrames(b);
       b.trans.block_size = 4;
     },
     Read4092, OXEL_STATUS_OK, 1, 0, Pattern4092, 0, 3000, nullptr},
    // The fourth frame of the answer (its third consecutive frame) is lost:
    // the rest fail the sequence check and the tester gives up 1000 ms after
    // the last consecutive frame it saw.
    {"DroppedConsecutiveFrame",
     [](Bench& b) {
       simecu::Faults f;
       f.dropFrames = {3};
       Faults(b, f);
     },
     Read100, OXEL_STATUS_TIMEOUT, 1, 0, nullptr, 1001, 2500,
     "wait for consecutive frame timeout 1000ms"},
    {"LongestAnswer", [](Bench&) {}, Read65536, OXEL_STATUS_OK, 1, 0, Pattern65536, 0, 5000,
     nullptr},
    {"SegmentedRequest", [](Bench&) {}, Write4000, OXEL_STATUS_OK, 1, 0, Written4000, 0, 3000,
     nullptr},
    {"Overflow", [](Bench& b) { b.ChangeEcu([](simecu::IsoTpConfig& c) { c.flowStatus = 2; }); },
     Write4000, OXEL_STATUS_SEND_FAIL, 1, 0, nullptr, 0, 500, "[ERR] FC state (2) error"},
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

using OutcomeParam = std::tuple<Case, uint8_t>;

std::string OutcomeName(const ::testing::TestParamInfo<OutcomeParam>& info) {
  return std::string(std::get<0>(info.param).name) +
         (std::get<1>(info.param) & OXEL_OPTION_EVENT_WAIT ? "_EventWait" : "_Poll");
}

class RequestOutcome : public ::testing::TestWithParam<OutcomeParam> {};

TEST_P(RequestOutcome, StatusRecordTimingAndLog) {
  const auto& [c, options] = GetParam();
  Bench bench(Mode::Threaded, kCan, 1, true);
  c.arrange(bench);
  bench.session.options = options;
  bench.ApplySession();
  bench.ApplyTrans();
  const Bytes request = c.request();

  const Outcome out = bench.Request(request);
  EXPECT_EQ(out.status, c.status);
  EXPECT_EQ(out.positive, c.positive);
  if (c.status == OXEL_STATUS_OK && c.positive == 1) {
    EXPECT_EQ(out.responseSid, request[0] + 0x40);
    EXPECT_TRUE(SameBytes(out.data, c.answer()));
  } else if (c.status == OXEL_STATUS_OK) {
    EXPECT_EQ(out.responseSid, 0x7F);
    EXPECT_EQ(out.negSid, request[0]);
    EXPECT_EQ(out.nrc, c.nrc);
  } else {
    EXPECT_EQ(out.responseSid, 0);
  }
  EXPECT_GE(out.elapsed, Ms(c.minMs));
  EXPECT_LT(out.elapsed, Ms(c.maxMs));
  if (c.line != nullptr) {
    EXPECT_TRUE(bench.logs->Contains(c.line)) << c.line;
  }
  const std::map<uint8_t, std::string> endWords = {{OXEL_STATUS_OK, "OK"},
                                                   {OXEL_STATUS_TIMEOUT, "timeout"},
                                                   {OXEL_STATUS_SEND_FAIL, "send fail"}};
  ASSERT_EQ(endWords.count(c.status), 1u);
  EXPECT_EQ(bench.logs->Count("response=" + endWords.at(c.status)), 1u);
  if (c.status != OXEL_STATUS_SEND_FAIL) {
    const auto requests = bench.ecu->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(SameBytes(requests[0], request));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, RequestOutcome,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values(uint8_t{0},
                                                              uint8_t{OXEL_OPTION_EVENT_WAIT})),
                         OutcomeName);

} // namespace
} // namespace itest
