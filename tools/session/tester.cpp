// SPDX-License-Identifier: MIT
#include "session/tester.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "base/names.h"

namespace oxeltool {

// The library prints a line on standard output when its log file does not
// exist at the first OXEL_Init of a process. That line is not the tool's
// output: standard output is pointed at /dev/null for that call.
uint32_t InitInstance() {
  // The lambda runs for one caller per process, so first stays false for the others and they skip
  // the redirection.
  static std::once_flag once;
  bool first = false;
  std::call_once(once, [&] { first = true; });
  if (!first)
    return OXEL_Init(0);
  // Text already buffered must reach the real standard output before descriptor 1 is pointed
  // elsewhere.
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (saved >= 0 && null >= 0)
    dup2(null, STDOUT_FILENO);
  const uint32_t h = OXEL_Init(0);
  // The library's line may still sit in the stdio buffer: it has to be flushed while descriptor 1
  // is /dev/null, or it would appear after the restore.
  std::fflush(stdout);
  if (saved >= 0 && null >= 0)
    dup2(saved, STDOUT_FILENO);
  if (saved >= 0)
    close(saved);
  if (null >= 0)
    close(null);
  return h;
}

void ApplySessionParams(uint32_t handle, const Options& o, uint16_t p2, uint16_t p2star) {
  _OXEL_SESSION_PARAM session{};
  session.request_timeout = p2;
  session.pending_timeout = p2star;
  session.options = SessionOptions(o);
  OXEL_SetParam(handle, OXEL_PARAM_SESSION, &session);
}

void ApplyTransportParams(uint32_t handle, const Options& o) {
  _OXEL_TRANS_PARAM iso{};
  iso.version = o.fd ? 1 : 0; // CAN FD needs the 2016 edition's frame forms
  iso.max_frame_len = o.FrameLen();
  iso.st_min = o.stmin;
  iso.block_size = o.bs;
  iso.fill_byte = o.fill;
  iso.frame_type = o.fd ? 1 : 0;
  iso.fc_timeout = o.fcTimeout;
  iso.padding = o.padding;
  OXEL_SetParam(handle, OXEL_PARAM_TRANSPORT, &iso);
}

void ApplyAddressingParams(uint32_t handle, const Options& o, const EcuIds& ecu, uint32_t tpId) {
  if (o.addressing == Addressing::Normal)
    return;
  static_assert(static_cast<uint8_t>(Addressing::Extended) == OXEL_ADDRESSING_EXTENDED &&
                    static_cast<uint8_t>(Addressing::Mixed) == OXEL_ADDRESSING_MIXED,
                "the tool's addressing modes are the library's");
  const ConnectionAddress own = AddressOf(o, ecu);
  _OXEL_ADDRESSING_PARAM addressing{};
  addressing.mode = static_cast<uint8_t>(o.addressing);
  addressing.target_address = own.sent;
  addressing.source_address = own.received;
  addressing.address_extension = o.ae.value_or(0);
  addressing.tester_present_address =
      o.functional && tpId == *o.functional ? FunctionalAddress(o) : own.sent;
  OXEL_SetParam(handle, OXEL_PARAM_ADDRESSING, &addressing);
}

namespace {

// Used both for the mask and for sigwait, so the two sets cannot drift apart: sigwait needs the
// signals it waits for to be blocked.
sigset_t WatchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1); // the watcher's own wake-up at the end
  return set;
}

} // namespace

// OXEL_STATUS_OK only means that an answer came; a negative response has that status too, so the
// positive flag decides between the two exit codes.
int ExitFor(const Outcome& o) {
  switch (o.status) {
  case OXEL_STATUS_OK:
    return o.positive ? kExitPositive : kExitNegative;
  case OXEL_STATUS_TIMEOUT:
    return kExitTimeout;
  case OXEL_STATUS_SEND_FAIL:
    return kExitSendFail;
  case OXEL_STATUS_CANCEL:
    return kExitCancel;
  case OXEL_STATUS_SUPPRESS_RESPONSE:
    return kExitSuppressed;
  default:
    return kExitOtherError;
  }
}

void ExchangeTally::Refused() {
  if (suppressed != 0)
    --suppressed;
  ++negative;
}

void ExchangeTally::Count(const Outcome& o) {
  switch (o.status) {
  case OXEL_STATUS_OK:
    ++(o.positive ? positive : negative);
    break;
  case OXEL_STATUS_TIMEOUT:
    ++noAnswer;
    break;
  case OXEL_STATUS_SUPPRESS_RESPONSE:
    ++suppressed;
    break;
  case OXEL_STATUS_CANCEL:
    ++cancelled;
    break;
  // Send failures land here together with every status that has no case of its own, so Total()
  // covers each counted exchange.
  default:
    ++notSent;
    break;
  }
}

