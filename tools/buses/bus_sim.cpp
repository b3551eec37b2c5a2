// SPDX-License-Identifier: MIT
// The simulated bus: the ECUs of simecu/ in this process, each on its own
// thread (threaded mode, so their timers run like a real ECU's while the
// library waits). One ECU on --tx-id / --rx-id, or one per pair of --ecu-ids.
// With --bitrate the frames of both sides cross a bus paced at real bit
// timing (simecu/pacedbus.h) instead of being handed over at once.
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/options.h"
#include "buses/bus.h"
#include "buses/simbus.h"
#include "pacedbus.h"
#include "simecu.h"

namespace oxeltool {

namespace {

// Pause after each FC WAIT frame and between response-pending answers of the
// simulated ECU.
constexpr unsigned kEcuWaitIntervalMs = 10;

// The simulated ECU keeps what it saw for the tests; the tool keeps only a
// window, so a long script or a fast keep-alive costs no more memory.
constexpr size_t kEcuRecordWindow = 4096;

class SimBus : public Bus, public SimulatedPeer {
public:
  // With a service, every ECU answers with it in place of the built-in UDS
  // server, and no ECU is offered for checks (Peer() is null).
  SimBus(const Options& o, const ServiceFor& service, std::string name)
      : options_(o), name_(std::move(name)), exposeEcu_(!service) {
    std::vector<EcuIds> ids = o.simEcus;
    if (ids.empty())
      ids.push_back({o.txId, o.rxId});
    for (size_t k = 0; k < ids.size(); ++k) {
      auto ecu = std::make_unique<simecu::SimEcu>(simecu::Mode::Threaded);
      ecu->SetRecordLimit(kEcuRecordWindow);
      if (service)
        ecu->SetService(service(ids[k]));
      Configure(*ecu, o, ids[k]);
      // Each ECU after the first has a VIN of its own, so that the answers
      // of several ECUs can be told apart.
      if (k > 0) {
        char vin[32];
        std::snprintf(vin, sizeof vin, "OXELSIMECU%07zu", k + 1);
        ecu->Server().SetDid(simecu::UdsServer::kDidVin,
                             std::vector<uint8_t>(vin, vin + std::strlen(vin)));
      }
      ecus_.push_back(std::move(ecu));
    }
    if (o.bitrate != 0) {
      const simecu::BitTiming timing{o.bitrate, o.fd ? o.dbitrate : 0, false,
                                     simecu::Stuffing::None};
      paced_ = std::make_unique<simecu::PacedBus>(timing);
      // Frames of both sides are logged as they leave the bus, stamped at
      // the end of their time on the wire, with the bit-rate switch flag.
      paced_->SetWireTap([this, timing](simecu::Side from, const _OXEL_FRAME& f,
                                        std::chrono::steady_clock::time_point end) {
        log_.Record(from == simecu::Side::Tester, f, f.type == 1, simecu::FdFlags(f, timing), end);
      });
      paced_->SetReceiver(simecu::Side::Tester, [this](const _OXEL_FRAME& f) { HandOver(f); });
      paced_->SetReceiver(simecu::Side::Ecu, [this](const _OXEL_FRAME& f) { ToEcus(&f, 1); });
    }
  }
  ~SimBus() override {
    Detach();
    if (paced_)
      paced_->Stop(); // no delivery to the ECUs once they go
    // Their threads stop before gate_ goes.
    ecus_.clear();
  }

  bool Open(std::string&) override { return true; }

  void AttachAll(const std::vector<uint32_t>& handles) override {
    {
      std::lock_guard<std::mutex> lock(gate_);
      handles_ = handles;
      attached_ = true;
    }
    for (auto& ecu : ecus_) {
      if (paced_)
        ecu->SetTimedSink(paced_->TimedSinkFor(simecu::Side::Ecu));
      else
        ecu->SetTimedSink([this](const _OXEL_FRAME& f, std::chrono::steady_clock::time_point at) {
          Deliver(f, at);
        });
    }
  }

