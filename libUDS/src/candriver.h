// SPDX-License-Identifier: MIT
// CAN frame driver: the lowest layer of a transport.
//
// Receive: OnReceive runs on the host's thread. It filters a frame (gate
// flags, type byte, identifier and, under extended or mixed addressing, the
// address byte in front of the protocol control information), traces it,
// stamps it with the system clock and queues it; the dispatch thread hands
// queued frames one at a time, without their address byte, to every
// registered receive handler in name order. The host's thread therefore never
// waits for protocol work.
//
// Held frames: waking the dispatch thread costs more than handling a frame.
// The owner may say, through its hold policy, which frames can wait (see
// HoldBudget); those are queued without a wake-up until a frame that needs
// prompt work arrives, a flush asks for them, or kHoldBound passes. They are
// handled in arrival order with their arrival stamps, only later.
//
// Transmit: Transmit cuts bytes into frames of max_frame_len bytes, wraps them
// into _OXEL_FRAME records on the transmit identifier and gives all of them to
// the host's transmit callback in one call.
//
// Owns: the receive queue, the handler registry, the transmit callback and
// address, and the dispatch thread (started by the constructor, joined by
// Shutdown). Threads: OnReceive on the host's threads; the handlers on the
// dispatch thread; Transmit on whichever thread sends (request, worker,
// dispatch, keep-alive).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "oxel.h"
#include "oxelclock.h"

