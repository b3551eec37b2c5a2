// SPDX-License-Identifier: MIT
// A paced download of 1 MiB with the keep-alive on the request's own
// identifier every 200 ms, against an ECU as strict as real ones: a single
// frame on its request identifier during a reception ends that reception. With
// OXEL_OPTION_ISO_STRICT no keep-alive frame lands inside a TransferData
// block and the download succeeds; without it the ECU drops the blocks the
// keep-alive lands in, as a real ECU would, and the download fails.
#include "integration.h"
#include "isotpcodec.h"
#include "pacedbus.h"

#include <string>
#include <vector>

namespace itest {
namespace {

using std::chrono::milliseconds;

// The tester and the strict ECU on one bus at CAN FD 500 kbit/s / 5 Mbit/s.
// The ECU asks for a flow control frame after every consecutive frame (block
// size 1), so that the tester hands each frame of a block to the bus on its
// own, at bus pace (a 4095-byte block lasts about 25 ms), and a keep-alive
// sent meanwhile goes onto the bus between them; with block size 0 the whole
// block would be queued at once, in front of the keep-alive. The bus is
// declared after the ECU and stopped before the instance goes.
class StrictPacedRig {
public:
  explicit StrictPacedRig(uint8_t options) : handle(OXEL_Init(0)), bus(Timing()) {
    simecu::IsoTpConfig cfg;
    cfg.requestId = kRequestId;
    cfg.responseId = kResponseId;
    cfg.frameType = 1;
    cfg.maxFrameLen = 64;
    cfg.strict = true;
    cfg.blockSize = 1;
    ecu.SetConfig(cfg);
    ecu.Server().SetMaxBlockLength(4095);
    bus.ConnectEcu(ecu);
    bus.ConnectTester(handle);
    _OXEL_SESSION_PARAM session =
        oxeltest::SessionParam(1000, 5000, static_cast<uint8_t>(options | OXEL_OPTION_EVENT_WAIT));
    _OXEL_TRANS_PARAM trans = oxeltest::TransParam(1, 64, 2, 0xCC);
    trans.frame_type = 1;
    OXEL_SetParam(handle, OXEL_PARAM_SESSION, &session);
    OXEL_SetParam(handle, OXEL_PARAM_TRANSPORT, &trans);
    OXEL_SetTransmitHandler(handle, &bus, &simecu::PacedBus::TransmitHandler);
  }
  ~StrictPacedRig() {
    OXEL_SetTesterPresent(handle, 0, nullptr);
    bus.Stop();
    OXEL_Release(handle);
  }
  StrictPacedRig(const StrictPacedRig&) = delete;
  StrictPacedRig& operator=(const StrictPacedRig&) = delete;

  static simecu::BitTiming Timing() {
    simecu::BitTiming timing;
    timing.nominalBitrate = 500000;
    timing.dataBitrate = 5000000;
    return timing;
  }

  void KeepAlive(uint32_t id, uint16_t periodMs) {
    const _OXEL_TESTER_PRESENT_PARAM tp = oxeltest::TesterPresentParam(id, periodMs, 1);
    OXEL_SetTesterPresent(handle, 1, &tp);
  }

  // The positive answer's first byte, or 0 (with the status in `status`).
  uint8_t Exchange(const Bytes& message, uint8_t& status) {
    const _OXEL_REQUEST req = oxeltest::MessageRequest(kRequestId, kResponseId, message);
    _OXEL_RESPONSE rsp{};
    OXEL_Request(handle, &req, &rsp);
    status = rsp.status;
    return rsp.status == OXEL_STATUS_OK && rsp.positive ? rsp.response_sid : 0;
  }

  // 34, then 36 in blocks of 4093 data bytes, then 37; how many blocks went
  // through, and whether the ECU stored the whole image.
  struct Result {
    size_t blocks = 0;
    size_t blocksTotal = 0;
    bool stored = false;
    uint8_t failedStatus = OXEL_STATUS_OK;
  };
  Result Download(const Bytes& image) {
    constexpr size_t kBlockData = 4095 - 2;
    Result result;
    result.blocksTotal = (image.size() + kBlockData - 1) / kBlockData;
    const auto size = static_cast<uint32_t>(image.size());
    uint8_t status = 0;
    if (Exchange({0x34, 0x00, 0x44, 0, 0, 0, 0, static_cast<uint8_t>(size >> 24),
                  static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 8),
                  static_cast<uint8_t>(size)},
                 status) != 0x74) {
      result.failedStatus = status;
      return result;
    }
    uint8_t counter = 1;
    for (size_t at = 0; at < image.size(); at += kBlockData, ++counter) {
      const size_t n = std::min(kBlockData, image.size() - at);
      Bytes block{0x36, counter};
      block.insert(block.end(), image.begin() + static_cast<long>(at),
                   image.begin() + static_cast<long>(at + n));
      if (Exchange(block, status) != 0x76) {
        result.failedStatus = status;
        return result;
      }
      ++result.blocks;
    }
    result.stored = Exchange({0x37}, status) == 0x77 && ecu.Server().Downloaded() == image;
    return result;
  }

