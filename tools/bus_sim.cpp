// The simulated bus: the ECU of simecu/ in this process, on its own thread
// (threaded mode, so its timers run like a real ECU's while the library
// waits).
#include <mutex>

#include "bus.h"
#include "options.h"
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
  }
  ~SimBus() override { Detach(); }

  bool Open(std::string&) override { return true; }

  void Attach(uint32_t handle) override {
    {
      std::lock_guard<std::mutex> lock(gate_);
      handle_ = handle;
      attached_ = true;
    }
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
    return self->ecu_.OnFrames(frames, count);
  }

  // Called on the ECU's thread for every frame it sends.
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
