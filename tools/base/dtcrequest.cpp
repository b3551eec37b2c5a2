// SPDX-License-Identifier: MIT
#include "base/dtcrequest.h"

#include <cstdio>

#include "base/names.h"
#include "base/options.h"
#include "base/output.h"

namespace oxeltool {

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kAllGroups = 0xFFFFFF;

void AppendCode(Bytes& b, uint32_t code) {
  b.push_back(static_cast<uint8_t>(code >> 16));
  b.push_back(static_cast<uint8_t>(code >> 8));
  b.push_back(static_cast<uint8_t>(code));
}

bool ParseByteArg(const std::string& text, uint8_t& out) {
  uint64_t n = 0;
  std::vector<uint8_t> b;
  std::string ignored;
  if (text.size() == 2 && ParseHexBytes({text}, b, ignored)) {
    out = b[0];
    return true;
  }
  if (text.rfind("0x", 0) == 0 && ParseNumber(text, 0xFF, n)) {
    out = static_cast<uint8_t>(n);
    return true;
  }
  return false;
}

// [MASK] of read and count: a status mask, default FF (every bit).
std::string MaskRequest(const std::vector<std::string>& a, uint8_t sub, Bytes& req) {
  uint8_t mask = 0xFF;
  if (a.size() > 2 || (a.size() == 2 && !ParseByteArg(a[1], mask)))
    return "dtc " + a[0] + ": at most one MASK, a hex byte (e.g. 09)";
  req = {0x19, sub, mask};
  return "";
}

// DTC [RECORD] of snapshot and extended; RECORD default FF (all).
std::string RecordRequest(const std::vector<std::string>& a, uint8_t sub, Bytes& req) {
  uint32_t code = 0;
  uint8_t record = 0xFF;
  if (a.size() < 2 || a.size() > 3 || !ParseDtc(a[1], code) ||
      (a.size() == 3 && !ParseByteArg(a[2], record)))
    return "dtc " + a[0] + ": DTC [RECORD] (e.g. 'dtc " + a[0] +
           " P0123-45' or '012345 01'; RECORD a hex byte, default FF: all)";
  if (sub == 0x06 && (record == 0x00 || (record >= 0xF0 && record <= 0xFD)))
    return "dtc extended: record " + Hex({record}) +
           " is not a record number (01-EF, FE the OBD ones, FF all)";
  req = {0x19, sub};
  AppendCode(req, code);
  req.push_back(record);
  return "";
}

// [GROUP]: all (FFFFFF, the default) or one DTC.
std::string ClearRequest(const std::vector<std::string>& a, Bytes& req) {
  uint32_t group = kAllGroups;
  if (a.size() > 2 || (a.size() == 2 && a[1] != "all" && !ParseDtc(a[1], group)))
    return "dtc clear: at most one GROUP: all (FFFFFF, the default) or a DTC (e.g. P0123-45)";
  req = {0x14};
  AppendCode(req, group);
  return "";
}

} // namespace

std::string DtcRequestOf(const std::vector<std::string>& a, Bytes& req) {
  if (a.empty())
    return "dtc: read, count, supported, snapshot, extended or clear";
  const std::string& verb = a[0];
  if (verb == "read")
    return MaskRequest(a, 0x02, req);
  if (verb == "count")
    return MaskRequest(a, 0x01, req);
  if (verb == "supported" && a.size() == 1) {
    req = {0x19, 0x0A};
    return "";
  }
  if (verb == "snapshot")
    return RecordRequest(a, 0x04, req);
  if (verb == "extended")
    return RecordRequest(a, 0x06, req);
  if (verb == "clear")
    return ClearRequest(a, req);
  return "dtc: unknown '" + verb + "' (read, count, supported, snapshot, extended, clear)";
}

namespace {

std::string HexByte(uint8_t b) {
  char buf[4];
  std::snprintf(buf, sizeof buf, "%02X", b);
  return JsonString(buf);
}

// A field's bytes with its name and value when the table names it.
std::string FieldJson(const std::string& head, const DidInfo* info, const Bytes& data,
                      bool toTheEnd) {
  std::string s = "{" + head + ",\"hex\":" + JsonString(Hex(data));
  if (info != nullptr)
    s += ",\"name\":" + JsonString(info->name) +
         ",\"value\":" + JsonString(DidTable::Value(*info, data));
  return s + ",\"toTheEnd\":" + (toTheEnd ? "true" : "false") + "}";
}

std::string DtcJson(const DtcAndStatus& d) {
  std::string bits;
  for (unsigned bit = 0; bit < 8; ++bit)
    if (d.status & (1u << bit))
      bits += (bits.empty() ? "" : ",") + JsonString(DtcStatusBitName(bit));
  char code[8];
  std::snprintf(code, sizeof code, "%06X", d.code);
  return "{\"code\":" + JsonString(code) + ",\"sae\":" + JsonString(DtcSaeForm(d.code)) +
         ",\"status\":" + HexByte(d.status) + ",\"statusBits\":[" + bits + "]}";
}

std::string SnapshotJson(const DtcSnapshotRecord& s, const DidTable& dids) {
  std::string ids;
  for (const DtcIdentifierData& id : s.identifiers) {
    char did[8];
    std::snprintf(did, sizeof did, "%04X", id.did);
    ids += (ids.empty() ? "" : ",") +
           FieldJson("\"did\":" + JsonString(did), dids.Find(id.did), id.data, id.toTheEnd);
  }
  return "{\"record\":" + HexByte(s.number) + ",\"identifiers\":[" + ids + "]}";
}

template <typename T, typename F> std::string JsonList(const std::vector<T>& items, F each) {
  std::string s;
  for (const T& item : items)
    s += (s.empty() ? "" : ",") + each(item);
  return "[" + s + "]";
}

} // namespace

std::string DtcAnswerJson(const Bytes& answer, const DidTable& dids) {
  const auto r = DecodeDtcAnswer(answer, &dids);
  if (!r)
    return "null";
  if (r->cleared)
    return "{\"cleared\":true}";
  std::string s = "{\"subFunction\":" + HexByte(r->subFunction);
  if (r->subFunction != 0x04 && r->subFunction != 0x06)
    s += ",\"availabilityMask\":" + HexByte(r->availabilityMask);
  if (r->subFunction == 0x01)
    return s + ",\"format\":" + HexByte(r->format) + ",\"count\":" + std::to_string(r->count) + "}";
  s += ",\"dtcs\":" + JsonList(r->dtcs, DtcJson);
  if (r->subFunction == 0x04)
    s += ",\"snapshots\":" + JsonList(r->snapshots, [&dids](const DtcSnapshotRecord& x) {
           return SnapshotJson(x, dids);
         });
  if (r->subFunction == 0x06)
    s += ",\"extended\":" + JsonList(r->extended, [&dids](const DtcExtendedRecord& e) {
           return FieldJson("\"record\":" + HexByte(e.number), dids.FindRecord(e.number), e.data,
                            e.toTheEnd);
         });
  return s + ",\"undecoded\":" + JsonString(Hex(r->undecoded)) + "}";
}

} // namespace oxeltool
