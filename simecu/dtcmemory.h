// SPDX-License-Identifier: MIT
// The simulated ECU's fault memory: the DTCs it keeps with their status
// bytes, snapshot (freeze frame) records and extended data records, and the
// answers of ReadDTCInformation (0x19) and ClearDiagnosticInformation (0x14)
// built from them. Not thread-safe: UdsServer holds its lock around every
// call.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace simecu {

// One identifier of a snapshot record and the data it had when the DTC was
// stored.
struct SnapshotIdentifier {
  uint16_t did = 0;
  std::vector<uint8_t> data;
};

struct Dtc {
  uint32_t code = 0;  // the three bytes of the DTC, 0 to 0xFFFFFF
  uint8_t status = 0; // statusOfDTC: bit 0 testFailed ... bit 7 warningIndicatorRequested
  // DTCSnapshotRecordNumber (0x00-0xFE) -> its identifiers, in order.
  std::map<uint8_t, std::vector<SnapshotIdentifier>> snapshots;
  // DTCExtDataRecordNumber (0x01-0xEF) -> its data.
  std::map<uint8_t, std::vector<uint8_t>> extended;

  // Sets an identifier's data in a snapshot record: a new record or
  // identifier is added after the others, a known identifier's data replaced.
  void SetSnapshotIdentifier(uint8_t record, uint16_t did, std::vector<uint8_t> data);
};

class DtcMemory {
public:
  // The status bits this ECU supports (DTCStatusAvailabilityMask): all eight.
  static constexpr uint8_t kStatusAvailabilityMask = 0xFF;
  // groupOfDTC that names every DTC.
  static constexpr uint32_t kAllGroups = 0xFFFFFF;
  // The status a DTC has after it was cleared: testNotCompletedSinceLastClear
  // and testNotCompletedThisOperationCycle.
  static constexpr uint8_t kClearedStatus = 0x50;
  static constexpr uint32_t kMaxCode = 0xFFFFFF;

  // The power-on content (simecu/README.md lists it).
  static std::vector<Dtc> Defaults();

  DtcMemory() : dtcs_(ByCode(Defaults())) {}

  // Adds the DTC or replaces the one with its code; false for a code above
  // kMaxCode or a record number outside the ranges above.
  bool Set(const Dtc& dtc);
  bool Remove(uint32_t code);
  void RemoveAll() { dtcs_.clear(); }
  void ResetToDefaults() { dtcs_ = ByCode(Defaults()); }
  std::optional<Dtc> Find(uint32_t code) const;
  std::vector<Dtc> All() const;

  // The answer to a 0x19 or 0x14 request (a negative one included).
  std::vector<uint8_t> ReadInformation(const std::vector<uint8_t>& req) const;
  std::vector<uint8_t> Clear(const std::vector<uint8_t>& req);

  static bool ValidSnapshotRecord(uint8_t record) { return record != 0xFF; }
  static bool ValidExtendedRecord(uint8_t record) { return record >= 0x01 && record <= 0xEF; }

private:
  using Bytes = std::vector<uint8_t>;
  static std::map<uint32_t, Dtc> ByCode(const std::vector<Dtc>& dtcs);
  Bytes CountByMask(const Bytes& req) const;
  Bytes ListByMask(const Bytes& req, uint8_t mask) const;
  Bytes RecordsOf(const Bytes& req, bool snapshot) const;
  static void AppendSnapshot(Bytes& out, uint8_t number,
                             const std::vector<SnapshotIdentifier>& ids);

  std::map<uint32_t, Dtc> dtcs_; // by code
};

} // namespace simecu
