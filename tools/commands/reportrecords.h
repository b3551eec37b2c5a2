// SPDX-License-Identifier: MIT
// The records of `oxeltool report` for one exchange: what it asked and each
// answer said (services, NRC names, DIDs by name, DTCs, memory ranges), its
// outcome and time to answer, and its frames as the trace holds them, each
// with the gap to the frame before it and the check that gap was held
// against. The page and the JSON file carry the same text.
#pragma once

#include <cstdint>
#include <string>

#include "analysis/traceanalysis.h"

namespace oxeltool {

// "negative" when one ECU refused, "positive" when one answered, else
// "suppressed" or "unanswered".
std::string ExchangeOutcome(const TraceExchange& e);

// The first final (not pending) answer: a physical exchange's answer, the
// quickest ECU's of a functional one.
const TraceMessage* FirstFinal(const TraceExchange& e);

// Time to answer in ms, as decode counts it.
double AnswerMs(const TraceExchange& e, const TraceMessage& answer);

// Seconds after the trace's first frame, "0.012345".
std::string Seconds(int64_t us);
// "12.345"
std::string Number(double v);

// The exchange as one JSON object; its times relative to originUs; transfer
// is the number of the transfer it is part of (0: none).
std::string ExchangeJson(const TraceExchange& e, int64_t originUs, unsigned transfer);

} // namespace oxeltool
