// SPDX-License-Identifier: MIT
// One instance: its transports, the session and the keep-alive, and the
// instance lock that serialises requests with parameter changes.
//
// Owns: the request transport (behind its Session), the keep-alive transport
// and the TesterPresent. Threads: the host's threads that call the exported
// functions; Request holds the instance lock for the whole exchange.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "candriver.h"
#include "itransport.h"
#include "oxel.h"
#include "session.h"
#include "testerpresent.h"

namespace oxel {

class Control {
public:
  using TransportFactory = std::function<std::unique_ptr<ITransport>()>;

  explicit Control(uint32_t type);
  // The same, with the request transport made by `makeRequestTransport`
  // instead of a CANTransport: the seam through which a test puts a transport
  // of its own under the instance.
  Control(uint32_t type, const TransportFactory& makeRequestTransport);
  virtual ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // Stops and joins every thread of the instance (the keep-alive, then the
  // dispatch threads of both drivers), then deletes the tester transport,
  // the session and the request transport, in that order (the last joins
  // its idle sender thread). Idempotent. The caller makes sure that no other
  // call on the instance is running.
  void Release();

  // The first step of OXEL_Release, while other calls may still be running:
  // from now on a request that has not begun its exchange ends at once as
  // cancelled, and a running one is cancelled as by OXEL_Stop (without
  // its log line).
  void BeginRelease();
  // Cancels a running request again without a log line: a request that was
  // just starting may have cleared the first cancel.
  void CancelRequest();
  // True while this thread is inside the host's transmit callback of this
  // instance (on a library thread, or on the host's thread during a call).
  bool CallingHostOnThisThread() const;

  void Request(const _OXEL_REQUEST* request, _OXEL_RESPONSE* response);
  void Stop();
  void SetParam(uint8_t type, void* param);
  void SetTransmitHandler(void* ctx, OXEL_TRANSMIT_HANDLER handler);
  void OnReceive(const _OXEL_FRAME* frame);
  void SetTesterPresent(uint8_t enable, const _OXEL_TESTER_PRESENT_PARAM* param);
  bool StartAloneFlowControl(uint32_t src, uint32_t dst);
  void StopAloneFlowControl();

  const uint32_t type;

private:
  friend struct ControlProbe; // tests

  // Ownership and wiring, set up by the constructor and torn down by Release.
  CANDriver* requestDriver = nullptr; // not owned
  CANDriver* testerDriver = nullptr;  // not owned
  ITransport* requestTransport = nullptr;
  Session* session = nullptr;
  ITransport* testerTransport = nullptr;
  TesterPresent* testerPresent = nullptr;

  // Installed on both drivers in place of the host's callback: it marks the
  // thread as inside this instance's callback, then calls the host's.
  static uint32_t TransmitThroughHost(void* self, const _OXEL_FRAME* frames, uint32_t count);

  unsigned long long Id() const { return reinterpret_cast<unsigned long long>(this); }
  bool AcceptAddressing(const void* param) const;

  // Held by Request for the whole exchange and by SetParam and
  // SetTransmitHandler; recursive so the holder may take it again.
  std::recursive_mutex mutex;

  std::mutex handlerMutex;                     // guards hostContext and hostHandler
  void* hostContext = nullptr;                 // guarded by handlerMutex
  OXEL_TRANSMIT_HANDLER hostHandler = nullptr; // guarded by handlerMutex

  std::atomic<bool> released{false}; // set by BeginRelease, read by Request

  // Alone flow control started while a request runs acts when it ends.
  void RequestBegins();
  void RequestEnds();
  void ApplyAloneFlowControl(_OXEL_ADDRESS_PARAM address);
  std::mutex aloneMutex;
  bool requestRunning = false;                     // guarded by aloneMutex
  std::optional<_OXEL_ADDRESS_PARAM> waitingAlone; // guarded by aloneMutex
};

// The word the end-of-request line prints for a status code.
const char* StatusWord(uint8_t status);

} // namespace oxel