std::string OutcomeText(const Outcome& o) {
  char nrc[8];
  std::snprintf(nrc, sizeof nrc, "0x%02X", o.nrc);
  switch (o.status) {
  case OXEL_STATUS_OK:
    return o.positive ? "positive response"
                      : std::string("negative response, NRC ") + nrc + " " + NrcName(o.nrc);
  case OXEL_STATUS_TIMEOUT:
    return "no response (timeout)";
  case OXEL_STATUS_SUPPRESS_RESPONSE:
    return "no response expected";
  case OXEL_STATUS_CANCEL:
    return "cancelled" + (o.reason.empty() ? "" : ": " + o.reason);
  default:
    return OutcomeName(o.status) + (o.reason.empty() ? "" : ": " + o.reason);
  }
}

// Each option contributes its own bit, but plainIso works the other way round: setting it leaves
// the strict bit out.
uint8_t SessionOptions(const Options& o) {
  // Strict ISO 15765-2:2016 by default: the tool talks to real ECUs.
  return static_cast<uint8_t>(
      (o.anyNrc ? OXEL_OPTION_ANY_NRC : 0) | (o.waitSuppressed ? OXEL_OPTION_WAIT_SUPPRESSED : 0) |
      (o.eventWait ? OXEL_OPTION_EVENT_WAIT : 0) | (o.plainIso ? 0 : OXEL_OPTION_ISO_STRICT));
}

// The mask is set before the thread is created because a new thread inherits it. Threads started
// later from this one inherit it as well, so SIGINT and SIGTERM stay pending for sigwait instead
// of taking their default action.
SignalWatcher::SignalWatcher() {
  const sigset_t set = WatchedSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  thread_ = std::thread([this] { Main(); });
}

SignalWatcher::~SignalWatcher() {
  // Set before the wake-up signal, so that Main finds it true when sigwait returns and leaves its
  // loop; otherwise the join would wait on.
  stopping_ = true;
  pthread_kill(thread_.native_handle(), SIGUSR1);
  thread_.join();
}

void SignalWatcher::SetHandles(std::vector<uint32_t> handles) {
  std::lock_guard<std::mutex> lock(mutex_);
  handles_ = std::move(handles);
}

void SignalWatcher::Main() {
  const sigset_t set = WatchedSignals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0)
      continue;
    if (stopping_)
      return;
    // A SIGUSR1 without stopping_ did not come from the destructor and does not count as an
    // interruption.
    if (sig == SIGUSR1)
      continue;
    // exchange returns the earlier value: false for the first signal, which goes on to stop the
    // request, and true for the next one taken here.
    if (interrupted_.exchange(true))
      _exit(130);
    // Read after interrupted_ is set, while the ExitOnSignal constructor writes exitOnSignal_
    // first and then reads interrupted_. Whichever thread comes second sees the other's flag, so a
    // signal at that moment is not missed.
    if (exitOnSignal_)
      ExitInterrupted();
    {
      // interrupted_ changes outside the mutex. Taking the mutex before the notification means a
      // Sleep has either not yet tested its condition or is already waiting, so the wake-up cannot
      // fall between the two.
      std::lock_guard<std::mutex> wake(mutex_);
      ended_.notify_all(); // a Sleep ends at once
    }
    // Held across OXEL_Stop (wait_for releases it) so that SetHandles({})
    // before OXEL_Release waits for it: a stop must not overlap the release
    // of its handle. Repeated until the request has returned, in case it had
    // not yet started at the first stop.
    std::unique_lock<std::mutex> lock(mutex_);
    while (active_ && !handles_.empty()) {
      for (uint32_t h : handles_)
        OXEL_Stop(h);
      // EndRequest clears active_ and notifies, which ends the loop without waiting out the 5 ms.
      ended_.wait_for(lock, std::chrono::milliseconds(5));
    }
  }
}

// Runs on the watcher thread while another may be blocked in the kernel, so it uses write and
// _exit: no stdio lock is taken and no destructor or exit handler runs.
void SignalWatcher::ExitInterrupted() {
  static const char kLine[] = "oxeltool: interrupted\n";
  (void)!write(STDERR_FILENO, kLine, sizeof kLine - 1);
  _exit(kExitCancel);
}

SignalWatcher::ExitOnSignal::ExitOnSignal(SignalWatcher& w) : watcher_(w) {
  watcher_.exitOnSignal_ = true;
  if (watcher_.interrupted_)
    ExitInterrupted();
}

