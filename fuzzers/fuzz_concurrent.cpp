// Drives one instance from several threads at once: parameter changes,
// requests and stops, keep-alive and alone flow control switched on and off,
// transmit handlers swapped, frames pushed in, and releases of the handle in
// the middle of it all. A simulated peer answers inside the transmit
// callback. Every frame handed to the host and every response record is
// checked (the response data only while a single thread makes requests:
// another thread's next request frees them); the sanitizers watch the rest.
//
// Input layout:
//   byte 0  bits0-1 number of threads - 1 (1..4 threads), bits2-3 answer
//           mode of the peer (0 none, 1 single frame, 2 pending then single
//           frame, 3 segmented), bit4 the peer waits for our flow control
//           with a WAIT first, bits5-7 the STmin of the peer's flow control
//           frames (0, 0xF1, 0xF3, 0xF5, 0xF9, 1 ms, 0xFA reserved, 0): with
//           OXEL_OPTION_ISO_STRICT the pauses between our consecutive frames
//           are 100 to 900 us
//   then operations, each an op byte and its argument bytes: op bits0-1 the
//   thread that runs it, bits2-5 the operation (see Run); at most kMaxOps.
// Every request is bounded: the main thread stops the instance every
// millisecond from kBudget on, and the session timeouts stay below 4 ms.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "fuzz_common.h"
#include "oxel.h"

namespace {

constexpr uint32_t kSrc = 0x7E0;
constexpr uint32_t kDst = 0x7E8;
constexpr uint32_t kKeepAliveSrc = 0x7DF;
constexpr size_t kMaxOps = 48;
constexpr auto kBudget = std::chrono::milliseconds(4);
constexpr uint8_t kPeerStMin[8] = {0, 0xF1, 0xF3, 0xF5, 0xF9, 0x01, 0xFA, 0};
constexpr uint8_t kFrameLengths[8] = {8, 12, 16, 20, 24, 32, 48, 64};

struct Op {
  uint8_t code;
  std::array<uint8_t, 8> arg;
};

// The peer on the bus. Its state is shared by every thread that calls the
// transmit callback.
class Peer {
public:
  Peer(uint8_t answerMode, bool waitFirst, uint8_t flowControlStMin)
      : mode(answerMode), sendWait(waitFirst), stMin(flowControlStMin) {}

  std::atomic<uint32_t> handle{OXEL_INVALID_HANDLE};

  static uint32_t Transmit(void* ctx, const _OXEL_FRAME* frames, uint32_t count) {
    return static_cast<Peer*>(ctx)->OnTransmit(frames, count);
  }
  // A second handler that refuses every frame.
  static uint32_t Refuse(void* ctx, const _OXEL_FRAME* frames, uint32_t count) {
    static_cast<Peer*>(ctx)->CheckFrames(frames, count);
    return 1;
  }

private:
  void CheckFrames(const _OXEL_FRAME* frames, uint32_t count) {
    oxelfuzz::Check(frames != nullptr && count >= 1, "no frames");
    const uint32_t id = frames[0].id;
    oxelfuzz::Check(id == kSrc || id == kKeepAliveSrc, "frame on a foreign identifier");
    oxelfuzz::CheckFrames(frames, count, id);
  }

  uint32_t OnTransmit(const _OXEL_FRAME* frames, uint32_t count) {
    CheckFrames(frames, count);
    if (frames[0].id != kSrc)
      return 0; // the keep-alive: no answer
    const _OXEL_FRAME& f = frames[0];
    const uint8_t pci = f.data[0] & 0xF0;
    const uint8_t frameType = f.type;
    if (pci == 0x10) {
      // Our first frame: let the rest come (after a WAIT when asked).
      if (sendWait)
        Push({0x31, 0, stMin}, frameType);
      Push({0x30, 0, stMin}, frameType);
      return 0;
    }
    if (pci == 0x30) {
      // Our flow control frame: the rest of the segmented answer.
      Push({0x21, 7, 8, 9, 10, 11, 12, 13}, frameType);
      Push({0x22, 14, 15, 16, 17, 18, 19, 20}, frameType);
      return 0;
    }
    if (pci == 0x00 && f.len >= 2) {
      const uint8_t sid = f.data[1] == 0 && f.len >= 3 ? f.data[2] : f.data[1];
      Answer(sid, frameType);
    }
    return 0;
  }

  void Answer(uint8_t sid, uint8_t frameType) {
    const uint8_t positive = static_cast<uint8_t>(sid + 0x40);
    switch (mode) {
    case 1:
      Push({0x03, positive, 0xF1, 0x90}, frameType);
      break;
    case 2:
      Push({0x03, 0x7F, sid, 0x78}, frameType);
      Push({0x02, positive, 0x01}, frameType);
      break;
    case 3:
      Push({0x10, 20, positive, 1, 2, 3, 4, 5}, frameType);
      break;
    default:
      break;
    }
  }

  void Push(std::initializer_list<uint8_t> bytes, uint8_t frameType) {
    _OXEL_FRAME f;
    std::memset(&f, 0, sizeof f);
    f.id = kDst;
    f.type = frameType;
    f.len = static_cast<uint8_t>(bytes.size());
    std::memcpy(f.data, bytes.begin(), bytes.size());
    OXEL_OnReceive(handle.load(), &f);
  }

  const uint8_t mode;
  const bool sendWait;
  const uint8_t stMin;
};

struct Run {
  uint32_t handle;
  Peer* peer;
  bool mayRelease;
  bool oneRequester; // requests come from one thread only: their data may be read

