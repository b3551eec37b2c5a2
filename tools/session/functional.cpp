// SPDX-License-Identifier: MIT
#include "session/functional.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/names.h"
#include "session/report.h"

namespace oxeltool {

namespace {

using Clock = std::chrono::steady_clock;

// A follower's request frame is held back before the leader's goes out; a
// library that has not sent it by then is not waited for any longer.
constexpr auto kHoldWait = std::chrono::seconds(5);

class FunctionalRun;

// One ECU: an instance on the ECU's physical identifiers. Its transmit
// callback passes our flow control frames on unchanged; the request's single
// frame becomes the one functional frame (the leader) or is kept off the bus
// (every other ECU, whose instance only listens).
struct Lane {
  FunctionalRun* run = nullptr;
  EcuIds ids{};
  bool leader = false;
  uint32_t handle = OXEL_INVALID_HANDLE;
  std::atomic<bool> armed{false}; // atomic: the request's own frame is still to come
  Outcome outcome;                // written by the lane's thread, read after the join
};

class FunctionalRun {
public:
  FunctionalRun(const Options& o, Bus& bus, SignalWatcher& signals)
      : o_(o), bus_(bus), signals_(signals) {}
  ~FunctionalRun();
  FunctionalRun(const FunctionalRun&) = delete;
  FunctionalRun& operator=(const FunctionalRun&) = delete;

  bool Start(std::string& error);
  void Run(const std::vector<uint8_t>& request);
  const std::vector<std::unique_ptr<Lane>>& Lanes() const { return lanes_; }
  void SetTesterPresent(bool on);

private:
  static uint32_t Transmit(void* ctx, const _OXEL_FRAME* frames, uint32_t count);
  bool IsRequestFrame(const Lane& lane, const _OXEL_FRAME& f) const;
  void RequestOn(Lane& lane, const std::vector<uint8_t>& request);
  void NoteHeld();
  void NoteDone(Lane& lane, Clock::time_point end);

  const Options& o_;
  Bus& bus_;
  SignalWatcher& signals_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  bool testerPresent_ = false;

  std::mutex mutex_;
  std::condition_variable changed_;
  size_t held_ = 0;          // guarded by mutex_: followers whose request frame was held back
  size_t done_ = 0;          // guarded by mutex_: lanes whose request returned
  Clock::time_point sent_{}; // guarded by mutex_: when the functional frame went out
};

FunctionalRun::~FunctionalRun() {
  signals_.SetHandles({});
  if (testerPresent_)
    SetTesterPresent(false);
  bus_.Detach();
  for (auto& lane : lanes_)
    if (lane->handle != OXEL_INVALID_HANDLE)
      OXEL_Release(lane->handle);
}

bool FunctionalRun::Start(std::string& error) {
  const std::vector<EcuIds> ecus = FunctionalEcus(o_);
  std::vector<uint32_t> handles;
  for (size_t k = 0; k < ecus.size(); ++k) {
    auto lane = std::make_unique<Lane>();
    lane->run = this;
    lane->ids = ecus[k];
    lane->leader = k == 0;
    lane->handle = InitInstance();
    if (lane->handle == OXEL_INVALID_HANDLE) {
      error = "no free liboxel instance for ECU " + std::to_string(k + 1) + " of " +
              std::to_string(ecus.size());
      return false;
    }
    ApplySessionParams(lane->handle, o_, o_.p2, o_.p2star);
    ApplyTransportParams(lane->handle, o_);
    ApplyAddressingParams(lane->handle, o_, lane->ids, o_.tpId.value_or(*o_.functional));
    handles.push_back(lane->handle);
    lanes_.push_back(std::move(lane));
  }
  bus_.AttachAll(handles);
  for (auto& lane : lanes_)
    OXEL_SetTransmitHandler(lane->handle, lane.get(), &FunctionalRun::Transmit);
  signals_.SetHandles(handles);
  return true;
}

// The keep-alive runs on the leader's instance, on --tp-id or else on the
// functional identifier, as testers keep a functional session alive.
void FunctionalRun::SetTesterPresent(bool on) {
  const uint32_t h = lanes_.front()->handle;
  if (on)
    StartTesterPresent(h, o_, o_.tpId.value_or(*o_.functional), *o_.testerPresent);
  else
    OXEL_SetTesterPresent(h, 0, nullptr);
  testerPresent_ = on;
}

// The request's single frame on the lane's own connection: on its
// identifier, with its address byte in extended and mixed addressing (a
// keep-alive on the same identifier carries the functional one).
bool FunctionalRun::IsRequestFrame(const Lane& lane, const _OXEL_FRAME& f) const {
  const size_t a = o_.AddressBytes();
  if (f.id != lane.ids.request || f.len <= a || (f.data[a] >> 4) != 0)
    return false;
  return a == 0 || f.data[0] == AddressOf(o_, lane.ids).sent;
}

uint32_t FunctionalRun::Transmit(void* ctx, const _OXEL_FRAME* frames, uint32_t count) {
  Lane& lane = *static_cast<Lane*>(ctx);
  FunctionalRun& run = *lane.run;
  if (count == 1 && run.IsRequestFrame(lane, frames[0]) && lane.armed.exchange(false)) {
    if (!lane.leader) {
      run.NoteHeld();
      return 0;
    }
    // Readdressed: the functional identifier, and in extended addressing
    // the functional target address.
    _OXEL_FRAME f = frames[0];
    f.id = *run.o_.functional;
    if (run.o_.AddressBytes() != 0)
      f.data[0] = FunctionalAddress(run.o_);
    {
      std::lock_guard<std::mutex> lock(run.mutex_);
      run.sent_ = Clock::now();
    }
    return run.bus_.Handler()(run.bus_.Context(), &f, 1);
  }
  return run.bus_.Handler()(run.bus_.Context(), frames, count);
}

void FunctionalRun::NoteHeld() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++held_;
  changed_.notify_all();
}

// The lane's time from the functional frame to its request's end.
void FunctionalRun::NoteDone(Lane& lane, Clock::time_point end) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (sent_ != Clock::time_point{})
    lane.outcome.ms = std::chrono::duration<double, std::milli>(end - sent_).count();
  ++done_;
  changed_.notify_all();
}