SignalWatcher::ExitOnSignal::~ExitOnSignal() {
  watcher_.exitOnSignal_ = false;
}

bool SignalWatcher::Sleep(std::chrono::milliseconds time) {
  std::unique_lock<std::mutex> lock(mutex_);
  // wait_for returns the final value of the condition: true when interrupted, at once if that
  // happened earlier, and false when the time ran out. The negation makes a full sleep true.
  return !ended_.wait_for(lock, time, [this] { return interrupted_.load(); });
}

bool SignalWatcher::BeginRequest() {
  // The test and the setting of active_ share one lock. A signal noted before the test refuses the
  // request; one noted after it finds active_ true once the watcher gets the mutex.
  std::lock_guard<std::mutex> lock(mutex_);
  if (interrupted_)
    return false;
  active_ = true;
  return true;
}

void SignalWatcher::EndRequest() {
  std::lock_guard<std::mutex> lock(mutex_);
  active_ = false;
  ended_.notify_all();
}

Tester::Tester(const Options& options, Bus& bus, SignalWatcher& signals)
    : options_(options), bus_(bus), signals_(signals) {}

Tester::~Tester() {
  if (handle_ == OXEL_INVALID_HANDLE)
    return;
  signals_.SetHandles({});
  if (testerPresent_)
    OXEL_SetTesterPresent(handle_, 0, nullptr);
  bus_.Detach();
  OXEL_Release(handle_);
  refusals_.reset();
}

bool Tester::Start(std::string& error) {
  handle_ = InitInstance();
  if (handle_ == OXEL_INVALID_HANDLE) {
    error = "no free liboxel instance";
    return false;
  }
  p2_ = options_.p2;
  p2star_ = options_.p2star;
  ApplySession();
  ApplyTransportParams(handle_, options_);
  ApplyAddressingParams(handle_, options_, {options_.txId, options_.rxId},
                        options_.TesterPresentId());
  bus_.Attach(handle_);
  OXEL_SetTransmitHandler(handle_, bus_.Context(), bus_.Handler());
  signals_.SetHandles({handle_});
  refusals_ = std::make_unique<RefusalWatch>(bus_.Log());
  return true;
}

// Goes through the accessors rather than the fields, so that a line timeout, while set, replaces
// both values.
void Tester::ApplySession() {
  ApplySessionParams(handle_, options_, P2(), P2Star());
}

// Example: 50 03 00 32 01 F4 gives P2 = 0x0032 = 50 ms and P2* = 0x01F4 * 10 = 5000 ms. Shorter,
// negative or other answers change nothing and return "".
std::string Tester::AdoptServerTiming(const Outcome& a) {
  const auto& m = a.response;
  if (!options_.useServerTiming || !a.positive || m.size() < 6 || m[0] != 0x50)
    return "";
  const unsigned p2 = unsigned{m[2]} << 8 | m[3];
  const unsigned p2star = (unsigned{m[4]} << 8 | m[5]) * 10u;
  // A zero would make every later request time out at once: ours stays.
  if (p2 != 0)
    p2_ = static_cast<uint16_t>(p2);
  // The product can reach 655350, which does not fit the 16-bit field; without the limit the cast
  // would wrap to a much shorter timeout.
  if (p2star != 0)
    p2star_ = static_cast<uint16_t>(std::min(p2star, 0xFFFFu));
  ApplySession();
  char line[160];
  std::snprintf(line, sizeof line, "server timing adopted: P2 %u ms, P2* %u ms%s\n", p2_, p2star_,
                p2star > 0xFFFF ? " (the server's P2* cut to the library's 65535 ms)" : "");
  return line;
}

_OXEL_REQUEST MakeRequest(uint32_t src, uint32_t dst, bool suppress,
                          const std::vector<uint8_t>& message) {
  _OXEL_REQUEST req{};
  req.src = src;
  req.dst = dst;
  // A set suppress bit in the sub-function asks the server for no positive
  // answer: the library is told, so that it does not wait for one.
  req.sups = suppress || SuppressBitSet(message) ? 1 : 0;
  req.sid = message[0];
  // A message of the service byte alone, such as 37, leaves data null and data_len 0. Otherwise
  // data points into message itself.
  if (message.size() > 1) {
    req.data = message.data() + 1;
    req.data_len = static_cast<uint32_t>(message.size() - 1);
  }
  return req;
}

