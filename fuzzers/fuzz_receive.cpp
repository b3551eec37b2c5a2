// Feeds arbitrary frames through OXEL_OnReceive into a fresh instance while a
// request runs on another thread, while alone flow control is on, or both.
//
// Input layout:
//   byte 0  mode: bit0 request running, bit1 alone flow control, bit2 2016
//           edition, bit3 multi-frame request, bit4 frame_type 1,
//           bits5-7 transmit failure pattern (see FailCall)
//   byte 1  bits0-2 max_frame_len index (8..64), bits3-4 padding,
//           bit5 OXEL_OPTION_ANY_NRC, bit6 OXEL_OPTION_EVENT_WAIT
//   byte 2  block size, byte 3 STmin of our flow control frames
//   then records [selector][len][data...]: selector bit0 foreign identifier,
//   bit1 foreign type byte, bit2 len taken raw (may exceed 64, which must be
//   refused), else len % 65, bit3 wait (up to 3 ms) for our flow control
//   frame after this one; min(len, 64) data bytes follow.
// At the end a valid first frame is pushed: the flow control frame it draws
// shows that the dispatch thread has worked through everything before it, so
// the input is processed completely before the request is stopped.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

#include "fuzz_common.h"
#include "oxel.h"

namespace {

constexpr uint32_t kSrc = 0x7E0;
constexpr uint32_t kDst = 0x7E8;
constexpr uint8_t kSid = 0x22;
constexpr uint8_t kFrameLengths[8] = {8, 12, 16, 20, 24, 32, 48, 64};

struct Peer {
  uint8_t failPattern = 0;
  std::mutex mutex;
  std::condition_variable cond;
  unsigned calls = 0;        // guarded by mutex
  unsigned flowControls = 0; // guarded by mutex: our FC frames seen
  bool requestSent = false;  // guarded by mutex: first frame of the request seen
  bool requestDone = false;  // guarded by mutex

  // 0 never fails; 1 every third call; 2 the second call; 3 every call after
  // the first; 4 the first call; 5 flow control frames; 6, 7 never.
  bool FailCall(unsigned call, bool flowControl) const {
    switch (failPattern) {
    case 1:
      return call % 3 == 2;
    case 2:
      return call == 1;
    case 3:
      return call >= 1;
    case 4:
      return call == 0;
    case 5:
      return flowControl;
    default:
      return false;
    }
  }

  static uint32_t Transmit(void* ctx, const _OXEL_FRAME* frames, uint32_t count) {
    return static_cast<Peer*>(ctx)->OnTransmit(frames, count);
  }

  uint32_t OnTransmit(const _OXEL_FRAME* frames, uint32_t count) {
    oxelfuzz::CheckFrames(frames, count, kSrc);
    const bool flowControl = (frames[0].data[0] & 0xF0) == 0x30;
    if (flowControl)
      oxelfuzz::Check(frames[0].len == 8 || count > 1, "our flow control frame is not 8 bytes");
    bool fail;
    {
      std::lock_guard<std::mutex> lock(mutex);
      fail = FailCall(calls++, flowControl);
      if (flowControl)
        ++flowControls;
      else
        requestSent = true;
    }
    cond.notify_all();
    return fail ? 1 : 0;
  }