  void Detach() override {
    std::lock_guard<std::mutex> lock(gate_);
    attached_ = false;
  }

  OXEL_TRANSMIT_HANDLER Handler() const override { return &SimBus::Transmit; }
  void* Context() override { return this; }
  std::string Name() const override { return name_; }
  SimulatedPeer* Peer() override { return exposeEcu_ ? this : nullptr; }
  std::optional<std::chrono::nanoseconds> WireTime() const override {
    if (!paced_)
      return std::nullopt;
    return paced_->BusyTime();
  }

  // The first ECU is the peer.
  std::vector<uint8_t> Memory(uint32_t address, size_t size) override {
    return ecus_.front()->Server().Memory(address, size);
  }
  std::vector<std::vector<uint8_t>> Requests() override { return ecus_.front()->Requests(); }
  void ForgetRecordings() override { ecus_.front()->Clear(); }
  void SetPendingAnswers(unsigned count, unsigned intervalMs) override {
    simecu::Faults faults = EcuFaults(options_);
    faults.pendingCount = count;
    faults.pendingIntervalMs = intervalMs;
    ecus_.front()->SetFaults(faults);
  }
  void RestoreFaults() override { ecus_.front()->SetFaults(EcuFaults(options_)); }

private:
  static void Configure(simecu::SimEcu& ecu, const Options& o, const EcuIds& ids) {
    simecu::IsoTpConfig cfg;
    cfg.requestId = ids.request;
    cfg.responseId = ids.response;
    if (o.functional)
      cfg.functionalId = *o.functional;
    cfg.frameType = o.fd ? 1 : 0;
    cfg.maxFrameLen = o.EcuFrameLen();
    cfg.padding = o.ecuPadding;
    cfg.blockSize = o.ecuBs;
    cfg.stMin = o.ecuStmin;
    cfg.waitFrames = o.ecuWait;
    cfg.waitIntervalMs = kEcuWaitIntervalMs;
    cfg.strict = o.ecuStrict != 0;
    // ISO 15765-2:2016's single frames in CAN FD frames longer than 8 bytes
    // (the escape form, both ways), as the library sends them unless
    // --plain-iso.
    cfg.isoStrict = cfg.strict && !o.plainIso;
    if (o.ecuS3)
      cfg.s3Ms = *o.ecuS3;
    // The ECU speaks the tester's addressing: in extended addressing it takes
    // the frames that carry its own address (the one the tester sends it)
    // and answers with the tester's.
    const ConnectionAddress address = AddressOf(o, ids);
    cfg.addressing = static_cast<uint8_t>(o.addressing);
    cfg.sourceAddress = address.sent;
    cfg.targetAddress = address.received;
    cfg.addressExtension = o.ae.value_or(0);
    if (o.functional)
      cfg.functionalAddress = FunctionalAddress(o);
    ecu.SetConfig(cfg);
    ecu.SetFaults(EcuFaults(o));
    for (const auto& [sid, nrc] : o.ecuNrc)
      ecu.Server().SetForcedNrc(sid, nrc);
    if (o.ecuMaxBlock)
      ecu.Server().SetMaxBlockLength(*o.ecuMaxBlock);
    ecu.Server().SetDownloadNeedsSecurity(o.ecuLocked);
    if (o.ecuSecurityDelay)
      ecu.Server().SetSecurityDelayMs(*o.ecuSecurityDelay);
    ConfigureDtcs(ecu.Server(), o);
  }

