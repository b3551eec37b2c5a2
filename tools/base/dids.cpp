// SPDX-License-Identifier: MIT
#include "base/dids.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "base/input.h"
#include "base/names.h"
#include "base/options.h"

namespace oxeltool {

namespace {

using Bytes = std::vector<uint8_t>;

// A DID file is text; a line is at most this long, the file at most 1 MiB.
constexpr size_t kMaxLine = 4096;
constexpr uint64_t kMaxFile = 1u << 20;

// The lambda takes unsigned char because toupper is undefined for negative char values.
std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

std::string HexId(uint16_t id) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04X", id);
  return buf;
}

bool ValidName(const std::string& name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0])))
    return false;
  return std::all_of(name.begin(), name.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '_'; });
}

// Takes the text by value to strip a 0x prefix, which from_chars does not accept: "0xF190" and
// "F190" both give F190. The whole text must be digits, so "F19G" is refused, and so is a bare
// "0x", which is too short to be stripped and stops at the x. out may be changed even when the
// result is false.
bool ParseHexNumber(std::string text, uint64_t max, uint64_t& out) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    text = text.substr(2);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty() && out <= max;
}

bool ParseReal(const std::string& text, double& out) {
  char* end = nullptr;
  out = std::strtod(text.c_str(), &end);
  // strtod stops at the first character it cannot use, so the end must be the end of the text. It
  // also reads "inf" and "nan" and turns 1e999 into infinity; isfinite refuses these.
  return !text.empty() && end == text.c_str() + text.size() && std::isfinite(out);
}

// "unsigned:2" -> codec and length.
bool ParseCodec(const std::string& word, DidInfo& info, std::string& error) {
  const auto colon = word.find(':');
  const std::string name = word.substr(0, colon);
  static const std::pair<const char*, DidCodec> kCodecs[] = {{"bytes", DidCodec::Bytes},
                                                             {"ascii", DidCodec::Ascii},
                                                             {"unsigned", DidCodec::Unsigned},
                                                             {"signed", DidCodec::Signed}};
  const auto it = std::find_if(std::begin(kCodecs), std::end(kCodecs),
                               [&](const auto& c) { return name == c.first; });
  if (it == std::end(kCodecs)) {
    error = "unknown codec '" + name + "' (bytes, ascii, unsigned or signed)";
    return false;
  }
  info.codec = it->second;
  // 0 stands for any length and remains when the word has no colon. It cannot be written out:
  // "ascii:0" is refused below.
  info.length = 0;
  if (colon != std::string::npos) {
    const std::string n = word.substr(colon + 1);
    const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), info.length);
    if (ec != std::errc() || end != n.data() + n.size() || info.length == 0 || info.length > 4093) {
      error = "bad length '" + n + "' (1 to 4093 bytes)";
      return false;
    }
  }
  const bool number = info.codec == DidCodec::Unsigned || info.codec == DidCodec::Signed;
  // RawNumber and EncodeNumber work in 64 bits and need a fixed length, so "unsigned" alone and
  // "signed:9" both fail here. Value relies on this too, as it checks the data size only for
  // entries with a length.
  if (number && (info.length == 0 || info.length > 8)) {
    error = "a number takes a length of 1 to 8 bytes, e.g. " + name + ":2";
    return false;
  }
  return true;
}

// scale=X, offset=Y, unit=TEXT
bool ParseAttribute(const std::string& word, DidInfo& info, std::string& error) {
  const auto eq = word.find('=');
  const std::string key = word.substr(0, eq);
  const std::string value = eq == std::string::npos ? "" : word.substr(eq + 1);
  // Reads the codec, so ParseCodec must have filled info first.
  const bool number = info.codec == DidCodec::Unsigned || info.codec == DidCodec::Signed;
  if (key == "unit" && !value.empty()) {
    info.unit = value;
    return true;
  }
  if ((key == "scale" || key == "offset") && number) {
    double& field = key == "scale" ? info.scale : info.offset;
    // EncodeNumber divides by the scale, hence no zero. ParseReal writes into info even when it
    // fails; the caller drops info then.
    if (ParseReal(value, field) && (key == "offset" || field != 0.0))
      return true;
    error = "bad " + key + " '" + value + "'";
    return false;
  }
  error = "unknown attribute '" + word +
          "' (scale=, offset= and unit= follow a number codec; unit= any)";
  return false;
}

