#include "connectiongate.h"

namespace oxel {

ConnectionGate::Segmented::Segmented(ConnectionGate* connectionGate, uint32_t id,
                                     const Stopping& stopping)
    : gate(connectionGate) {
  if (!gate)
    return;
  std::unique_lock<std::mutex> lock(gate->mutex);
  // Claimed before the wait: from here no keep-alive frame on `id` enters,
  // so the wait is for the one already in the host's hands, not also for
  // the next that comes due meanwhile (a short period would otherwise get
  // in again and again before this thread runs).
  gate->segmentedId = id;
  gate->cond.wait(lock, [&] { return gate->singleId != id || stopping(); });
  stopped = stopping();
}

ConnectionGate::Segmented::~Segmented() {
  if (!gate)
    return;
  {
    std::lock_guard<std::mutex> lock(gate->mutex);
    gate->segmentedId.reset();
  }
  gate->cond.notify_all();
}

bool ConnectionGate::EnterSingle(uint32_t id, const Stopping& stopping) {
  std::unique_lock<std::mutex> lock(mutex);
  cond.wait(lock, [&] { return segmentedId != id || stopping(); });
  if (stopping())
    return false;
  singleId = id;
  return true;
}

void ConnectionGate::LeaveSingle() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    singleId.reset();
  }
  cond.notify_all();
}

void ConnectionGate::Wake() {
  // Under the lock: a waiter that has just found its `stopping` false is
  // inside its wait before the notice comes.
  std::lock_guard<std::mutex> lock(mutex);
  cond.notify_all();
}

} // namespace oxel