namespace oxel {

// Storage that goes back to the system as soon as it is freed: blocks of
// 64 KiB and more are mapped and unmapped directly. The C library would keep
// a freed peak (a flood of frames queued faster than they are handled) in
// the arena of the thread that allocated it; smaller blocks come from the
// heap as usual.
void* AllocateReturnable(size_t bytes);
void FreeReturnable(void* block, size_t bytes) noexcept;

template <typename T> struct ReturnableAllocator {
  using value_type = T;
  ReturnableAllocator() = default;
  template <typename U> ReturnableAllocator(const ReturnableAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(AllocateReturnable(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { FreeReturnable(p, n * sizeof(T)); }
  template <typename U> bool operator==(const ReturnableAllocator<U>&) const { return true; }
  template <typename U> bool operator!=(const ReturnableAllocator<U>&) const { return false; }
};

// A received frame as queued: a copy of the host's record, the bytes in
// front of its protocol control information (its address byte, if the
// filter asked for one when it was taken) and its arrival. The count sits in
// the record's alignment gap, so a queued frame takes no more room than
// without it.
struct _UDS_FRAME_EX {
  _OXEL_FRAME frame;
  uint8_t addressBytes = 0;
  SysTime time;
};

class CANDriver {
public:
  // (pointer to the frame's data bytes after its address byte, if any,
  // valid during the call; their number; arrival)
  using ReceiveHandler = std::function<void(const uint8_t* data, uint32_t len, SysTime time)>;

  // Largest payload of one frame record.
  static constexpr uint32_t kMaxFrameData = sizeof(_OXEL_FRAME::data);

  CANDriver();
  virtual ~CANDriver();
  CANDriver(const CANDriver&) = delete;
  // Stops and joins the dispatch thread; afterwards no handler runs and no
  // frame is taken. Idempotent; the destructor calls it too. An owner whose
  // handler uses the owner's state calls it before tearing that state down.
  void Shutdown();
  CANDriver& operator=(const CANDriver&) = delete;

  // The registry has no lock: handlers are registered before frames can
  // arrive and stay until the driver is destroyed.
  void AddReceiveHandler(std::string name, ReceiveHandler handler);
  void RemoveReceiveHandler(const std::string& name);

  void OnReceive(const _OXEL_FRAME* frame);

  void SetTransmitHandler(void* context, OXEL_TRANSMIT_HANDLER handler);
  // 0 on success, the host's non-zero result, or 1 (no callback, or a frame
  // length the records cannot carry).
  uint32_t Transmit(const uint8_t* data, uint32_t length);
  // One frame of `length` bytes (1 to 64), not cut, carrying the type byte
  // of the stored address, or for `frameType` when given: for a frame whose
  // length and type were chosen from one set of parameters that the stored
  // address may not reflect yet. 0, the host's result, or 1 (no callback,
  // bad length).
  uint32_t TransmitFrame(const uint8_t* data, uint32_t length,
                         std::optional<uint8_t> frameType = std::nullopt);
  // The same for frames the caller built in place: each record's len and
  // data set (data beyond len zero), every other byte zero. The identifier
  // and type are set here. Records that Transmit would not have cut this way
  // (a length other than max_frame_len before the last) are sent as the bytes
  // they hold, so the host sees exactly what Transmit of those bytes gives.
  uint32_t TransmitRecords(_OXEL_FRAME* frames, uint32_t count);

  void SetAddress(const _OXEL_ADDRESS_PARAM& address);
  _OXEL_ADDRESS_PARAM Address() const;
  // Under extended or mixed addressing, the byte 0 a received frame must
  // carry to be taken (it is not handed to the handlers); none: normal
  // addressing. Acts at once, beside the identifier and the type byte.
  void SetReceiveAddress(std::optional<uint8_t> address);

  // Which of the next frames may wait in the queue without a wake-up:
  // frames of the kind `pci` (the high nibble of the first byte) that end
  // nothing. Each frame held takes its share off both counts, frames the
  // owner will ignore too, so the budget can only run out early; a frame
  // outside it is handled at once.
  struct HoldBudget {
    uint8_t pci = 0;
    uint32_t frames = 0; // left in the block, the next one included (UINT32_MAX: no limit)
    uint32_t bytes = 0;  // left in the message
    // The held-frame rule, which the owner's receive path follows too: a
    // frame that carries `carried` bytes ends nothing when another frame of
    // the block follows it (it is not the last of its block) and the message
    // needs more than it carries (it does not complete the message).
    bool EndsNothing(uint32_t carried) const { return frames >= 2 && carried < bytes; }
    bool Empty() const { return !EndsNothing(0); }
    // `addressBytes`: the bytes in front of the frame's PCI.
    bool TryHold(const _OXEL_FRAME& frame, uint32_t addressBytes = 0);
  };
  // Asked on the dispatch thread each time it has handled every queued frame,
  // under the queue's lock (so it only reads state of the dispatch thread);
  // set before frames can arrive, like the handlers.
  using HoldPolicy = std::function<HoldBudget()>;
  void SetHoldPolicy(HoldPolicy policy) { holdPolicy = std::move(policy); }
  // The longest a frame waits in the queue for the dispatch thread: short
  // enough that a queue of held frames stays small, long enough to share one
  // wake-up among dozens of frames at bus pace.
  static constexpr std::chrono::milliseconds kHoldBound{5};
  void SetHoldBound(std::chrono::milliseconds bound);
  // Waits until the dispatch thread has handled every frame queued before
  // the call (held ones included), the driver stops, `stopping` says so
  // (looked at after every wake-up; whoever makes it true calls
  // WakeQueuedWaiters), or kDrainLimit (or SetDrainLimit's bound) passes (a
  // handler blocked in the host must not hold the caller for ever); false
  // when there was nothing to wait for. For a decision that rests on the
  // frames received so far.
  static constexpr std::chrono::milliseconds kDrainLimit{100};
  bool HandleQueuedNow(const std::function<bool()>& stopping = nullptr);
  void WakeQueuedWaiters();
  void SetDrainLimit(std::chrono::milliseconds limit);

  // Gate flags, written by Control, read by OnReceive.
  std::atomic<bool> alone_flow_control{false};
  std::atomic<bool> requesting{false};

private:
  friend struct CANDriverProbe; // tests

  struct TransmitConfig {
    OXEL_TRANSMIT_HANDLER handler = nullptr;
    void* context = nullptr;
    _OXEL_ADDRESS_PARAM address{};
    std::optional<uint8_t> receiveAddress; // see SetReceiveAddress
  };

  // What a frame must match to be taken, in one word so that OnReceive reads
  // it with one load: the identifier (bits 0-31), the type byte (32-39) and,
  // when kAddressed is set, the address byte (40-47).
  static constexpr uint64_t kAddressed = uint64_t{1} << 48;
  static uint64_t AcceptKey(uint32_t id, uint8_t type) { return (uint64_t{type} << 32) | id; }
  static uint64_t AcceptKey(uint32_t id, uint8_t type, std::optional<uint8_t> address) {
    return AcceptKey(id, type) | (address ? kAddressed | (uint64_t{*address} << 40) : 0);
  }
  TransmitConfig TransmitSnapshot() const;
  static bool ValidFrameLength(uint32_t frameLen);
  uint32_t TransmitBytes(const TransmitConfig& snapshot, const uint8_t* data, uint32_t length);
  // Stamps, traces and hands the records to the host's callback.
  static uint32_t Deliver(const TransmitConfig& snapshot, _OXEL_FRAME* frames, size_t count);
  void _HandleRxFrame();
  void Dispatch(const _UDS_FRAME_EX& element);

  mutable std::mutex configMutex;
  TransmitConfig config; // guarded by configMutex: handler, context, address, receive address
  // AcceptKey of config.address (dst, frame_type) and config.receiveAddress,
  // for OnReceive
  std::atomic<uint64_t> acceptKey{0};
  std::map<std::string, ReceiveHandler> handlers; // see AddReceiveHandler

  // First-in first-out queue of received frames in a ring that grows by
  // doubling and keeps its storage between frames, so that queuing does not
  // allocate per frame.
  class FrameQueue {
  public:
    bool Empty() const { return count == 0; }
    void PushBack(const _OXEL_FRAME& frame, SysTime time, uint8_t addressBytes);
    void PopFront(_UDS_FRAME_EX& out);

  private:
    static constexpr size_t kInitialCapacity = 64;
    // Kept after a flood (about 180 KB): a 64 KiB CAN FD message pushed at
    // once fits without growing again.
    static constexpr size_t kKeptCapacity = 2048;
    void Grow();
    using Ring = std::vector<_UDS_FRAME_EX, ReturnableAllocator<_UDS_FRAME_EX>>;
    Ring ring;
    size_t head = 0;
    size_t count = 0;
  };

  // Waits until frames are to be handled now (or a stop), holding them up to
  // kHoldBound while the budget allows. Called with queueMutex held.
  void WaitForRelease(std::unique_lock<std::mutex>& lock);

  FrameQueue queue;              // guarded by queueMutex
  std::atomic<bool> stop{false}; // set under queueMutex, so a waiting dispatcher sees it
  std::condition_variable queueCond;
  // The dispatch thread takes frames while release is set; it is cleared when
  // the queue runs empty, and set by the frame that needs prompt work.
  bool release = false;                            // guarded by queueMutex
  HoldBudget hold;                                 // guarded by queueMutex
  SteadyTime holdUntil;                            // guarded by queueMutex
  std::chrono::milliseconds holdBound{kHoldBound}; // guarded by queueMutex
  HoldPolicy holdPolicy;                           // set like the handlers; dispatch thread only
  uint64_t queuedCount = 0;                        // guarded by queueMutex: frames queued so far
  uint64_t handledCount = 0;                       // guarded by queueMutex: frames handled so far
  uint32_t drainWaiters = 0;                       // guarded by queueMutex
  std::condition_variable drainedCond;             // HandleQueuedNow's wait
  // HandleQueuedNow's longest wait: kDrainLimit, unless a test sets another.
  std::chrono::milliseconds drainLimit{kDrainLimit}; // guarded by queueMutex
  std::mutex queueMutex;
  std::thread dispatchThread; // started last, joined by the destructor
};

} // namespace oxel
