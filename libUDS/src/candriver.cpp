// SPDX-License-Identifier: MIT
#include "candriver.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <sys/mman.h>
#include <vector>

#include "log.h"
#include "oxelassert.h"

namespace oxel {

namespace {
constexpr size_t kReturnableMin = 64 * 1024;
} // namespace

void* AllocateReturnable(size_t bytes) {
  if (bytes < kReturnableMin)
    return ::operator new(bytes);
  void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED)
    throw std::bad_alloc();
  return block;
}

void FreeReturnable(void* block, size_t bytes) noexcept {
  if (bytes < kReturnableMin)
    ::operator delete(block);
  else
    munmap(block, bytes);
}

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
  drainedCond.notify_all();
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
  acceptKey.store(AcceptKey(address.dst, address.frame_type, config.receiveAddress),
                  std::memory_order_relaxed);
}

void CANDriver::SetReceiveAddress(std::optional<uint8_t> address) {
  std::lock_guard<std::mutex> lock(configMutex);
  config.receiveAddress = address;
  acceptKey.store(AcceptKey(config.address.dst, config.address.frame_type, address),
                  std::memory_order_relaxed);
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
  const uint64_t accept = acceptKey.load(std::memory_order_relaxed);
  // Under extended or mixed addressing byte 0 belongs to the address: a
  // frame without it, or with another, is not for us.
  const bool addressed = (accept & kAddressed) != 0;
  if (addressed && frame->len == 0)
    return;
  const std::optional<uint8_t> address =
      addressed ? std::optional<uint8_t>(frame->data[0]) : std::nullopt;
  if (AcceptKey(frame->id, frame->type, address) != accept)
    return;
  // A record cannot carry more than 64 data bytes; a larger len is a broken
  // record, refused like any frame that is not for us.
  if (frame->len > kMaxFrameData)
    return;
  const uint8_t addressBytes = addressed ? 1 : 0;

  if (TheLog().IsOpen()) {
    const uint8_t* d = frame->data;
    TheLog().Write(LOG_INFO, "%s: 0x%X, len=%d, data=%02X %02X %02X %02X %02X %02X %02X %02X",
                   "OnReceive", frame->id, frame->len, d[0], d[1], d[2], d[3], d[4], d[5], d[6],
                   d[7]);
  }

  // The frame is copied straight into the queue's storage, stamped after the
  // trace line has been written.
  const SysTime arrival = SysNow();
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    queue.PushBack(*frame, arrival, addressBytes);
    ++queuedCount;
    // While release is set the dispatcher is taking frames and needs no
    // wake-up; otherwise only a frame outside the hold budget wakes it.
    if (!release && !hold.TryHold(*frame, addressBytes)) {
      release = true;
      wake = true;
    }
  }
  if (wake)
    queueCond.notify_one();
}

bool CANDriver::HoldBudget::TryHold(const _OXEL_FRAME& frame, uint32_t addressBytes) {
  if (frame.len <= addressBytes || (frame.data[addressBytes] & 0xF0) != pci)
    return false;
  const uint32_t carried = frame.len - addressBytes - 1u;
  if (!EndsNothing(carried))
    return false;
  --frames;
  bytes -= carried;
  return true;
}

void CANDriver::SetHoldBound(std::chrono::milliseconds bound) {
  std::lock_guard<std::mutex> lock(queueMutex);
  holdBound = bound;
}

void CANDriver::SetDrainLimit(std::chrono::milliseconds limit) {
  std::lock_guard<std::mutex> lock(queueMutex);
  drainLimit = limit;
}

bool CANDriver::HandleQueuedNow(const std::function<bool()>& stopping) {
  std::unique_lock<std::mutex> lock(queueMutex);
  const uint64_t target = queuedCount;
  if (handledCount >= target || stop.load())
    return false;
  if (!release) {
    release = true;
    queueCond.notify_one();
  }
  ++drainWaiters;
  WaitFor(drainedCond, lock, drainLimit,
          [&] { return handledCount >= target || stop.load() || (stopping && stopping()); });
  --drainWaiters;
  return true;
}

void CANDriver::WakeQueuedWaiters() {
  // Under the lock: a waiter that has just found its `stopping` false is
  // inside its wait before the notice comes.
  std::lock_guard<std::mutex> lock(queueMutex);
  if (drainWaiters != 0)
    drainedCond.notify_all();
}

void CANDriver::WaitForRelease(std::unique_lock<std::mutex>& lock) {
  while (!release && !stop.load()) {
    if (hold.Empty()) {
      queueCond.wait(lock);
      continue;
    }
    if (WaitUntil(queueCond, lock, holdUntil) == std::cv_status::timeout &&
        SteadyNow() >= holdUntil) {
      // The bound passed: what is held goes now; with nothing held, the
      // next frame wakes the dispatcher, so an idle peer costs no wake-ups.
      if (queue.Empty())
        hold = HoldBudget{};
      else
        release = true;
    }
  }
}

void CANDriver::_HandleRxFrame() {
  // A thread boundary: nothing may escape it. Handlers' exceptions are caught
  // per frame in Dispatch; this only catches a failing wait of the platform.
  try {
    // One frame per round of the lock: the host's thread can append while
    // the handlers run, and a stop is seen before every frame.
    std::unique_lock<std::mutex> lock(queueMutex);
    for (;;) {
      WaitForRelease(lock);
      if (stop.load())
        return; // frames still queued are dropped
      _UDS_FRAME_EX element;
      queue.PopFront(element);
      lock.unlock();
      Dispatch(element);
      lock.lock();
      ++handledCount;
      if (drainWaiters != 0)
        drainedCond.notify_all();
      if (queue.Empty()) {
        // Every queued frame is handled: the owner's state now says which
        // of the next frames can wait.
        release = false;
        hold = holdPolicy ? holdPolicy() : HoldBudget{};
        if (!hold.Empty())
          holdUntil = SteadyNow() + holdBound;
      }
    }
  } catch (const std::exception& e) {
    TheLog().Write(LOG_ERROR, "receive dispatch ended: %s", e.what());
  } catch (...) {
    TheLog().Write(LOG_ERROR, "receive dispatch ended");
  }
}