// The shortest text of v to 12 significant digits: raw x scale lands next
// to the decimal value meant (12.700000000000001 for 127 x 0.1), and no
// field of 8 bytes or less needs more.
std::string FormatNumber(double v) {
  char rounded[32];
  std::snprintf(rounded, sizeof rounded, "%.12g", v);
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::strtod(rounded, nullptr));
  return ec == std::errc() ? std::string(buf, end) : "?";
}

// The raw number of a big-endian unsigned or two's complement field.
double RawNumber(const DidInfo& info, const Bytes& data, int64_t& asInteger) {
  uint64_t u = 0;
  for (uint8_t b : data)
    u = u << 8 | b;
  // Fills the bits above a negative field with ones: FF FE as signed:2 gives u = FFFE, and OR with
  // ones from bit 16 up makes it -2. Eight bytes already fill u, and a shift by 64 would be
  // undefined. data must not be empty here; Value has compared it with the entry's length before.
  if (info.codec == DidCodec::Signed && data.size() < 8 && (data[0] & 0x80))
    u |= ~uint64_t{0} << (8 * data.size());
  asInteger = static_cast<int64_t>(u);
  if (info.codec == DidCodec::Unsigned)
    return static_cast<double>(u);
  return static_cast<double>(asInteger);
}

std::string NumberValue(const DidInfo& info, const Bytes& data) {
  int64_t integer = 0;
  const double raw = RawNumber(info, data, integer);
  std::string text;
  // An unscaled number is printed from the integer, as a double is exact only up to 2^53. The
  // integer holds the raw bits, so the unsigned case casts them back. A scaled one goes through
  // double: 0B B8 is 3000, and with scale 0.25 and unit rpm reads "750 rpm".
  if (info.scale == 1.0 && info.offset == 0.0)
    text = info.codec == DidCodec::Unsigned ? std::to_string(static_cast<uint64_t>(integer))
                                            : std::to_string(integer);
  else
    text = FormatNumber(raw * info.scale + info.offset);
  return info.unit.empty() ? text : text + " " + info.unit;
}

bool EncodeNumber(const DidInfo& info, const std::string& value, Bytes& out, std::string& error) {
  double v = 0;
  if (!ParseReal(value, v)) {
    error = "'" + value + "' is not a number";
    return false;
  }
  const double exact = (v - info.offset) / info.scale;
  const double raw = std::round(exact);
  const double bits = 8.0 * static_cast<double>(info.length);
  const bool isSigned = info.codec == DidCodec::Signed;
  const double low = isSigned ? -std::ldexp(1.0, static_cast<int>(bits) - 1) : 0.0;
  const double high = std::ldexp(1.0, static_cast<int>(bits) - (isSigned ? 1 : 0)) - 1;
  const std::string unit = info.unit.empty() ? "" : " " + info.unit;
  auto scaled = [&info](double r) { return FormatNumber(r * info.scale + info.offset); };
  if (!(raw >= low && raw <= high)) {
    const bool down = info.scale < 0; // a negative scale turns the range round
    error = value + " is out of range for " + info.name + " (" + scaled(down ? high : low) +
            " to " + scaled(down ? low : high) + unit + ")";
    return false;
  }
  // A value between two steps is not rounded silently: the ECU would get
  // another one than was written.
  if (std::fabs(exact - raw) > 1e-6 * std::max(1.0, std::fabs(exact))) {
    error = value + " is no value of " + info.name + ": it goes in steps of " +
            FormatNumber(std::fabs(info.scale)) + unit + " (" + scaled(std::floor(exact)) + " or " +
            scaled(std::ceil(exact)) + ")";
    return false;
  }
  const auto u = static_cast<uint64_t>(static_cast<int64_t>(raw));
  for (size_t i = info.length; i-- > 0;)
    out.push_back(static_cast<uint8_t>(u >> (8 * i)));
  return true;
}

bool EncodeHex(const std::string& value, Bytes& out, std::string& error) {
  std::string digits;
  // White space may stand anywhere between the digits: "01 02" and "0102" give the same bytes.
  std::copy_if(value.begin(), value.end(), std::back_inserter(digits),
               [](unsigned char c) { return !std::isspace(c); });
  std::string why; // the message below names the whole value instead
  if (digits.empty() || !ParseHexBytes({digits}, out, why)) {
    error = "'" + value + "' is not a hex byte string";
    return false;
  }
  return true;
}

} // namespace

namespace {

// Built on first use, so it does not depend on the order in which static objects of other files
// are set up.
DidTable& ActiveTable() {
  static DidTable table = DidTable::BuiltIn();
  return table;
}

} // namespace

const DidTable& ActiveDids() {
  return ActiveTable();
}

