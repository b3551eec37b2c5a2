// SPDX-License-Identifier: MIT
// Feeds arbitrary frames through OnReceive into an instance while a request
// runs on another thread, while alone flow control is on, or both.
// The instance is an oxel::Control driven as the exported functions drive
// it, so that the harness can wait for the dispatch thread exactly
// (CANDriver::HandleQueuedNow) instead of for fixed times. One instance and
// one requesting thread serve every input of the process: starting and
// joining an instance's threads costs more than an input. Each input sets
// every parameter, and ends its request and its alone flow control; only a
// reassembly it left unfinished can meet the next input's frames (as on a
// bus).
//
// Input layout:
//   byte 0  mode: bit0 request running, bit1 alone flow control, bit2 2016
//           edition, bit3 multi-frame request, bit4 frame_type 1,
//           bits5-7 transmit failure pattern (see FailCall)
//   byte 1  bits0-2 max_frame_len index (8..64), bits3-4 padding,
//           bit5 OXEL_OPTION_ANY_NRC, bit6 OXEL_OPTION_EVENT_WAIT, bit7 a
//           response timeout of 1 to 4 ms (byte 3's low bits) instead of
//           one only the stop ends
//   byte 2  block size, byte 3 STmin of our flow control frames
//   then records [selector][len][data...]: selector bit0 foreign identifier,
//   bit1 foreign type byte, bit2 len taken raw (may exceed 64, which must be
//   refused), else len % 65, bit3 wait until the dispatch thread has handled
//   every frame so far (our flow control frame after a first frame is out),
//   bit4 then also until the request has looked at its state again (a short
//   response timeout can run out while later frames are held in the
//   driver's queue: the exchange then handles them before its verdict; at
//   most once per input);
//   min(len, 64) data bytes follow.
// Frames without a wait follow each other at once, several per step of the
// exchange, as a peer's consecutive frames do; those that can wait are held
// in the driver's queue. At the end the harness waits until every frame has
// been handled, then stops the request.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "control.h"
#include "fuzz_common.h"
#include "oxel.h"
#include "probes.h"

namespace {

constexpr uint32_t kSrc = 0x7E0;
constexpr uint32_t kDst = 0x7E8;
constexpr uint8_t kSid = 0x22;
constexpr uint8_t kFrameLengths[8] = {8, 12, 16, 20, 24, 32, 48, 64};

struct Peer {
  std::mutex mutex;
  std::condition_variable cond;
  uint8_t failPattern = 0;   // guarded by mutex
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

  // Waits on the library's clock.
  template <typename Pred>
  void WaitFor(Pred pred, std::chrono::microseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(mutex);
    oxel::WaitFor(cond, lock, timeout, pred);
  }

  // A new input: nothing seen yet.
  void Reset(uint8_t pattern) {
    std::lock_guard<std::mutex> lock(mutex);
    failPattern = pattern;
    calls = flowControls = 0;
    requestSent = requestDone = false;
  }
};

// The instance, its peer and the thread that makes the requests; built on
// first use and kept until the process ends.
class Rig {
public:
  Rig()
      : driver(*oxel::ControlProbe::RequestDriver(control)),
        transport(
            dynamic_cast<oxel::CANTransport&>(*oxel::ControlProbe::RequestTransport(control))),
        requester([this] { Serve(); }) {
    control.SetTransmitHandler(&peer, &Peer::Transmit);
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // Runs the request on the requesting thread; peer.requestDone says when it
  // has returned.
  void StartRequest(const _OXEL_REQUEST* request, _OXEL_RESPONSE* response) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      job = request;
      out = response;
    }
    cond.notify_one();
  }

  Peer peer;
  oxel::Control control{0};
  oxel::CANDriver& driver;
  oxel::CANTransport& transport;

private:
  void Serve() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      cond.wait(lock, [this] { return job != nullptr; });
      const _OXEL_REQUEST* request = job;
      _OXEL_RESPONSE* response = out;
      job = nullptr;
      lock.unlock();
      control.Request(request, response);
      {
        std::lock_guard<std::mutex> peerLock(peer.mutex);
        peer.requestDone = true;
      }
      peer.cond.notify_all();
      lock.lock();
    }
  }

  std::mutex mutex;
  std::condition_variable cond;
  const _OXEL_REQUEST* job = nullptr; // guarded by mutex
  _OXEL_RESPONSE* out = nullptr;      // guarded by mutex
  std::thread requester;              // last: starts once the rest is set up
};

