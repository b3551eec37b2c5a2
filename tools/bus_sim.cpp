// The simulated bus: the ECU of simecu/ in this process, on its own thread
// (threaded mode, so its timers run like a real ECU's while the library
// waits). With --bitrate the frames of both sides cross a bus paced at real
// bit timing (simecu/pacedbus.h) instead of being handed over at once.
#include <memory>
#include <mutex>

#include "bus.h"
#include "options.h"
#include "pacedbus.h"
#include "simecu.h"

namespace oxeltool {

namespace {

// Pause after each FC WAIT frame and between response-pending answers of the
// simulated ECU.
constexpr unsigned kEcuWaitIntervalMs = 10;

class SimBus : public Bus {
public:
  explicit SimBus(const Options& o) : ecu_(simecu::Mode::Threaded) {
    simecu::IsoTpConfig cfg;
    cfg.requestId = o.txId;
    cfg.responseId = o.rxId;
    cfg.frameType = o.fd ? 1 : 0;
    cfg.maxFrameLen = o.EcuFrameLen();
    cfg.padding = o.ecuPadding;
    cfg.blockSize = o.ecuBs;
    cfg.stMin = o.ecuStmin;
    cfg.waitFrames = o.ecuWait;
    cfg.waitIntervalMs = kEcuWaitIntervalMs;
    ecu_.SetConfig(cfg);
    ecu_.SetFaults(EcuFaults(o));
    for (const auto& [sid, nrc] : o.ecuNrc)
      ecu_.Server().SetForcedNrc(sid, nrc);
    if (o.bitrate != 0) {
      paced_ = std::make_unique<simecu::PacedBus>(
          simecu::BitTiming{o.bitrate, o.fd ? o.dbitrate : 0, false, simecu::Stuffing::None});
      paced_->SetReceiver(simecu::Side::Tester, [this](const _OXEL_FRAME& f) { Deliver(f); });
      paced_->SetReceiver(simecu::Side::Ecu,
                          [this](const _OXEL_FRAME& f) { ecu_.OnFrames(&f, 1); });
    }
  }
  ~SimBus() override {
    Detach();
    if (paced_)
      paced_->Stop(); // no delivery to the ECU once it goes
  }

  bool Open(std::string&) override { return true; }

  void Attach(uint32_t handle) override {
    {
      std::lock_guard<std::mutex> lock(gate_);
      handle_ = handle;
      attached_ = true;
    }
    if (paced_)
      ecu_.SetSink(paced_->SinkFor(simecu::Side::Ecu));
    else
      ecu_.SetSink([this](const _OXEL_FRAME& f) { Deliver(f); });
  }

  void Detach() override {
    std::lock_guard<std::mutex> lock(gate_);
    attached_ = false;
  }

  OXEL_TRANSMIT_HANDLER Handler() const override { return &SimBus::Transmit; }
  void* Context() override { return this; }
  std::string Name() const override { return "sim"; }
  simecu::SimEcu* Ecu() override { return &ecu_; }

private:
  static uint32_t Transmit(void* ctx, const _OXEL_FRAME* frames, uint32_t count) {
    auto* self = static_cast<SimBus*>(ctx);
    for (uint32_t i = 0; i < count; ++i)
      self->log_.Record(true, frames[i], frames[i].type == 1, 0);
    if (self->paced_) {
      self->paced_->Send(simecu::Side::Tester, frames, count);
      return 0;
    }
    return self->ecu_.OnFrames(frames, count);
  }

  // Called for every frame the ECU sends: on its thread, or on the paced
  // bus's thread once the frame has crossed the bus.
  void Deliver(const _OXEL_FRAME& f) {
    log_.Record(false, f, f.type == 1, 0);
    // Held across the call so that Detach waits for a delivery in progress:
    // the library must not see OXEL_OnReceive overlap OXEL_Release.
    std::lock_guard<std::mutex> lock(gate_);
    if (attached_)
      OXEL_OnReceive(handle_, &f);
  }

  std::mutex gate_;
  uint32_t handle_ = OXEL_INVALID_HANDLE;
  bool attached_ = false;
  // Stopped in the destructor; the ECU's sink keeps its state alive.
  std::unique_ptr<simecu::PacedBus> paced_;
  // Last: destroyed first, so its thread has stopped before gate_ goes.
  simecu::SimEcu ecu_;
};

} // namespace

simecu::Faults EcuFaults(const Options& o) {
  simecu::Faults faults;
  faults.responseDelayMs = o.ecuDelay;
  faults.pendingCount = o.ecuPending;
  faults.pendingIntervalMs = kEcuWaitIntervalMs;
  faults.silent = o.ecuSilent;
  return faults;
}

std::unique_ptr<Bus> MakeSimBus(const Options& options) {
  return std::make_unique<SimBus>(options);
}

} // namespace oxeltool
