// SPDX-License-Identifier: MIT
// Periodic TesterPresent (3E 00 / 3E 80) on the instance's own keep-alive
// transport, on a thread of its own, so that it runs beside requests.
//
// Owns: the keep-alive thread (started by Start, joined by Stop); the
// transport belongs to Control.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "connectiongate.h"
#include "itransport.h"
#include "oxel.h"

namespace oxel {

class TesterPresent {
public:
  // With a gate, each request waits while the request transport sends a
  // segmented message on the keep-alive's identifier (see ConnectionGate).
  explicit TesterPresent(ITransport* transport, std::shared_ptr<ConnectionGate> gate = nullptr);
  virtual ~TesterPresent();
  TesterPresent(const TesterPresent&) = delete;
  TesterPresent& operator=(const TesterPresent&) = delete;

  // Starts, or restarts with new settings; the first request goes out at once.
  // Start and Stop may be called from several threads at once: they take
  // turns. From the keep-alive thread itself (the host's transmit callback
  // calling OXEL_SetTesterPresent) a restart is refused and logged, since the
  // thread cannot replace itself.
  void Start(const _OXEL_TESTER_PRESENT_PARAM* param);
  // Ends the keep-alive and joins its thread without waiting out the pause.
  // From the keep-alive thread itself it only asks the thread to end after
  // the callback returns; the next Start, Stop or the destructor joins it.
  void Stop();

  bool Running() const { return running.load(); }

private:
  void Run();
  bool OnKeepAliveThread() const;
  void AskToEnd();
  bool Ending() const { return !running.load(); }
  // One keep-alive request, outside any segmented message on its
  // identifier; false when it failed or the keep-alive is ending.
  bool SendRequest(const uint8_t* request, uint32_t len);

  ITransport* const transport;
  const std::shared_ptr<ConnectionGate> gate; // may be null
  std::mutex startStopMutex;                  // serialises Start and Stop; guards thread and param
  std::atomic<bool> running{false}; // cleared under mutex, so a pause about to begin sees it
  std::thread thread;               // guarded by startStopMutex: started by Start, joined by Stop
  std::mutex mutex;                 // guards the pause
  std::condition_variable cond;
  _OXEL_TESTER_PRESENT_PARAM param{}; // written by Start before the thread exists
};

} // namespace oxel
