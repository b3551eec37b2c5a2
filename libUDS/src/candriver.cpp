#include "candriver.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "log.h"

namespace oxel {

CANDriver::CANDriver() {
  dispatchThread = std::thread(&CANDriver::_HandleRxFrame, this);
}

CANDriver::~CANDriver() {
  Shutdown();
}

void CANDriver::Shutdown() {
  {
    // Setting the flag under the queue's mutex means a dispatcher that has
    // just found the queue empty cannot miss it and sleep through the join.
    std::lock_guard<std::mutex> lock(queueMutex);
    stop.store(true);
  }
  queueCond.notify_all();
  if (dispatchThread.joinable())
    dispatchThread.join();
}

void CANDriver::AddReceiveHandler(std::string name, ReceiveHandler handler) {
  handlers[std::move(name)] = std::move(handler);
}

void CANDriver::RemoveReceiveHandler(const std::string& name) {
  handlers.erase(name);
}

void CANDriver::SetTransmitHandler(void* context, OXEL_TRANSMIT_HANDLER handler) {
  std::lock_guard<std::mutex> lock(configMutex);
  config.context = context;
  config.handler = handler;
}

void CANDriver::SetAddress(const _OXEL_ADDRESS_PARAM& address) {
  std::lock_guard<std::mutex> lock(configMutex);
  config.address = address;
  acceptKey.store(AcceptKey(address.dst, address.frame_type), std::memory_order_relaxed);
}

_OXEL_ADDRESS_PARAM CANDriver::Address() const {
  std::lock_guard<std::mutex> lock(configMutex);
  return config.address;
}

void CANDriver::OnReceive(const _OXEL_FRAME* frame) {
  if (stop.load(std::memory_order_relaxed))
    return;
  if (!requesting.load(std::memory_order_relaxed) &&
      !alone_flow_control.load(std::memory_order_relaxed))
    return;
  if (AcceptKey(frame->id, frame->type) != acceptKey.load(std::memory_order_relaxed))
    return;
  // A record cannot carry more than 64 data bytes; a larger len is a broken
  // record, refused like any frame that is not for us.
  if (frame->len > kMaxFrameData)
    return;

  if (TheLog().IsOpen()) {
    const uint8_t* d = frame->data;
    TheLog().Write(LOG_INFO, "%s: 0x%X, len=%d, data=%02X %02X %02X %02X %02X %02X %02X %02X",
                   "OnReceive", frame->id, frame->len, d[0], d[1], d[2], d[3], d[4], d[5], d[6],
                   d[7]);
  }

  // The frame is copied straight into the queue's storage, stamped after the
  // trace line has been written.
  const SysTime arrival = SysNow();
  bool wake;
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    // The dispatcher sleeps only on an empty queue, so only the frame that
    // ends the emptiness has to wake it; the others skip the notification.
    wake = queue.Empty();
    queue.PushBack(*frame, arrival);
  }
  if (wake)
    queueCond.notify_one();
}

void CANDriver::_HandleRxFrame() {
  // A thread boundary: nothing may escape it. Handlers' exceptions are caught
  // per frame in Dispatch; this only catches a failing wait of the platform.
  try {
    while (!stop.load()) {
      _UDS_FRAME_EX element;
      {
        // One frame per round of the lock: the host's thread can append while
        // the handlers run, and a stop is seen before every frame.
        std::unique_lock<std::mutex> lock(queueMutex);
        queueCond.wait(lock, [this] { return !queue.Empty() || stop.load(); });
        if (stop.load())
          return; // frames still queued are dropped
        queue.PopFront(element);
      }
      Dispatch(element);
    }
  } catch (const std::exception& e) {
    TheLog().Write(LOG_ERROR, "receive dispatch ended: %s", e.what());
  } catch (...) {
    TheLog().Write(LOG_ERROR, "receive dispatch ended");
  }
}

