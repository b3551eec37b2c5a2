// SPDX-License-Identifier: MIT
// Whole UDS exchanges with segmented requests and answers, byte for byte, on
// classic CAN and CAN FD, in every padding mode, against an ECU that works
// inside the transmit callback (Inline) or on a thread of its own.
#include "integration.h"

#include <string>
#include <vector>

namespace itest {
namespace {

struct Setup {
  Link link;
  uint8_t padding;
  Mode mode;
};

std::vector<Setup> AllSetups() {
  std::vector<Setup> out;
  for (const Link& link : kLinks)
    for (uint8_t padding : {uint8_t{0}, uint8_t{1}, uint8_t{2}})
      for (Mode mode : {Mode::Inline, Mode::Threaded})
        out.push_back({link, padding, mode});
  return out;
}

std::string SetupName(const ::testing::TestParamInfo<Setup>& info) {
  return std::string(info.param.link.name) + "_Pad" + std::to_string(info.param.padding) + "_" +
         ModeName(info.param.mode);
}

class Exchange : public ::testing::TestWithParam<Setup> {
protected:
  Bench bench{GetParam().mode, GetParam().link, GetParam().padding};
};

// Segmented requests go out framed as the edition and padding say (escape
// first frame above 4095 bytes on CAN FD), the ECU reassembles them exactly,
// and reading the identifier back brings the same bytes in a segmented answer.
// The 2004 edition cannot announce more than 4095 bytes: such a request is
// refused before anything reaches the bus.
TEST_P(Exchange, WriteThenReadBack) {
  const Link& link = GetParam().link;
  std::vector<size_t> sizes{100, 4000};
  if (link.version == 1)
    sizes.push_back(5000);
  uint16_t did = 0xA000;
  for (size_t n : sizes) {
    SCOPED_TRACE("data bytes " + std::to_string(n));
    ++did;
    const Bytes data = Body(n, static_cast<uint8_t>(n));
    const Bytes request = WriteDid(did, data);
    const size_t framesBefore = bench.ReceivedOn(kRequestId).size();
    const size_t requestsBefore = bench.ecu->Requests().size();

    const Outcome w = bench.Request(request);
    ASSERT_EQ(w.status, OXEL_STATUS_OK);
    EXPECT_EQ(w.positive, 1);
    EXPECT_EQ(w.responseSid, 0x6E);
    EXPECT_EQ(w.data, DidBytes(did));
    const auto requests = bench.ecu->Requests();
    ASSERT_EQ(requests.size(), requestsBefore + 1);
    EXPECT_TRUE(SameBytes(requests.back(), request));
    const auto frames = bench.ReceivedOn(kRequestId);
    ExpectSegmentedFrames(
        {frames.begin() + static_cast<std::ptrdiff_t>(framesBefore), frames.end()}, request, link,
        GetParam().padding);

    const Outcome r = bench.Request(ReadDid(did));
    ASSERT_EQ(r.status, OXEL_STATUS_OK);
    EXPECT_EQ(r.positive, 1);
    EXPECT_EQ(r.responseSid, 0x62);
    EXPECT_TRUE(SameBytes(r.data, Concat(DidBytes(did), data)));
  }

  if (link.version == 0) {
    const size_t framesBefore = bench.ecu->Received().size();
    const Outcome w = bench.Request(WriteDid(0xA0FF, Body(5000, 1)));
    EXPECT_EQ(w.status, OXEL_STATUS_SEND_FAIL);
    EXPECT_EQ(bench.ecu->Received().size(), framesBefore);
  }
}

// The pattern identifiers: answers of 103 bytes, exactly 4095 bytes (the
// longest 12-bit first frame), 4098, 5003 and 65539 bytes (escape first
// frames, which the tester takes whatever edition it sends with). Each answer
// costs the tester exactly one flow control frame (block size 0).
TEST_P(Exchange, ReadsPatternIdentifiers) {
  struct Case {
    uint16_t did;
    size_t n;
  };
  const Case cases[] = {{UdsServer::kDid100, 100},
                        {UdsServer::kDid4092, 4092},
                        {UdsServer::kDid4095, 4095},
                        {UdsServer::kDid5000, 5000},
                        {UdsServer::kDid65536, 65536}};
  const Bytes ourFc{0x30, 0x00, 0x00, kOurFill, kOurFill, kOurFill, kOurFill, kOurFill};
  for (const Case& c : cases) {
    SCOPED_TRACE("identifier " + std::to_string(c.did));
    const size_t sentBefore = bench.ecu->Sent().size();
    const size_t framesBefore = bench.ReceivedOn(kRequestId).size();

    const Outcome r = bench.Request(ReadDid(c.did));
    ASSERT_EQ(r.status, OXEL_STATUS_OK);
    EXPECT_EQ(r.positive, 1);
    EXPECT_EQ(r.responseSid, 0x62);
    EXPECT_TRUE(SameBytes(r.data, Concat(DidBytes(c.did), UdsServer::PatternBytes(c.n))));

    const auto sent = bench.ecu->Sent();
    ASSERT_GT(sent.size(), sentBefore);
    const _OXEL_FRAME& ff = sent[sentBefore].frame;
    const bool escape = c.n + 3 > 4095;
    EXPECT_EQ(ff.data[0], escape ? 0x10 : 0x10 | ((c.n + 3) >> 8));
    EXPECT_EQ(ff.data[1] == 0, escape);

    const auto frames = bench.ReceivedOn(kRequestId);
    size_t fcs = 0;
    for (size_t i = framesBefore; i < frames.size(); ++i) {
      if (PciType(frames[i].frame) != 3)
        continue;
      ++fcs;
      EXPECT_EQ(oxeltest::DataOf(frames[i].frame), ourFc);
      EXPECT_EQ(frames[i].frame.type, GetParam().link.frameType);
    }
    EXPECT_EQ(fcs, 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Matrix, Exchange, ::testing::ValuesIn(AllSetups()), SetupName);

} // namespace
} // namespace itest