// The capacity is a power of two, so that positions wrap with a mask.
void CANDriver::FrameQueue::PushBack(const _OXEL_FRAME& frame, SysTime time, uint8_t addressBytes) {
  if (count == ring.size())
    Grow();
  _UDS_FRAME_EX& slot = ring[(head + count) & (ring.size() - 1)];
  std::memcpy(&slot.frame, &frame, sizeof slot.frame);
  slot.time = time;
  slot.addressBytes = addressBytes;
  ++count;
  OXEL_ASSERT(count <= ring.size());
}

void CANDriver::FrameQueue::PopFront(_UDS_FRAME_EX& out) {
  OXEL_ASSERT(count != 0 && count <= ring.size());
  out = ring[head];
  head = (head + 1) & (ring.size() - 1);
  --count;
  // After a flood, give the peak back and keep a modest reserve.
  if (count == 0 && ring.size() > kKeptCapacity) {
    Ring(kKeptCapacity).swap(ring);
    head = 0;
  }
}

void CANDriver::FrameQueue::Grow() {
  OXEL_ASSERT(count == ring.size()); // only a full ring grows
  Ring larger(std::max<size_t>(kInitialCapacity, ring.size() * 2));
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
      const uint32_t skip = element.addressBytes;
      entry.second(element.frame.data + skip, element.frame.len - skip, element.time);
    } catch (const std::exception& e) {
      TheLog().Write(LOG_ERROR, "receive handler %s failed: %s", entry.first.c_str(), e.what());
    } catch (...) {
      TheLog().Write(LOG_ERROR, "receive handler %s failed", entry.first.c_str());
    }
  }
}

CANDriver::TransmitConfig CANDriver::TransmitSnapshot() const {
  std::lock_guard<std::mutex> lock(configMutex);
  return config;
}

bool CANDriver::ValidFrameLength(uint32_t frameLen) {
  if (frameLen != 0 && frameLen <= kMaxFrameData)
    return true;
  TheLog().Write(LOG_ERROR, "invalid max_frame_len %u", frameLen);
  return false;
}

uint32_t CANDriver::Transmit(const uint8_t* data, uint32_t length) {
  if (length == 0)
    return 0;
  return TransmitBytes(TransmitSnapshot(), data, length);
}

uint32_t CANDriver::TransmitBytes(const TransmitConfig& snapshot, const uint8_t* data,
                                  uint32_t length) {
  const uint32_t frameLen = snapshot.address.max_frame_len;
  if (!ValidFrameLength(frameLen))
    return 1;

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
  uint32_t offset = 0;
  for (size_t i = 0; i < count; ++i) {
    _OXEL_FRAME& f = frames[i];
    std::memset(&f, 0, sizeof f);
    const uint32_t n = std::min(length - offset, frameLen);
    f.len = static_cast<uint8_t>(n);
    std::memcpy(f.data, data + offset, n);
    offset += n;
  }
  OXEL_ASSERT(offset == length); // every byte is in exactly one frame
  return Deliver(snapshot, frames, count);
}

uint32_t CANDriver::TransmitFrame(const uint8_t* data, uint32_t length,
                                  std::optional<uint8_t> frameType) {
  if (!ValidFrameLength(length))
    return 1;
  TransmitConfig snapshot = TransmitSnapshot();
  if (frameType)
    snapshot.address.frame_type = *frameType;
  _OXEL_FRAME frame;
  std::memset(&frame, 0, sizeof frame);
  frame.len = static_cast<uint8_t>(length);
  std::memcpy(frame.data, data, length);
  return Deliver(snapshot, &frame, 1);
}

uint32_t CANDriver::TransmitRecords(_OXEL_FRAME* frames, uint32_t count) {
  if (count == 0)
    return 0;
  const TransmitConfig snapshot = TransmitSnapshot();
  const uint32_t frameLen = snapshot.address.max_frame_len;
  if (!ValidFrameLength(frameLen))
    return 1;
  bool asCut = frames[count - 1].len != 0 && frames[count - 1].len <= frameLen;
  for (uint32_t i = 0; asCut && i + 1 < count; ++i)
    asCut = frames[i].len == frameLen;
  if (asCut)
    return Deliver(snapshot, frames, count);
  std::vector<uint8_t> bytes;
  for (uint32_t i = 0; i < count; ++i)
    bytes.insert(bytes.end(), frames[i].data,
                 frames[i].data + std::min<uint32_t>(frames[i].len, kMaxFrameData));
  if (bytes.empty())
    return 0;
  return TransmitBytes(snapshot, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

uint32_t CANDriver::Deliver(const TransmitConfig& snapshot, _OXEL_FRAME* frames, size_t count) {
  const bool trace = TheLog().IsOpen();
  const uint8_t type = snapshot.address.frame_type == 1 ? 1 : 0;
  for (size_t i = 0; i < count; ++i) {
    _OXEL_FRAME& f = frames[i];
    f.id = snapshot.address.src;
    f.type = type;
    if (trace)
      TheLog().Write(LOG_INFO, "Tx: %s", TraceHex(f.data, f.len).c_str());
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
