// SPDX-License-Identifier: MIT
// How late OXEL_OPTION_ISO_STRICT makes the keep-alive: a download
// (34, 36 in blocks of 4095 bytes, 37) to the strict simulated ECU, with
// tester present (3E 80) every 200 ms, or every 3 ms, on the request's own
// identifier. The TransferData requests are segmented messages that follow
// each other back to back. Under the option a keep-alive frame due during a
// block waits for the block's last frame and goes out before the next block;
// its delay is the time between two keep-alive frames at the ECU minus the
// period (and the few microseconds a send takes). worst_delay_ms is the
// largest, block_ms the longest a TransferData request took from its first
// frame to its answer, the bound of the delay.
//
// KeepAliveDelay: the host's callback queues the frames for the paced bus
// (Host::Queuing). KeepAliveBackToBack: it returns once they are on the wire
// and the ECU answers at once (Host::Waiting), so that nothing separates one
// block from the next.
//
// OXEL_BENCH_KEEPALIVE_KIB sets the download size (default 256 KiB).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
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
    {500000, 0}, {1000000, 0}, {500000, 2000000}, {500000, 5000000}, {500000, 8000000}};

// How the host's transmit callback meets the bus.
enum class Host {
  // It queues the frames and returns at once, as a write to a CAN socket
  // does; the paced bus carries both sides' frames (the ECU's answers too).
  Queuing,
  // It returns once its frames are on the wire (one caller on the wire at a
  // time), and the ECU answers at once, from inside the call: a segmented
  // request ends and the next begins with no pause in between, the case in
  // which a keep-alive held back by one block must get its turn before the
  // next.
  Waiting,
};

// The tester and the strict ECU on one bus; the bus stops before the ECU and
// the instance go.
class KeepAliveRig {
public:
  KeepAliveRig(const simecu::BitTiming& busTiming, Host host)
      : fd(busTiming.dataBitrate != 0), handle(OXEL_Init(0)), timing(busTiming),
        ecu(host == Host::Queuing ? simecu::Mode::Threaded : simecu::Mode::Inline) {
    simecu::IsoTpConfig cfg;
    cfg.frameType = fd ? 1 : 0;
    cfg.maxFrameLen = fd ? 64 : 8;
    cfg.strict = true;
    ecu.SetConfig(cfg);
    ecu.Server().SetMaxBlockLength(4095);
    _OXEL_SESSION_PARAM session = oxeltest::SessionParam(
        2000, 5000, static_cast<uint8_t>(OXEL_OPTION_EVENT_WAIT | OXEL_OPTION_ISO_STRICT));
    _OXEL_TRANS_PARAM trans = BusTransParam(fd);
    OXEL_SetParam(handle, OXEL_PARAM_SESSION, &session);
    OXEL_SetParam(handle, OXEL_PARAM_TRANSPORT, &trans);
    if (host == Host::Queuing) {
      bus.emplace(timing);
      bus->ConnectEcu(ecu);
      bus->ConnectTester(handle);
      OXEL_SetTransmitHandler(handle, &*bus, &simecu::PacedBus::TransmitHandler);
    } else {
      ecu.SetSink([h = handle](const _OXEL_FRAME& f) { OXEL_OnReceive(h, &f); });
      OXEL_SetTransmitHandler(handle, this, &KeepAliveRig::TransmitOnceOnTheWire);
    }
  }
  ~KeepAliveRig() {
    OXEL_SetTesterPresent(handle, 0, nullptr);
    if (bus)
      bus->Stop();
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

  // The gaps between the keep-alive frames the ECU received, in order, and
  // the one from the last of them to `end` (a keep-alive that stopped, or
  // was starved at the end, shows there).
  std::vector<Clock::duration> KeepAliveGaps(Clock::time_point end) const {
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
    if (!at.empty())
      gaps.push_back(end - at.back());
    return gaps;
  }

  const bool fd;
  const uint32_t handle;
  const simecu::BitTiming timing;
  Clock::duration longest{};
  simecu::SimEcu ecu;
  std::optional<simecu::PacedBus> bus; // Host::Queuing only

private:
  // Host::Waiting: the frames occupy the wire for their time, after those
  // of any caller before; then the ECU takes them.
  static uint32_t TransmitOnceOnTheWire(void* ctx, const _OXEL_FRAME* frames, uint32_t count) {
    auto* rig = static_cast<KeepAliveRig*>(ctx);
    std::lock_guard<std::mutex> wire(rig->wireMutex);
    Clock::time_point end = Clock::now();
    for (uint32_t i = 0; i < count; ++i)
      end += simecu::FrameTime(frames[i], rig->timing);
    simecu::SleepUntil(end, std::chrono::microseconds(60));
    return rig->ecu.OnFrames(frames, count);
  }

  std::mutex wireMutex; // one caller on the wire at a time
};

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

void RunKeepAliveDelay(benchmark::State& state, Host host) {
  LogMode log(false);
  const KeepAliveBus& c = kKeepAliveBuses[state.range(0)];
  const auto periodMs = static_cast<uint16_t>(state.range(1));
  simecu::BitTiming timing;
  timing.nominalBitrate = c.nominal;
  timing.dataBitrate = c.data;
  const Bytes image = oxeltest::Pattern(KibFromEnv("OXEL_BENCH_KEEPALIVE_KIB", 256), 1);
  double worst = 0, mean = 0, block = 0;
  size_t keepAlives = 0;
  for (auto _ : state) {
    KeepAliveRig rig(timing, host);
    const _OXEL_TESTER_PRESENT_PARAM tp = oxeltest::TesterPresentParam(kRequestId, periodMs, 1);
    OXEL_SetTesterPresent(rig.handle, 1, &tp);
    if (!rig.Download(image)) {
      state.SkipWithError("the download failed");
      return;
    }
    const Clock::time_point end = Clock::now();
    OXEL_SetTesterPresent(rig.handle, 0, nullptr);
    const auto gaps = rig.KeepAliveGaps(end);
    for (const auto& gap : gaps) {
      const double late = std::max(0.0, Ms(gap) - periodMs);
      worst = std::max(worst, late);
      mean += late / static_cast<double>(gaps.size());
    }
    keepAlives = gaps.size(); // one per keep-alive frame, the last one to the end
    block = Ms(rig.longest);
  }
  state.counters["worst_delay_ms"] = worst;
  state.counters["mean_delay_ms"] = mean;
  state.counters["block_ms"] = block;
  state.counters["keepalives"] = static_cast<double>(keepAlives);
  const std::string bus = c.data == 0 ? "classic " + std::to_string(c.nominal / 1000) + "k"
                                      : "FD 500k/" + std::to_string(c.data / 1000000) + "M";
  state.SetLabel(bus + ", period " + std::to_string(periodMs) + " ms");
}

void BM_KeepAliveDelay(benchmark::State& state) {
  RunKeepAliveDelay(state, Host::Queuing);
}

void BM_KeepAliveBackToBack(benchmark::State& state) {
  RunKeepAliveDelay(state, Host::Waiting);
}

BENCHMARK(BM_KeepAliveDelay)
    ->ArgsProduct({benchmark::CreateDenseRange(0, 4, 1), {200, 3}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_KeepAliveBackToBack)
    ->ArgsProduct({benchmark::CreateDenseRange(0, 4, 1), {200, 3}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
