// SPDX-License-Identifier: MIT
// The tests' one way into the inner state of the library's classes: each
// class names its probe as a friend, and only tests define it.
#pragma once

#include <cstdint>
#include <mutex>

#include "cantransport.h"
#include "connectiongate.h"
#include "control.h"
#include "oxelclock.h"

namespace oxel {

struct ControlProbe {
  static ITransport* RequestTransport(Control& c) { return c.requestTransport; }
  static ITransport* TesterTransport(Control& c) { return c.testerTransport; }
  static CANDriver* RequestDriver(Control& c) { return c.requestDriver; }
  static CANDriver* TesterDriver(Control& c) { return c.testerDriver; }
};

struct TransportProbe {
  static Receiver& ReceiverOf(CANTransport& t) { return *t.receiver; }
  static Transmittor& TransmittorOf(CANTransport& t) { return *t.transmitter; }
  // Whether a complete message waits for the request exchange to look at it.
  static bool MessageQueued(CANTransport& t) {
    std::lock_guard<std::recursive_mutex> lock(t.queueMutex);
    return !t.responseQueue.empty();
  }
  // A request-thread value: read it on the thread that made the requests.
  static size_t ResponseBufferCapacity(const CANTransport& t) {
    return t.responseBuffer.capacity();
  }
};

// Dispatch-thread values: read them while the dispatch thread is quiet.
struct ReceiverProbe {
  static uint32_t MessageLength(const Receiver& r) { return r.messageLength; }
  static uint32_t Received(const Receiver& r) { return r.received; }
  static uint32_t FlowStep(const Receiver& r) { return r.flowStep; }
  static size_t BufferCapacity(const Receiver& r) { return r.buffer.capacity(); }
};

struct TransmittorProbe {
  // The last flow control frame handed over, as the worker would take it.
  struct HandedOver {
    uint64_t count; // hand-overs so far
    uint64_t taken; // hand-overs the worker has acted on
    uint32_t status;
    uint8_t blockSize;
    uint8_t stMin;
    bool operator==(const HandedOver& o) const {
      return count == o.count && taken == o.taken && status == o.status &&
             blockSize == o.blockSize && stMin == o.stMin;
    }
  };

  static uint32_t Step(const Transmittor& t) {
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.step;
  }
  static HandedOver LastFlowControl(const Transmittor& t) {
    std::lock_guard<std::mutex> lock(t.mutex);
    return {t.flowControl.handedOver, t.flowControl.taken, t.flowControl.status,
            t.flowControl.blockSize, t.flowControl.stMin};
  }
};

struct ConnectionGateProbe {
  // A segmented message has claimed `id`: it is under way or waits for a
  // keep-alive frame.
  static bool Claimed(ConnectionGate& g, uint32_t id) {
    std::lock_guard<std::mutex> lock(g.mutex);
    return g.segmentedId == id;
  }
  // The keep-alive's next frame on `id` is expected and due by now.
  static bool SingleDue(ConnectionGate& g, uint32_t id) {
    std::lock_guard<std::mutex> lock(g.mutex);
    return g.expected && g.expected->id == id && g.expected->due <= SteadyNow();
  }
};

struct CANDriverProbe {
  // Callers waiting in HandleQueuedNow for the dispatch thread.
  static uint32_t QueuedWaiters(CANDriver& d) {
    std::lock_guard<std::mutex> lock(d.queueMutex);
    return d.drainWaiters;
  }
};

} // namespace oxel
