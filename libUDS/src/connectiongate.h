// One message at a time on one connection, between the two transports of an
// instance that may send on the same identifier: the request transport and
// the keep-alive's. ISO 15765-2 receivers end a reception when a single
// frame arrives on its identifier, so under OXEL_OPTION_ISO_STRICT a
// segmented message of the request transport keeps the keep-alive's single
// frames on that identifier back until its last frame is out.
//
// Owns nothing; shared by Control, the request transport and the
// TesterPresent. Threads: the request's sending thread and the keep-alive
// thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace oxel {

class ConnectionGate {
public:
  // Polled under the gate's lock after every wake-up: true ends the wait.
  // Whoever makes it true calls Wake afterwards.
  using Stopping = std::function<bool()>;

  // Held for the whole of a segmented message sent on `id`; a null gate
  // holds nothing. Waits only for a keep-alive frame on `id` that is already
  // in the host's transmit callback (one call), so that the host cannot put
  // it behind the first frame; never for a keep-alive that is due. A stop
  // (`stopping`) ends the wait: the message must then not begin.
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
    bool stopped = false;
  };

  // The keep-alive's side, around each of its frames: waits while a
  // segmented message on `id` is under way, until `stopping` says so (after
  // a Wake). False when it ended for a stop; then no Leave follows.
  bool EnterSingle(uint32_t id, const Stopping& stopping);
  void LeaveSingle();
  // Makes every waiter look at its `stopping` again.
  void Wake();

private:
  friend struct ConnectionGateProbe; // tests

  std::mutex mutex;
  std::condition_variable cond;
  std::optional<uint32_t> segmentedId; // guarded by mutex: a segmented message on this id
  std::optional<uint32_t> singleId;    // guarded by mutex: a keep-alive frame in the host's hands
};

} // namespace oxel