  // --ecu-no-dtcs, then each --ecu-dtc* in order; a record of a DTC that is
  // not there adds it with status 00. The options checked the ranges.
  static void ConfigureDtcs(simecu::UdsServer& server, const Options& o) {
    if (o.ecuNoDtcs)
      server.RemoveAllDtcs();
    using Kind = EcuDtcSetting::Kind;
    for (const EcuDtcSetting& d : o.ecuDtcs) {
      if (!server.FindDtc(d.code))
        server.SetDtc(simecu::Dtc{d.code, 0, {}, {}});
      server.EditDtc(d.code, [&d](simecu::Dtc& dtc) {
        if (d.kind == Kind::Status)
          dtc.status = d.status;
        else if (d.kind == Kind::Extended)
          dtc.extended[d.record] = d.data;
        else
          dtc.SetSnapshotIdentifier(d.record, d.did, d.data);
      });
    }
  }

  // Every ECU sees every frame, as on a bus; each takes its own ids.
  static uint32_t Transmit(void* ctx, const _OXEL_FRAME* frames, uint32_t count) {
    auto* self = static_cast<SimBus*>(ctx);
    if (self->paced_) {
      self->paced_->Send(simecu::Side::Tester, frames, count);
      return 0;
    }
    for (uint32_t i = 0; i < count; ++i)
      self->log_.Record(true, frames[i], frames[i].type == 1, 0);
    return self->ToEcus(frames, count);
  }

  uint32_t ToEcus(const _OXEL_FRAME* frames, uint32_t count) {
    uint32_t result = 0;
    for (auto& ecu : ecus_)
      if (const uint32_t r = ecu->OnFrames(frames, count); result == 0)
        result = r;
    return result;
  }

  // Called for every frame an ECU sends on its thread, without a paced bus.
  // It is stamped with the moment the ECU sent it by its own schedule (the
  // arrival of the frame it answers, plus its delays and STmin): the ECU's
  // thread may get round to it later on a loaded machine, and a bus would
  // not have delayed the frame by that.
  void Deliver(const _OXEL_FRAME& f, std::chrono::steady_clock::time_point at) {
    log_.Record(false, f, f.type == 1, 0, at);
    HandOver(f);
  }

  // To every attached instance: from Deliver, or on the paced bus's thread
  // once the frame has crossed the bus (and been logged there).
  void HandOver(const _OXEL_FRAME& f) {
    // Held across the call so that Detach waits for a delivery in progress:
    // the library must not see OXEL_OnReceive overlap OXEL_Release.
    std::lock_guard<std::mutex> lock(gate_);
    if (attached_)
      for (uint32_t h : handles_)
        OXEL_OnReceive(h, &f);
  }

  const Options& options_;
  const std::string name_;
  const bool exposeEcu_;
  std::mutex gate_;
  std::vector<uint32_t> handles_; // guarded by gate_
  bool attached_ = false;         // guarded by gate_
  // Stopped in the destructor; the ECUs' sinks keep its state alive.
  std::unique_ptr<simecu::PacedBus> paced_;
  std::vector<std::unique_ptr<simecu::SimEcu>> ecus_;
};

} // namespace

simecu::Faults EcuFaults(const Options& o) {
  simecu::Faults faults;
  faults.responseDelayMs = o.ecuDelay;
  faults.pendingCount = o.ecuPending;
  faults.pendingIntervalMs = kEcuWaitIntervalMs;
  faults.silent = o.ecuSilent;
  std::string unknown;
  simecu::PlantedFaults::Parse(o.ecuFaults, faults.planted, unknown); // checked by --ecu-fault
  return faults;
}

std::unique_ptr<Bus> MakeSimBus(const Options& options, simecu::Service service,
                                const std::string& name) {
  ServiceFor all;
  if (service)
    all = [service](const EcuIds&) { return service; };
  return std::make_unique<SimBus>(options, all, name);
}

std::unique_ptr<Bus> MakeSimBus(const Options& options, const ServiceFor& service,
                                const std::string& name) {
  return std::make_unique<SimBus>(options, service, name);
}

std::unique_ptr<Bus> MakeSimulatedBus(const Options& options) {
  return MakeSimBus(options, simecu::Service{}, "sim");
}

} // namespace oxeltool
