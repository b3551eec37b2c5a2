// SPDX-License-Identifier: MIT
// CRC-32 (the IEEE 802.3 polynomial, reflected, as zlib and PNG compute it)
// of the check-memory routine: the simulated ECU computes it over its memory,
// oxeltool over the image it downloaded, so both ends share this one
// definition.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace simecu {

// Continues a CRC-32: start with crc 0, feed the bytes in any number of
// pieces. Crc32Update(0, "123456789", 9) is 0xCBF43926.
inline uint32_t Crc32Update(uint32_t crc, const uint8_t* data, size_t n) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k)
        c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (size_t i = 0; i < n; ++i)
    crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

} // namespace simecu
