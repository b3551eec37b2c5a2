// SPDX-License-Identifier: MIT
// A functionally addressed request (ISO 15765-2 functional addressing, e.g.
// on 0x7DF): one single frame that every ECU hears, answered by each ECU on
// its own response identifier. Every ECU gets a liboxel instance of its own
// with its physical identifiers, so that each answer is reassembled
// separately and our flow control for a long answer goes on that ECU's
// physical request identifier, where the ECU expects it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/options.h"
#include "buses/bus.h"
#include "session/tester.h"

namespace oxeltool {

// What a functional request brought, ECU by ECU.
struct FunctionalAnswers {
  std::vector<std::pair<EcuIds, Outcome>> answers;
};

// Sends the request on --functional, waits P2 (P2* after response pending)
// for every ECU of FunctionalEcus and reports each one. Returns 4 after a
// cancel, 0 when an ECU answered and no answer was negative, 1 when one was
// negative, else the status of the first ECU (timeout, suppress, send fail).
// The bus is detached at the end. With `answers`, every ECU's outcome is
// left there. With `refusals`, a suppressed request is watched there for
// each ECU's refusal (marked with tag), except with the NRCs an ECU keeps
// quiet with for a functional request.
int RunFunctional(const Options& o, Bus& bus, SignalWatcher& signals,
                  const std::vector<uint8_t>& request, FunctionalAnswers* answers = nullptr,
                  RefusalWatch* refusals = nullptr, unsigned tag = 0);

} // namespace oxeltool