  template <typename Pred>
  void WaitFor(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(mutex);
    cond.wait_for(lock, timeout, pred);
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  oxelfuzz::SetUpLog();
  oxelfuzz::Input in(data, size);
  const uint8_t mode = in.Byte();
  const uint8_t layout = in.Byte();
  const bool withRequest = mode & 0x01;
  const bool alone = mode & 0x02;
  const uint8_t frameType = (mode & 0x10) ? 1 : 0;

  Peer peer;
  peer.failPattern = static_cast<uint8_t>(mode >> 5);

  const uint32_t h = OXEL_Init(0);
  if (h == OXEL_INVALID_HANDLE)
    return 0;
  OXEL_SetTransmitHandler(h, &peer, &Peer::Transmit);

  _OXEL_TRANS_PARAM tp;
  std::memset(&tp, 0, sizeof tp);
  tp.version = (mode & 0x04) ? 1 : 0;
  tp.max_frame_len = tp.version ? kFrameLengths[layout & 7] : 8;
  tp.padding = static_cast<uint8_t>((layout >> 3) & 3);
  tp.block_size = in.Byte();
  tp.st_min = in.Byte();
  tp.fill_byte = 0xAA;
  tp.frame_type = frameType;
  tp.fc_timeout = 20;
  OXEL_SetParam(h, OXEL_PARAM_TRANSPORT, &tp);
  _OXEL_SESSION_PARAM sp;
  std::memset(&sp, 0, sizeof sp);
  // Only the stop at the end of the input (or the input's own answer) ends
  // the request, so every frame meets a running exchange.
  sp.request_timeout = 60000;
  sp.pending_timeout = 60000;
  sp.options = static_cast<uint8_t>(((layout & 0x20) ? OXEL_OPTION_ANY_NRC : 0) |
                                    ((layout & 0x40) ? OXEL_OPTION_EVENT_WAIT : 0));
  OXEL_SetParam(h, OXEL_PARAM_SESSION, &sp);

  if (alone)
    oxelfuzz::Check(OXEL_StartAloneFlowControl(h, kSrc, kDst) == OXEL_STATUS_OK,
                    "alone flow control refused");

  const auto body = oxelfuzz::CountingBody<40>();
  const _OXEL_REQUEST request = oxelfuzz::MakeRequest(
      kSrc, kDst, kSid, body.data(), (mode & 0x08) ? static_cast<uint32_t>(body.size()) : 2);
  _OXEL_RESPONSE response;
  std::memset(&response, 0xEE, sizeof response);

  std::thread requester;
  if (withRequest) {
    requester = std::thread([&] {
      OXEL_Request(h, &request, &response);
      {
        std::lock_guard<std::mutex> lock(peer.mutex);
        peer.requestDone = true;
      }
      peer.cond.notify_all();
    });
    // Frames count only once the exchange is under way.
    peer.WaitFor([&] { return peer.requestSent || peer.requestDone; });
  }

  while (!in.Empty()) {
    const uint8_t selector = in.Byte();
    const uint8_t rawLen = in.Byte();
    _OXEL_FRAME f;
    std::memset(&f, 0, sizeof f);
    f.id = (selector & 0x01) ? kDst + 1 : kDst;
    f.type = (selector & 0x02) ? static_cast<uint8_t>(frameType ^ 1) : frameType;
    f.len = (selector & 0x04) ? rawLen : static_cast<uint8_t>(rawLen % 65);
    in.Bytes(f.data, f.len < 64 ? f.len : 64);
    unsigned before;
    {
      std::lock_guard<std::mutex> lock(peer.mutex);
      before = peer.flowControls;
    }
    OXEL_OnReceive(h, &f);
    // A peer sends consecutive frames only after our flow control frame; the
    // library ignores those stamped before it.
    const bool taken = (selector & 0x07) == 0 && (withRequest || alone);
    if (taken && (selector & 0x08))
      peer.WaitFor([&] { return peer.flowControls > before; }, std::chrono::milliseconds(3));
  }

  if (withRequest || alone) {
    unsigned before;
    {
      std::lock_guard<std::mutex> lock(peer.mutex);
      before = peer.flowControls;
    }
    const _OXEL_FRAME sentinel = [&] {
      _OXEL_FRAME f;
      std::memset(&f, 0, sizeof f);
      f.id = kDst;
      f.type = frameType;
      f.len = 8;
      const uint8_t bytes[8] = {0x10, 0x20, 1, 2, 3, 4, 5, 6};
      std::memcpy(f.data, bytes, sizeof bytes);
      return f;
    }();
    OXEL_OnReceive(h, &sentinel);
    // Without a gate open (the request ended and alone flow control is off)
    // the sentinel is dropped and only the request's end is waited for.
    peer.WaitFor([&] { return peer.flowControls > before || (!alone && peer.requestDone); });
  }

  if (withRequest) {
    // A few polls of the exchange for an answer the input completed, then stop.
    peer.WaitFor([&] { return peer.requestDone; }, std::chrono::milliseconds(3));
    for (;;) {
      OXEL_Stop(h);
      std::unique_lock<std::mutex> lock(peer.mutex);
      if (peer.cond.wait_for(lock, std::chrono::milliseconds(100),
                             [&] { return peer.requestDone; }))
        break;
    }
    requester.join();
    oxelfuzz::Trace(response, kSid);
    oxelfuzz::CheckResponse(response, kSid, false, layout & 0x20);
  }
  if (alone)
    OXEL_StopAloneFlowControl(h);
  OXEL_Release(h);
  return 0;
}