// The capacity is a power of two, so that positions wrap with a mask.
void CANDriver::FrameQueue::PushBack(const _OXEL_FRAME& frame, SysTime time) {
  if (count == ring.size())
    Grow();
  _UDS_FRAME_EX& slot = ring[(head + count) & (ring.size() - 1)];
  std::memcpy(&slot.frame, &frame, sizeof slot.frame);
  slot.time = time;
  ++count;
}

void CANDriver::FrameQueue::PopFront(_UDS_FRAME_EX& out) {
  out = ring[head];
  head = (head + 1) & (ring.size() - 1);
  --count;
  // After a flood, give the peak back and keep a modest reserve.
  if (count == 0 && ring.size() > kKeptCapacity) {
    std::vector<_UDS_FRAME_EX>(kKeptCapacity).swap(ring);
    head = 0;
  }
}

void CANDriver::FrameQueue::Grow() {
  std::vector<_UDS_FRAME_EX> larger(std::max<size_t>(kInitialCapacity, ring.size() * 2));
  for (size_t i = 0; i < count; ++i)
    larger[i] = ring[(head + i) & (ring.size() - 1)];
  ring.swap(larger);
  head = 0;
}

void CANDriver::Dispatch(const _UDS_FRAME_EX& element) {
  for (auto& entry : handlers) {
    // A throwing handler must not take the dispatch thread (and with it the
    // process) down; the frame is lost for that handler only.
    try {
      entry.second(element.frame.data, element.frame.len, element.time);
    } catch (const std::exception& e) {
      TheLog().Write(LOG_ERROR, "receive handler %s failed: %s", entry.first.c_str(), e.what());
    } catch (...) {
      TheLog().Write(LOG_ERROR, "receive handler %s failed", entry.first.c_str());
    }
  }
}

uint32_t CANDriver::Transmit(const uint8_t* data, uint32_t length) {
  if (length == 0)
    return 0;

  TransmitConfig snapshot;
  {
    std::lock_guard<std::mutex> lock(configMutex);
    snapshot = config;
  }
  const uint32_t frameLen = snapshot.address.max_frame_len;
  if (frameLen == 0 || frameLen > kMaxFrameData) {
    TheLog().Write(LOG_ERROR, "invalid max_frame_len %u", frameLen);
    return 1;
  }

  const size_t count = (size_t{length} + frameLen - 1) / frameLen;
  // Single, first and flow control frames are one record: keep them off the
  // heap. Batches of consecutive frames get one array per call.
  std::array<_OXEL_FRAME, 1> one;
  // Left uninitialised: every record is zeroed once, in the loop below.
  std::unique_ptr<_OXEL_FRAME[]> many;
  _OXEL_FRAME* frames = one.data();
  if (count > one.size()) {
    many.reset(new _OXEL_FRAME[count]);
    frames = many.get();
  }

  const bool trace = TheLog().IsOpen();
  const uint8_t type = snapshot.address.frame_type == 1 ? 1 : 0;
  uint32_t offset = 0;
  for (size_t i = 0; i < count; ++i) {
    _OXEL_FRAME& f = frames[i];
    std::memset(&f, 0, sizeof f);
    f.id = snapshot.address.src;
    f.type = type;
    const uint32_t n = std::min(length - offset, frameLen);
    f.len = static_cast<uint8_t>(n);
    std::memcpy(f.data, data + offset, n);
    offset += n;
    if (trace)
      TheLog().Write(LOG_INFO, "Tx: %s", TraceHex(f.data, n).c_str());
  }

  if (!snapshot.handler) {
    TheLog().Write(LOG_ERROR, "no client transmittor!");
    return 1;
  }
  const uint32_t result = snapshot.handler(snapshot.context, frames, static_cast<uint32_t>(count));
  TheLog().Write(LOG_INFO, "Client Tx %d %s", static_cast<int>(count),
                 result == 0 ? "ok" : "failed");
  return result;
}

} // namespace oxel
