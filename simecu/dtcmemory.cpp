// SPDX-License-Identifier: MIT
#include "dtcmemory.h"

#include <algorithm>

#include "udsnrc.h"

namespace simecu {

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kSidRead = 0x19;
constexpr uint8_t kSidClear = 0x14;
using namespace nrc;

// ReadDTCInformation sub-functions this ECU answers.
constexpr uint8_t kNumberByMask = 0x01;
constexpr uint8_t kByMask = 0x02;
constexpr uint8_t kSnapshotByDtc = 0x04;
constexpr uint8_t kExtendedByDtc = 0x06;
constexpr uint8_t kSupported = 0x0A;
// DTCFormatIdentifier of the 59 01 answer: ISO 14229-1 DTC format.
constexpr uint8_t kIso14229Format = 0x01;
constexpr uint8_t kAllRecords = 0xFF;
constexpr uint8_t kAllObdRecords = 0xFE; // extended data records 0x90-0xEF

void AppendCode(Bytes& out, uint32_t code) {
  out.push_back(static_cast<uint8_t>(code >> 16));
  out.push_back(static_cast<uint8_t>(code >> 8));
  out.push_back(static_cast<uint8_t>(code));
}

uint32_t CodeAt(const Bytes& req, size_t at) {
  return static_cast<uint32_t>(req[at]) << 16 | static_cast<uint32_t>(req[at + 1]) << 8 |
         req[at + 2];
}

// The length each sub-function's request has (sid and sub-function included).
size_t RequestLength(uint8_t sub) {
  switch (sub) {
  case kNumberByMask:
  case kByMask:
    return 3;
  case kSnapshotByDtc:
  case kExtendedByDtc:
    return 6;
  case kSupported:
    return 2;
  default:
    return 0;
  }
}

bool ExtendedRecordWanted(uint8_t asked, uint8_t record) {
  if (asked == kAllRecords)
    return true;
  if (asked == kAllObdRecords)
    return record >= 0x90 && record <= 0xEF;
  return asked == record;
}

} // namespace

// The ECU starts with three DTCs: one failing now and confirmed, with two
// snapshot identifiers and two extended records; one confirmed from an earlier
// cycle; one pending. Their identifiers 0x0101 (engine speed, 2 bytes) and
// 0x0102 (coolant temperature, 1 byte) are described in tools/README.md's
// example DID file.
std::vector<Dtc> DtcMemory::Defaults() {
  Dtc failing{0x012345, 0x2F, {}, {}};
  failing.snapshots[0x01] = {{0x0101, {0x0B, 0xB8}}, {0x0102, {0x7B}}};
  failing.snapshots[0x02] = {{0x0101, {0x0F, 0xA0}}, {0x0102, {0x82}}};
  failing.extended[0x01] = {0x03}; // occurrence counter
  failing.extended[0x02] = {0x00}; // aging counter
  Dtc confirmed{0xC15500, 0x08, {}, {}};
  confirmed.snapshots[0x01] = {{0x0101, {0x02, 0xEE}}, {0x0102, {0x50}}};
  confirmed.extended[0x01] = {0x01};
  Dtc pending{0x9A1B07, 0x24, {}, {}};
  return {failing, confirmed, pending};
}

void Dtc::SetSnapshotIdentifier(uint8_t record, uint16_t did, std::vector<uint8_t> data) {
  auto& ids = snapshots[record];
  const auto it = std::find_if(ids.begin(), ids.end(),
                               [did](const SnapshotIdentifier& id) { return id.did == did; });
  if (it != ids.end())
    it->data = std::move(data);
  else
    ids.push_back({did, std::move(data)});
}

std::map<uint32_t, Dtc> DtcMemory::ByCode(const std::vector<Dtc>& dtcs) {
  std::map<uint32_t, Dtc> out;
  for (const Dtc& d : dtcs)
    out[d.code] = d;
  return out;
}

bool DtcMemory::Set(const Dtc& dtc) {
  if (dtc.code > kMaxCode)
    return false;
  for (const auto& [number, ids] : dtc.snapshots)
    if (!ValidSnapshotRecord(number))
      return false;
  for (const auto& [number, data] : dtc.extended)
    if (!ValidExtendedRecord(number))
      return false;
  dtcs_[dtc.code] = dtc;
  return true;
}

bool DtcMemory::Remove(uint32_t code) {
  return dtcs_.erase(code) != 0;
}

std::optional<Dtc> DtcMemory::Find(uint32_t code) const {
  const auto it = dtcs_.find(code);
  if (it == dtcs_.end())
    return std::nullopt;
  return it->second;
}

std::vector<Dtc> DtcMemory::All() const {
  std::vector<Dtc> out;
  for (const auto& [code, dtc] : dtcs_)
    out.push_back(dtc);
  return out;
}

