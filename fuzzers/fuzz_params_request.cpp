// SPDX-License-Identifier: MIT
// Sets arbitrary parameter records, then sends requests of arbitrary length
// while a scripted peer answers every transmit call with frames taken from
// the input, pushed back through OXEL_OnReceive from inside the callback.
//
// Input layout:
//   byte 0  bits0-2 number of parameter records
//   records [type][16 content bytes]; type is taken raw (0, 1, 2, 3 and
//           unknown types); the record buffer is always 16 bytes, the largest
//           record. Type 3 (addressing) reads the first 8: an input may set
//           extended or mixed addressing (byte 0 mode 1 or 2, then the
//           target, source, extension and keep-alive address bytes), whose
//           address byte then leads every request frame, and the peer's
//           frames are taken only behind the expected one; other modes are
//           refused and change nothing.
//           Timing fields are kept short so that an input runs in
//           about a millisecond: request_timeout and pending_timeout 0..3
//           ms, fc_timeout 1..29 ms (the library makes that 20..29 ms).
//   byte    bits0-1 number of requests - 1
//   requests [flags][sid][len lo][len hi]: flags bit0 sups, bit1 null data,
//           bit2 frame type of the peer's frames flipped (they must be
//           dropped), bits3-7 all set: the request may run 30 ms (long
//           enough for the wait for a flow control frame to time out),
//           otherwise it is stopped after 3 ms; data length
//           (lo | hi << 8) % 5000, bytes from a pattern.
//   the rest is the peer's script, read at every transmit call:
//           [header] bits0-1 frames to push, bit2 the call fails;
//           then per frame [len][min(len % 65, 64) bytes].
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "fuzz_common.h"
#include "oxel.h"

namespace {

constexpr uint32_t kSrc = 0x18DA10F1;
constexpr uint32_t kDst = 0x18DAF110;
constexpr uint32_t kMaxRequest = 5000;

struct Peer {
  uint32_t handle = OXEL_INVALID_HANDLE;
  oxelfuzz::Input* script = nullptr;
  uint8_t frameType = 0; // type byte of the frames the peer pushes
  // Under extended or mixed addressing, byte 0 of every frame of a request
  // (a flow control frame may answer a first frame of the previous input,
  // under its addressing: those are not checked). Guarded by mutex.
  std::optional<uint8_t> requestAddress;
  std::mutex mutex; // the callback may run on several library threads
  static constexpr size_t kMaxReaddressed = 32;
  std::vector<uint32_t> readdressed; // guarded by mutex

  static uint32_t Transmit(void* ctx, const _OXEL_FRAME* frames, uint32_t count) {
    return static_cast<Peer*>(ctx)->OnTransmit(frames, count);
  }

  // Every frame goes out on the requests' identifier, but for one race the
  // harness makes itself: the instance lives across inputs, and a first
  // frame pushed during one input's request can still wait in the dispatch
  // queue when the next input sets other identifiers. The flow control frame
  // that answers it then goes out on the identifier of that moment.
  uint32_t ExpectedId(const _OXEL_FRAME* frames, uint32_t count) const {
    const bool flowControl =
        frames != nullptr && count == 1 && frames[0].len >= 1 && (frames[0].data[0] & 0xF0) == 0x30;
    if (!flowControl || frames[0].id == kSrc)
      return kSrc;
    for (uint32_t id : readdressed)
      if (frames[0].id == id)
        return id;
    return kSrc;
  }

  void CheckAddressByte(const _OXEL_FRAME* frames, uint32_t count) const {
    if (!requestAddress)
      return;
    for (uint32_t i = 0; i < count; ++i) {
      const _OXEL_FRAME& f = frames[i];
      // A flow control frame, addressed, or one without the address byte:
      // the answer to a first frame of the previous input, still in the
      // dispatch queue when this input set its addressing, goes out under
      // the addressing of its message (as for its identifier, ExpectedId).
      const bool flowControl = (f.len >= 2 && (f.data[1] & 0xF0) == 0x30) ||
                               (count == 1 && f.len >= 1 && (f.data[0] & 0xF0) == 0x30);
      if (flowControl)
        continue;
      oxelfuzz::Check(f.len >= 2 && f.data[0] == *requestAddress,
                      "a request frame without its address byte");
    }
  }

