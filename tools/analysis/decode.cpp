// SPDX-License-Identifier: MIT
#include "analysis/decode.h"

namespace oxeltool {

MessageRole RoleOf(const std::vector<uint8_t>& m) {
  if (m.empty())
    return MessageRole::Unknown;
  if (m[0] == 0x7F)
    return m.size() >= 3 ? MessageRole::Negative : MessageRole::Unknown;
  if (m[0] < 0x40 || (m[0] >= 0x80 && m[0] < 0xC0))
    return MessageRole::Request;
  return MessageRole::Positive;
}

uint8_t ServiceOf(const std::vector<uint8_t>& m) {
  switch (RoleOf(m)) {
  case MessageRole::Request:
    return m[0];
  case MessageRole::Positive:
    // 0x62 answers service 0x22; the subtraction undoes the offset of a positive answer.
    return static_cast<uint8_t>(m[0] - 0x40);
  case MessageRole::Negative:
    return m[1];
  default:
    return 0;
  }
}

} // namespace oxeltool