// Checks in the order ISO 14229-1 gives a server: the minimum length, the
// sub-function, the sub-function's own length, then the values.
std::vector<uint8_t> DtcMemory::ReadInformation(const std::vector<uint8_t>& req) const {
  if (req.size() < 2)
    return Negative(kSidRead, kIncorrectLength);
  const uint8_t sub = req[1];
  const size_t length = RequestLength(sub);
  if (length == 0)
    return Negative(kSidRead, kSubFunctionNotSupported);
  if (req.size() != length)
    return Negative(kSidRead, kIncorrectLength);
  switch (sub) {
  case kNumberByMask:
    return CountByMask(req);
  case kByMask:
    return ListByMask(req, req[2]);
  case kSupported:
    return ListByMask(req, 0xFF);
  default:
    return RecordsOf(req, sub == kSnapshotByDtc);
  }
}

// 59 01 <availability mask> <DTC format> <count, 2 bytes>
std::vector<uint8_t> DtcMemory::CountByMask(const Bytes& req) const {
  const uint8_t mask = req[2] & kStatusAvailabilityMask;
  const auto count = static_cast<uint16_t>(std::count_if(
      dtcs_.begin(), dtcs_.end(), [mask](const auto& e) { return (e.second.status & mask) != 0; }));
  return Bytes{0x59,
               kNumberByMask,
               kStatusAvailabilityMask,
               kIso14229Format,
               static_cast<uint8_t>(count >> 8),
               static_cast<uint8_t>(count)};
}

// 59 <sub> <availability mask> then <DTC, 3 bytes> <status> for each DTC with
// a status bit of the mask (0A: every DTC, whatever its status).
std::vector<uint8_t> DtcMemory::ListByMask(const Bytes& req, uint8_t mask) const {
  Bytes out{0x59, req[1], kStatusAvailabilityMask};
  const bool all = req[1] == kSupported;
  for (const auto& [code, dtc] : dtcs_) {
    if (!all && (dtc.status & mask & kStatusAvailabilityMask) == 0)
      continue;
    AppendCode(out, code);
    out.push_back(dtc.status);
  }
  return out;
}

// <record number> <number of identifiers> then <DID, 2 bytes> <data> each.
void DtcMemory::AppendSnapshot(Bytes& out, uint8_t number,
                               const std::vector<SnapshotIdentifier>& ids) {
  out.push_back(number);
  out.push_back(static_cast<uint8_t>(ids.size()));
  for (const SnapshotIdentifier& id : ids) {
    out.push_back(static_cast<uint8_t>(id.did >> 8));
    out.push_back(static_cast<uint8_t>(id.did));
    out.insert(out.end(), id.data.begin(), id.data.end());
  }
}

// 59 04|06 <DTC> <status> then the records asked for: one by its number, or
// all (FF; for extended data FE: the OBD ones, 90-EF). A DTC the ECU does not
// keep, or a single record it does not hold, is out of range.
std::vector<uint8_t> DtcMemory::RecordsOf(const Bytes& req, bool snapshot) const {
  const auto it = dtcs_.find(CodeAt(req, 2));
  const uint8_t asked = req[5];
  const bool many = asked == kAllRecords || (!snapshot && asked == kAllObdRecords);
  if (it == dtcs_.end())
    return Negative(kSidRead, kRequestOutOfRange);
  const Dtc& dtc = it->second;
  const bool held = snapshot ? dtc.snapshots.count(asked) != 0 : dtc.extended.count(asked) != 0;
  if (!many && !held)
    return Negative(kSidRead, kRequestOutOfRange);
  Bytes out{0x59, req[1]};
  AppendCode(out, dtc.code);
  out.push_back(dtc.status);
  if (snapshot) {
    for (const auto& [number, ids] : dtc.snapshots)
      if (many || number == asked)
        AppendSnapshot(out, number, ids);
    return out;
  }
  for (const auto& [number, data] : dtc.extended) {
    if (!ExtendedRecordWanted(asked, number))
      continue;
    out.push_back(number);
    out.insert(out.end(), data.begin(), data.end());
  }
  return out;
}

// 14 <groupOfDTC, 3 bytes>: FFFFFF clears every DTC, the code of one DTC that
// one; any other group is out of range. A cleared DTC stays known with the
// status after a clear and loses its records.
std::vector<uint8_t> DtcMemory::Clear(const std::vector<uint8_t>& req) {
  if (req.size() != 4)
    return Negative(kSidClear, kIncorrectLength);
  const uint32_t group = CodeAt(req, 1);
  const auto clear = [](Dtc& dtc) {
    dtc.status = kClearedStatus;
    dtc.snapshots.clear();
    dtc.extended.clear();
  };
  if (group == kAllGroups) {
    for (auto& [code, dtc] : dtcs_)
      clear(dtc);
    return Bytes{0x54};
  }
  const auto it = dtcs_.find(group);
  if (it == dtcs_.end())
    return Negative(kSidClear, kRequestOutOfRange);
  clear(it->second);
  return Bytes{0x54};
}

} // namespace simecu
