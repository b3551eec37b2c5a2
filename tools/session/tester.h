// SPDX-License-Identifier: MIT
// One liboxel instance driven as a host program drives it: the parameters
// from the command line, a bus behind the transmit callback, requests, the
// keep-alive and Ctrl-C as OXEL_Stop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/options.h"
#include "buses/bus.h"
#include "session/refusals.h"

namespace oxeltool {

struct Outcome {
  uint8_t status = OXEL_STATUS_OTHER_ERROR;
  bool positive = false;
  std::vector<uint8_t> response; // the whole response message: sid + data, or 7F sid NRC
  uint8_t nrc = 0;
  double ms = 0;        // duration of OXEL_Request
  std::string reason;   // why a send failed or was cancelled, when the tool knows it
  unsigned pending = 0; // response-pending answers (7F <sid> 78) before the answer
};

// The exchanges of one tester by outcome.
struct ExchangeTally {
  unsigned positive = 0, negative = 0, noAnswer = 0, suppressed = 0, notSent = 0, cancelled = 0;
  unsigned Total() const {
    return positive + negative + noAnswer + suppressed + notSent + cancelled;
  }
  void Count(const Outcome& o);
  // A suppressed exchange whose refusal came later: negative after all.
  void Refused();
};

// An exchange that did not end in a positive answer (nor in a suppressed
// one): its request and outcome, for the script's one line per failure.
struct FailedExchange {
  std::vector<uint8_t> request; // the first bytes of it
  Outcome outcome;
};

// "negative response, NRC 0x35 invalidKey", "no response (timeout)", ...
std::string OutcomeText(const Outcome& o);

// The option bits of OXEL_PARAM_SESSION the options ask for.
uint8_t SessionOptions(const Options& options);

// The exit status that reports the outcome.
int ExitFor(const Outcome& outcome);

// A new liboxel tester instance (the library's note about a missing log
// file kept off standard output); OXEL_INVALID_HANDLE when none is free.
uint32_t InitInstance();
// The session parameters of the options, with these response timeouts.
void ApplySessionParams(uint32_t handle, const Options& o, uint16_t p2, uint16_t p2star);
// The request record of a message (not empty; it must outlive the record):
// sups set by suppress or by the suppress bit of a sub-function.
_OXEL_REQUEST MakeRequest(uint32_t src, uint32_t dst, bool suppress,
                          const std::vector<uint8_t>& message);
// Status, response bytes and NRC of a response record into o (the record's
// data is copied: it points into the instance).
void TakeResponse(const _OXEL_RESPONSE& rsp, Outcome& o);
// The outcome of a request after this side's own OXEL_Stop (Ctrl-C,
// SIGTERM), when `stopped`: the library ends a stopped request that waits
// for its answer with "cancel", and one whose frames are still going out
// with "send fail", which is the stop's doing too: "cancel", saying so.
// Other outcomes stay as they are.
void TakeOwnStop(bool stopped, Outcome& o);
// The ISO-TP parameters of the options.
void ApplyTransportParams(uint32_t handle, const Options& o);
// Extended and mixed addressing (--addressing): the address bytes of the
// connection to one ECU, and of the keep-alive when it runs on tpId (the
// functional target address on --functional, else the ECU's). Normal
// addressing makes no call: the library stays exactly as without one.
void ApplyAddressingParams(uint32_t handle, const Options& o, const EcuIds& ecu, uint32_t tpId);
// Starts the library's keep-alive on handle: sent on src every periodMs, as
// 3E 80 or 3E 00 as --tp-sups says.
void StartTesterPresent(uint32_t handle, const Options& o, uint32_t src, uint16_t periodMs);

// Turns SIGINT and SIGTERM into OXEL_Stop of the running request. Block the
// signals before any thread starts (Install), so that only this thread takes
// them. A second signal ends the process at once with status 130.
class SignalWatcher {
public:
  SignalWatcher();
  ~SignalWatcher();
  // The instances whose requests a signal stops (several for a functional
  // request); empty: none.
  void SetHandles(std::vector<uint32_t> handles);
  bool Interrupted() const { return interrupted_.load(); }
  // Waits up to `time`, or until a signal comes: false when interrupted.
  bool Sleep(std::chrono::milliseconds time);
  // Around each OXEL_Request. Begin returns false once interrupted. A
  // signal stops the request until End: OXEL_Stop has no effect before the
  // request has started, so a signal that comes just before it would be lost.
  bool BeginRequest();
  void EndRequest();

