// SPDX-License-Identifier: MIT
// How late OXEL_OPTION_ISO_STRICT makes the keep-alive: a download
// (34, 36 in blocks of 4095 bytes, 37) to the strict simulated ECU on the
// paced bus, with tester present (3E 80) every 200 ms on the request's own
// identifier. Under the option a keep-alive frame due during a TransferData
// block waits for the block's last frame; its delay is the time between two
// keep-alive frames on the bus minus the period (and the few microseconds a
// send takes). worst_delay_ms is the largest, block_ms the longest a
// TransferData request took from its first frame to its answer.
//
// OXEL_BENCH_KEEPALIVE_KIB sets the download size (default 256 KiB).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "benchsupport.h"
#include "isotpcodec.h"
#include "pacedbus.h"
#include "simecu.h"

namespace {

using namespace oxelbench;
using Clock = std::chrono::steady_clock;

struct KeepAliveBus {
  uint32_t nominal;
  uint32_t data; // 0: classic CAN
};

const KeepAliveBus kKeepAliveBuses[] = {
    {500000, 0}, {500000, 2000000}, {500000, 5000000}, {500000, 8000000}};

constexpr uint16_t kPeriodMs = 200;

// The tester and the strict ECU on one paced bus; the bus stops before the
// ECU and the instance go.
class KeepAliveRig {
public:
  explicit KeepAliveRig(const simecu::BitTiming& timing)
      : fd(timing.dataBitrate != 0), handle(OXEL_Init(0)), bus(timing) {
    simecu::IsoTpConfig cfg;
    cfg.frameType = fd ? 1 : 0;
    cfg.maxFrameLen = fd ? 64 : 8;
    cfg.strict = true;
    ecu.SetConfig(cfg);
    ecu.Server().SetMaxBlockLength(4095);
    bus.ConnectEcu(ecu);
    bus.ConnectTester(handle);
    _OXEL_SESSION_PARAM session = oxeltest::SessionParam(
        2000, 5000, static_cast<uint8_t>(OXEL_OPTION_EVENT_WAIT | OXEL_OPTION_ISO_STRICT));
    _OXEL_TRANS_PARAM trans = BusTransParam(fd);
    OXEL_SetParam(handle, OXEL_PARAM_SESSION, &session);
    OXEL_SetParam(handle, OXEL_PARAM_TRANSPORT, &trans);
    OXEL_SetTransmitHandler(handle, &bus, &simecu::PacedBus::TransmitHandler);
  }
  ~KeepAliveRig() {
    OXEL_SetTesterPresent(handle, 0, nullptr);
    bus.Stop();
    OXEL_Release(handle);
  }
  KeepAliveRig(const KeepAliveRig&) = delete;
  KeepAliveRig& operator=(const KeepAliveRig&) = delete;

  bool Exchange(const Bytes& message, uint8_t positiveSid) {
    const _OXEL_REQUEST req = oxeltest::MessageRequest(kRequestId, kResponseId, message);
    _OXEL_RESPONSE rsp{};
    const Clock::time_point begin = Clock::now();
    OXEL_Request(handle, &req, &rsp);
    longest = std::max(longest, Clock::now() - begin);
    return rsp.status == OXEL_STATUS_OK && rsp.positive && rsp.response_sid == positiveSid;
  }

  bool Download(const Bytes& image) {
    constexpr size_t kBlockData = 4095 - 2; // sid and counter
    return RunDownload(image, kBlockData,
                       [this](const Bytes& m, uint8_t sid) { return Exchange(m, sid); });
  }

  // The gaps between the keep-alive frames the ECU received, in order.
  std::vector<Clock::duration> KeepAliveGaps() const {
    std::vector<Clock::time_point> at;
    for (const simecu::Frame& f : ecu.Received()) {
      const isotp::Pci pci = isotp::ParsePci(f.frame.data, f.frame.len);
      if (pci.kind == isotp::FrameKind::Single && pci.length == 2 &&
          f.frame.data[pci.dataOffset] == 0x3E)
        at.push_back(f.time);
    }
    std::vector<Clock::duration> gaps;
    for (size_t i = 1; i < at.size(); ++i)
      gaps.push_back(at[i] - at[i - 1]);
    return gaps;
  }

  const bool fd;
  const uint32_t handle;
  Clock::duration longest{};
  simecu::SimEcu ecu{simecu::Mode::Threaded};
  simecu::PacedBus bus;
};

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

void BM_KeepAliveDelay(benchmark::State& state) {
  LogMode log(false);
  const KeepAliveBus& c = kKeepAliveBuses[state.range(0)];
  simecu::BitTiming timing;
  timing.nominalBitrate = c.nominal;
  timing.dataBitrate = c.data;
  const Bytes image = oxeltest::Pattern(KibFromEnv("OXEL_BENCH_KEEPALIVE_KIB", 256), 1);
  double worst = 0, mean = 0, block = 0;
  size_t keepAlives = 0;
  for (auto _ : state) {
    KeepAliveRig rig(timing);
    const _OXEL_TESTER_PRESENT_PARAM tp = oxeltest::TesterPresentParam(kRequestId, kPeriodMs, 1);
    OXEL_SetTesterPresent(rig.handle, 1, &tp);
    if (!rig.Download(image)) {
      state.SkipWithError("the download failed");
      return;
    }
    OXEL_SetTesterPresent(rig.handle, 0, nullptr);
    const auto gaps = rig.KeepAliveGaps();
    for (const auto& gap : gaps) {
      const double late = std::max(0.0, Ms(gap) - kPeriodMs);
      worst = std::max(worst, late);
      mean += late / static_cast<double>(gaps.size());
    }
    keepAlives = gaps.size() + 1;
    block = Ms(rig.longest);
  }
  state.counters["worst_delay_ms"] = worst;
  state.counters["mean_delay_ms"] = mean;
  state.counters["block_ms"] = block;
  state.counters["keepalives"] = static_cast<double>(keepAlives);
  state.SetLabel(c.data == 0 ? "classic 500k"
                             : "FD 500k/" + std::to_string(c.data / 1000000) + "M");
}

BENCHMARK(BM_KeepAliveDelay)
    ->DenseRange(0, 3)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
