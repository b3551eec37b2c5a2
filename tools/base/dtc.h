// SPDX-License-Identifier: MIT
// Diagnostic trouble codes as ISO 14229-1 puts them on the bus and as people
// write them: the three-byte code, its SAE J2012 form (P0123-45: the letter
// and four characters from the first two bytes, the failure type byte after
// the dash), the status bits by name, and the answers of ReadDTCInformation
// (59 01/02/04/06/0A) and ClearDiagnosticInformation (54) decoded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/dids.h"

namespace oxeltool {

// "P0123-45" for 0x012345.
std::string DtcSaeForm(uint32_t code);
// "01 23 45"
std::string DtcHex(uint32_t code);
// The name of statusOfDTC bit 0..7 ("testFailed" ... "warningIndicatorRequested").
const char* DtcStatusBitName(unsigned bit);
// The names of the set bits, ", " between them; "no bit set" for 0.
std::string DtcStatusNames(uint8_t status);
// A DTC as the user writes it: six hex digits (012345, 0x012345) or the SAE
// form (P0123-45; P0123 is P0123-00). False when it is neither.
bool ParseDtc(const std::string& text, uint32_t& code);

struct DtcAndStatus {
  uint32_t code = 0;
  uint8_t status = 0;
};
struct DtcIdentifierData {
  uint16_t did = 0;
  std::vector<uint8_t> data;
  bool toTheEnd = false; // its length unknown: it took the rest of the answer
};
struct DtcSnapshotRecord {
  uint8_t number = 0;
  std::vector<DtcIdentifierData> identifiers;
};
struct DtcExtendedRecord {
  uint8_t number = 0;
  std::vector<uint8_t> data;
  bool toTheEnd = false; // its length unknown: it took the rest of the answer
};

// A positive 59 or 54 answer, read field by field.
struct DtcReport {
  uint8_t subFunction = 0; // of 59; 0 for 54
  bool cleared = false;    // a 54 answer
  uint8_t availabilityMask = 0;
  uint8_t format = 0;             // 59 01: DTCFormatIdentifier
  uint16_t count = 0;             // 59 01: the number of DTCs
  std::vector<DtcAndStatus> dtcs; // 59 02/0A: all; 59 04/06: the one asked for
  std::vector<DtcSnapshotRecord> snapshots;
  std::vector<DtcExtendedRecord> extended;
  // Bytes that could not be read: an answer cut short, or more than one
  // record after an identifier or record whose length the table does not
  // give (such a one takes the rest of the answer).
  std::vector<uint8_t> undecoded;
};

// Reads a positive answer of 19 01/02/04/06/0A or of 14; nullopt for any
// other message (another service, another sub-function, too short to be
// one). dids gives the lengths of snapshot identifiers and extended records
// (null: none known).
std::optional<DtcReport> DecodeDtcAnswer(const std::vector<uint8_t>& answer, const DidTable* dids);

// The report as lines for people, e.g.
//   "3 DTCs (availability mask FF)"
//   "01 23 45  P0123-45  status 2F: testFailed, ..."
//   "  snapshot 01: 0101 EngineSpeed = 750 rpm, 0102 Coolant = 83 degC"
//   "  extended 01: OccurrenceCounter = 3"
std::vector<std::string> DescribeDtcReport(const DtcReport& report, const DidTable* dids);

} // namespace oxeltool
