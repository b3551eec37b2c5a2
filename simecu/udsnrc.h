// SPDX-License-Identifier: MIT
// The negative response codes of ISO 14229-1 that the simulated ECU's
// services answer with, and the negative answer itself.
#pragma once

#include <cstdint>
#include <vector>

namespace simecu::nrc {

constexpr uint8_t kServiceNotSupported = 0x11;
constexpr uint8_t kSubFunctionNotSupported = 0x12;
constexpr uint8_t kIncorrectLength = 0x13;
constexpr uint8_t kRequestSequenceError = 0x24;
constexpr uint8_t kRequestOutOfRange = 0x31;
constexpr uint8_t kSecurityAccessDenied = 0x33;
constexpr uint8_t kInvalidKey = 0x35;
constexpr uint8_t kExceededNumberOfAttempts = 0x36;
constexpr uint8_t kRequiredTimeDelayNotExpired = 0x37;
constexpr uint8_t kTransferDataSuspended = 0x71;
constexpr uint8_t kWrongBlockSequenceCounter = 0x73;
constexpr uint8_t kServiceNotSupportedInActiveSession = 0x7F;

// 7F <sid> <nrc>
inline std::vector<uint8_t> Negative(uint8_t sid, uint8_t code) {
  return std::vector<uint8_t>{0x7F, sid, code};
}

} // namespace simecu::nrc
