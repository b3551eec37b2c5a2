// One liboxel instance driven as a host program drives it: the parameters
// from the command line, a bus behind the transmit callback, requests, the
// keep-alive and Ctrl-C as OXEL_Stop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bus.h"
#include "options.h"

namespace oxeltool {

struct Outcome {
  uint8_t status = OXEL_STATUS_OTHER_ERROR;
  bool positive = false;
  std::vector<uint8_t> response; // the whole response message: sid + data, or 7F sid NRC
  uint8_t nrc = 0;
  double ms = 0;      // duration of OXEL_Request
  std::string reason; // why a send failed or was cancelled, when the tool knows it
};

// The option bits of OXEL_PARAM_SESSION the options ask for.
uint8_t SessionOptions(const Options& options);

// The exit status that reports the outcome.
int ExitFor(const Outcome& outcome);

// Turns SIGINT and SIGTERM into OXEL_Stop of the running request. Block the
// signals before any thread starts (Install), so that only this thread takes
// them. A second signal ends the process at once with status 130.
class SignalWatcher {
public:
  SignalWatcher();
  ~SignalWatcher();
  void SetHandle(uint32_t handle); // OXEL_INVALID_HANDLE: none
  bool Interrupted() const { return interrupted_.load(); }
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
  bool active_ = false;
  uint32_t handle_ = OXEL_INVALID_HANDLE;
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
  Outcome Request(const std::vector<uint8_t>& message);
  void SetTesterPresent(bool on, uint16_t periodMs);
  // With --use-server-timing: a positive answer 50 xx P2 P2* to
  // DiagnosticSessionControl sets the response timeouts to the server's (P2
  // in ms, P2* in units of 10 ms). Returns a line saying so, or "".
  std::string AdoptServerTiming(const Outcome& answer);
  uint16_t P2() const { return p2_; }
  uint16_t P2Star() const { return p2star_; }
  uint32_t Handle() const { return handle_; }
  Bus& GetBus() { return bus_; }
  const Options& GetOptions() const { return options_; }

private:
  const Options& options_;
  Bus& bus_;
  SignalWatcher& signals_;
  void ApplySession();
  uint32_t handle_ = OXEL_INVALID_HANDLE;
  bool testerPresent_ = false;
  uint16_t p2_ = 0, p2star_ = 0; // the response timeouts in force
};

} // namespace oxeltool