void FunctionalRun::RequestOn(Lane& lane, const std::vector<uint8_t>& request) {
  const _OXEL_REQUEST req = MakeRequest(lane.ids.request, lane.ids.response, o_.suppress, request);
  _OXEL_RESPONSE rsp{};
  lane.armed = true;
  OXEL_Request(lane.handle, &req, &rsp);
  const Clock::time_point end = Clock::now();
  // Nothing may leave the thread: an answer that cannot be copied is the
  // lane's failure, and the others are still waited for.
  try {
    TakeResponse(rsp, lane.outcome);
    TakeOwnStop(signals_.Interrupted(), lane.outcome);
    if (lane.outcome.status == OXEL_STATUS_SEND_FAIL)
      lane.outcome.reason = bus_.Failure();
  } catch (const std::exception&) {
    lane.outcome = Outcome{};
  }
  NoteDone(lane, end);
}

// The followers listen first, each with its request held back; then the
// leader sends the one frame that all of them answer.
void FunctionalRun::Run(const std::vector<uint8_t>& request) {
  if (!signals_.BeginRequest()) {
    for (auto& lane : lanes_)
      lane->outcome.status = OXEL_STATUS_CANCEL;
    return;
  }
  std::vector<std::thread> threads;
  threads.reserve(lanes_.size());
  try {
    const size_t followers = lanes_.size() - 1;
    for (size_t k = 1; k < lanes_.size(); ++k)
      threads.emplace_back([this, &request, k] { RequestOn(*lanes_[k], request); });
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait_for(lock, kHoldWait, [&] { return held_ + done_ >= followers; });
    }
    threads.emplace_back([this, &request] { RequestOn(*lanes_.front(), request); });
  } catch (const std::system_error&) {
    // No thread for every lane: the running ones are stopped and joined,
    // the others keep the default outcome (the exchange could not run).
    for (auto& lane : lanes_)
      OXEL_Stop(lane->handle);
  }
  for (auto& t : threads)
    t.join();
  signals_.EndRequest();
}

} // namespace

int RunFunctional(const Options& o, Bus& bus, SignalWatcher& signals,
                  const std::vector<uint8_t>& request, FunctionalAnswers* answers,
                  RefusalWatch* refusals, unsigned tag) {
  FunctionalRun run(o, bus, signals);
  std::string error;
  if (!run.Start(error))
    return Fail(kExitOtherError, error);
  if (o.testerPresent)
    run.SetTesterPresent(true);
  const size_t limit = o.maxBytes;
  PrintRequest(request, limit);
  Out("   functional on 0x%X%s to %zu ECU%s\n", *o.functional,
      AddressText(o, FunctionalAddress(o)).c_str(), run.Lanes().size(),
      run.Lanes().size() == 1 ? "" : "s");
  // Watched from before the frame goes out, as a physical request is.
  const bool suppressed = !o.waitSuppressed && (o.suppress || SuppressBitSet(request));
  std::vector<uint64_t> watched;
  if (suppressed && refusals != nullptr)
    for (const auto& lane : run.Lanes())
      watched.push_back(refusals->Open(tag, lane->ids, true, request, o.p2, o.p2star));
  run.Run(request);
  for (size_t k = 0; k < watched.size(); ++k)
    if (run.Lanes()[k]->outcome.status != OXEL_STATUS_SUPPRESS_RESPONSE)
      refusals->Drop(watched[k]);

  unsigned positive = 0, negative = 0, silent = 0;
  int first = -1; // the first ECU's status, or a cancel
  for (const auto& lane : run.Lanes()) {
    const Outcome& r = lane->outcome;
    if (answers != nullptr)
      answers->answers.emplace_back(lane->ids, r);
    const ConnectionAddress address = AddressOf(o, lane->ids);
    Out("ECU 0x%X%s -> 0x%X%s:\n", lane->ids.request, AddressText(o, address.sent).c_str(),
        lane->ids.response, AddressText(o, address.received).c_str());
    PrintOutcome(r, limit, o.p2, o.p2star, request);
    const int code = ExitFor(r);
    positive += code == kExitPositive;
    negative += code == kExitNegative;
    silent += code != kExitPositive && code != kExitNegative;
    if (first < 0 || code == kExitCancel)
      first = code;
  }
  Out("functional: %u of %zu ECUs answered, %u positive, %u negative; %u without response\n",
      positive + negative, run.Lanes().size(), positive, negative, silent);
  // Ctrl-C wins: the user stopped the waiting for the others.
  if (first == kExitCancel)
    return kExitCancel;
  if (negative != 0)
    return kExitNegative;
  if (positive != 0)
    return kExitPositive;
  return first;
}

} // namespace oxeltool
