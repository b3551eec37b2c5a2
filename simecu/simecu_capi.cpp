// SPDX-License-Identifier: MIT
// The C interface of the simulated ECU (simecu_capi.h): a thin handle around
// simecu::SimEcu that keeps the fault settings (the ECU takes them only as a
// whole) and a snapshot of the recorded requests.
#include "simecu_capi.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "simecu.h"

// Translates plain C calls into calls on the C++ ECU: a null handle is turned away first, then the
// work runs inside Guarded, which turns exceptions into a failure value. Integer settings go by
// name through the table in IntSettings, whose entries hold a range, a setter and a getter; the
// probabilities go through RealField. A fault change edits the record kept in the handle and
// passes it on whole, all under the handle's mutex. Recorded requests are read in two steps,
// SIMECU_SnapshotRequests first and then SIMECU_SnapshotRequest by index, so the indices hold
// still while the ECU records more.
struct SIMECU {
  explicit SIMECU(simecu::Mode mode) : ecu(mode) {}
  simecu::SimEcu ecu;
  std::mutex mutex;      // guards faults, snapshot and the read-modify-write of the config
  simecu::Faults faults; // the settings last given to ecu.SetFaults
  // Empty until SIMECU_SnapshotRequests fills it, and replaced whole by the next call;
  // SIMECU_Clear leaves it as it is.
  std::vector<std::vector<uint8_t>> snapshot;
};

struct SIMECU_REPLY {
  // Lives on the stack for one call of the service (see SIMECU_SetService), so a service must not
  // keep the pointer.
  simecu::Reply reply;
};

