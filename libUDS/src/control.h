// One instance: its transports, the session and the keep-alive, and the
// instance lock that serialises requests with parameter changes.
//
// Owns: the request transport (behind its Session), the keep-alive transport
// and the TesterPresent. Threads: the host's threads that call the exported
// functions; Request holds the instance lock for the whole exchange.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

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

  // Stops the keep-alive, then deletes the tester transport, the session and
  // the request transport, in that order. Idempotent.
  void Release();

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

  unsigned long long Id() const { return reinterpret_cast<unsigned long long>(this); }

  // Held by Request for the whole exchange and by SetParam and
  // SetTransmitHandler; recursive so the holder may take it again.
  std::recursive_mutex mutex;
};

// The word the end-of-request line prints for a status code.
const char* StatusWord(uint8_t status);

} // namespace oxel
