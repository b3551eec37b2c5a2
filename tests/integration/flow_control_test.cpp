// SPDX-License-Identifier: MIT
// Flow control in both directions of a real exchange: the tester sending a
// segmented request under the ECU's block sizes, separation times, WAIT
// frames and refusals, and the ECU sending a segmented answer under the
// tester's own block size and separation time.
#include "integration.h"

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

namespace itest {
namespace {

// Every message of these tests has 24 consecutive frames, the last one short,
// whatever the frame length: the first frame carries m - 2 bytes, 23 full
// consecutive frames m - 1 each, and 3 bytes are left.
constexpr size_t kCfs = 24;
size_t MessageLength(const Link& link) {
  const size_t m = link.maxFrameLen;
  return (m - 2) + (kCfs - 1) * (m - 1) + 3;
}

// Number of instants in `times` (sorted) strictly before t.
size_t CountBefore(const std::vector<Clock::time_point>& times, Clock::time_point t) {
  return static_cast<size_t>(std::lower_bound(times.begin(), times.end(), t) - times.begin());
}

struct EcuFc {
  const char* name;
  uint8_t blockSize;
  uint8_t stMin;
  unsigned waitFrames;
  unsigned waitIntervalMs;
};

const EcuFc kEcuFcs[] = {
    {"Bs0", 0, 0, 0, 0},    {"Bs1", 1, 0, 0, 0},      {"Bs2", 2, 0, 0, 0},
    {"Bs8", 8, 0, 0, 0},    {"Bs15", 15, 0, 0, 0},    {"St1", 0, 1, 0, 0},
    {"St5", 0, 5, 0, 0},    {"Bs2St5", 2, 5, 0, 0},   {"Bs8St1", 8, 1, 0, 0},
    {"Wait1", 0, 0, 1, 10}, {"Wait3Bs8", 8, 0, 3, 5}, {"Wait2Bs8St1", 8, 1, 2, 10},
};

void PrintTo(const EcuFc& c, std::ostream* os) {
  *os << c.name;
}

using EcuFcParam = std::tuple<Link, Mode, EcuFc>;

std::string EcuFcName(const ::testing::TestParamInfo<EcuFcParam>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + ModeName(std::get<1>(info.param)) + "_" +
         std::get<2>(info.param).name;
}

class EcuFlowControl : public ::testing::TestWithParam<EcuFcParam> {};

// The tester's consecutive frames come only after a clear-to-send (never
// after a WAIT alone), exactly block-size frames per clear-to-send, and at
// least STmin apart inside a block (lower bound only: the callback's entry
// times are the ECU's recording). The ECU stores exactly what was sent.
TEST_P(EcuFlowControl, RequestFollowsTheEcusFlowControl) {
  const auto& [link, mode, fc] = GetParam();
  const EcuFc& ecuFc = fc; // lambdas cannot capture structured bindings before C++20
  Bench bench(mode, link);
  bench.ChangeEcu([&](simecu::IsoTpConfig& c) {
    c.blockSize = ecuFc.blockSize;
    c.stMin = ecuFc.stMin;
    c.waitFrames = ecuFc.waitFrames;
    c.waitIntervalMs = ecuFc.waitIntervalMs;
  });
  const uint16_t did = 0xB001;
  const Bytes data = Body(MessageLength(link) - 3, 0x21);

  const Outcome out = bench.Request(WriteDid(did, data));
  ASSERT_EQ(out.status, OXEL_STATUS_OK);
  EXPECT_EQ(out.responseSid, 0x6E);
  const auto stored = bench.ecu->Server().Did(did);
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(SameBytes(*stored, data));

  std::vector<Clock::time_point> cts; // the ECU's clear-to-send frames
  size_t waits = 0;
  for (const auto& f : bench.ecu->Sent()) {
    if (PciType(f.frame) != 3)
      continue;
    if (f.frame.data[0] == 0x30)
      cts.push_back(f.time);
    else if (f.frame.data[0] == 0x31)
      ++waits;
  }
  std::vector<simecu::Frame> cfs;
  for (const auto& f : bench.ReceivedOn(kRequestId))
    if (PciType(f.frame) == 2)
      cfs.push_back(f);
  ASSERT_EQ(cfs.size(), kCfs);
  const size_t blocks = fc.blockSize == 0 ? 1 : (kCfs + fc.blockSize - 1) / fc.blockSize;
  ASSERT_EQ(cts.size(), blocks);
  EXPECT_EQ(waits, blocks * fc.waitFrames);

  std::vector<size_t> perBlock(blocks, 0);
  for (size_t i = 0; i < cfs.size(); ++i) {
    const size_t block = CountBefore(cts, cfs[i].time);
    ASSERT_GE(block, 1u) << "consecutive frame " << i << " before the first clear-to-send";
    ++perBlock[block - 1];
    if (i > 0 && fc.stMin != 0 && CountBefore(cts, cfs[i - 1].time) == block) {
      EXPECT_GE(cfs[i].time - cfs[i - 1].time, Ms(fc.stMin)) << "consecutive frame " << i;
    }
  }
  for (size_t b = 0; b + 1 < blocks; ++b)
    EXPECT_EQ(perBlock[b], fc.blockSize) << "block " << b;
  EXPECT_EQ(perBlock.back(), fc.blockSize == 0 ? kCfs : kCfs - (blocks - 1) * fc.blockSize);
}

INSTANTIATE_TEST_SUITE_P(Matrix, EcuFlowControl,
                         ::testing::Combine(::testing::ValuesIn(kLinks),
                                            ::testing::Values(Mode::Inline, Mode::Threaded),
                                            ::testing::ValuesIn(kEcuFcs)),
                         EcuFcName);

using RefusalParam = std::tuple<Link, Mode, int>;

std::string RefusalName(const ::testing::TestParamInfo<RefusalParam>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + ModeName(std::get<1>(info.param)) +
         "_Status" + std::to_string(std::get<2>(info.param));
}

class EcuRefusal : public ::testing::TestWithParam<RefusalParam> {};

// An overflow (2) or a status without meaning (5) in the ECU's flow control
// ends the request at once as a send failure, without a consecutive frame on
// the bus; the instance takes the next request as usual.
TEST_P(EcuRefusal, FlowStatusEndsTheRequest) {
  const auto& [link, mode, status] = GetParam();
  const int flowStatus = status;
  Bench bench(mode, link, 1, true);
  bench.ChangeEcu([&](simecu::IsoTpConfig& c) { c.flowStatus = flowStatus; });

  const Outcome out = bench.Request(WriteDid(0xB003, Body(MessageLength(link) - 3, 3)));
  EXPECT_EQ(out.status, OXEL_STATUS_SEND_FAIL);
  EXPECT_EQ(out.positive, 1);
  EXPECT_LT(out.elapsed, 500ms); // not a flow control timeout
  EXPECT_TRUE(bench.logs->Contains("[ERR] FC state (" + std::to_string(status) + ") error"));
  EXPECT_TRUE(bench.logs->Contains("sid=2E, response=send fail"));
  for (const auto& f : bench.ReceivedOn(kRequestId))
    EXPECT_NE(PciType(f.frame), 2) << "consecutive frame after a refusal";
  EXPECT_TRUE(bench.ecu->Requests().empty());

  const Outcome next = bench.Request(ReadDid(UdsServer::kDidVin));
  ASSERT_EQ(next.status, OXEL_STATUS_OK);
  const std::string vin = UdsServer::Vin();
  EXPECT_EQ(next.data, Concat(DidBytes(UdsServer::kDidVin), Bytes(vin.begin(), vin.end())));
}

INSTANTIATE_TEST_SUITE_P(Matrix, EcuRefusal,
                         ::testing::Combine(::testing::ValuesIn(kLinks),
                                            ::testing::Values(Mode::Inline, Mode::Threaded),
                                            ::testing::Values(2, 5)),
                         RefusalName);

struct OurFc {
  const char* name;
  uint8_t blockSize;
  uint8_t stMin;
};

const OurFc kOurFcs[] = {{"Bs0", 0, 0}, {"Bs1", 1, 0},    {"Bs2", 2, 0},
                         {"Bs8", 8, 0}, {"Bs15", 15, 0},  {"St1", 0, 1},
                         {"St5", 0, 5}, {"Bs3St2", 3, 2}, {"St500us", 0, 0xF5}};

void PrintTo(const OurFc& c, std::ostream* os) {
  *os << c.name;
}

using OurFcParam = std::tuple<Link, Mode, OurFc>;

std::string OurFcName(const ::testing::TestParamInfo<OurFcParam>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + ModeName(std::get<1>(info.param)) + "_" +
         std::get<2>(info.param).name;
}

class OurFlowControl : public ::testing::TestWithParam<OurFcParam> {};

// The tester's flow control frames carry its block size and STmin (8 bytes,
// fill byte after them), one after the first frame and one after every
// complete block that is not the end of the message; the ECU keeps them
// (its consecutive frames at least STmin apart inside a block) and the
// answer arrives exact.
TEST_P(OurFlowControl, EcuFollowsOurFlowControl) {
  const auto& [link, mode, fc] = GetParam();
  Bench bench(mode, link);
  bench.trans.block_size = fc.blockSize;
  bench.trans.st_min = fc.stMin;
  bench.ApplyTrans();
  const uint16_t did = 0xB002;
  const Bytes data = Body(MessageLength(link) - 3, 0x42);
  bench.ecu->Server().SetDid(did, data);

  const Outcome out = bench.Request(ReadDid(did));
  ASSERT_EQ(out.status, OXEL_STATUS_OK);
  EXPECT_EQ(out.responseSid, 0x62);
  EXPECT_TRUE(SameBytes(out.data, Concat(DidBytes(did), data)));

  const Bytes ourFc{0x30, fc.blockSize, fc.stMin, kOurFill, kOurFill, kOurFill, kOurFill, kOurFill};
  std::vector<Clock::time_point> fcTimes;
  for (const auto& f : bench.ReceivedOn(kRequestId)) {
    if (PciType(f.frame) != 3)
      continue;
    EXPECT_EQ(oxeltest::DataOf(f.frame), ourFc);
    EXPECT_EQ(f.frame.type, link.frameType);
    fcTimes.push_back(f.time);
  }
  const size_t blocks = fc.blockSize == 0 ? 1 : 1 + (kCfs - 1) / fc.blockSize;
  EXPECT_EQ(fcTimes.size(), blocks);

  std::vector<simecu::Frame> cfs;
  for (const auto& f : bench.ecu->Sent())
    if (PciType(f.frame) == 2)
      cfs.push_back(f);
  ASSERT_EQ(cfs.size(), kCfs);
  if (fc.stMin >= 1 && fc.stMin <= 0x7F) {
    for (size_t i = 1; i < cfs.size(); ++i) {
      if (CountBefore(fcTimes, cfs[i].time) == CountBefore(fcTimes, cfs[i - 1].time)) {
        EXPECT_GE(cfs[i].time - cfs[i - 1].time, Ms(fc.stMin)) << "consecutive frame " << i;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Matrix, OurFlowControl,
                         ::testing::Combine(::testing::ValuesIn(kLinks),
                                            ::testing::Values(Mode::Inline, Mode::Threaded),
                                            ::testing::ValuesIn(kOurFcs)),
                         OurFcName);

} // namespace
} // namespace itest
