// SPDX-License-Identifier: MIT
// The faults that can be planted in the simulated ECU: each a small, named
// deviation from ISO 15765-2 or ISO 14229 that a real ECU's stack could
// have, so that a bench (oxeltool conform) can be shown to catch it. The
// strict ECU without any of them keeps every rule the bench checks.
//
// Header only and free of the simulator's classes: oxeltool's command line
// reads the names from here too.
#pragma once

#include <algorithm>
#include <array>
#include <bitset>
#include <cstddef>
#include <string>

namespace simecu {

enum class PlantedFault : unsigned {
  AcceptWrongSn,     // a consecutive frame with a wrong sequence number is taken as the next one
  IgnoreNewMessage,  // a single or first frame during a reception is dropped, the reception goes on
  NoNcrTimeout,      // a reception waits for its next consecutive frame for ever
  NoOverflow,        // a first frame past the buffer gets a clear-to-send instead of an overflow
  IgnoresBs,         // the tester's block size is taken as 0: no pause for flow control
  IgnoresStMin,      // the tester's STmin is taken as 0
  IgnoresWait,       // the tester's FC WAIT is taken as a clear-to-send
  NoNbsTimeout,      // a message waits for the tester's flow control for ever
  SnWrap1,           // the sequence number wraps from 15 to 1 instead of 0
  SlowP2,            // the first frame of every answer comes 100 ms after the request
  SlowP2Star,        // response-pending answers come 5500 ms apart
  AnswersSuppressed, // the suppress bit of a sub-function is ignored (tester present aside)
  FunctionalNrc,     // NRC 11, 12, 31, 7E, 7F are sent to functional requests too
  NrcOrder,          // RoutineControl checks its sub-function before the message's length
  NoS3,              // a non-default session never times out
  NoAttemptLimit,    // wrong keys never lock security access: always NRC 35
  WrongTimingRecord, // a non-default session announces P2* 50 ms while it keeps 5000 ms
  UnpaddedLastCf,    // the last consecutive frame goes unpadded while the others are padded
  TpSuppressRefused, // tester present 3E 80 is refused with NRC 12
  SlowFc,            // the flow control for the tester's first frame comes after 950 ms
  UnknownPciAborts,  // a frame of an unknown PCI type ends a reception in progress
  IgnoresOverflow,   // the tester's FC overflow and reserved flow statuses count as clear-to-send
  kCount
};

struct PlantedFaultInfo {
  PlantedFault fault;
  const char* name;   // as on the command line: "accept-wrong-sn"
  const char* effect; // one line for the help and the README
};

inline const std::array<PlantedFaultInfo, static_cast<size_t>(PlantedFault::kCount)>&
PlantedFaultTable() {
  using P = PlantedFault;
  static const std::array<PlantedFaultInfo, static_cast<size_t>(P::kCount)> table = {{
      {P::AcceptWrongSn, "accept-wrong-sn",
       "a consecutive frame with a wrong sequence number is taken as the next one"},
      {P::IgnoreNewMessage, "ignore-new-message",
       "a single or first frame during a reception is dropped; the reception goes on"},
      {P::NoNcrTimeout, "no-ncr-timeout",
       "a reception waits for its next consecutive frame for ever"},
      {P::NoOverflow, "no-overflow",
       "a first frame announcing more than the buffer gets a clear-to-send, not an overflow"},
      {P::IgnoresBs, "ignores-bs", "the tester's block size is taken as 0 (no pause for its FC)"},
      {P::IgnoresStMin, "ignores-stmin", "the tester's STmin is taken as 0"},
      {P::IgnoresWait, "ignores-wait", "the tester's FC WAIT is taken as a clear-to-send"},
      {P::NoNbsTimeout, "no-nbs-timeout", "a message waits for the tester's flow control for ever"},
      {P::SnWrap1, "sn-wrap-1", "the sequence number wraps from 15 to 1 instead of 0"},
      {P::SlowP2, "slow-p2", "the first frame of every answer comes 100 ms after the request"},
      {P::SlowP2Star, "slow-p2star", "response-pending answers come 5500 ms apart"},
      {P::AnswersSuppressed, "answers-suppressed",
       "positive answers despite the suppress bit (tester present aside)"},
      {P::FunctionalNrc, "functional-nrc",
       "NRC 11, 12, 31, 7E and 7F are sent to functional requests too"},
      {P::NrcOrder, "nrc-order",
       "RoutineControl checks its sub-function before the length: 31 7F gets 12, not 13"},
      {P::NoS3, "no-s3", "a non-default session never times out (no S3 timer)"},
      {P::NoAttemptLimit, "no-attempt-limit", "wrong keys never lock security access (always 35)"},
      {P::WrongTimingRecord, "wrong-timing-record",
       "a non-default session's answer announces P2* 50 ms; the ECU keeps 5000 ms"},
      {P::UnpaddedLastCf, "unpadded-last-cf",
       "the last consecutive frame goes unpadded while the other frames are padded"},
      {P::TpSuppressRefused, "tp-suppress-refused", "tester present 3E 80 is refused with NRC 12"},
      {P::SlowFc, "slow-fc", "the flow control for a first frame comes after 950 ms"},
      {P::UnknownPciAborts, "unknown-pci-aborts",
       "a frame of an unknown PCI type ends the reception in progress"},
      {P::IgnoresOverflow, "ignores-overflow",
       "the tester's FC overflow and reserved flow statuses count as clear-to-send"},
  }};
  return table;
}

// A set of planted faults; empty: the strict ECU.
class PlantedFaults {
public:
  bool Has(PlantedFault f) const { return bits_.test(static_cast<size_t>(f)); }
  void Set(PlantedFault f, bool on = true) { bits_.set(static_cast<size_t>(f), on); }
  bool Empty() const { return bits_.none(); }
  bool operator==(const PlantedFaults& o) const { return bits_ == o.bits_; }

  // "name,name": false with the first unknown name in `bad` (nothing changes
  // then). Empty names (a trailing comma) are skipped.
  static bool Parse(const std::string& names, PlantedFaults& out, std::string& bad) {
    PlantedFaults parsed;
    size_t start = 0;
    while (start <= names.size()) {
      const size_t end = std::min(names.find(',', start), names.size());
      const std::string name = names.substr(start, end - start);
      if (!name.empty()) {
        const PlantedFaultInfo* info = Find(name);
        if (info == nullptr) {
          bad = name;
          return false;
        }
        parsed.Set(info->fault);
      }
      start = end + 1;
    }
    out = parsed;
    return true;
  }

  static const PlantedFaultInfo* Find(const std::string& name) {
    for (const PlantedFaultInfo& info : PlantedFaultTable())
      if (name == info.name)
        return &info;
    return nullptr;
  }

  // The names in the table's order, comma-separated.
  std::string Names() const {
    std::string out;
    for (const PlantedFaultInfo& info : PlantedFaultTable())
      if (Has(info.fault))
        out += (out.empty() ? "" : ",") + std::string(info.name);
    return out;
  }

private:
  std::bitset<static_cast<size_t>(PlantedFault::kCount)> bits_;
};

} // namespace simecu