  // Keep-alive frames on the request identifier that the ECU received
  // between a first frame and the last consecutive frame of its message,
  // and all of them.
  struct KeepAlives {
    size_t inside = 0;
    size_t total = 0;
  };
  KeepAlives CountKeepAlives() const {
    KeepAlives count;
    size_t missing = 0; // bytes of the message under way still to come
    for (const simecu::Frame& f : ecu.Received()) {
      if (f.frame.id != kRequestId)
        continue;
      const isotp::Pci pci = isotp::ParsePci(f.frame.data, f.frame.len);
      if (pci.kind == isotp::FrameKind::First) {
        missing = pci.length - (f.frame.len - pci.dataOffset);
      } else if (pci.kind == isotp::FrameKind::Consecutive) {
        missing -= std::min<size_t>(missing, f.frame.len - 1u);
      } else if (pci.kind == isotp::FrameKind::Single && pci.length == 2 &&
                 f.frame.data[pci.dataOffset] == 0x3E) {
        ++count.total;
        count.inside += missing != 0;
      }
    }
    return count;
  }

  const uint32_t handle;
  simecu::SimEcu ecu{simecu::Mode::Threaded};
  simecu::PacedBus bus;
};

struct DownloadCase {
  const char* name;
  uint8_t options;
  bool succeeds;
};

void PrintTo(const DownloadCase& c, std::ostream* os) {
  *os << c.name;
}

class StrictEcuDownload : public ::testing::TestWithParam<DownloadCase> {};

TEST_P(StrictEcuDownload, OneMebibyteWithTheKeepAliveOnTheRequestId) {
  const DownloadCase& c = GetParam();
  StrictPacedRig rig(c.options);
  rig.KeepAlive(kRequestId, 200);
  const Bytes image = Body(1024 * 1024, 7);
  const StrictPacedRig::Result result = rig.Download(image);
  OXEL_SetTesterPresent(rig.handle, 0, nullptr);
  const StrictPacedRig::KeepAlives keepAlives = rig.CountKeepAlives();

  if (c.succeeds) {
    EXPECT_TRUE(result.stored) << result.blocks << " of " << result.blocksTotal << " blocks";
    EXPECT_EQ(result.blocks, result.blocksTotal);
    EXPECT_EQ(keepAlives.inside, 0u);
    // Some seconds of download: the keep-alive went on all the time.
    EXPECT_GE(keepAlives.total, 5u);
  } else {
    // The ECU ended the reception of the block the keep-alive landed in:
    // the flow control frame for the tester's next consecutive frame never
    // came (send fail), or, when it landed before the block's last frame,
    // the answer never came (timeout).
    EXPECT_FALSE(result.stored);
    EXPECT_LT(result.blocks, result.blocksTotal);
    EXPECT_TRUE(result.failedStatus == OXEL_STATUS_SEND_FAIL ||
                result.failedStatus == OXEL_STATUS_TIMEOUT)
        << int{result.failedStatus};
    EXPECT_GE(keepAlives.inside, 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Iso, StrictEcuDownload,
                         ::testing::Values(DownloadCase{"IsoOption", OXEL_OPTION_ISO_STRICT, true},
                                           DownloadCase{"Plain", 0, false}),
                         [](const ::testing::TestParamInfo<DownloadCase>& p) {
                           return std::string(p.param.name);
                         });

// The S3 timer of the strict ECU shows a keep-alive that fails: the
// functional keep-alive every 50 ms holds an extended session over several
// S3 periods of 300 ms; once it stops, the ECU returns to the default session.
TEST(StrictEcuSession, KeepAliveHoldsTheSessionAndItsEndEndsIt) {
  Bench bench(Mode::Threaded, kCan);
  bench.ChangeEcu([](simecu::IsoTpConfig& cfg) {
    cfg.strict = true;
    cfg.s3Ms = 300;
    cfg.functionalId = kFunctionalId;
  });
  ASSERT_EQ(bench.Request({0x10, 0x03}).responseSid, 0x50);
  const _OXEL_TESTER_PRESENT_PARAM tp = oxeltest::TesterPresentParam(kFunctionalId, 50, 1);
  OXEL_SetTesterPresent(bench.handle, 1, &tp);
  ASSERT_TRUE(bench.ecu->WaitForRequests(1 + 20, std::chrono::seconds(10))); // about 1 s
  EXPECT_EQ(bench.ecu->Server().Session(), 3);
  OXEL_SetTesterPresent(bench.handle, 0, nullptr);
  EXPECT_TRUE(oxeltest::Eventually([&] { return bench.ecu->Server().Session() == 1; }));
}

} // namespace
} // namespace itest
