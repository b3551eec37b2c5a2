// SPDX-License-Identifier: MIT
#include "transfer/hexfile.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>

#include "base/options.h"

namespace oxeltool {

namespace {

// The bytes of one record with the line it came from.
struct Record {
  uint64_t address;
  std::vector<uint8_t> data;
  unsigned line;
};

// The hex digits after the record mark, as bytes; false with a reason.
bool RecordBytes(const std::string& text, size_t from, std::vector<uint8_t>& out,
                 std::string& why) {
  if ((text.size() - from) % 2 != 0) {
    why = "odd number of hex digits";
    return false;
  }
  out.clear();
  if (AppendHexPairs(text, from, out))
    return true;
  const auto bad = std::find_if(text.begin() + static_cast<long>(from), text.end(),
                                [](char c) { return HexDigit(c) < 0; });
  why = std::string("not a hex digit: '") + *bad + "'";
  return false;
}

// The line without its end-of-line characters and trailing blanks.
std::string Trimmed(std::string line) {
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
    line.pop_back();
  return line;
}

std::string AtLine(unsigned line, const std::string& what) {
  return "line " + std::to_string(line) + ": " + what;
}

// "bad checksum" with the byte the record has and the one it needs.
std::string BadChecksum(uint8_t have, uint8_t want) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "bad checksum %02X (the bytes need %02X)", have, want);
  return buf;
}

// Where the reading of a text image stands.
struct LineCursor {
  unsigned line = 0;    // the line being read, from 1
  unsigned endLine = 0; // the line of the end record, 0 before it
};

// The frame both text formats share: every line trimmed, blank lines
// skipped, no record after the end record, and the first fault reported as
// "line N: what". parseRecord takes a non-blank line and returns what is
// wrong with it, "" for a sound record; it sets at.endLine at the end record.
template <typename ParseRecord>
bool ReadRecords(std::istream& in, const char* endRecord, LineCursor& at, std::string& error,
                 ParseRecord parseRecord) {
  std::string text;
  while (std::getline(in, text)) {
    ++at.line;
    text = Trimmed(text);
    if (text.empty())
      continue;
    const std::string why = at.endLine != 0 ? std::string("a record after the ") + endRecord +
                                                  " record of line " + std::to_string(at.endLine)
                                            : parseRecord(text);
    if (!why.empty()) {
      error = AtLine(at.line, why);
      return false;
    }
  }
  return true;
}

// Sorts the records, refuses overlaps and joins touching records.
bool BuildImage(std::vector<Record>& records, Image& image, std::string& error) {
  std::stable_sort(records.begin(), records.end(),
                   [](const Record& a, const Record& b) { return a.address < b.address; });
  image.regions.clear();
  uint64_t end = 0;
  unsigned endLine = 0;
  for (auto& r : records) {
    if (r.data.empty())
      continue;
    if (!image.regions.empty() && r.address < end) {
      error = AtLine(r.line, "its bytes at " + Hex32(r.address) + " overlap those of line " +
                                 std::to_string(endLine));
      return false;
    }
    if (image.regions.empty() || r.address != end)
      image.regions.push_back({static_cast<uint32_t>(r.address), {}});
    auto& data = image.regions.back().data;
    data.insert(data.end(), r.data.begin(), r.data.end());
    end = r.address + r.data.size();
    endLine = r.line;
  }
  if (image.regions.empty()) {
    error = "no data records";
    return false;
  }
  return true;
}

} // namespace

std::string Hex32(uint64_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08llX", static_cast<unsigned long long>(v));
  return buf;
}

size_t Image::Bytes() const {
  size_t n = 0;
  for (const auto& r : regions)
    n += r.data.size();
  return n;
}

const char* FormatName(ImageFormat format) {
  switch (format) {
  case ImageFormat::IntelHex:
    return "Intel HEX";
  case ImageFormat::SRecord:
    return "S-record";
  default:
    return "binary";
  }
}

