// The simulated bus: the ECU of simecu/ in this process, on its own thread
// (threaded mode, so its timers run like a real ECU's while the library
// waits).
#include <mutex>
#include <string>
#include <utility>

#include "bus.h"
#include "options.h"
#include "simecu.h"

namespace oxeltool {

namespace {

// Pause after each FC WAIT frame and between response-pending answers of the
// simulated ECU.
constexpr unsigned kEcuWaitIntervalMs = 10;

// The simulated ECU keeps what it saw for the tests; the tool keeps only a
// window, so a long script or a fast keep-alive costs no more memory.
constexpr size_t kEcuRecordWindow = 4096;

class SimBus : public Bus {
public:
  // With a service, it answers in place of the built-in UDS server, and the
  // ECU is not offered for checks (Ecu() is null).
  SimBus(const Options& o, simecu::Service service, std::string name)
      : name_(std::move(name)), exposeEcu_(!service), ecu_(simecu::Mode::Threaded) {
    ecu_.SetRecordLimit(kEcuRecordWindow);
    if (service)
      ecu_.SetService(std::move(service));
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
  std::string Name() const override { return name_; }
  simecu::SimEcu* Ecu() override { return exposeEcu_ ? &ecu_ : nullptr; }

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

  const std::string name_;
  const bool exposeEcu_;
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

std::unique_ptr<Bus> MakeSimBus(const Options& options, simecu::Service service,
                                const std::string& name) {
  return std::make_unique<SimBus>(options, std::move(service), name);
}

} // namespace oxeltool