  // While one lives, a signal ends the tool at once with kExitCancel: for
  // the phases that may block in the kernel with no request to stop
  // (opening a FIFO, reading a file). A signal that came before it ends the
  // tool at its construction.
  class ExitOnSignal {
  public:
    explicit ExitOnSignal(SignalWatcher& w);
    ~ExitOnSignal();
    ExitOnSignal(const ExitOnSignal&) = delete;
    ExitOnSignal& operator=(const ExitOnSignal&) = delete;

  private:
    SignalWatcher& watcher_;
  };

private:
  void Main();
  [[noreturn]] static void ExitInterrupted();
  std::atomic<bool> exitOnSignal_{false};
  std::mutex mutex_;
  std::condition_variable ended_;
  bool active_ = false;           // guarded by mutex_: a request runs (Begin to End)
  std::vector<uint32_t> handles_; // guarded by mutex_
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

class Tester {
public:
  Tester(const Options& options, Bus& bus, SignalWatcher& signals);
  ~Tester();
  Tester(const Tester&) = delete;
  Tester& operator=(const Tester&) = delete;

  // Creates the instance and sets everything up; false with a reason.
  bool Start(std::string& error);
  // onPending, when given, sees each response-pending answer as it comes
  // (on the bus's thread, while Request waits).
  Outcome Request(const std::vector<uint8_t>& message,
                  const std::function<void(const std::vector<uint8_t>&)>& onPending = {});
  void SetTesterPresent(bool on, uint16_t periodMs);
  // With --use-server-timing: a positive answer 50 xx P2 P2* to
  // DiagnosticSessionControl sets the response timeouts to the server's (P2
  // in ms, P2* in units of 10 ms). Returns a line saying so, or "".
  std::string AdoptServerTiming(const Outcome& answer);
  // The response timeouts in force (a script line's timeout, if any).
  uint16_t P2() const { return lineTimeout_.value_or(p2_); }
  uint16_t P2Star() const { return lineTimeout_.value_or(p2star_); }
  // A timeout of one script line for the requests from now on, in place of
  // P2 and P2*; nothing: P2 and P2* again.
  void SetLineTimeout(std::optional<uint16_t> ms);
  uint32_t Handle() const { return handle_; }
  // Every exchange since Start, by outcome.
  const ExchangeTally& Tally() const { return tally_; }
  // Exchanges made beside the instance (a functional request's ECUs).
  void CountExchange(const Outcome& o) { tally_.Count(o); }
  // The refusals of the suppressed requests made (Start creates it), each
  // marked with the tag in force when it was sent; a refusal taken from it
  // is counted with CountRefusal.
  RefusalWatch& Refusals() { return *refusals_; }
  void SetTag(unsigned tag) { tag_ = tag; }
  void CountRefusal() { tally_.Refused(); }
  // The instance takes the bus's frames and the signals' stops again, after
  // other instances had them (a functional request in a script).
  void Reattach();
  // The last exchange that failed since ForgetFailure, if any.
  const std::optional<FailedExchange>& LastFailure() const { return lastFailure_; }
  void ForgetFailure() { lastFailure_.reset(); }
  Bus& GetBus() { return bus_; }
  const Options& GetOptions() const { return options_; }

private:
  const Options& options_;
  Bus& bus_;
  SignalWatcher& signals_;
  void ApplySession();
  Outcome Send(const std::vector<uint8_t>& message);
  uint32_t handle_ = OXEL_INVALID_HANDLE;
  bool testerPresent_ = false;
  uint16_t p2_ = 0, p2star_ = 0; // the response timeouts of the session
  std::optional<uint16_t> lineTimeout_;
  ExchangeTally tally_;
  std::optional<FailedExchange> lastFailure_;
  std::unique_ptr<RefusalWatch> refusals_;
  unsigned tag_ = 0;
};

} // namespace oxeltool