// Appends to o.response, so it expects a fresh Outcome. With any status but OK, response stays
// empty and nrc stays 0.
void TakeResponse(const _OXEL_RESPONSE& rsp, Outcome& o) {
  o.status = rsp.status;
  o.positive = rsp.positive != 0;
  if (rsp.status == OXEL_STATUS_OK) {
    if (rsp.positive) {
      o.response.push_back(rsp.response_sid);
      if (rsp.data != nullptr)
        o.response.insert(o.response.end(), rsp.data, rsp.data + rsp.data_len);
    } else {
      o.response = {rsp.response_sid, rsp.neg_sid, rsp.nrc};
      o.nrc = rsp.nrc;
    }
  }
}

void TakeOwnStop(bool stopped, Outcome& o) {
  if (stopped && o.status == OXEL_STATUS_SEND_FAIL) {
    o.status = OXEL_STATUS_CANCEL;
    o.reason = "interrupted while the request was being sent";
  }
}

Outcome Tester::Request(const std::vector<uint8_t>& message,
                        const std::function<void(const std::vector<uint8_t>&)>& onPending) {
  Outcome o;
  if (message.empty())
    return o;
  std::atomic<unsigned> pending{0};
  bus_.Log().WatchPending(options_.rxId, [&](const std::vector<uint8_t>& answer) {
    ++pending;
    if (onPending)
      onPending(answer);
  });
  // A suppressed request may still be refused: watched from before it
  // goes out. With --wait-suppressed the library waits for that itself.
  const bool suppressed =
      !options_.waitSuppressed && (options_.suppress || SuppressBitSet(message));
  const uint64_t watched = suppressed ? refusals_->Open(tag_, {options_.txId, options_.rxId}, false,
                                                        message, P2(), P2Star())
                                      : 0;
  o = Send(message);
  bus_.Log().WatchPending(0, nullptr); // returns once no call of the watcher runs
  o.pending = pending.load();
  if (watched != 0 && o.status != OXEL_STATUS_SUPPRESS_RESPONSE)
    refusals_->Drop(watched);
  if (o.status == OXEL_STATUS_OK || o.status == OXEL_STATUS_TIMEOUT)
    refusals_->CloseOf(options_.rxId);
  tally_.Count(o);
  const int code = ExitFor(o);
  if (code != kExitPositive && code != kExitSuppressed) {
    constexpr size_t kShown = 16; // bytes of the request in a failure line
    lastFailure_ = FailedExchange{
        std::vector<uint8_t>(message.begin(),
                             message.begin() + static_cast<long>(std::min(message.size(), kShown))),
        o};
    lastFailure_->outcome.response.clear(); // not needed, and it may be long
  }
  return o;
}

Outcome Tester::Send(const std::vector<uint8_t>& message) {
  Outcome o;
  const _OXEL_REQUEST req = MakeRequest(options_.txId, options_.rxId, options_.suppress, message);
  _OXEL_RESPONSE rsp{};
  bus_.Log().StartExchange();
  const auto start = std::chrono::steady_clock::now();
  if (!signals_.BeginRequest()) {
    o.status = OXEL_STATUS_CANCEL;
    return o;
  }
  OXEL_Request(handle_, &req, &rsp);
  signals_.EndRequest();
  o.ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  TakeResponse(rsp, o);
  TakeOwnStop(signals_.Interrupted(), o);
  if (o.status == OXEL_STATUS_SEND_FAIL && !options_.fd && message.size() > 4095)
    o.reason = "message too long for ISO 15765-2:2004 (4095 bytes at most, this one has " +
               std::to_string(message.size()) + "); use --fd";
  else if (o.status == OXEL_STATUS_SEND_FAIL)
    o.reason = bus_.Failure();
  return o;
}

// Repeats the two registrations of Start that other instances take over; the parameters and the
// transmit handler are not set again.
void Tester::Reattach() {
  bus_.Attach(handle_);
  signals_.SetHandles({handle_});
}

void Tester::SetLineTimeout(std::optional<uint16_t> ms) {
  // The library keeps its own copy of the timeouts in its session parameters, so the change takes
  // effect only through ApplySession.
  lineTimeout_ = ms;
  ApplySession();
}

void StartTesterPresent(uint32_t handle, const Options& o, uint32_t src, uint16_t periodMs) {
  _OXEL_TESTER_PRESENT_PARAM tp{};
  tp.src = src;
  tp.period_ms = periodMs;
  tp.sups = o.tpSups ? 1 : 0;
  OXEL_SetTesterPresent(handle, 1, &tp);
}

void Tester::SetTesterPresent(bool on, uint16_t periodMs) {
  if (on)
    StartTesterPresent(handle_, options_, options_.TesterPresentId(), periodMs);
  else
    OXEL_SetTesterPresent(handle_, 0, nullptr);
  // Remembered for the destructor, which switches the keep-alive off only if it was left on.
  testerPresent_ = on;
}

} // namespace oxeltool
