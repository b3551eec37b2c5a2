// SPDX-License-Identifier: MIT
#include "analysis/trace.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/options.h"

namespace oxeltool {

namespace {

bool ParseDecField(const std::string& s, size_t begin, size_t end, uint64_t& out) {
  // An empty field is a failure, so "(.123456)" is refused for its missing seconds.
  if (begin >= end)
    return false;
  out = 0;
  for (size_t i = begin; i < end; ++i) {
    if (s[i] < '0' || s[i] > '9')
      return false;
    out = out * 10 + static_cast<uint64_t>(s[i] - '0');
  }
  return true;
}

} // namespace

std::string FormatTraceLine(int64_t seconds, uint32_t micros, const std::string& iface, uint32_t id,
                            bool fd, uint8_t flags, const uint8_t* data, size_t len,
                            char direction) {
  static const char kDigits[] = "0123456789ABCDEF";
  char head[64];
  std::snprintf(head, sizeof head, "(%" PRId64 ".%06u) ", seconds, micros);
  // One allocation per frame (this runs on the bus thread for every frame):
  // room for the whole line, the direction mark and the caller's newline.
  std::string line;
  // The 12 is the longest identifier part: a space, 8 digits, "##" and the flags digit. The 3 is
  // the two characters of the mark and the newline.
  line.reserve(std::strlen(head) + iface.size() + 12 + 2 * len + 3);
  line += head;
  line += iface;
  char ident[16];
  if (id > 0x7FF)
    std::snprintf(ident, sizeof ident, " %08X", id);
  else
    std::snprintf(ident, sizeof ident, " %03X", id);
  line += ident;
  if (fd) {
    line += "##";
    line += kDigits[flags & 0x0F];
  } else {
    line += '#';
  }
  for (size_t i = 0; i < len; ++i) {
    line += kDigits[data[i] >> 4];
    line += kDigits[data[i] & 0x0F];
  }
  if (direction == 'T' || direction == 'R') {
    line += ' ';
    line += direction;
  }
  return line;
}

std::optional<TraceLine> ParseTraceLine(const std::string& text) {
  TraceLine t;
  std::string line = text;
  if (line.size() > 2 && line[line.size() - 2] == ' ' &&
      (line.back() == 'T' || line.back() == 'R')) {
    t.direction = line.back();
    line.resize(line.size() - 2);
  }
  if (line.size() < 4 || line[0] != '(')
    return std::nullopt;
  const size_t dot = line.find('.');
  const size_t close = line.find(") ");
  // Testing dot > close first keeps the subtraction from wrapping. Exactly six digits are needed
  // because the field is read as a whole number: ".5" would come out as 5 microseconds.
  if (dot == std::string::npos || close == std::string::npos || dot > close || close - dot - 1 != 6)
    return std::nullopt;
  uint64_t sec = 0, us = 0;
  if (!ParseDecField(line, 1, dot, sec) || !ParseDecField(line, dot + 1, close, us))
    return std::nullopt;
  t.seconds = static_cast<int64_t>(sec);
  t.micros = static_cast<uint32_t>(us);
  const size_t ifaceStart = line.find_first_not_of(' ', close + 2);
  if (ifaceStart == std::string::npos)
    return std::nullopt;
  const size_t ifaceEnd = line.find(' ', ifaceStart);
  if (ifaceEnd == std::string::npos)
    return std::nullopt;
  t.iface = line.substr(ifaceStart, ifaceEnd - ifaceStart);
  const size_t hash = line.find('#', ifaceEnd + 1);
  if (hash == std::string::npos)
    return std::nullopt;
  const size_t idDigits = hash - ifaceEnd - 1;
  uint64_t id = 0;
  if ((idDigits != 3 && idDigits != 8) || !ParseHexDigits(line, ifaceEnd + 1, hash, id))
    return std::nullopt;
  t.id = static_cast<uint32_t>(id);
  // The number of digits decides, not the value: 000007E0 is extended, 7E0 is not.
  t.extended = idDigits == 8;
  size_t pos = hash + 1;
  if (pos < line.size() && line[pos] == '#') {
    t.fd = true;
    if (pos + 1 >= line.size() || HexDigit(line[pos + 1]) < 0)
      return std::nullopt;
    t.flags = static_cast<uint8_t>(HexDigit(line[pos + 1]));
    // Steps over the second '#' and the flags digit: "##1101122" gives flags 1 and data 10 11 22.
    pos += 2;
  }
  if (!AppendHexPairs(line, pos, t.data))
    return std::nullopt;
  return t;
}

} // namespace oxeltool