  // The identifiers the harness set since the input before this one began.
  void NoteReaddress(uint32_t src) {
    if (readdressed.size() < kMaxReaddressed)
      readdressed.push_back(src);
  }

  uint32_t OnTransmit(const _OXEL_FRAME* frames, uint32_t count) {
    std::vector<_OXEL_FRAME> answers;
    bool fail;
    {
      std::lock_guard<std::mutex> lock(mutex);
      oxelfuzz::CheckFrames(frames, count, ExpectedId(frames, count));
      CheckAddressByte(frames, count);
      const uint8_t header = script->Byte();
      fail = header & 0x04;
      for (unsigned i = 0; i < (header & 3u); ++i) {
        _OXEL_FRAME f;
        std::memset(&f, 0, sizeof f);
        f.id = kDst;
        f.type = frameType;
        f.len = static_cast<uint8_t>(script->Byte() % 65);
        script->Bytes(f.data, f.len);
        answers.push_back(f);
      }
    }
    for (const auto& f : answers)
      OXEL_OnReceive(handle, &f);
    return fail ? 1 : 0;
  }
};

// One instance for every input of the process (starting and joining its
// threads would cost more than an input), set back to the same parameters
// at the start of each input.
struct Rig {
  Rig() : handle(OXEL_Init(0)) {
    peer.handle = handle;
    OXEL_SetTransmitHandler(handle, &peer, &Peer::Transmit);
  }
  void Reset(oxelfuzz::Input* script) {
    {
      std::lock_guard<std::mutex> lock(peer.mutex);
      peer.script = script;
      peer.frameType = 0;
      peer.requestAddress.reset();
      // The previous input's identifiers stay expected until this one's
      // first request: its late first frames may still be dispatched.
      peer.readdressed.erase(peer.readdressed.begin(),
                             peer.readdressed.end() -
                                 std::min<std::ptrdiff_t>(peer.readdressed.size(), 8));
      peer.NoteReaddress(0);
    }
    _OXEL_SESSION_PARAM session{};
    OXEL_SetParam(handle, OXEL_PARAM_SESSION, &session);
    _OXEL_TRANS_PARAM trans{};
    trans.max_frame_len = 8;
    OXEL_SetParam(handle, OXEL_PARAM_TRANSPORT, &trans);
    _OXEL_ADDRESS_PARAM address{};
    OXEL_SetParam(handle, OXEL_PARAM_ADDRESS, &address);
    _OXEL_ADDRESSING_PARAM addressing{};
    OXEL_SetParam(handle, OXEL_PARAM_ADDRESSING, &addressing);
  }
  Peer peer;
  const uint32_t handle;
  oxelfuzz::Input empty{nullptr, 0};
};

// The address byte of request frames under the addressing record `record`.
std::optional<uint8_t> AddressOfRequests(const uint8_t* record) {
  _OXEL_ADDRESSING_PARAM addressing;
  std::memcpy(&addressing, record, sizeof addressing);
  if (addressing.mode == OXEL_ADDRESSING_EXTENDED)
    return addressing.target_address;
  if (addressing.mode == OXEL_ADDRESSING_MIXED)
    return addressing.address_extension;
  return std::nullopt;
}

Rig& TheRig() {
  // Never destroyed: the instance's threads run until the process ends.
  static Rig* rig = new Rig();
  return *rig;
}

} // namespace