  void Request(const Op& op) const {
    static const auto body = oxelfuzz::CountingBody<100>();
    const _OXEL_REQUEST request = oxelfuzz::MakeRequest(
        kSrc, kDst, op.arg[0], body.data(), static_cast<uint32_t>(op.arg[2] % (body.size() + 1)),
        static_cast<uint8_t>(op.arg[1] & 1));
    _OXEL_RESPONSE response;
    std::memset(&response, 0xEE, sizeof response);
    OXEL_Request(handle, &request, &response);
    _OXEL_RESPONSE untouched;
    std::memset(&untouched, 0xEE, sizeof untouched);
    if (mayRelease && std::memcmp(&response, &untouched, sizeof response) == 0)
      return; // the handle was already free
    oxelfuzz::CheckResponse(response, request.sid, request.sups, true, oneRequester);
  }

  void SetSession(const Op& op) const {
    _OXEL_SESSION_PARAM sp;
    std::memset(&sp, 0, sizeof sp);
    sp.request_timeout = op.arg[0] % 4;
    sp.pending_timeout = op.arg[1] % 4;
    sp.options = op.arg[2];
    OXEL_SetParam(handle, OXEL_PARAM_SESSION, &sp);
  }

  void SetTransport(const Op& op) const {
    _OXEL_TRANS_PARAM tp;
    std::memset(&tp, 0, sizeof tp);
    tp.version = op.arg[0] % 3; // 2 is invalid
    tp.max_frame_len = kFrameLengths[op.arg[1] & 7];
    tp.padding = op.arg[1] >> 6;
    tp.block_size = op.arg[2] % 4;
    tp.st_min = op.arg[3] % 3;
    tp.fill_byte = op.arg[4];
    tp.frame_type = op.arg[5] & 1;
    tp.fc_timeout = 20;
    OXEL_SetParam(handle, OXEL_PARAM_TRANSPORT, &tp);
  }

  void Execute(const Op& op) const {
    switch (op.code) {
    case 0:
      Request(op);
      break;
    case 1:
      OXEL_Stop(handle);
      break;
    case 2:
      SetSession(op);
      break;
    case 3:
      SetTransport(op);
      break;
    case 4: {
      _OXEL_TESTER_PRESENT_PARAM p;
      std::memset(&p, 0, sizeof p);
      p.src = kKeepAliveSrc;
      p.sups = op.arg[0] & 1;
      p.period_ms = op.arg[1] % 4;
      OXEL_SetTesterPresent(handle, 1, &p);
      break;
    }
    case 5:
      OXEL_SetTesterPresent(handle, 0, nullptr);
      break;
    case 6:
      OXEL_StartAloneFlowControl(handle, kSrc, kDst);
      break;
    case 7:
      OXEL_StopAloneFlowControl(handle);
      break;
    case 8:
      switch (op.arg[0] % 3) {
      case 0:
        OXEL_SetTransmitHandler(handle, peer, &Peer::Transmit);
        break;
      case 1:
        OXEL_SetTransmitHandler(handle, peer, &Peer::Refuse);
        break;
      default:
        OXEL_SetTransmitHandler(handle, nullptr, nullptr);
        break;
      }
      break;
    case 9: {
      _OXEL_FRAME f;
      std::memset(&f, 0, sizeof f);
      f.id = (op.arg[0] & 0x80) ? kDst + 1 : kDst;
      f.type = op.arg[0] & 1;
      f.len = static_cast<uint8_t>(op.arg[1] % 9);
      std::memcpy(f.data, op.arg.data() + 2, 6);
      OXEL_OnReceive(handle, &f);
      break;
    }
    case 10:
      if (mayRelease)
        OXEL_Release(handle);
      break;
    default:
      break;
    }
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  oxelfuzz::SetUpLog();
  oxelfuzz::Input in(data, size);
  const uint8_t mode = in.Byte();
  const size_t threads = (mode & 3) + 1;

  std::vector<std::vector<Op>> work(threads);
  bool release = false;
  std::vector<bool> requests(threads, false); // which threads request
  for (size_t n = 0; n < kMaxOps && !in.Empty(); ++n) {
    const uint8_t selector = in.Byte();
    Op op;
    op.code = static_cast<uint8_t>((selector >> 2) & 0x0F);
    in.Bytes(op.arg.data(), op.arg.size());
    release = release || op.code == 10;
    const size_t thread = (selector & 3) % threads;
    if (op.code == 0)
      requests[thread] = true;
    work[thread].push_back(op);
  }
  const bool oneRequester = std::count(requests.begin(), requests.end(), true) <= 1;

  Peer peer(static_cast<uint8_t>((mode >> 2) & 3), mode & 0x10, kPeerStMin[mode >> 5]);
  const uint32_t h = OXEL_Init(0);
  if (h == OXEL_INVALID_HANDLE)
    return 0;
  peer.handle.store(h);
  OXEL_SetTransmitHandler(h, &peer, &Peer::Transmit);
  _OXEL_SESSION_PARAM sp;
  std::memset(&sp, 0, sizeof sp);
  sp.request_timeout = 3;
  sp.pending_timeout = 3;
  OXEL_SetParam(h, OXEL_PARAM_SESSION, &sp);

  const Run run{h, &peer, release, oneRequester};
  std::vector<std::thread> pool;
  for (const auto& ops : work) {
    pool.emplace_back([&run, &ops] {
      for (const Op& op : ops)
        run.Execute(op);
    });
  }
  {
    // Bounds every request however the parameters and the peer make it wait
    // (1000 ms for a consecutive frame that never comes): a stop every
    // millisecond once the budget is spent, until every thread has finished.
    const oxelfuzz::Stopper stopper(h, kBudget);
    for (auto& t : pool)
      t.join();
  }
  OXEL_Release(h); // nothing when an operation released it already
  return 0;
}
