// SPDX-License-Identifier: MIT
// Data identifiers by name: a table of identifiers with a name, a codec (how
// their bytes read as a value), a length, and a scale, offset and unit for
// numbers. The tool has the ISO 14229-1 identifiers F180-F19F built in; a DID
// file (`--dids FILE`, format in tools/README.md) adds or overrides entries,
// and may name the extended data records of DTCs as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace oxeltool {

enum class DidCodec { Bytes, Ascii, Unsigned, Signed };

struct DidInfo {
  uint16_t id = 0;
  std::string name; // letters, digits and '_', the first not a digit
  DidCodec codec = DidCodec::Bytes;
  size_t length = 0; // bytes; 0: any length (ascii and bytes only)
  double scale = 1.0;
  double offset = 0.0; // value = raw * scale + offset
  std::string unit;
};

class DidTable {
public:
  // The built-in table: ISO 14229-1's identifiers F180-F19F.
  static DidTable BuiltIn();

  // Reads a DID file into the table (entries replace those of the same
  // identifier or name). Returns 0, or the exit status with the reason: a
  // file that cannot be read kExitNoInput, a bad line kExitUsage ("FILE:LINE:
  // reason"); the table is unchanged then.
  int LoadFile(const std::string& path, std::string& error);
  // The same for text already read; label names it in errors.
  bool LoadText(const std::string& text, const std::string& label, std::string& error);

  const DidInfo* Find(uint16_t id) const;
  // By name, in any case.
  const DidInfo* FindName(const std::string& name) const;
  // A DTC's extended data record by its number.
  const DidInfo* FindRecord(uint8_t record) const;

  // "VIN = "OXELSIMECU0000001"", "EngineSpeed = 750 rpm": the value of the
  // identifier's data; "" when the identifier is unknown; the raw hex with a
  // reason when the data does not fit its codec.
  std::string Describe(uint16_t id, const std::vector<uint8_t>& data) const;
  // The bytes that write `value` to the identifier: false with a reason
  // when it does not fit the codec, length or range.
  static bool Encode(const DidInfo& info, const std::string& value, std::vector<uint8_t>& out,
                     std::string& error);
  static std::string Value(const DidInfo& info, const std::vector<uint8_t>& data);

private:
  bool AddLine(const std::string& line, std::string& error);
  bool Add(const DidInfo& info, bool record, std::string& error);

  std::map<uint16_t, DidInfo> byId_;
  std::map<uint8_t, DidInfo> records_;
  std::map<std::string, uint16_t> names_; // upper-case name -> identifier
};

// The table the tool's output names identifiers with: the built-in one
// unless SetActiveDids replaced it. Set once, before any thread of the tool
// starts (cli/run.cpp loads --dids there), and only read afterwards.
const DidTable& ActiveDids();
void SetActiveDids(DidTable table);

// The bytes of one field of an answer (a DID's data, a DTC record's) with
// `left` bytes to go: the length the table gives, else (no entry, no length,
// or a length past the end) the rest of the answer.
size_t FieldLength(const DidInfo* info, size_t left);

// The identifiers of a positive 62 answer with their values by name:
// "F190 VIN = "OXEL..."". Each field is as long as its codec says; an
// identifier the table does not know, or whose length it does not give,
// takes the rest of the answer. Bytes after the identifiers the request
// (when given) asked for, or after a field of known length where the table
// knows no identifier, are shown as surplus: "3 surplus bytes: 58 59 5A".
// Empty for any other message, or when no name says more than the hex.
std::vector<std::string> DescribeReadAnswer(const std::vector<uint8_t>& answer,
                                            const DidTable& dids,
                                            const std::vector<uint8_t>& request = {});

// The codec's word in DID files and messages: "bytes", "ascii", "unsigned", "signed".
const char* DidCodecName(DidCodec codec);

} // namespace oxeltool
