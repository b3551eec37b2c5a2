// SPDX-License-Identifier: MIT
// The demonstration seed-and-key algorithm of security access (service 0x27)
// that the simulated ECU and oxeltool's built-in key step share. It shows the
// exchange and nothing more: anyone who has read this file can compute a key,
// so it protects nothing. Real ECUs keep their algorithm secret; oxeltool
// runs an external key program for them (--key-command).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace simecu {

// The key for `seed` at security level `level` (the odd requestSeed
// sub-function, 0x01, 0x03, ...): as long as the seed; byte i is the seed
// byte mixed with a per-position mask and the level, rotated left by three.
inline std::vector<uint8_t> DemoKey(uint8_t level, const std::vector<uint8_t>& seed) {
  static constexpr uint8_t kMask[4] = {0x4F, 0x58, 0x45, 0x4C}; // "OXEL"
  std::vector<uint8_t> key(seed.size());
  for (size_t i = 0; i < seed.size(); ++i) {
    const auto mixed = static_cast<uint8_t>(seed[i] ^ kMask[i % 4] ^ level);
    key[i] = static_cast<uint8_t>(static_cast<uint8_t>(mixed << 3 | mixed >> 5) + i);
  }
  return key;
}

} // namespace simecu