ImageFormat DetectFormat(const std::string& path, const std::string& firstLine) {
  const auto dot = path.rfind('.');
  if (dot != std::string::npos && path.find('/', dot) == std::string::npos) {
    const std::string ext = LowerCase(path.substr(dot + 1));
    if (ext == "hex" || ext == "ihx" || ext == "ihex")
      return ImageFormat::IntelHex;
    if (ext == "s19" || ext == "s28" || ext == "s37" || ext == "srec" || ext == "mot" ||
        ext == "sx")
      return ImageFormat::SRecord;
  }
  if (!firstLine.empty() && firstLine[0] == ':')
    return ImageFormat::IntelHex;
  if (firstLine.size() > 1 && firstLine[0] == 'S' &&
      std::isdigit(static_cast<unsigned char>(firstLine[1])))
    return ImageFormat::SRecord;
  return ImageFormat::Binary;
}

namespace {

// The value of big-endian bytes (at most 8).
uint64_t BigEndian(std::vector<uint8_t>::const_iterator from,
                   std::vector<uint8_t>::const_iterator to) {
  uint64_t v = 0;
  for (; from != to; ++from)
    v = v << 8 | *from;
  return v;
}

// ----------------------------------------------------------- Intel HEX

// The bytes of an Intel HEX record, checked: the length byte against the
// record, and the checksum, which makes the sum of all bytes 0 modulo 256.
std::string IntelHexBytes(const std::string& text, std::vector<uint8_t>& b) {
  if (text[0] != ':')
    return "does not start with ':'";
  std::string why;
  if (!RecordBytes(text, 1, b, why))
    return why;
  if (b.size() < 5)
    return "too short for a record";
  if (b.size() != 5u + b[0])
    return "length byte says " + std::to_string(b[0]) + " data bytes, the record has " +
           std::to_string(b.size() - 5);
  uint8_t sum = 0;
  for (size_t i = 0; i + 1 < b.size(); ++i)
    sum = static_cast<uint8_t>(sum + b[i]);
  const auto want = static_cast<uint8_t>(0x100 - sum);
  return b.back() != want ? BadChecksum(b.back(), want) : "";
}

// What the records of an Intel HEX file have built so far.
struct IntelHexFile {
  std::vector<Record> records;
  LineCursor at;
  uint64_t base = 0; // of the last extended address record
};

// A data record (type 00) at its offset in the current segment.
std::string IntelHexData(IntelHexFile& file, uint64_t offset, std::vector<uint8_t> data) {
  if (offset + data.size() > 0x10000)
    return "data run past the end of their 64 KiB segment";
  if (file.base + offset + data.size() > kAddressSpace)
    return "data run past 4 GiB";
  file.records.push_back({file.base + offset, std::move(data), file.at.line});
  return "";
}

std::string UnknownType(uint8_t type) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "unknown record type %02X", type);
  return buf;
}

// A checked record, by its type.
std::string IntelHexRecord(IntelHexFile& file, const std::vector<uint8_t>& b) {
  const uint8_t n = b[0], type = b[3];
  const uint64_t offset = BigEndian(b.begin() + 1, b.begin() + 3);
  switch (type) {
  case 0x00:
    return IntelHexData(file, offset, std::vector<uint8_t>(b.begin() + 4, b.end() - 1));
  case 0x01:
    file.at.endLine = file.at.line;
    return n != 0 ? "an end-of-file record carries no data" : "";
  case 0x02: // extended segment address: base = value * 16
  case 0x04: // extended linear address: base = value << 16
    if (n != 2)
      return "an extended address record carries 2 bytes";
    file.base = BigEndian(b.begin() + 4, b.end() - 1) << (type == 0x02 ? 4 : 16);
    return "";
  case 0x03: // start segment address
  case 0x05: // start linear address
    return n != 4 ? "a start address record carries 4 bytes" : "";
  default:
    return UnknownType(type);
  }
}

// ------------------------------------------------------------ S-record

// The address bytes of each record type.
size_t SRecordAddressBytes(char type) {
  static const std::map<char, size_t> kAddressBytes = {
      {'0', 2}, {'1', 2}, {'2', 3}, {'3', 4}, {'5', 2}, {'6', 3}, {'7', 4}, {'8', 3}, {'9', 2}};
  const auto it = kAddressBytes.find(type);
  return it == kAddressBytes.end() ? 0 : it->second;
}

