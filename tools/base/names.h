// SPDX-License-Identifier: MIT
// Names for what the tool prints: negative response codes and services of
// ISO 14229-1, the library's outcomes, and hex text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace oxeltool {

// The name of a negative response code, e.g. 0x31 "requestOutOfRange";
// ranges without a name of their own give the name of the range.
std::string NrcName(uint8_t nrc);

// The name of a service identifier of a request (0x22 "ReadDataByIdentifier")
// or of its positive response (0x62); "" when unknown.
std::string ServiceName(uint8_t sid);

// Whether requests of the service carry a sub-function byte, whose bit 7
// (0x80) is the suppressPosRspMsgIndicationBit of ISO 14229-1.
bool HasSubFunction(uint8_t sid);

// A request whose sub-function asks for no positive response (3E 80).
bool SuppressBitSet(const std::vector<uint8_t>& request);

// The outcome word of an _OXEL_RESPONSE status: "OK", "timeout", "send fail",
// "cancel", "suppress response", "other error".
std::string OutcomeName(uint8_t status);

// "22 F1 90": bytes as upper-case hex separated by blanks.
std::string Hex(const uint8_t* data, size_t len);
inline std::string Hex(const std::vector<uint8_t>& v) {
  return Hex(v.data(), v.size());
}

// The words of text in lines of at most width characters (a longer word
// stands alone), separated by '\n'.
std::string WrapWords(const std::string& text, size_t width);

// The printable ASCII of the bytes, '.' for others.
std::string Printable(const uint8_t* data, size_t len);

} // namespace oxeltool