namespace {

using Bytes = std::vector<uint8_t>;

// One integer setting: where it lives and the values it takes.
struct IntSetting {
  const char* name;
  int64_t min;
  int64_t max;
  std::function<void(SIMECU&, int64_t)> set; // empty: read only
  // Empty for maxBlockLength, which can be set but not read: SIMECU_GetInt answers -1 for it.
  std::function<int64_t(SIMECU&)> get;
  bool (*valid)(int64_t) = nullptr; // within [min, max], further values refused
};

// The whole range of a field's type (0 or 1 for a flag).
template <class T> constexpr int64_t TypeMax() {
  // The default upper bound keeps a later cast to T from wrapping: for a one-byte field it is 255,
  // so 256 is refused instead of being stored as 0.
  return std::is_same_v<T, bool> ? 1 : static_cast<int64_t>(std::numeric_limits<T>::max());
}

// Changes one field of the whole record: two setters must not undo each other.
template <class T> void ChangeConfig(SIMECU& h, T simecu::IsoTpConfig::*field, T value) {
  std::lock_guard<std::mutex> lk(h.mutex);
  auto config = h.ecu.Config();
  config.*field = value;
  h.ecu.SetConfig(config);
}

// A field of the ECU's ISO-TP settings that takes min..max (its type's
// range unless given).
template <class T>
IntSetting ConfigField(const char* name, T simecu::IsoTpConfig::*field, int64_t min = 0,
                       int64_t max = TypeMax<T>()) {
  // The casts lose nothing because SIMECU_SetInt checks the range before it calls set. The lambdas
  // outlive this call, so they capture the member pointer by value; name is kept as a bare pointer
  // and must be a literal or live as long as the table.
  return {name, min, max,
          [field](SIMECU& h, int64_t v) { ChangeConfig(h, field, static_cast<T>(v)); },
          [field](SIMECU& h) { return static_cast<int64_t>(h.ecu.Config().*field); }};
}

// CAN identifiers have 11 or 29 bits.
constexpr int64_t kMaxCanId = 0x1FFFFFFF;

// The payload sizes of a CAN FD frame from 8 bytes up. They have gaps, so a range alone is not
// enough: 13 lies between 8 and 64 but no frame has that length.
bool CanFdLength(int64_t v) {
  return v == 8 || v == 12 || v == 16 || v == 20 || v == 24 || v == 32 || v == 48 || v == 64;
}

// functionalId: an identifier, or -1 for none.
IntSetting FunctionalIdField() {
  using C = simecu::IsoTpConfig;
  return {"functionalId", -1, kMaxCanId,
          [](SIMECU& h, int64_t v) {
            // The -1 of the C interface becomes the sentinel kNoFunctionalId here and the getter
            // below turns it back, so a caller does not see the sentinel's own value.
            ChangeConfig(h, &C::functionalId,
                         v < 0 ? C::kNoFunctionalId : static_cast<uint32_t>(v));
          },
          [](SIMECU& h) {
            const uint32_t id = h.ecu.Config().functionalId;
            return id == C::kNoFunctionalId ? int64_t{-1} : int64_t{id};
          }};
}

template <class T> IntSetting FaultField(const char* name, T simecu::Faults::*field) {
  return {name, 0, TypeMax<T>(),
          [field](SIMECU& h, int64_t v) {
            // The lock covers SetFaults as well as the edit. Were it released in between, two
            // threads could hand over their records in the wrong order and leave the ECU with
            // settings older than h.faults.
            std::lock_guard<std::mutex> lk(h.mutex);
            h.faults.*field = static_cast<T>(v);
            h.ecu.SetFaults(h.faults);
          },
          [field](SIMECU& h) {
            // Reads the handle's copy, not the ECU, and needs the lock because a setter on another
            // thread may be writing it.
            std::lock_guard<std::mutex> lk(h.mutex);
            return static_cast<int64_t>(h.faults.*field);
          }};
}

const std::vector<IntSetting>& IntSettings() {
  using C = simecu::IsoTpConfig;
  using F = simecu::Faults;
  static const std::vector<IntSetting> settings = {
      ConfigField("requestId", &C::requestId, 0, kMaxCanId),
      ConfigField("responseId", &C::responseId, 0, kMaxCanId),
      FunctionalIdField(),
      ConfigField("frameType", &C::frameType, 0, 1),
      [] {
        IntSetting frameLen = ConfigField("maxFrameLen", &C::maxFrameLen, 8, 64);
        frameLen.valid = CanFdLength;
        return frameLen;
      }(),
      ConfigField("padding", &C::padding, 0, 2),
      ConfigField("fillByte", &C::fillByte),
      ConfigField("escapeFirstFrameAlways", &C::escapeFirstFrameAlways),
      ConfigField("blockSize", &C::blockSize),
      ConfigField("stMin", &C::stMin),
      ConfigField("waitFrames", &C::waitFrames),
      ConfigField("waitIntervalMs", &C::waitIntervalMs),
      ConfigField("flowStatus", &C::flowStatus, 0, 15), // the low nibble of byte 0
      ConfigField("sendFlowControl", &C::sendFlowControl),
      ConfigField("isoStrict", &C::isoStrict),
      ConfigField("strict", &C::strict),
      ConfigField("s3Ms", &C::s3Ms),
      ConfigField("addressing", &C::addressing, 0, 2),
      ConfigField("targetAddress", &C::targetAddress),
      ConfigField("sourceAddress", &C::sourceAddress),
      ConfigField("addressExtension", &C::addressExtension),
      ConfigField("functionalAddress", &C::functionalAddress, C::kOwnAddress, 0xFF),
      FaultField("responseDelayMs", &F::responseDelayMs),
      FaultField("pendingCount", &F::pendingCount),
      FaultField("pendingIntervalMs", &F::pendingIntervalMs),
      FaultField("silent", &F::silent),
      FaultField("seed", &F::seed),
      FaultField("cfDelayMs", &F::cfDelayMs),
      FaultField("stopAfterFrames", &F::stopAfterFrames),
      {"maxBlockLength", 0, 0xFFFF,
       [](SIMECU& h, int64_t v) { h.ecu.Server().SetMaxBlockLength(static_cast<uint16_t>(v)); },
       [](SIMECU& h) { return int64_t{h.ecu.Server().MaxBlockLength()}; }},
      {"session", 0, 0, nullptr, [](SIMECU& h) { return int64_t{h.ecu.Server().Session()}; }},
  };
  return settings;
}

// Gives a pointer to the member rather than a value, so SIMECU_SetReal can settle the name before
// it locks. The integer settings are not known here: "blockSize" yields null.
double simecu::Faults::*RealField(const std::string& name) {
  using F = simecu::Faults;
  if (name == "dropProbability")
    return &F::dropProbability;
  if (name == "duplicateProbability")
    return &F::duplicateProbability;
  if (name == "reorderProbability")
    return &F::reorderProbability;
  if (name == "corruptProbability")
    return &F::corruptProbability;
  return nullptr;
}

const IntSetting* FindInt(const char* name) {
  // strcmp must not be given a null pointer; a null name is treated like an unknown one.
  if (name == nullptr)
    return nullptr;
  const auto& all = IntSettings();
  auto it = std::find_if(all.begin(), all.end(),
                         [&](const IntSetting& s) { return std::strcmp(s.name, name) == 0; });
  return it == all.end() ? nullptr : &*it;
}

// Copies min(size, cap) bytes to buf (which may be null when cap is 0).
void CopyOut(const Bytes& from, uint8_t* buf, uint64_t cap) {
  // Callers return the full size whatever was copied, so a short buffer can be noticed: 300 bytes
  // with a cap of 0 copy nothing and still report 300.
  const auto n = std::min<uint64_t>(from.size(), cap);
  if (buf != nullptr && n != 0)
    std::memcpy(buf, from.data(), n);
}

// Runs f, turning any exception into the failure value: nothing may unwind
// into a C caller.
template <class R, class F> R Guarded(R failure, F&& f) noexcept {
  try {
    return f();
  } catch (...) {
    return failure;
  }
}

// The common checks of the two record setters, then the edit: 0, -1 or -2.
int32_t EditDtcRecord(SIMECU* ecu, uint32_t code, bool validRecord, const uint8_t* data,
                      uint32_t len, const std::function<void(simecu::Dtc&, Bytes)>& edit) {
  if (ecu == nullptr)
    return -1;
  // Checked before the DTC is looked up, so a bad record number on an unknown DTC gives -2, not
  // -1.
  if (code > simecu::DtcMemory::kMaxCode || !validRecord || (data == nullptr && len != 0))
    return -2;
  return Guarded(-1, [&] {
    // A null pointer with length 0 has passed the check above and makes an empty record here.
    Bytes bytes(data, data + len);
    // The edit moves bytes away, so it works for a single call only; a second one would find them
    // gone.
    return ecu->ecu.Server().EditDtc(code, [&](simecu::Dtc& d) { edit(d, std::move(bytes)); }) ? 0
                                                                                               : -1;
  });
}

} // namespace

