// SPDX-License-Identifier: MIT
#include "base/dtc.h"

#include <cctype>
#include <charconv>
#include <cstdio>

#include "base/names.h"

namespace oxeltool {

namespace {

using Bytes = std::vector<uint8_t>;

// The order is the code: a letter's index is the value of the top two bits of a DTC, for ParseSae
// and DtcSaeForm alike.
constexpr char kSystems[] = {'P', 'C', 'B', 'U'};

// Three bytes, highest first: 01 23 45 gives 012345. The caller makes sure that at + 2 is inside
// b.
uint32_t CodeAt(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 16 | static_cast<uint32_t>(b[at + 1]) << 8 | b[at + 2];
}

// Accepts any number of digits that fits 32 bits; callers check the length of the text themselves.
bool HexDigits(const std::string& text, uint32_t& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// P0123, P0123-45
bool ParseSae(const std::string& text, uint32_t& code) {
  if (text.size() != 5 && !(text.size() == 8 && text[5] == '-'))
    return false;
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  uint32_t system = 0;
  while (system < 4 && kSystems[system] != letter)
    ++system;
  uint32_t digits = 0, failure = 0;
  // The second character fills two bits, hence 0 to 3; the three after it are hex digits.
  if (system == 4 || text[1] < '0' || text[1] > '3' || !HexDigits(text.substr(2, 3), digits))
    return false;
  if (text.size() == 8 && (!HexDigits(text.substr(6), failure) || failure > 0xFF))
    return false;
  // U1234-01: U is 3, giving C00000, the 1 adds 100000, 234 adds 023400 and the failure byte 01,
  // together D23401. Without the suffix the failure byte is 0.
  code = (system << 22) | (static_cast<uint32_t>(text[1] - '0') << 20) | (digits << 8) | failure;
  return true;
}

// Reads <DTC> <status> pairs from `at` to the end.
void ReadDtcList(const Bytes& a, size_t at, DtcReport& r) {
  for (; at + 4 <= a.size(); at += 4)
    r.dtcs.push_back({CodeAt(a, at), a[at + 3]});
  // One to three bytes that make no full entry are kept for display instead of being dropped.
  r.undecoded.assign(a.begin() + static_cast<long>(at), a.end());
}

// The length of a field the table knows, else all that is left.
bool LengthKnown(const DidInfo* info) {
  // False means that FieldLength handed out all the rest, and the readers mark such a field
  // toTheEnd. A known length that runs past the end still counts as known and gets no mark.
  return info != nullptr && info->length != 0;
}

constexpr const char* kToTheEnd = " (to the end of the answer: its length is not in the DID table)";

// Each record is a number, a count of identifiers, then that many identifiers with their data: 01
// 01 F1 86 01 is record 01 with F186 = 01. The data carries no length, so only the table tells
// where the next identifier starts; one of unknown length takes everything behind it, later
// records included.
void ReadSnapshots(const Bytes& a, size_t at, const DidTable* dids, DtcReport& r) {
  while (at + 2 <= a.size()) {
    DtcSnapshotRecord record{a[at], {}};
    unsigned identifiers = a[at + 1];
    at += 2;
    // Stops early when the bytes run out before the count does; the record is then kept with the
    // identifiers it has.
    for (; identifiers > 0 && at + 2 <= a.size(); --identifiers) {
      const auto did = static_cast<uint16_t>(a[at] << 8 | a[at + 1]);
      const DidInfo* info = dids ? dids->Find(did) : nullptr;
      const size_t n = FieldLength(info, a.size() - at - 2);
      record.identifiers.push_back(
          {did,
           Bytes(a.begin() + static_cast<long>(at + 2), a.begin() + static_cast<long>(at + 2 + n)),
           !LengthKnown(info)});
      at += 2 + n;
    }
    r.snapshots.push_back(std::move(record));
  }
  r.undecoded.assign(a.begin() + static_cast<long>(std::min(at, a.size())), a.end());
}

// Extended records have no count and run to the end of the answer. Each takes at least its number
// byte, so the loop ends and leaves nothing undecoded; a number at the very end gets empty data.
void ReadExtended(const Bytes& a, size_t at, const DidTable* dids, DtcReport& r) {
  while (at + 1 <= a.size()) {
    const uint8_t number = a[at];
    const DidInfo* info = dids ? dids->FindRecord(number) : nullptr;
    const size_t n = FieldLength(info, a.size() - at - 1);
    r.extended.push_back(
        {number,
         Bytes(a.begin() + static_cast<long>(at + 1), a.begin() + static_cast<long>(at + 1 + n)),
         !LengthKnown(info)});
    at += 1 + n;
  }
}

std::string IdentifierText(const DtcIdentifierData& id, const DidTable* dids) {
  char head[8];
  std::snprintf(head, sizeof head, "%04X ", id.did);
  // Empty when there is no table or no entry, and the plain hex takes its place.
  const std::string value = dids ? dids->Describe(id.did, id.data) : "";
  return head + (value.empty() ? Hex(id.data) : value) + (id.toTheEnd ? kToTheEnd : "");
}

std::string RecordText(const DtcExtendedRecord& record, const DidTable* dids) {
  const DidInfo* info = dids ? dids->FindRecord(record.number) : nullptr;
  const std::string value =
      info ? info->name + " = " + DidTable::Value(*info, record.data) : Hex(record.data);
  return value + (record.toTheEnd ? kToTheEnd : "");
}

std::string DtcCount(size_t n) {
  return std::to_string(n) + (n == 1 ? " DTC" : " DTCs");
}

std::string Byte(uint8_t b) {
  char buf[4];
  std::snprintf(buf, sizeof buf, "%02X", b);
  return buf;
}

} // namespace

// The reverse of ParseSae, with the failure byte written even when it is 0: D23401 gives U1234-01,
// and P0123 read in comes back as P0123-00.
std::string DtcSaeForm(uint32_t code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%u%03X-%02X", kSystems[(code >> 22) & 3],
                static_cast<unsigned>((code >> 20) & 3), static_cast<unsigned>((code >> 8) & 0xFFF),
                static_cast<unsigned>(code & 0xFF));
  return buf;
}

std::string DtcHex(uint32_t code) {
  return Hex({static_cast<uint8_t>(code >> 16), static_cast<uint8_t>(code >> 8),
              static_cast<uint8_t>(code)});
}

const char* DtcStatusBitName(unsigned bit) {
  // Indexed by bit number from the lowest bit, with the status bit names of ISO 14229-1.
  static const char* const kNames[] = {"testFailed",
                                       "testFailedThisOperationCycle",
                                       "pendingDTC",
                                       "confirmedDTC",
                                       "testNotCompletedSinceLastClear",
                                       "testFailedSinceLastClear",
                                       "testNotCompletedThisOperationCycle",
                                       "warningIndicatorRequested"};
  return bit < 8 ? kNames[bit] : "";
}

// Lowest bit first: status 09 has bits 0 and 3 set and gives "testFailed, confirmedDTC".
std::string DtcStatusNames(uint8_t status) {
  std::string out;
  for (unsigned bit = 0; bit < 8; ++bit)
    if (status & (1u << bit))
      out += (out.empty() ? "" : ", ") + std::string(DtcStatusBitName(bit));
  return out.empty() ? "no bit set" : out;
}

bool ParseDtc(const std::string& text, uint32_t& code) {
  std::string hex = text;
  if (hex.size() > 2 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X'))
    hex = hex.substr(2);
  // Six hex digits come first, so C01234 is read as a number, not as a chassis code. 012345,
  // 0x012345 and P0123-45 all give 012345. The SAE form is tried on the text as it was given.
  if (hex.size() == 6 && HexDigits(hex, code))
    return true;
  return ParseSae(text, code);
}

std::optional<DtcReport> DecodeDtcAnswer(const Bytes& a, const DidTable* dids) {
  DtcReport r;
  // A positive answer to a clear request is the single byte 54 and has no sub-function.
  if (a.size() == 1 && a[0] == 0x54) {
    r.cleared = true;
    return r;
  }
  if (a.size() < 3 || a[0] != 0x59)
    return std::nullopt;
  r.subFunction = a[1];
  r.availabilityMask = a[2];
  switch (a[1]) {
  case 0x01:
    // The count form has a fixed size: 59 01 FF 01 00 02 is mask FF, format 01 and a count of 2.
    if (a.size() != 6)
      return std::nullopt;
    r.format = a[3];
    r.count = static_cast<uint16_t>(a[4] << 8 | a[5]);
    return r;
  case 0x02:
  case 0x0A:
    ReadDtcList(a, 3, r);
    return r;
  case 0x04:
  case 0x06:
    break;
  default:
    return std::nullopt;
  }
  // Sub-functions 04 and 06 carry one DTC with its status before the records, which takes six
  // bytes in all.
  if (a.size() < 6)
    return std::nullopt;
  // These two answers have no mask; the byte stored above was the first byte of the DTC.
  r.availabilityMask = 0;
  r.dtcs.push_back({CodeAt(a, 2), a[5]});
  if (a[1] == 0x04)
    ReadSnapshots(a, 6, dids, r);
  else
    ReadExtended(a, 6, dids, r);
  return r;
}

std::vector<std::string> DescribeDtcReport(const DtcReport& r, const DidTable* dids) {
  std::vector<std::string> lines;
  if (r.cleared)
    return {"DTCs cleared"};
  const std::string mask = "(availability mask " + Byte(r.availabilityMask) + ")";
  // This form carries only a count and no codes, so its one line is the whole text.
  if (r.subFunction == 0x01)
    return {DtcCount(r.count) + " with a status bit of the mask " + mask};
  if (r.subFunction == 0x02 || r.subFunction == 0x0A)
    lines.push_back(DtcCount(r.dtcs.size()) + " " + mask);
  for (const DtcAndStatus& d : r.dtcs)
    lines.push_back(DtcHex(d.code) + "  " + DtcSaeForm(d.code) + "  status " + Byte(d.status) +
                    ": " + DtcStatusNames(d.status));
  for (const DtcSnapshotRecord& s : r.snapshots) {
    std::string line = "  snapshot " + Byte(s.number) + ":";
    for (size_t i = 0; i < s.identifiers.size(); ++i)
      line += (i ? ", " : " ") + IdentifierText(s.identifiers[i], dids);
    lines.push_back(s.identifiers.empty() ? line + " no identifiers" : line);
  }
  for (const DtcExtendedRecord& e : r.extended)
    lines.push_back("  extended " + Byte(e.number) + ": " + RecordText(e, dids));
  // Says so when a DTC was answered without records, so that its line does not stand there
  // unexplained.
  if ((r.subFunction == 0x04 && r.snapshots.empty()) ||
      (r.subFunction == 0x06 && r.extended.empty()))
    lines.push_back("  no records");
  if (!r.undecoded.empty())
    lines.push_back("  undecoded: " + Hex(r.undecoded));
  return lines;
}

} // namespace oxeltool
