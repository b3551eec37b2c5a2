// SPDX-License-Identifier: MIT
// The candump log line format of every frame in a --trace file:
//   (1700000000.123456) can0 7E0#0322F190CCCCCCCC       classic CAN
//   (1700000000.123789) can0 18DA10F1#0322F190          extended identifier
//   (1700000000.124012) can0 7E8##1101122...            CAN FD, flags digit after ##
// Identifiers of 11 bits have 3 hex digits, all others 8. The tool ends each
// line with the direction as candump -x writes it into a log file: " T" for
// a frame this side sent, " R" for one it received; can-utils' converters
// read the mark, and lines without it are read as well.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace oxeltool {

struct TraceLine {
  int64_t seconds = 0;
  uint32_t micros = 0;
  std::string iface;
  uint32_t id = 0;
  bool extended = false;
  bool fd = false;
  uint8_t flags = 0;  // CAN FD flags (bit 0 BRS, bit 1 ESI)
  char direction = 0; // 'T' sent, 'R' received, 0: no mark
  std::vector<uint8_t> data;
};

// One line without its newline. Frames with ids above 0x7FF are written in
// the extended form.
// direction 'T' or 'R' appends the mark; 0 writes none.
std::string FormatTraceLine(int64_t seconds, uint32_t micros, const std::string& iface, uint32_t id,
                            bool fd, uint8_t flags, const uint8_t* data, size_t len,
                            char direction = 0);

// Reads a line written by FormatTraceLine (or by candump -l); nothing for a
// line of another shape.
std::optional<TraceLine> ParseTraceLine(const std::string& line);

} // namespace oxeltool