void SetActiveDids(DidTable table) {
  // Replaces the contents in place: a reference from ActiveDids stays good and sees the new table,
  // but DidInfo pointers found in the old one do not survive. There is no lock.
  ActiveTable() = std::move(table);
}

// The result is never more than left, so callers can cut that many bytes without a check of their
// own. With 10 bytes to go, a VIN of length 17 gets 10, and Value then reports the mismatch.
size_t FieldLength(const DidInfo* info, size_t left) {
  return info != nullptr && info->length != 0 && info->length <= left ? info->length : left;
}

namespace {

// The identifiers a request 22 asks for, in order; empty for another
// message (or none known).
std::vector<uint16_t> RequestedIds(const Bytes& q) {
  std::vector<uint16_t> ids;
  if (q.size() < 3 || q[0] != 0x22 || q.size() % 2 == 0)
    return ids;
  for (size_t i = 1; i + 1 < q.size(); i += 2)
    ids.push_back(static_cast<uint16_t>(q[i] << 8 | q[i + 1]));
  return ids;
}

// "3 surplus bytes: 58 59 5A": what follows the identifiers of an answer.
std::string SurplusLine(const Bytes& a, size_t at) {
  const size_t n = a.size() - at;
  return std::to_string(n) + " surplus byte" + (n == 1 ? "" : "s") + ": " +
         Hex(Bytes(a.begin() + static_cast<long>(at), a.end()));
}

} // namespace

std::vector<std::string> DescribeReadAnswer(const Bytes& a, const DidTable& dids,
                                            const Bytes& request) {
  std::vector<std::string> lines;
  if (a.empty() || a[0] != 0x62)
    return lines;
  const std::vector<uint16_t> asked = RequestedIds(request);
  size_t at = 1;
  for (size_t k = 0; at + 2 <= a.size(); ++k) {
    const auto id = static_cast<uint16_t>(a[at] << 8 | a[at + 1]);
    const DidInfo* info = dids.Find(id);
    // The identifiers asked for, in their order, and no more; without the
    // request, a field after one of known length is another identifier only
    // when the table knows it.
    const bool expected =
        asked.empty() ? k == 0 || info != nullptr : k < asked.size() && asked[k] == id;
    if (!expected)
      break;
    const size_t n = FieldLength(info, a.size() - at - 2);
    const Bytes data(a.begin() + static_cast<long>(at + 2),
                     a.begin() + static_cast<long>(at + 2 + n));
    lines.push_back(HexId(id) + " " +
                    (info ? info->name + " = " + DidTable::Value(*info, data) : Hex(data)));
    at += 2 + n;
  }
  if (at < a.size())
    lines.push_back(SurplusLine(a, at));
  // Only worth a line when a name says more than the hex above it.
  const bool named = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find(" = ") != std::string::npos;
  });
  return named ? lines : std::vector<std::string>{};
}

const char* DidCodecName(DidCodec codec) {
  switch (codec) {
  case DidCodec::Ascii:
    return "ascii";
  case DidCodec::Unsigned:
    return "unsigned";
  case DidCodec::Signed:
    return "signed";
  // Covers Bytes and gives every path a return value.
  default:
    return "bytes";
  }
}

