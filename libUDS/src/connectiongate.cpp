// SPDX-License-Identifier: MIT
#include "connectiongate.h"

#include "oxelassert.h"

namespace oxel {

ConnectionGate::Segmented::Segmented(ConnectionGate* connectionGate, uint32_t messageId,
                                     const Stopping& stopping)
    : gate(connectionGate), id(messageId) {
  if (!gate)
    return;
  std::unique_lock<std::mutex> lock(gate->mutex);
  // Segmented messages come from the request transport, one at a time under
  // the instance lock.
  OXEL_ASSERT(!gate->segmentedId);
  // Claimed before the wait: from here no keep-alive frame on `id` that
  // comes due enters, so the wait is for one frame at most, not also for the
  // next that comes due meanwhile (a short period would otherwise get in
  // again and again before this thread runs).
  gate->segmentedId = id;
  // A keep-alive frame that the last message held back goes first: with
  // messages back to back the keep-alive thread would otherwise find the
  // identifier claimed again every time it wakes.
  if (gate->HeldBackByLastMessage(id)) {
    gate->turn = true;
    gate->cond.notify_all();
  }
  gate->cond.wait(lock, [&] { return (!gate->turn && gate->singleId != id) || stopping(); });
  stopped = stopping();
}

ConnectionGate::Segmented::~Segmented() {
  if (!gate)
    return;
  {
    std::lock_guard<std::mutex> lock(gate->mutex);
    gate->segmentedId.reset();
    gate->lastSegmented = Ended{id, SteadyNow()};
  }
  gate->cond.notify_all();
}

bool ConnectionGate::HeldBackByLastMessage(uint32_t id) const {
  return expected && expected->id == id && lastSegmented && lastSegmented->id == id &&
         expected->due <= lastSegmented->at;
}

void ConnectionGate::ExpectSingle(uint32_t id, SteadyTime due, const Stopping& stopping) {
  std::lock_guard<std::mutex> lock(mutex);
  OXEL_ASSERT(!singleId); // between two frames of the keep-alive, never during one
  if (!stopping())
    expected = Expected{id, due};
}

bool ConnectionGate::EnterSingle(uint32_t id, const Stopping& stopping) {
  std::unique_lock<std::mutex> lock(mutex);
  OXEL_ASSERT(!singleId); // one keep-alive thread, one frame at a time
  cond.wait(lock, [&] { return segmentedId != id || turn || stopping(); });
  if (stopping())
    return false;
  turn = false;
  expected.reset();
  singleId = id;
  return true;
}

void ConnectionGate::LeaveSingle() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    OXEL_ASSERT(singleId);
    singleId.reset();
  }
  cond.notify_all();
}

void ConnectionGate::WithdrawSingle() {
  // Notified under the lock, as by Wake.
  std::lock_guard<std::mutex> lock(mutex);
  expected.reset();
  turn = false;
  cond.notify_all();
}

void ConnectionGate::Wake() {
  // Under the lock: a waiter that has just found its `stopping` false is
  // inside its wait before the notice comes.
  std::lock_guard<std::mutex> lock(mutex);
  cond.notify_all();
}

} // namespace oxel
