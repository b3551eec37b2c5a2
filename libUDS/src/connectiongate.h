// SPDX-License-Identifier: MIT
// One message at a time on one connection, between the two transports of an
// instance that may send on the same identifier: the request transport and
// the keep-alive's. ISO 15765-2 receivers end a reception when a single
// frame arrives on its identifier, so under OXEL_OPTION_ISO_STRICT a
// segmented message of the request transport keeps the keep-alive's single
// frames on that identifier back until its last frame is out.
//
// Fair both ways: a segmented message waits for at most one keep-alive frame
// (one transmit call), and a keep-alive frame held back by one message goes
// out before the next message on its identifier begins, so messages that
// follow each other cannot starve it.
//
// Owns nothing; shared by Control, the request transport and the
// TesterPresent. Threads: the request's sending thread, the keep-alive
// thread, and the threads that stop either (Wake, WithdrawSingle).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "oxelclock.h"

namespace oxel {

class ConnectionGate {
public:
  // Polled under the gate's lock after every wake-up: true ends the wait.
  // Whoever makes it true calls Wake (or WithdrawSingle) afterwards.
  using Stopping = std::function<bool()>;

  // Held for the whole of a segmented message sent on `id`; a null gate
  // holds nothing. Before the message begins it waits for one keep-alive
  // frame on `id` at most: the one already in the host's transmit callback,
  // or else the one that came due while the previous segmented message held
  // `id` (it goes first). Never for a keep-alive that merely came due. A
  // stop (`stopping`) ends the wait: the message must then not begin.
  class Segmented {
  public:
    Segmented(ConnectionGate* gate, uint32_t id, const Stopping& stopping);
    ~Segmented();
    Segmented(const Segmented&) = delete;
    Segmented& operator=(const Segmented&) = delete;

    // The wait ended for a stop: nothing of the message may be sent.
    bool Stopped() const { return stopped; }

  private:
    ConnectionGate* const gate;
    const uint32_t id;
    bool stopped = false;
  };

  // The keep-alive's side. Its next frame on `id` falls due at `due`
  // (ignored once `stopping` is true, so an ending keep-alive leaves no
  // expectation behind).
  void ExpectSingle(uint32_t id, SteadyTime due, const Stopping& stopping);
  // Around each of its frames: waits while a segmented message on `id` is
  // under way, unless that message gave it its turn, until `stopping` says
  // so (after a Wake). False when it ended for a stop; then no Leave follows.
  bool EnterSingle(uint32_t id, const Stopping& stopping);
  void LeaveSingle();
  // The keep-alive ends (it will not come to the gate again): its expected
  // frame and a turn given to it are dropped, and every waiter looks again.
  void WithdrawSingle();
  // Makes every waiter look at its `stopping` again.
  void Wake();

private:
  friend struct ConnectionGateProbe; // tests

  // Whether the keep-alive's expected frame on `id` came due before the
  // last segmented message on `id` ended: that message held it back.
  bool HeldBackByLastMessage(uint32_t id) const;

  struct Expected {
    uint32_t id;
    SteadyTime due;
  };
  struct Ended {
    uint32_t id;
    SteadyTime at;
  };

  std::mutex mutex;
  std::condition_variable cond;
  std::optional<uint32_t> segmentedId; // guarded by mutex: a segmented message on this id
  std::optional<Ended> lastSegmented;  // guarded by mutex: how the last one ended
  std::optional<uint32_t> singleId;    // guarded by mutex: a keep-alive frame in the host's hands
  std::optional<Expected> expected;    // guarded by mutex: the keep-alive's next frame
  bool turn = false; // guarded by mutex: the expected frame goes before the segmented message
};

} // namespace oxel
