// SPDX-License-Identifier: MIT
// Expected answers of the expect step: bytes, '??' and a trailing '*'.
#include <cstdio>

#include "base/options.h"
#include "script/script.h"

namespace oxeltool {

bool ParsePattern(const std::vector<std::string>& given, BytePattern& out, std::string& error) {
  out = BytePattern{};
  // A '*' joined to the last word ("62f190*") stands on its own.
  std::vector<std::string> words = given;
  if (!words.empty() && words.back().size() > 1 && words.back().back() == '*') {
    words.back().pop_back();
    words.emplace_back("*");
  }
  for (size_t w = 0; w < words.size(); ++w) {
    const std::string& word = words[w];
    if (word == "*") {
      if (w + 1 != words.size()) {
        error = "'*' (any further bytes) must be the last word of a pattern";
        return false;
      }
      out.anyRest = true;
      break;
    }
    if (word.size() % 2 != 0) {
      error = "odd number of hex digits in '" + word + "'";
      return false;
    }
    for (size_t i = 0; i < word.size(); i += 2) {
      if (word[i] == '?' && word[i + 1] == '?') {
        out.bytes.push_back(-1);
        continue;
      }
      const int hi = HexDigit(word[i]), lo = HexDigit(word[i + 1]);
      if (hi < 0 || lo < 0) {
        error = "not a hex byte or '?"
                "?' in '" +
                word + "'";
        return false;
      }
      out.bytes.push_back(hi << 4 | lo);
    }
  }
  return true;
}

bool Matches(const BytePattern& p, const std::vector<uint8_t>& message) {
  if (message.size() < p.bytes.size() || (!p.anyRest && message.size() != p.bytes.size()))
    return false;
  for (size_t i = 0; i < p.bytes.size(); ++i)
    if (p.bytes[i] >= 0 && message[i] != p.bytes[i])
      return false;
  return true;
}

std::string FormatPattern(const BytePattern& p) {
  std::string s;
  char buf[4];
  for (int b : p.bytes) {
    if (!s.empty())
      s += ' ';
    if (b < 0) {
      s += "??";
    } else {
      std::snprintf(buf, sizeof buf, "%02X", b);
      s += buf;
    }
  }
  if (p.anyRest)
    s += s.empty() ? "*" : " *";
  return s;
}
} // namespace oxeltool
