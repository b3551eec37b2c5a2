// SPDX-License-Identifier: MIT
#include "analysis/candump.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "base/options.h"

namespace oxeltool {

namespace {

constexpr uint32_t kErrorFlag = 0x20000000; // CAN_ERR_FLAG: candump writes error frames so
constexpr uint32_t kMax29Bit = 0x1FFFFFFF;
// The bound also keeps the conversion in range: twelve digits of seconds times 1000000 stay below
// 10^18, which an int64_t holds.
constexpr size_t kMaxSecondsDigits = 12; // beyond the year 33000: no clock writes that

bool IsFdLength(size_t n) {
  return n <= 8 || n == 12 || n == 16 || n == 20 || n == 24 || n == 32 || n == 48 || n == 64;
}

bool AllDigits(const std::string& s, size_t begin, size_t end) {
  if (begin >= end)
    return false;
  for (size_t i = begin; i < end; ++i)
    if (s[i] < '0' || s[i] > '9')
      return false;
  return true;
}

// "(1700000000.123456)": seconds and exactly six digits of microseconds.
bool ParseStamp(const std::string& s, CanFrame& f) {
  const size_t dot = s.find('.');
  // With '(' in front and ')' at the back the dot lies strictly between them, so neither dot - 1
  // nor close - dot - 1 below can wrap around.
  if (s.size() < 4 || s.front() != '(' || s.back() != ')' || dot == std::string::npos)
    return false;
  const size_t close = s.size() - 1;
  if (dot - 1 > kMaxSecondsDigits || close - dot - 1 != 6 || !AllDigits(s, 1, dot) ||
      !AllDigits(s, dot + 1, close))
    return false;
  // "(1700000000.123456)" has its dot at 11 and its close at 18, so 18 - 11 - 1 = 6 digits follow
  // the dot and the result is 1700000000123456.
  f.us = std::stoll(s.substr(1, dot - 1)) * 1000000 + std::stoll(s.substr(dot + 1, 6));
  f.timed = true;
  return true;
}

// The identifier as candump writes it: 3 digits for 11 bits, 8 for 29 bits
// (with CAN_ERR_FLAG for an error frame).
bool ParseId(const std::string& s, size_t begin, size_t end, CanFrame& f, std::string& reason) {
  uint64_t id = 0;
  const size_t digits = end - begin;
  if ((digits != 3 && digits != 8) || !ParseHexDigits(s, begin, end, id)) {
    reason = "no identifier of 3 or 8 hex digits";
    return false;
  }
  // The number of digits decides, not the value: 000007E0 is a 29-bit identifier, 7E0 an 11-bit
  // one.
  f.extended = digits == 8;
  if (!f.extended && id > 0x7FF) {
    reason = "11-bit identifier " + s.substr(begin, digits) + " past 7FF";
    return false;
  }
  // Tested before the 29-bit limit, which the flag itself exceeds. 20000080 becomes an error frame
  // with id 80, while 40000000 and above fall through to the refusal.
  if (f.extended && (id & kErrorFlag) != 0 && id <= (kErrorFlag | kMax29Bit)) {
    f.error = true;
    id &= kMax29Bit;
  } else if (id > kMax29Bit) {
    reason = "identifier " + s.substr(begin, digits) + " past 29 bits";
    return false;
  }
  f.id = static_cast<uint32_t>(id);
  return true;
}

// Needs f.fd and f.data complete, so both formats call it last.
bool CheckLength(const CanFrame& f, std::string& reason) {
  const size_t n = f.data.size();
  if (!f.fd && n > 8) {
    reason = std::to_string(n) + " data bytes in a CAN frame (at most 8)";
    return false;
  }
  if (f.fd && !IsFdLength(n)) {
    reason = std::to_string(n) + " data bytes, no CAN FD frame length";
    return false;
  }
  return true;
}

// "7E0#0322F190", "7E0#R", "18DA10F1##1..." after the identifier.
bool ParseLogFrame(const std::string& s, CanFrame& f, std::string& reason) {
  const size_t hash = s.find('#');
  if (hash == std::string::npos) {
    reason = "no '#' between identifier and data";
    return false;
  }
  if (!ParseId(s, 0, hash, f, reason))
    return false;
  size_t pos = hash + 1;
  // A second '#' marks CAN FD: in "18DA10F1##1020102" the digit 1 is the flags and the data start
  // after it with 02 01 02.
  if (pos < s.size() && s[pos] == '#') {
    f.fd = true;
    if (pos + 1 >= s.size() || HexDigit(s[pos + 1]) < 0) {
      reason = "no CAN FD flags digit after '##'";
      return false;
    }
    f.flags = static_cast<uint8_t>(HexDigit(s[pos + 1]));
    pos += 2;
  } else if (pos < s.size() && (s[pos] == 'R' || s[pos] == 'r')) {
    // A remote request, with candump's optional length digit.
    f.remote = true;
    // Accepts "R" alone or with one hex digit, such as "R8". The digit is checked but not stored,
    // and data stay empty.
    if (s.size() - pos <= 2 && (s.size() - pos == 1 || HexDigit(s[pos + 1]) >= 0))
      return true;
    reason = "bad remote request";
    return false;
  }
  if (!AppendHexPairs(s, pos, f.data)) {
    reason = "data are no whole hex bytes";
    return false;
  }
  return CheckLength(f, reason);
}

// Runs once per trace line: split by hand rather than through a string
// stream, whose construction costs more than the whole line's parse.
std::vector<std::string> Tokens(const std::string& line) {
  // isspace is undefined for negative values, which a plain char can hold; hence the cast.
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  std::vector<std::string> out;
  auto it = line.begin();
  while (true) {
    // Skipping the whole run of blanks first means no word is ever empty, and the callers rely on
    // that when they take front() of a word.
    it = std::find_if_not(it, line.end(), space);
    if (it == line.end())
      return out;
    const auto end = std::find_if(it, line.end(), space);
    out.emplace_back(it, end);
    it = end;
  }
}

// "(stamp) iface id#data [T|R]"
LineKind ParseLog(const std::vector<std::string>& w, CanFrame& f, std::string& reason) {
  if (w.size() == 4 && (w[3] == "T" || w[3] == "R"))
    f.direction = w[3][0];
  else if (w.size() != 3) {
    reason = "not a candump line";
    return LineKind::Refused;
  }
  if (!ParseStamp(w[0], f)) {
    reason = "time " + w[0] + " does not parse";
    return LineKind::Refused;
  }
  return ParseLogFrame(w[2], f, reason) ? LineKind::Frame : LineKind::Refused;
}

// "[8]" classic, "[08]" or "[12]" CAN FD (candump writes FD lengths with two digits).
bool ParseScreenLength(const std::string& s, CanFrame& f, size_t& n) {
  // Leaves one or two digits between the brackets, so stoul cannot throw and the size alone tells
  // the frame type: "[8]" is classic with n = 8, "[08]" is CAN FD with the same n.
  if (s.size() < 3 || s.front() != '[' || s.back() != ']' || !AllDigits(s, 1, s.size() - 1) ||
      s.size() > 4)
    return false;
  n = std::stoul(s.substr(1, s.size() - 2));
  f.fd = s.size() == 4;
  return true;
}

// candump -x: "TX B -" or "RX - -" after the interface.
size_t SkipScreenDirection(const std::vector<std::string>& w, size_t i, CanFrame& f) {
  // All three words must be there; the second and third are stepped over unread.
  if (i + 2 < w.size() && (w[i] == "TX" || w[i] == "RX")) {
    f.direction = w[i] == "TX" ? 'T' : 'R';
    return i + 3;
  }
  return i;
}

bool ScreenBytes(const std::vector<std::string>& w, size_t i, size_t n, CanFrame& f,
                 std::string& reason) {
  // Returns before the count is compared, since a remote request has a length but no bytes to
  // match it.
  if (i < w.size() && w[i] == "remote") {
    f.remote = true;
    return true;
  }
  size_t got = 0;
  // Not bounded by n, so that surplus bytes are counted and show up as a mismatch instead of being
  // dropped.
  for (; i < w.size() && w[i].size() == 2 && HexDigit(w[i][0]) >= 0 && HexDigit(w[i][1]) >= 0;
       ++i, ++got)
    f.data.push_back(static_cast<uint8_t>(HexDigit(w[i][0]) * 16 + HexDigit(w[i][1])));
  const bool trailerOk =
      i == w.size() || w[i] == "ERRORFRAME" || (!w[i].empty() && w[i].front() == '\'');
  if (got != n || !trailerOk) {
    reason = "[" + std::to_string(n) + "] but " + std::to_string(got) + " data bytes";
    return false;
  }
  return CheckLength(f, reason);
}

// "[(stamp)] iface [TX B -] id [N] bytes... [ERRORFRAME|'ascii']"
LineKind ParseScreen(const std::vector<std::string>& w, CanFrame& f, std::string& reason) {
  size_t i = 0;
  if (!w.empty() && w[0].front() == '(') {
    if (!ParseStamp(w[0], f)) {
      reason = "time " + w[0] + " does not parse";
      return LineKind::Refused;
    }
    i = 1;
  }
  // i + 1 steps over the interface name. From here w[i] is the identifier, w[i + 1] the length and
  // the bytes start at i + 2.
  i = SkipScreenDirection(w, i + 1, f);
  size_t n = 0;
  if (i + 1 >= w.size() || !ParseScreenLength(w[i + 1], f, n)) {
    reason = "not a candump line";
    return LineKind::Refused;
  }
  // The length has already set f.fd at this point, and the length check at the end of ScreenBytes
  // depends on it.
  if (!ParseId(w[i], 0, w[i].size(), f, reason) || !ScreenBytes(w, i + 2, n, f, reason))
    return LineKind::Refused;
  return LineKind::Frame;
}

bool HasStamp(const std::vector<std::string>& w) {
  return !w.empty() && w[0].front() == '(';
}

} // namespace

LineKind ParseCandumpLine(const std::string& line, CanFrame& frame, std::string& reason) {
  const std::vector<std::string> w = Tokens(line);
  if (w.empty())
    return LineKind::Blank;
  // The parsers append to data and set flags without clearing them, so a frame reused from the
  // previous line has to start fresh. A blank line returns before this, and a refused one can
  // leave the frame partly filled.
  frame = CanFrame{};
  // The log format has its frame in one word with a '#'.
  const bool log = w.size() >= 3 && w[2].find('#') != std::string::npos && HasStamp(w);
  return log ? ParseLog(w, frame, reason) : ParseScreen(w, frame, reason);
}

LineKind CandumpReader::Next(const std::string& line, CanFrame& frame, std::string& reason) {
  // Blank and refused lines count too, so the number matches the position in the trace.
  ++number_;
  const LineKind kind = ParseCandumpLine(line, frame, reason);
  frame.line = number_;
  if (kind != LineKind::Frame)
    return kind;
  const int timed = frame.timed ? 1 : 0;
  // The first accepted frame settles whether the trace has stamps; until then timed_ is -1 and
  // either kind passes.
  if (timed_ >= 0 && timed != timed_) {
    reason = timed ? "a time stamp in a trace without them" : "no time stamp";
    return LineKind::Refused;
  }
  timed_ = timed;
  // Equal times pass. A refused line leaves lastUs_ alone: after 10.0 s a line at 9.5 s is
  // refused, and one at 9.8 s is still measured against 10.0 s.
  if (timed && frame.us < lastUs_) {
    char b[96];
    std::snprintf(b, sizeof b, "time goes back %.6f s from line %u",
                  static_cast<double>(lastUs_ - frame.us) / 1e6, lastLine_);
    reason = b;
    return LineKind::Refused;
  }
  lastUs_ = frame.us;
  lastLine_ = number_;
  return kind;
}

std::string IdText(uint32_t id, bool extended) {
  char b[16];
  // The flag picks the width, not the value: 0x12 gives "012" or "00000012".
  std::snprintf(b, sizeof b, extended ? "%08X" : "%03X", id);
  return b;
}

} // namespace oxeltool
