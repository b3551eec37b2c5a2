// SPDX-License-Identifier: MIT
// Traces as candump writes them, read strictly: its log format (-l)
//   (1700000000.123456) can0 7E0#0322F190CCCCCCCC [T|R]
//   (1700000000.123789) can0 18DA10F1##1020102...       CAN FD, flags digit after ##
//   (1700000000.124000) can0 20000080#0000000000000000  an error frame (CAN_ERR_FLAG)
// and its screen format, with or without a -t a / -t z stamp in front:
//   can0  7E0   [8]  02 10 03 CC CC CC CC CC
//   (1700000000.123456)  can0  18DA10F1  [12]  00 0A 22 ...
// A line candump never writes is refused with the reason: an identifier past
// 29 bits (or an 11-bit one past 7FF), more bytes than a frame holds, a
// length a CAN FD frame cannot have, a time that does not parse or goes
// backwards, a screen line whose byte count is not its [N]. The reader keeps
// nothing but the line in hand and the last time, so a trace of any length
// costs the same memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace oxeltool {

struct CanFrame {
  unsigned line = 0;  // 1-based line number in the trace
  int64_t us = 0;     // time stamp in microseconds; 0 for a trace without stamps
  bool timed = false; // the line had a stamp
  uint32_t id = 0;
  bool extended = false;
  bool fd = false;
  bool error = false;  // an error frame: id holds the error class bits
  bool remote = false; // a remote request: no data
  uint8_t flags = 0;   // CAN FD flags (bit 0 BRS, bit 1 ESI)
  char direction = 0;  // 'T' sent, 'R' received, 0: no mark
  std::vector<uint8_t> data;
};

// What one line is: a frame, nothing (a blank line), or a refused line with
// the reason.
enum class LineKind { Frame, Blank, Refused };

// Reads one line of either format. Times are not compared here.
LineKind ParseCandumpLine(const std::string& line, CanFrame& frame, std::string& reason);

// The lines of one trace in order: refuses a time that goes backwards, and a
// mix of lines with and without stamps.
class CandumpReader {
public:
  LineKind Next(const std::string& line, CanFrame& frame, std::string& reason);
  bool Timed() const { return timed_ == 1; }

private:
  unsigned number_ = 0;
  int64_t lastUs_ = 0;
  unsigned lastLine_ = 0;
  int timed_ = -1; // -1 unknown, 0 no stamps, 1 stamps
};

// "7E0" or "18DA10F1", as candump writes identifiers.
std::string IdText(uint32_t id, bool extended);

} // namespace oxeltool
