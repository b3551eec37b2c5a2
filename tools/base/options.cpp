// SPDX-License-Identifier: MIT
#include "base/options.h"

#include <cstdio>
#include <set>

#include <algorithm>
#include <cctype>

namespace oxeltool {

namespace {

constexpr uint64_t kMaxCanId = 0x1FFFFFFF; // 29-bit extended identifier

bool AppendHex(const std::string& text, std::vector<uint8_t>& out, std::string& error) {
  // All digits are checked before the count, so "22G" is reported for its G and not for its odd
  // length, and a refused text appends nothing.
  for (char c : text)
    if (HexDigit(c) < 0) {
      error = "not a hex byte string: '" + text + "'";
      return false;
    }
  if (text.size() % 2 != 0) {
    error = "odd number of hex digits in '" + text + "'";
    return false;
  }
  return AppendHexPairs(text, 0, out); // every digit checked above: it takes them all
}

} // namespace

bool ParseCanId(const std::string& v, uint32_t& out) {
  uint64_t n = 0;
  const bool prefixed = v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X');
  // The prefix is added because ParseNumber would read "700" as decimal. An empty v becomes "0x",
  // which it refuses.
  if (!ParseNumber(prefixed ? v : "0x" + v, UINT64_MAX, n) || n > kMaxCanId)
    return false;
  out = static_cast<uint32_t>(n);
  return true;
}

namespace {

// "" or which ECU stands twice in the list: by its answer identifier. One
// request identifier may serve several ECUs (a gateway's tester id, or a
// functional id they all answer).
std::string RepeatedEcu(const std::vector<EcuIds>& ecus) {
  std::set<uint32_t> responses;
  char buf[64];
  for (const EcuIds& e : ecus) {
    if (!responses.insert(e.response).second) {
      std::snprintf(buf, sizeof buf, "the ECU %X:%X or one of its identifiers is listed twice",
                    e.request, e.response);
      return buf;
    }
  }
  return "";
}

} // namespace

bool ParseEcuList(const std::string& text, std::vector<EcuIds>& out, std::string& error) {
  // At most this many ECUs: each is a liboxel instance, of which there are 100.
  constexpr size_t kMaxEcus = 64;
  auto bad = [&](const std::string& why) {
    error = "invalid ECU list '" + text + "': " + why +
            " (REQ:RSP or REQ1-REQ2:RSP1-RSP2, comma-separated)";
    return false;
  };
  // Identifiers as everywhere: hex, with or without 0x.
  auto range = [](const std::string& t, uint32_t& from, uint32_t& to) {
    const auto dash = t.find('-');
    // A single identifier is a range of one; the comma expression sets its end and yields true.
    if (dash == std::string::npos)
      return ParseCanId(t, from) && ((to = from), true);
    return ParseCanId(t.substr(0, dash), from) && ParseCanId(t.substr(dash + 1), to) && from <= to;
  };
  std::vector<EcuIds> ecus;
  for (const std::string& item : Split(text, ',')) {
    const auto colon = item.find(':');
    uint32_t r1 = 0, r2 = 0, s1 = 0, s2 = 0;
    if (colon == std::string::npos || !range(item.substr(0, colon), r1, r2) ||
        !range(item.substr(colon + 1), s1, s2))
      return bad("'" + item + "' is not a pair of identifiers or ranges");
    // Both ranges run upwards, so the differences cannot wrap: 7E0-7E2:7E8-7EA has 2 on each side
    // and gives three pairs.
    if (r2 - r1 != s2 - s1)
      return bad("the ranges of '" + item + "' differ in length");
    // Tested before the loop, so a huge range is never expanded. The difference is one less than
    // the number of pairs: with 60 ECUs listed, a range of four gives 63 and passes, one of five
    // gives 64 and is refused.
    if (r2 - r1 >= kMaxEcus || ecus.size() + (r2 - r1) >= kMaxEcus)
      return bad("more than " + std::to_string(kMaxEcus) + " ECUs");
    for (uint32_t k = 0; k <= r2 - r1; ++k)
      ecus.push_back({r1 + k, s1 + k});
  }
  // One ECU listed twice would be two instances taking the same answers.
  if (const std::string twice = RepeatedEcu(ecus); !twice.empty())
    return bad(twice);
  // out changes only here, once the whole list is accepted.
  out = std::move(ecus);
  return true;
}

std::vector<EcuIds> FunctionalEcus(const Options& o) {
  if (!o.ecus.empty())
    return o.ecus;
  std::vector<EcuIds> ecus;
  for (uint32_t k = 0; k < 8; ++k)
    ecus.push_back({0x7E0 + k, 0x7E8 + k});
  return ecus;
}

ConnectionAddress AddressOf(const Options& o, const EcuIds& ecu) {
  if (o.addressing == Addressing::Mixed)
    return {o.ae.value_or(0), o.ae.value_or(0)};
  const bool own = ecu.request == o.txId && ecu.response == o.rxId;
  const auto low = [](uint32_t id) { return static_cast<uint8_t>(id & 0xFF); };
  return {own && o.ta ? *o.ta : low(ecu.response), o.sa.value_or(low(ecu.request))};
}

uint8_t FunctionalAddress(const Options& o) {
  if (o.addressing == Addressing::Mixed)
    return o.ae.value_or(0);
  return o.functionalTa.value_or(static_cast<uint8_t>(o.functional.value_or(0) & 0xFF));
}

const char* AddressingName(Addressing a) {
  switch (a) {
  case Addressing::Extended:
    return "extended";
  case Addressing::Mixed:
    return "mixed";
  default:
    return "normal";
  }
}

std::string AddressSuffix(int address) {
  if (address < 0)
    return "";
  char b[16];
  std::snprintf(b, sizeof b, "[%02X]", static_cast<unsigned>(address & 0xFF));
  return b;
}

std::string AddressText(const Options& o, uint8_t address) {
  return o.addressing == Addressing::Normal ? "" : AddressSuffix(address);
}

std::string CheckAddressing(const Options& o) {
  const bool extended = o.addressing == Addressing::Extended;
  const bool mixed = o.addressing == Addressing::Mixed;
  const char* name = AddressingName(o.addressing);
  if (!extended && (o.ta || o.sa || o.functionalTa))
    return std::string(o.ta   ? "--ta"
                       : o.sa ? "--sa"
                              : "--functional-ta") +
           " is an address of extended addressing; give --addressing extended (here: " + name + ")";
  if (!mixed && o.ae)
    return std::string("--ae is the address extension of mixed addressing; give --addressing "
                       "mixed (here: ") +
           name + ")";
  if (mixed && !o.ae)
    return "--addressing mixed needs --ae BYTE, the address extension of every frame";
  return "";
}

bool IsFrameLength(unsigned n) {
  switch (n) {
  case 8:
  case 12:
  case 16:
  case 20:
  case 24:
  case 32:
  case 48:
  case 64:
    return true;
  default:
    return false;
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

bool ParseHexDigits(const std::string& text, size_t begin, size_t end, uint64_t& out) {
  // Sixteen digits of 4 bits fill the 64-bit result exactly. The caller keeps end within the text.
  if (begin >= end || end - begin > 16)
    return false;
  out = 0;
  for (size_t i = begin; i < end; ++i) {
    const int d = HexDigit(text[i]);
    if (d < 0)
      return false;
    out = out * 16 + static_cast<uint64_t>(d);
  }
  return true;
}

bool AppendHexPairs(const std::string& text, size_t pos, std::vector<uint8_t>& out) {
  // pos must not lie past the end of text, or the unsigned difference wraps.
  if ((text.size() - pos) % 2 != 0)
    return false;
  for (; pos < text.size(); pos += 2) {
    const int hi = HexDigit(text[pos]), lo = HexDigit(text[pos + 1]);
    if (hi < 0 || lo < 0)
      return false;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return true;
}

bool ParseNumber(const std::string& text, uint64_t max, uint64_t& out) {
  size_t i = 0;
  int base = 10;
  // Only this prefix changes the base: "010" is decimal ten, and a bare "0x" fails at its x.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    i = 2;
  }
  if (i >= text.size())
    return false;
  uint64_t n = 0;
  for (; i < text.size(); ++i) {
    const int d = base == 16
                      ? HexDigit(text[i])
                      : (std::isdigit(static_cast<unsigned char>(text[i])) ? text[i] - '0' : -1);
    if (d < 0)
      return false;
    // Tests for overflow before multiplying. For 18446744073709551615 the last step has n =
    // 1844674407370955161 and d = 5, which just passes; a final 6 lowers the limit by one and is
    // refused.
    if (n > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base))
      return false;
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (n > max)
    return false;
  out = n;
  return true;
}

bool ParseHexBytes(const std::vector<std::string>& parts, std::vector<uint8_t>& out,
                   std::string& error) {
  // Digits must pair up within a part: "22F" "190" fails although the total is even. Bytes of
  // earlier parts stay in out.
  for (const auto& p : parts)
    if (!AppendHex(p, out, error))
      return false;
  return true;
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!word.empty())
        words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty())
    words.push_back(word);
  return words;
}

std::vector<std::string> Split(const std::string& text, char separator) {
  // Starting with one field makes n separators give n + 1 fields.
  std::vector<std::string> fields(1);
  for (char c : text)
    if (c == separator)
      fields.emplace_back();
    else
      fields.back() += c;
  return fields;
}

bool ParseScriptLine(const std::string& line, std::vector<uint8_t>& out, std::string& error) {
  out.clear();
  // Without a '#' find returns npos, and substr then takes the whole line.
  return ParseHexBytes(Words(line.substr(0, line.find('#'))), out, error);
}

} // namespace oxeltool
