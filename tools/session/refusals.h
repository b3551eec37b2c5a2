// SPDX-License-Identifier: MIT
// The refusals of suppressed requests. A set suppress bit (3E 80, 10 83,
// 85 82, 11 81) asks the ECU to leave out its positive answer only: a
// negative one still comes, when no request waits for it any more, before or
// during the next request. The watch sees every negative answer the bus
// brings and gives each one to the suppressed request it refuses, so that a
// refused step fails instead of passing as "no response expected".
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/options.h"
#include "buses/bus.h"

namespace oxeltool {

// One suppressed request that was refused.
struct Refusal {
  unsigned tag = 0; // the caller's mark of the request (a script's line)
  EcuIds ecu{0, 0}; // the ECU that refused it
  bool functional = false;
  std::vector<uint8_t> request; // its first bytes
  std::vector<uint8_t> answer;  // 7F <sid> <nrc>
  double ms = 0;                // from the request's send to the answer
  unsigned pending = 0;         // response-pending answers before it
};

// The NRCs an ECU keeps quiet with for a functional request (ISO 14229-1):
// serviceNotSupported, subFunctionNotSupported, requestOutOfRange and the
// two "in active session" ones. A functional request is answered by every
// ECU that supports it; the others say nothing.
bool QuietForFunctional(uint8_t nrc);

class RefusalWatch {
public:
  explicit RefusalWatch(FrameLog& log);
  ~RefusalWatch();
  RefusalWatch(const RefusalWatch&) = delete;
  RefusalWatch& operator=(const RefusalWatch&) = delete;

  // A suppressed request about to be sent to ecu: a negative answer to its
  // service on ecu.response is its refusal. Opened before the request goes
  // out, so that no answer can come before it. Returns its number, for Drop.
  // p2 and p2star bound the wait of AwaitOpen.
  uint64_t Open(unsigned tag, const EcuIds& ecu, bool functional,
                const std::vector<uint8_t>& request, uint16_t p2, uint16_t p2star);
  // The request turned out not to be suppressed after all (it was not sent,
  // or the library waited for its answer itself).
  void Drop(uint64_t number);
  // A request to the ECU answering on `response` waited for its answer and
  // has ended: an ECU answers in order, so its suppressed requests before it
  // have had their time. Those to other ECUs (a functional one's) still wait.
  void CloseOf(uint32_t response);
  // Waits until every open request has been refused or has had P2 since it
  // was sent (P2* after each response-pending answer), or until cancelled()
  // says so; then nothing is open.
  void AwaitOpen(const std::function<bool()>& cancelled);
  // The refusals found since the last call, in the order their requests
  // were opened (for a functional one: the order of its ECUs), whatever the
  // order they came in.
  std::vector<Refusal> Take();
  // Suppressed requests still watched (at most kMaxOpen).
  size_t OpenCount();
  static constexpr size_t kMaxOpen = 1024;

private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    uint64_t number = 0;
    Refusal refusal;
    Clock::time_point sent, deadline;
    uint16_t p2star = 0;
  };
  void OnNegative(uint32_t id, const std::vector<uint8_t>& message);

  FrameLog& log_;
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t next_ = 0;                               // guarded by mutex_
  std::vector<Entry> open_;                         // guarded by mutex_
  std::vector<std::pair<uint64_t, Refusal>> found_; // guarded by mutex_; with Open's number
};

} // namespace oxeltool
