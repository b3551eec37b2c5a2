#include "control.h"

#include <cstring>

#include "cantransport.h"
#include "log.h"

namespace oxel {

const char* StatusWord(uint8_t status) {
  switch (status) {
  case OXEL_STATUS_OK:
    return "OK";
  case OXEL_STATUS_TIMEOUT:
    return "timeout";
  case OXEL_STATUS_SEND_FAIL:
    return "send fail";
  case OXEL_STATUS_CANCEL:
    return "cancel";
  case OXEL_STATUS_SUPPRESS_RESPONSE:
    return "suppress response";
  case OXEL_STATUS_OTHER_ERROR:
    return "other error";
  default:
    return "";
  }
}

Control::Control(uint32_t instanceType)
    : Control(instanceType, [] { return std::make_unique<CANTransport>(); }) {}

Control::Control(uint32_t instanceType, const TransportFactory& makeRequestTransport)
    : type(instanceType) {
  TheLog().Write(LOG_INFO, "create instance 0x%llx", Id());
  if (type != 0)
    return;
  try {
    requestTransport = makeRequestTransport().release();
    session = new Session(requestTransport);
    requestDriver = requestTransport->GetDriver();
    testerTransport = new CANTransport();
    testerPresent = new TesterPresent(testerTransport);
    testerDriver = testerTransport->GetDriver();
  } catch (...) {
    Release();
    throw;
  }
}

Control::~Control() {
  Release();
  TheLog().Write(LOG_INFO, "delete instance 0x%llx", Id());
}

void Control::Release() {
  if (testerPresent) {
    testerPresent->Stop();
    delete testerPresent;
    testerPresent = nullptr;
  }
  if (testerTransport) {
    delete testerTransport;
    testerTransport = nullptr;
    testerDriver = nullptr;
  }
  if (session) {
    delete session;
    session = nullptr;
  }
  if (requestTransport) {
    delete requestTransport;
    requestTransport = nullptr;
    requestDriver = nullptr;
  }
}

void Control::Request(const _OXEL_REQUEST* request, _OXEL_RESPONSE* response) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  if (!session)
    return;

  // Frames reach the request transport only while this flag is up; it comes
  // down however the exchange ends.
  struct RequestingScope {
    CANDriver* driver;
    explicit RequestingScope(CANDriver* d) : driver(d) {
      if (driver)
        driver->requesting.store(true);
    }
    ~RequestingScope() {
      if (driver)
        driver->requesting.store(false);
    }
  } requesting(requestDriver);

  _OXEL_REQUEST r;
  std::memcpy(&r, request, sizeof r);
  TheLog().Write(LOG_INFO, "instance 0x%llx, start request, src=%X, dst=%X, sid=%X, sups=%d", Id(),
                 r.src, r.dst, r.sid, r.sups);
  session->Request(request, response);
  TheLog().Write(LOG_INFO, "instance 0x%llx, end request, src=%X, dst=%X, sid=%X, response=%s",
                 Id(), r.src, r.dst, r.sid, StatusWord(response->status));
}

void Control::Stop() {
  TheLog().Write(LOG_INFO, "instance 0x%llx, stop instances", Id());
  if (session)
    session->Stop();
}

void Control::SetParam(uint8_t paramType, void* param) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  const auto* bytes = static_cast<const uint8_t*>(param);
  if (session) {
    // The first bytes of whatever record came, read as a session record.
    const unsigned requestTimeout = bytes[0] | (bytes[1] << 8);
    TheLog().Write(LOG_INFO, "instance 0x%llx, set session param, request timeout = %dms", Id(),
                   static_cast<int>(requestTimeout));
    session->SetParam(paramType, param);
  }
  if (testerTransport) {
    TheLog().Write(LOG_INFO, "instance 0x%llx, set trans param, version = %s", Id(),
                   bytes[0] == 1 ? "2016" : "2004");
    testerTransport->SetParam(paramType, param);
  }
}

void Control::SetTransmitHandler(void* ctx, OXEL_TRANSMIT_HANDLER handler) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  TheLog().Write(LOG_INFO, "instance 0x%llx, set transmit handler", Id());
  if (requestDriver)
    requestDriver->SetTransmitHandler(ctx, handler);
  if (testerDriver)
    testerDriver->SetTransmitHandler(ctx, handler);
}

void Control::OnReceive(const _OXEL_FRAME* frame) {
  if (requestDriver)
    requestDriver->OnReceive(frame);
}

void Control::SetTesterPresent(uint8_t enable, const _OXEL_TESTER_PRESENT_PARAM* param) {
  TheLog().Write(LOG_INFO, "instance 0x%llx, set tester present, %s", Id(),
                 enable ? "start" : "stop");
  if (!testerPresent)
    return;
  if (enable)
    testerPresent->Start(param);
  else
    testerPresent->Stop();
}

bool Control::StartAloneFlowControl(uint32_t src, uint32_t dst) {
  if (!session || !requestDriver)
    return false;
  TheLog().Write(LOG_INFO, "instance 0x%llx, Start Alone Flow Control", Id());
  _OXEL_ADDRESS_PARAM address{};
  address.src = src;
  address.dst = dst;
  requestTransport->SetParam(OXEL_PARAM_ADDRESS, &address);
  requestDriver->alone_flow_control.store(true);
  return true;
}

void Control::StopAloneFlowControl() {
  if (!requestDriver)
    return;
  TheLog().Write(LOG_INFO, "instance 0x%llx, Stop Alone Flow Control", Id());
  requestDriver->alone_flow_control.store(false);
}

} // namespace oxel