// ISO 14229-1 names these identifiers (Annex C, "...DataIdentifier" left
// out); most are text, the fingerprints and dates bytes.
DidTable DidTable::BuiltIn() {
  using C = DidCodec;
  static const std::tuple<uint16_t, const char*, DidCodec, size_t> kIso[] = {
      {0xF180, "BootSoftwareIdentification", C::Bytes, 0},
      {0xF181, "ApplicationSoftwareIdentification", C::Bytes, 0},
      {0xF182, "ApplicationDataIdentification", C::Bytes, 0},
      {0xF183, "BootSoftwareFingerprint", C::Bytes, 0},
      {0xF184, "ApplicationSoftwareFingerprint", C::Bytes, 0},
      {0xF185, "ApplicationDataFingerprint", C::Bytes, 0},
      {0xF186, "ActiveDiagnosticSession", C::Unsigned, 1},
      {0xF187, "VehicleManufacturerSparePartNumber", C::Ascii, 0},
      {0xF188, "VehicleManufacturerECUSoftwareNumber", C::Ascii, 0},
      {0xF189, "VehicleManufacturerECUSoftwareVersionNumber", C::Ascii, 0},
      {0xF18A, "SystemSupplierIdentifier", C::Ascii, 0},
      {0xF18B, "ECUManufacturingDate", C::Bytes, 0},
      {0xF18C, "ECUSerialNumber", C::Ascii, 0},
      {0xF18D, "SupportedFunctionalUnits", C::Bytes, 0},
      {0xF18E, "VehicleManufacturerKitAssemblyPartNumber", C::Ascii, 0},
      {0xF18F, "RegulationXSoftwareIdentificationNumbers", C::Bytes, 0},
      {0xF190, "VIN", C::Ascii, 17},
      {0xF191, "VehicleManufacturerECUHardwareNumber", C::Ascii, 0},
      {0xF192, "SystemSupplierECUHardwareNumber", C::Ascii, 0},
      {0xF193, "SystemSupplierECUHardwareVersionNumber", C::Ascii, 0},
      {0xF194, "SystemSupplierECUSoftwareNumber", C::Ascii, 0},
      {0xF195, "SystemSupplierECUSoftwareVersionNumber", C::Ascii, 0},
      {0xF196, "ExhaustRegulationOrTypeApprovalNumber", C::Ascii, 0},
      {0xF197, "SystemNameOrEngineType", C::Ascii, 0},
      {0xF198, "RepairShopCodeOrTesterSerialNumber", C::Ascii, 0},
      {0xF199, "ProgrammingDate", C::Bytes, 0},
      {0xF19A, "CalibrationRepairShopCodeOrCalibrationEquipmentSerialNumber", C::Ascii, 0},
      {0xF19B, "CalibrationDate", C::Bytes, 0},
      {0xF19C, "CalibrationEquipmentSoftwareNumber", C::Ascii, 0},
      {0xF19D, "ECUInstallationDate", C::Bytes, 0},
      {0xF19E, "ODXFile", C::Ascii, 0},
      {0xF19F, "Entity", C::Bytes, 0},
  };
  DidTable table;
  std::string unused;
  for (const auto& [id, name, codec, length] : kIso) {
    DidInfo info;
    info.id = id;
    info.name = name;
    info.codec = codec;
    info.length = length;
    // Cannot fail: no identifier or name occurs twice in the list above.
    table.Add(info, false, unused);
  }
  return table;
}

bool DidTable::Add(const DidInfo& info, bool record, std::string& error) {
  // Records have their own number space and stay out of names_, so FindName does not find them.
  // The cast loses nothing, as AddLine lets through no record number above EF.
  if (record) {
    records_[static_cast<uint8_t>(info.id)] = info;
    return true;
  }
  const std::string key = Upper(info.name);
  const auto named = names_.find(key);
  // A name may move only with its own identifier; taking it from another one is an error. Keys are
  // upper case, so names that differ only in case clash.
  if (named != names_.end() && named->second != info.id) {
    error = "the name " + info.name + " is taken by identifier " + HexId(named->second);
    return false;
  }
  // Drop the entry's former name before the new one goes in, or FindName would still lead from the
  // old name to this identifier. The order also matters when the name stays the same: erasing last
  // would remove the new key.
  if (const auto old = byId_.find(info.id); old != byId_.end())
    names_.erase(Upper(old->second.name));
  byId_[info.id] = info;
  names_[key] = info.id;
  return true;
}

// IDENTIFIER NAME CODEC[:LENGTH] [scale=X] [offset=Y] [unit=TEXT], or
// "record NUMBER NAME CODEC..." for a DTC's extended data record.
bool DidTable::AddLine(const std::string& line, std::string& error) {
  // A # starts a comment wherever it stands, even inside a unit. An empty or comment-only line
  // counts as good.
  std::vector<std::string> w = Words(line.substr(0, line.find('#')));
  if (w.empty())
    return true;
  const bool record = w[0] == "record";
  // Without the leading word both forms have the same positions: number, name, codec, attributes.
  // "0100 EngineSpeed unsigned:2 scale=0.25 unit=rpm" thus gives w[0] to w[2], and the attributes
  // start at index 3.
  if (record)
    w.erase(w.begin());
  if (w.size() < 3) {
    error = "a line is IDENTIFIER NAME CODEC[:LENGTH] [scale=X] [offset=Y] [unit=TEXT]";
    return false;
  }
  uint64_t id = 0;
  if (!ParseHexNumber(w[0], record ? 0xEF : 0xFFFF, id) || (record && id == 0)) {
    error = record ? "bad record number '" + w[0] + "' (hex, 01 to EF)"
                   : "bad identifier '" + w[0] + "' (hex, 0000 to FFFF)";
    return false;
  }
  DidInfo info;
  info.id = static_cast<uint16_t>(id);
  info.name = w[1];
  if (!ValidName(info.name)) {
    error = "bad name '" + info.name + "' (letters, digits and _, not starting with a digit)";
    return false;
  }
  // Must come before the attributes, which are accepted or refused by codec.
  if (!ParseCodec(w[2], info, error))
    return false;
  for (size_t i = 3; i < w.size(); ++i)
    if (!ParseAttribute(w[i], info, error))
      return false;
  return Add(info, record, error);
}