extern "C" {

SIMECU* SIMECU_Create(uint32_t threaded) {
  return Guarded<SIMECU*>(nullptr, [&] {
    // An allocation or constructor that throws ends up as a null handle.
    return new SIMECU(threaded != 0 ? simecu::Mode::Threaded : simecu::Mode::Inline);
  });
}

void SIMECU_Destroy(SIMECU* ecu) {
  // Deleting null does nothing, so this one needs no check.
  delete ecu;
}

void SIMECU_SetSink(SIMECU* ecu, void* ctx, SIMECU_SINK sink) {
  if (ecu == nullptr)
    return;
  Guarded(0, [&] {
    // A null sink is passed on as an empty function; wrapped in the lambda it would be called as a
    // null pointer. ctx is kept as a bare pointer and must stay valid while the sink is set.
    if (sink == nullptr)
      ecu->ecu.SetSink(nullptr);
    else
      ecu->ecu.SetSink([ctx, sink](const _OXEL_FRAME& f) { sink(ctx, &f); });
    return 0;
  });
}

void SIMECU_SetService(SIMECU* ecu, void* ctx, SIMECU_SERVICE service) {
  if (ecu == nullptr)
    return;
  Guarded(0, [&] {
    if (service == nullptr) {
      ecu->ecu.SetService(nullptr);
      return 0;
    }
    // The service keeps this reference to fall back on, so the built-in server must outlive it.
    simecu::UdsServer& server = ecu->ecu.Server();
    ecu->ecu.SetService([ctx, service, &server](const Bytes& request) {
      SIMECU_REPLY reply;
      // On a non-zero result the reply is dropped, along with any messages the service had already
      // added to it.
      if (service(ctx, request.data(), static_cast<uint32_t>(request.size()), &reply) != 0)
        return server.Handle(request);
      return reply.reply;
    });
    return 0;
  });
}

uint32_t SIMECU_ReplyAdd(SIMECU_REPLY* reply, const uint8_t* data, uint32_t len) {
  // Null data with length 0 is allowed and adds an empty message.
  if (reply == nullptr || (data == nullptr && len != 0))
    return 1;
  return Guarded(1u, [&] {
    reply->reply.messages.emplace_back(data, data + len);
    return 0u;
  });
}

uint32_t SIMECU_OnFrames(SIMECU* ecu, const _OXEL_FRAME* frames, uint32_t count) {
  if (ecu == nullptr)
    return 1;
  return Guarded(1u, [&] { return ecu->ecu.OnFrames(frames, count); });
}

void SIMECU_SendMessage(SIMECU* ecu, const uint8_t* data, uint32_t len) {
  // Null data is refused here even with length 0, unlike in SIMECU_SetDid.
  if (ecu == nullptr || data == nullptr)
    return;
  Guarded(0, [&] {
    ecu->ecu.SendMessage(Bytes(data, data + len));
    return 0;
  });
}

// The table is built on first use, which may throw: FindInt runs guarded.
int32_t SIMECU_SetInt(SIMECU* ecu, const char* name, int64_t value) {
  if (ecu == nullptr)
    return -1;
  return Guarded(-1, [&] {
    const IntSetting* s = FindInt(name);
    if (s == nullptr)
      return -1;
    // Tested before the range: session has the range 0 to 0, so setting it to 3 would otherwise
    // report -2 instead of read only.
    if (!s->set)
      return -3;
    // valid is null for entries where the range says it all. For maxFrameLen, 13 passes the range
    // 8 to 64 and is then refused by CanFdLength.
    if (value < s->min || value > s->max || (s->valid && !s->valid(value)))
      return -2;
    s->set(*ecu, value);
    return 0;
  });
}

int32_t SIMECU_GetInt(SIMECU* ecu, const char* name, int64_t* value) {
  if (ecu == nullptr || value == nullptr)
    return -1;
  return Guarded(-1, [&] {
    const IntSetting* s = FindInt(name);
    // A setting without a getter looks like an unknown name, and *value is left untouched.
    if (s == nullptr || !s->get)
      return -1;
    *value = s->get(*ecu);
    return 0;
  });
}

int32_t SIMECU_SetReal(SIMECU* ecu, const char* name, double value) {
  if (ecu == nullptr || name == nullptr)
    return -1;
  return Guarded(-1, [&] {
    auto field = RealField(name);
    if (field == nullptr)
      return -1;
    // Written as a negation to catch NaN: every comparison with NaN is false, so value < 0.0 ||
    // value > 1.0 would let it through.
    if (!(value >= 0.0 && value <= 1.0))
      return -2;
    std::lock_guard<std::mutex> lk(ecu->mutex);
    ecu->faults.*field = value;
    ecu->ecu.SetFaults(ecu->faults);
    return 0;
  });
}

void SIMECU_SetDropFrames(SIMECU* ecu, const uint32_t* indices, uint32_t count) {
  if (ecu == nullptr || (indices == nullptr && count != 0))
    return;
  Guarded(0, [&] {
    std::lock_guard<std::mutex> lk(ecu->mutex);
    // Replaces the earlier list rather than adding to it. Duplicates collapse in the set, and a
    // count of 0 empties it.
    ecu->faults.dropFrames = std::set<unsigned>(indices, indices + count);
    ecu->ecu.SetFaults(ecu->faults);
    return 0;
  });
}

int32_t SIMECU_SetPlantedFaults(SIMECU* ecu, const char* names) {
  if (ecu == nullptr || names == nullptr)
    return -1;
  return Guarded(-1, [&] {
    simecu::PlantedFaults planted;
    std::string bad;
    if (!simecu::PlantedFaults::Parse(names, planted, bad))
      return -1;
    std::lock_guard<std::mutex> lk(ecu->mutex);
    ecu->faults.planted = planted;
    ecu->ecu.SetFaults(ecu->faults);
    return 0;
  });
}

uint32_t SIMECU_GetPlantedFaults(SIMECU* ecu, char* buf, uint32_t cap) {
  if (ecu == nullptr)
    return 0;
  return Guarded(0u, [&] {
    std::string names;
    {
      std::lock_guard<std::mutex> lk(ecu->mutex);
      names = ecu->faults.planted.Names();
    }
    CopyOut(Bytes(names.begin(), names.end()), reinterpret_cast<uint8_t*>(buf), cap);
    return static_cast<uint32_t>(names.size());
  });
}

const char* SIMECU_PlantedFaultName(uint32_t index) {
  const auto& table = simecu::PlantedFaultTable();
  return index < table.size() ? table[index].name : nullptr;
}

void SIMECU_SetForcedNrc(SIMECU* ecu, uint8_t sid, uint8_t nrc) {
  if (ecu == nullptr)
    return;
  Guarded(0, [&] {
    if (nrc == 0)
      ecu->ecu.Server().ClearForcedNrc(sid);
    else
      ecu->ecu.Server().SetForcedNrc(sid, nrc);
    return 0;
  });
}

void SIMECU_SetDid(SIMECU* ecu, uint16_t did, const uint8_t* data, uint32_t len) {
  if (ecu == nullptr || (data == nullptr && len != 0))
    return;
  Guarded(0, [&] {
    ecu->ecu.Server().SetDid(did, Bytes(data, data + len));
    return 0;
  });
}

int64_t SIMECU_GetDid(SIMECU* ecu, uint16_t did, uint8_t* buf, uint32_t cap) {
  if (ecu == nullptr)
    return -1;
  return Guarded(int64_t{-1}, [&] {
    auto data = ecu->ecu.Server().Did(did);
    if (!data)
      return int64_t{-1};
    CopyOut(*data, buf, cap);
    return static_cast<int64_t>(data->size());
  });
}

uint64_t SIMECU_Downloaded(SIMECU* ecu, uint8_t* buf, uint64_t cap) {
  if (ecu == nullptr)
    return 0;
  return Guarded(uint64_t{0}, [&] {
    const Bytes data = ecu->ecu.Server().Downloaded();
    CopyOut(data, buf, cap);
    return static_cast<uint64_t>(data.size());
  });
}

void SIMECU_ResetServer(SIMECU* ecu) {
  if (ecu == nullptr)
    return;
  Guarded(0, [&] {
    ecu->ecu.Server().Reset();
    return 0;
  });
}

int32_t SIMECU_SetDtc(SIMECU* ecu, uint32_t code, uint8_t status) {
  if (ecu == nullptr)
    return -1;
  if (code > simecu::DtcMemory::kMaxCode)
    return -2;
  return Guarded(-1, [&] {
    auto& server = ecu->ecu.Server();
    std::lock_guard<std::mutex> lk(ecu->mutex); // no other setter between the two steps
    // Editing comes first because it keeps the records of a DTC that is there; only when none is
    // found is a new one added with empty records.
    if (server.EditDtc(code, [status](simecu::Dtc& d) { d.status = status; }))
      return 0;
    return server.SetDtc(simecu::Dtc{code, status, {}, {}}) ? 0 : -2;
  });
}

int32_t SIMECU_RemoveDtc(SIMECU* ecu, uint32_t code) {
  if (ecu == nullptr)
    return -1;
  return Guarded(-1, [&] { return ecu->ecu.Server().RemoveDtc(code) ? 0 : -1; });
}

void SIMECU_RemoveAllDtcs(SIMECU* ecu) {
  if (ecu == nullptr)
    return;
  Guarded(0, [&] {
    ecu->ecu.Server().RemoveAllDtcs();
    return 0;
  });
}

int32_t SIMECU_GetDtcStatus(SIMECU* ecu, uint32_t code, uint8_t* status) {
  if (ecu == nullptr || status == nullptr)
    return -1;
  return Guarded(-1, [&] {
    const auto dtc = ecu->ecu.Server().FindDtc(code);
    if (!dtc)
      return -1;
    *status = dtc->status;
    return 0;
  });
}

uint32_t SIMECU_ListDtcs(SIMECU* ecu, uint32_t* codes, uint32_t cap) {
  if (ecu == nullptr)
    return 0;
  return Guarded(0u, [&] {
    const auto dtcs = ecu->ecu.Server().Dtcs();
    // With null codes the loop is skipped and only the count is returned. Three DTCs and a cap of
    // 1 write one code and return 3.
    for (size_t i = 0; codes != nullptr && i < dtcs.size() && i < cap; ++i)
      codes[i] = dtcs[i].code;
    return static_cast<uint32_t>(dtcs.size());
  });
}

int32_t SIMECU_SetDtcSnapshot(SIMECU* ecu, uint32_t code, uint8_t record, uint16_t did,
                              const uint8_t* data, uint32_t len) {
  return EditDtcRecord(ecu, code, simecu::DtcMemory::ValidSnapshotRecord(record), data, len,
                       [record, did](simecu::Dtc& d, Bytes bytes) {
                         d.SetSnapshotIdentifier(record, did, std::move(bytes));
                       });
}

int32_t SIMECU_SetDtcExtended(SIMECU* ecu, uint32_t code, uint8_t record, const uint8_t* data,
                              uint32_t len) {
  return EditDtcRecord(
      ecu, code, simecu::DtcMemory::ValidExtendedRecord(record), data, len,
      [record](simecu::Dtc& d, Bytes bytes) { d.extended[record] = std::move(bytes); });
}

int64_t SIMECU_GetDtcExtended(SIMECU* ecu, uint32_t code, uint8_t record, uint8_t* buf,
                              uint32_t cap) {
  if (ecu == nullptr)
    return -1;
  return Guarded(int64_t{-1}, [&] {
    const auto dtc = ecu->ecu.Server().FindDtc(code);
    // Asked before at(), which throws for a missing record. The reference taken below points into
    // the local dtc, which lives until the return.
    if (!dtc || dtc->extended.count(record) == 0)
      return int64_t{-1};
    const Bytes& data = dtc->extended.at(record);
    CopyOut(data, buf, cap);
    return static_cast<int64_t>(data.size());
  });
}

uint32_t SIMECU_SnapshotRequests(SIMECU* ecu) {
  if (ecu == nullptr)
    return 0;
  return Guarded(0u, [&] {
    // Fetched before the handle's mutex is taken, so the lock covers only the move and the count
    // that belongs to it.
    auto requests = ecu->ecu.Requests();
    std::lock_guard<std::mutex> lk(ecu->mutex);
    ecu->snapshot = std::move(requests);
    return static_cast<uint32_t>(ecu->snapshot.size());
  });
}

int64_t SIMECU_SnapshotRequest(SIMECU* ecu, uint32_t index, uint8_t* buf, uint32_t cap) {
  if (ecu == nullptr)
    return -1;
  return Guarded(int64_t{-1}, [&] {
    std::lock_guard<std::mutex> lk(ecu->mutex);
    if (index >= ecu->snapshot.size())
      return int64_t{-1};
    CopyOut(ecu->snapshot[index], buf, cap);
    return static_cast<int64_t>(ecu->snapshot[index].size());
  });
}

uint32_t SIMECU_WaitForRequests(SIMECU* ecu, uint32_t n, uint32_t timeout_ms) {
  if (ecu == nullptr)
    return 0;
  return Guarded(0u, [&] {
    // Waits without the handle's mutex, so other threads can go on changing settings or taking
    // snapshots meanwhile.
    return ecu->ecu.WaitForRequests(n, std::chrono::milliseconds(timeout_ms)) ? 1u : 0u;
  });
}

uint32_t SIMECU_WaitIdle(SIMECU* ecu, uint32_t timeout_ms) {
  if (ecu == nullptr)
    return 0;
  return Guarded(
      0u, [&] { return ecu->ecu.WaitIdle(std::chrono::milliseconds(timeout_ms)) ? 1u : 0u; });
}

void SIMECU_Clear(SIMECU* ecu) {
  if (ecu == nullptr)
    return;
  Guarded(0, [&] {
    ecu->ecu.Clear();
    return 0;
  });
}

} // extern "C"
