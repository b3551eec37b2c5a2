// SPDX-License-Identifier: MIT
// What a UDS message is, read from its bytes: a request, a positive or a
// negative answer, and the service it belongs to. The trace analyser pairs
// messages into exchanges with these (analysis/traceanalysis.h).
#pragma once

#include <cstdint>
#include <vector>

namespace oxeltool {

// What a UDS message is, by its first byte: a request (service identifiers
// below 0x40 and 0x80 to 0xBF), a positive answer (service + 0x40) or a
// negative one (7F service NRC).
enum class MessageRole { Request, Positive, Negative, Unknown };
MessageRole RoleOf(const std::vector<uint8_t>& message);
// The service a message requests or answers; 0 when it has none.
uint8_t ServiceOf(const std::vector<uint8_t>& message);
inline bool IsPending(const std::vector<uint8_t>& m) {
  return m.size() >= 3 && m[0] == 0x7F && m[2] == 0x78;
}

} // namespace oxeltool
