// One instance: its transports, the session and the keep-alive, and the
// instance lock that serialises requests with parameter changes.
#pragma once

#include <cstdint>
#include <mutex>

#include "candriver.h"
#include "itransport.h"
#include "oxel.h"
#include "session.h"
#include "testerpresent.h"

namespace oxel {

class Control {
public:
  explicit Control(uint32_t type);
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

  // Ownership and wiring, set up by the constructor and torn down by Release.
  CANDriver* requestDriver = nullptr; // not owned
  CANDriver* testerDriver = nullptr;  // not owned
  ITransport* requestTransport = nullptr;
  Session* session = nullptr;
  ITransport* testerTransport = nullptr;
  TesterPresent* testerPresent = nullptr;
  const uint32_t type;

private:
  unsigned long long Id() const { return reinterpret_cast<unsigned long long>(this); }

  // Held by Request for the whole exchange and by SetParam and
  // SetTransmitHandler; recursive so the holder may take it again.
  std::recursive_mutex mutex;
};

// The word the end-of-request line prints for a status code.
const char* StatusWord(uint8_t status);

} // namespace oxel