Rig& TheRig() {
  // Never destroyed: its threads run until the process ends.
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
  const uint8_t mode = in.Byte();
  const uint8_t layout = in.Byte();
  const bool withRequest = mode & 0x01;
  const bool alone = mode & 0x02;
  const uint8_t frameType = (mode & 0x10) ? 1 : 0;

  Rig& rig = TheRig();
  Peer& peer = rig.peer;
  peer.Reset(static_cast<uint8_t>(mode >> 5));
  oxel::Control& control = rig.control;
  oxel::CANDriver& driver = rig.driver;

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
  control.SetParam(OXEL_PARAM_TRANSPORT, &tp);
  _OXEL_SESSION_PARAM sp;
  std::memset(&sp, 0, sizeof sp);
  // Unless the input asks for a short one, only the stop at the end of the
  // input (or the input's own answer) ends the request, so every frame
  // meets a running exchange.
  const bool shortTimeout = layout & 0x80;
  sp.request_timeout = shortTimeout ? static_cast<uint16_t>(1 + (tp.st_min & 3)) : 60000;
  sp.pending_timeout = sp.request_timeout;
  sp.options = static_cast<uint8_t>(((layout & 0x20) ? OXEL_OPTION_ANY_NRC : 0) |
                                    ((layout & 0x40) ? OXEL_OPTION_EVENT_WAIT : 0));
  control.SetParam(OXEL_PARAM_SESSION, &sp);

  if (alone)
    oxelfuzz::Check(control.StartAloneFlowControl(kSrc, kDst), "alone flow control refused");

  const auto body = oxelfuzz::CountingBody<40>();
  const _OXEL_REQUEST request = oxelfuzz::MakeRequest(
      kSrc, kDst, kSid, body.data(), (mode & 0x08) ? static_cast<uint32_t>(body.size()) : 2);
  _OXEL_RESPONSE response;
  std::memset(&response, 0xEE, sizeof response);

  if (withRequest) {
    rig.StartRequest(&request, &response);
    // Frames count only once the exchange is under way.
    peer.WaitFor([&] { return peer.requestSent || peer.requestDone; });
  }

  bool paused = false;
  while (!in.Empty()) {
    const uint8_t selector = in.Byte();
    const uint8_t rawLen = in.Byte();
    _OXEL_FRAME f;
    std::memset(&f, 0, sizeof f);
    f.id = (selector & 0x01) ? kDst + 1 : kDst;
    f.type = (selector & 0x02) ? static_cast<uint8_t>(frameType ^ 1) : frameType;
    f.len = (selector & 0x04) ? rawLen : static_cast<uint8_t>(rawLen % 65);
    in.Bytes(f.data, f.len < 64 ? f.len : 64);
    control.OnReceive(&f);
    // A peer sends consecutive frames only after our flow control frame; the
    // library ignores those stamped before it.
    if (selector & 0x08)
      driver.HandleQueuedNow();
    // Two polls of the exchange (once per input: it costs real time): with a
    // short response timeout it may run out while the frames after this one
    // wait in the queue.
    if ((selector & 0x10) && !paused) {
      paused = true;
      oxel::SleepFor(std::chrono::microseconds(1500)); // a response timeout of 1 ms
    }
  }
  driver.HandleQueuedNow();

  if (withRequest) {
    // The exchange's look at a message the input completed (at the next
    // poll, or at once when it waits on events), then the stop. Every frame
    // has been handled: with no message queued, nothing but the stop or a
    // timeout can end the request.
    if (oxel::TransportProbe::MessageQueued(rig.transport))
      peer.WaitFor([&] { return peer.requestDone; },
                   (layout & 0x40) ? std::chrono::microseconds(2000)
                                   : oxel::kPollInterval + std::chrono::microseconds(1000));
    for (;;) {
      control.Stop();
      std::unique_lock<std::mutex> lock(peer.mutex);
      if (peer.cond.wait_for(lock, std::chrono::milliseconds(100),
                             [&] { return peer.requestDone; }))
        break;
    }
    oxelfuzz::Trace(response, kSid);
    oxelfuzz::CheckResponse(response, kSid, false, layout & 0x20);
  }
  if (alone)
    control.StopAloneFlowControl();
  return 0;
}
