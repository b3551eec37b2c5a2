// CAN frame driver: the lowest layer of a transport.
//
// Receive: OnReceive runs on the host's thread. It filters a frame (gate
// flags, type byte, identifier), traces it, stamps it with the system clock and
// queues it; the dispatch thread hands queued frames one at a time to every
// registered receive handler in name order. The host's thread therefore never
// waits for protocol work.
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
#include <string>
#include <thread>
#include <vector>

#include "oxel.h"

namespace oxel {

// Wall-clock time with nanosecond resolution: the clock of receive stamps.
using SysTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

inline SysTime SysNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// A received frame as queued: a copy of the host's record and its arrival.
struct _UDS_FRAME_EX {
  _OXEL_FRAME frame;
  SysTime time;
};

class CANDriver {
public:
  // (pointer to the frame's data bytes, valid during the call; len; arrival)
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

  void SetAddress(const _OXEL_ADDRESS_PARAM& address);
  _OXEL_ADDRESS_PARAM Address() const;

  // Gate flags, written by Control, read by OnReceive.
  std::atomic<bool> alone_flow_control{false};
  std::atomic<bool> requesting{false};

private:
  struct TransmitConfig {
    OXEL_TRANSMIT_HANDLER handler = nullptr;
    void* context = nullptr;
    _OXEL_ADDRESS_PARAM address{};
  };

  static uint64_t AcceptKey(uint32_t id, uint8_t type) { return (uint64_t{type} << 32) | id; }
  void _HandleRxFrame();
  void Dispatch(const _UDS_FRAME_EX& element);

  mutable std::mutex configMutex;
  TransmitConfig config;              // guarded by configMutex: handler, context, address
  std::atomic<uint64_t> acceptKey{0}; // dst and frame_type of config.address, for OnReceive
  std::map<std::string, ReceiveHandler> handlers; // see AddReceiveHandler

  // First-in first-out queue of received frames in a ring that grows by
  // doubling and keeps its storage between frames, so that queuing does not
  // allocate per frame.
  class FrameQueue {
  public:
    bool Empty() const { return count == 0; }
    void PushBack(const _OXEL_FRAME& frame, SysTime time);
    void PopFront(_UDS_FRAME_EX& out);

  private:
    static constexpr size_t kInitialCapacity = 64;
    // Kept after a flood (about 180 KB): a 64 KiB CAN FD message pushed at
    // once fits without growing again.
    static constexpr size_t kKeptCapacity = 2048;
    void Grow();
    std::vector<_UDS_FRAME_EX> ring;
    size_t head = 0;
    size_t count = 0;
  };

  FrameQueue queue;              // guarded by queueMutex
  std::atomic<bool> stop{false}; // set under queueMutex, so a waiting dispatcher sees it
  std::condition_variable queueCond;
  std::mutex queueMutex;
  std::thread dispatchThread; // started last, joined by the destructor
};

} // namespace oxel