bool DidTable::LoadText(const std::string& text, const std::string& label, std::string& error) {
  // Lines go into a copy, so an error on the last line still leaves this table as it was. Entries
  // already in the table are carried over and can be overridden.
  DidTable copy = *this;
  std::istringstream in(text);
  size_t number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (!copy.AddLine(line, error)) {
      error = label + ":" + std::to_string(number) + ": " + error;
      return false;
    }
  }
  *this = std::move(copy);
  return true;
}

int DidTable::LoadFile(const std::string& path, std::string& error) {
  InputFile in;
  Bytes bytes;
  if (!in.Open(path, error, "DID file") || !ReadAll(in, kMaxFile, bytes, error))
    return kExitNoInput;
  const std::string text(bytes.begin(), bytes.end());
  std::istringstream lines(text);
  size_t number = 0;
  // A pass of its own over all lines before any is parsed: a line that is too long is reported
  // even if an earlier line is malformed.
  for (std::string line; std::getline(lines, line);) {
    ++number;
    if (line.size() > kMaxLine) {
      error = in.Label() + ":" + std::to_string(number) + ": longer than 4096 bytes";
      return kExitUsage;
    }
  }
  return LoadText(text, in.Label(), error) ? 0 : kExitUsage;
}

// The pointer leads into the map. Adding other entries keeps it valid, but a successful load
// replaces the whole map and ends its life.
const DidInfo* DidTable::Find(uint16_t id) const {
  const auto it = byId_.find(id);
  return it == byId_.end() ? nullptr : &it->second;
}

const DidInfo* DidTable::FindName(const std::string& name) const {
  const auto it = names_.find(Upper(name));
  // Add keeps both maps in step, so a name that is found has its entry.
  return it == names_.end() ? nullptr : Find(it->second);
}

const DidInfo* DidTable::FindRecord(uint8_t record) const {
  const auto it = records_.find(record);
  return it == records_.end() ? nullptr : &it->second;
}

std::string DidTable::Value(const DidInfo& info, const Bytes& data) {
  // Comes before the codecs: the number path needs exactly the entry's length. Three bytes for a
  // VIN show as their hex and "(3 bytes, VIN has 17)".
  if (info.length != 0 && data.size() != info.length)
    return Hex(data) + " (" + std::to_string(data.size()) + " bytes, " + info.name + " has " +
           std::to_string(info.length) + ")";
  if (info.codec == DidCodec::Unsigned || info.codec == DidCodec::Signed)
    return NumberValue(info, data);
  // Printable ASCII only, 20 to 7E. One byte outside, such as a 00 used as padding, turns the
  // whole value into hex; empty data passes and shows as an empty pair of quotes.
  const bool text =
      std::all_of(data.begin(), data.end(), [](uint8_t c) { return c >= 0x20 && c < 0x7F; });
  if (info.codec == DidCodec::Ascii && text)
    return "\"" + std::string(data.begin(), data.end()) + "\"";
  if (info.codec == DidCodec::Ascii)
    return Hex(data) + " (not ASCII)";
  return Hex(data);
}

std::string DidTable::Describe(uint16_t id, const Bytes& data) const {
  const DidInfo* info = Find(id);
  // The empty string tells the caller that the identifier is unknown, so that it can show the hex
  // itself.
  return info == nullptr ? "" : info->name + " = " + Value(*info, data);
}

bool DidTable::Encode(const DidInfo& info, const std::string& value, Bytes& out,
                      std::string& error) {
  // The number encoder appends, so out must start empty. After a failure out may hold bytes that
  // are not to be sent.
  out.clear();
  // Returns without the length check below, as EncodeNumber writes exactly the entry's length.
  if (info.codec == DidCodec::Unsigned || info.codec == DidCodec::Signed)
    return EncodeNumber(info, value, out, error);
  if (info.codec == DidCodec::Bytes && !EncodeHex(value, out, error))
    return false;
  // The characters go out as they are, without padding or an end mark; a VIN of 16 characters
  // fails the length check below.
  if (info.codec == DidCodec::Ascii)
    out.assign(value.begin(), value.end());
  if (info.length != 0 && out.size() != info.length) {
    error = info.name + " takes " + std::to_string(info.length) + " bytes, not " +
            std::to_string(out.size());
    return false;
  }
  return true;
}

} // namespace oxeltool