// libFuzzer calls this once before the first input; the replay does not.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  oxelfuzz::KeepToOneProcessor();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  oxelfuzz::SetUpLog(size);
  oxelfuzz::Input in(data, size);

  Rig& rig = TheRig();
  const uint32_t h = rig.handle;
  if (h == OXEL_INVALID_HANDLE)
    return 0;
  rig.Reset(&in);
  Peer& peer = rig.peer;

  uint8_t storedFrameType = 0;
  bool anyNrc = false;
  const unsigned records = in.Byte() & 7u;
  for (unsigned i = 0; i < records; ++i) {
    const uint8_t type = in.Byte();
    uint8_t record[16];
    in.Bytes(record, sizeof record);
    if (type == OXEL_PARAM_SESSION) {
      record[0] = static_cast<uint8_t>(record[0] % 4);
      record[1] = 0;
      record[2] = static_cast<uint8_t>(record[2] % 4);
      record[3] = 0;
      anyNrc = record[4] & OXEL_OPTION_ANY_NRC;
    } else if (type == OXEL_PARAM_TRANSPORT) {
      record[8] = static_cast<uint8_t>(1 + record[8] % 29);
      record[9] = 0;
      storedFrameType = record[5];
    }
    if (type == OXEL_PARAM_ADDRESS) {
      uint32_t src;
      std::memcpy(&src, record, sizeof src);
      std::lock_guard<std::mutex> lock(peer.mutex);
      peer.NoteReaddress(src);
    }
    if (type == OXEL_PARAM_ADDRESSING && record[0] <= OXEL_ADDRESSING_MIXED) {
      std::lock_guard<std::mutex> lock(peer.mutex);
      peer.requestAddress = AddressOfRequests(record);
    }
    uint8_t before[16];
    std::memcpy(before, record, sizeof before);
    OXEL_SetParam(h, type, record);
    // Only an address record is written back, and only its bytes 8 and 9.
    for (size_t b = 0; b < sizeof record; ++b)
      if (type != OXEL_PARAM_ADDRESS || (b != 8 && b != 9))
        oxelfuzz::Check(record[b] == before[b], "SetParam wrote into the caller's record");
  }

  std::vector<uint8_t> body(kMaxRequest);
  const unsigned requests = (in.Byte() & 3u) + 1;
  struct Planned {
    uint8_t flags, sid;
    uint32_t len;
  };
  std::vector<Planned> plan;
  for (unsigned i = 0; i < requests; ++i) {
    Planned p{};
    p.flags = in.Byte();
    p.sid = in.Byte();
    p.len = in.Word() % kMaxRequest;
    plan.push_back(p);
  }

  for (const Planned& p : plan) {
    for (uint32_t i = 0; i < p.len; ++i)
      body[i] = static_cast<uint8_t>(p.sid + i * 7);
    {
      std::lock_guard<std::mutex> lock(peer.mutex);
      peer.frameType = (p.flags & 4) ? static_cast<uint8_t>(storedFrameType ^ 1) : storedFrameType;
    }
    const _OXEL_REQUEST request =
        oxelfuzz::MakeRequest(kSrc, kDst, p.sid, (p.flags & 2) ? nullptr : body.data(), p.len,
                              static_cast<uint8_t>(p.flags & 1));
    _OXEL_RESPONSE response;
    std::memset(&response, 0xEE, sizeof response);
    {
      // The peer's STmin, WAIT frames and block sizes can stretch sending
      // without end: stop whatever is still running after 3 ms, or 30 ms
      // when the input asks for the flow control timeout.
      const bool patient = (p.flags & 0xF8) == 0xF8;
      oxelfuzz::Stopper stopper(h, std::chrono::milliseconds(patient ? 30 : 3));
      OXEL_Request(h, &request, &response);
    }
    oxelfuzz::Trace(response, p.sid);
    oxelfuzz::CheckResponse(response, p.sid, p.flags & 1, anyNrc);
  }
  {
    // The script ends with the input: later calls of the peer find nothing.
    std::lock_guard<std::mutex> lock(peer.mutex);
    peer.script = &rig.empty;
  }
  return 0;
}