// The bytes of an S-record, checked: the count byte covers address, data
// and checksum; the checksum is the ones' complement of the low byte of the
// sum of count, address and data.
std::string SRecordBytes(const std::string& text, size_t addressBytes, std::vector<uint8_t>& b) {
  std::string why;
  if (!RecordBytes(text, 2, b, why))
    return why;
  if (b.size() < 2 + addressBytes)
    return "too short for an S" + std::string(1, text[1]) + " record";
  if (b.size() != 1u + b[0])
    return "count byte says " + std::to_string(b[0]) + " bytes, the record has " +
           std::to_string(b.size() - 1);
  unsigned sum = 0;
  for (size_t i = 0; i + 1 < b.size(); ++i)
    sum += b[i];
  const auto want = static_cast<uint8_t>(~sum);
  return b.back() != want ? BadChecksum(b.back(), want) : "";
}

struct SRecordFile {
  std::vector<Record> records;
  LineCursor at;
  uint64_t dataRecords = 0;
};

// A checked record, by its type.
std::string SRecordRecord(SRecordFile& file, char type, uint64_t address,
                          std::vector<uint8_t> data) {
  switch (type) {
  case '1':
  case '2':
  case '3':
    ++file.dataRecords;
    if (address + data.size() > kAddressSpace)
      return "data run past 4 GiB";
    file.records.push_back({address, std::move(data), file.at.line});
    return "";
  case '5':
  case '6':
    if (!data.empty())
      return "a count record carries no data";
    if (address != (file.dataRecords & (type == '5' ? 0xFFFF : 0xFFFFFF)))
      return "count record says " + std::to_string(address) + " data records, there were " +
             std::to_string(file.dataRecords);
    return "";
  case '7':
  case '8':
  case '9':
    file.at.endLine = file.at.line;
    return !data.empty() ? "a termination record carries no data" : "";
  default: // S0: the header, free text
    return "";
  }
}

std::string SRecordLine(SRecordFile& file, const std::string& text, std::vector<uint8_t>& b) {
  if (text[0] != 'S')
    return "does not start with 'S'";
  if (text.size() < 2)
    return "too short";
  const size_t addressBytes = SRecordAddressBytes(text[1]);
  if (addressBytes == 0)
    return std::string("unknown record type S") + text[1];
  if (std::string why = SRecordBytes(text, addressBytes, b); !why.empty())
    return why;
  const auto data = b.begin() + 1 + static_cast<long>(addressBytes);
  return SRecordRecord(file, text[1], BigEndian(b.begin() + 1, data),
                       std::vector<uint8_t>(data, b.end() - 1));
}

} // namespace

// :LLAAAATT<data>CC. Types 00 data, 01 end of file, 02 extended segment
// address, 03 start segment address, 04 extended linear address, 05 start
// linear address.
bool ParseIntelHex(std::istream& in, Image& image, std::string& error) {
  IntelHexFile file;
  std::vector<uint8_t> b;
  const auto record = [&](const std::string& text) {
    const std::string why = IntelHexBytes(text, b);
    return why.empty() ? IntelHexRecord(file, b) : why;
  };
  if (!ReadRecords(in, "end-of-file", file.at, error, record))
    return false;
  if (file.at.endLine == 0) {
    // An empty file has no line to name.
    error = file.at.line == 0 ? "the file is empty: not even an end-of-file record (:00000001FF)"
                              : AtLine(file.at.line, "no end-of-file record (:00000001FF)");
    return false;
  }
  return BuildImage(file.records, image, error);
}

// S<type><count><address><data><checksum>: S0 header, S1/S2/S3 data with
// 2/3/4 address bytes, S5/S6 the number of data records so far, S7/S8/S9 the
// end (with the start address; nothing may follow it).
bool ParseSRecord(std::istream& in, Image& image, std::string& error) {
  SRecordFile file;
  std::vector<uint8_t> b;
  const auto record = [&](const std::string& text) { return SRecordLine(file, text, b); };
  // The termination record is optional: tools leave it out when the file
  // has no start address (srec_cat does).
  return ReadRecords(in, "termination", file.at, error, record) &&
         BuildImage(file.records, image, error);
}

} // namespace oxeltool
