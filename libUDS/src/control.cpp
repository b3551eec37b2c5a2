// SPDX-License-Identifier: MIT
#include "control.h"

#include <cstring>

#include "cantransport.h"
#include "log.h"
#include "oxelassert.h"

namespace oxel {

namespace {

// The chain of instances whose transmit callback this thread is inside,
// innermost first (a callback of one instance may call into another).
struct CallbackScope {
  explicit CallbackScope(const Control* control) : instance(control), outer(top) { top = this; }
  ~CallbackScope() { top = outer; }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

  static thread_local const CallbackScope* top;
  const Control* const instance;
  const CallbackScope* const outer;
};

thread_local const CallbackScope* CallbackScope::top = nullptr;

} // namespace

const char* StatusWord(uint8_t status) {
  struct Word {
    uint8_t status;
    const char* word;
  };
#define OXEL_WORD_ROW(code, word) {code, word},
  static constexpr Word kWords[] = {OXEL_STATUS_WORDS(OXEL_WORD_ROW)};
#undef OXEL_WORD_ROW
  for (const Word& w : kWords)
    if (w.status == status)
      return w.word;
  return "";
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
    // The keep-alive's transport receives nothing: each of its requests is
    // one frame of the length and type it was encoded with, behind its own
    // address byte under extended or mixed addressing.
    testerTransport =
        new CANTransport(CANTransport::FrameTypeFrom::Encoding, TransportRole::KeepAlive);
    // The keep-alive stays out of the request transport's segmented messages
    // on its identifier (a transport a test puts in has no such messages).
    auto gate = std::make_shared<ConnectionGate>();
    if (auto* transport = dynamic_cast<CANTransport*>(requestTransport))
      transport->UseConnectionGate(gate);
    testerPresent = new TesterPresent(testerTransport, gate);
    testerDriver = testerTransport->GetDriver();
    // Two drivers: frames received for requests never reach the keep-alive's.
    OXEL_ASSERT(testerDriver != nullptr && requestDriver != testerDriver);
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
  // Every library thread of the instance ends before anything it may use is
  // deleted: the keep-alive first (it sends through the tester driver), then
  // the dispatch threads, which may be inside the host's callback sending a
  // flow control frame.
  if (testerPresent)
    testerPresent->Stop();
  if (requestDriver)
    requestDriver->Shutdown();
  if (testerDriver)
    testerDriver->Shutdown();
  if (testerPresent) {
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

void Control::BeginRelease() {
  released.store(true);
  CancelRequest();
}

void Control::CancelRequest() {
  if (session)
    session->Stop();
}

bool Control::CallingHostOnThisThread() const {
  for (const CallbackScope* scope = CallbackScope::top; scope; scope = scope->outer)
    if (scope->instance == this)
      return true;
  return false;
}

uint32_t Control::TransmitThroughHost(void* self, const _OXEL_FRAME* frames, uint32_t count) {
  OXEL_ASSERT(self != nullptr && frames != nullptr && count != 0); // the drivers' calls
  auto* control = static_cast<Control*>(self);
  void* context;
  OXEL_TRANSMIT_HANDLER handler;
  {
    std::lock_guard<std::mutex> lock(control->handlerMutex);
    context = control->hostContext;
    handler = control->hostHandler;
  }
  if (!handler)
    return 1; // swapped for none after the driver chose this callback
  const CallbackScope scope(control);
  return handler(context, frames, count);
}

void Control::Request(const _OXEL_REQUEST* request, _OXEL_RESPONSE* response) {
  OXEL_ASSERT(request != nullptr && response != nullptr); // OXEL_Request refuses null records
  std::lock_guard<std::recursive_mutex> lock(mutex);
  if (!session)
    return;
  if (released.load()) {
    // Waited for the lock while the instance was being released: ends as a
    // request cancelled before it began.
    std::memset(response, 0, sizeof *response);
    response->positive = 1;
    response->status = OXEL_STATUS_CANCEL;
    return;
  }

  // Frames reach the request transport only while this flag is up; it comes
  // down however the exchange ends, after a start of alone flow control
  // that waited for the end has acted.
  struct RequestingScope {
    Control& control;
    explicit RequestingScope(Control& c) : control(c) {
      control.RequestBegins();
      if (control.requestDriver)
        control.requestDriver->requesting.store(true);
    }
    ~RequestingScope() {
      control.RequestEnds();
      if (control.requestDriver)
        control.requestDriver->requesting.store(false);
    }
  } requesting(*this);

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

// A record of an unknown addressing mode is refused here, once for both
// transports: the setting in force stays.
bool Control::AcceptAddressing(const void* param) const {
  _OXEL_ADDRESSING_PARAM addressing;
  std::memcpy(&addressing, param, sizeof addressing);
  if (!ValidAddressing(addressing)) {
    TheLog().Write(LOG_ERROR, "instance 0x%llx, addressing mode %u refused, the setting stays",
                   Id(), addressing.mode);
    return false;
  }
  TheLog().Write(LOG_INFO,
                 "instance 0x%llx, set addressing param, mode = %u, ta = %02X, sa = %02X, ae = "
                 "%02X, tester present = %02X",
                 Id(), addressing.mode, addressing.target_address, addressing.source_address,
                 addressing.address_extension, addressing.tester_present_address);
  return true;
}

void Control::SetParam(uint8_t paramType, void* param) {
  OXEL_ASSERT(param != nullptr); // OXEL_SetParam refuses a null record
  std::lock_guard<std::recursive_mutex> lock(mutex);
  const auto* bytes = static_cast<const uint8_t*>(param);
  if (paramType == OXEL_PARAM_ADDRESSING && type == 0 && !AcceptAddressing(param))
    return;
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
  {
    std::lock_guard<std::mutex> handlerLock(handlerMutex);
    hostContext = ctx;
    hostHandler = handler;
  }
  // The drivers call the host through this instance, so that a call back
  // into the library can tell that it comes from inside a callback. A null
  // handler stays null: the drivers report the missing callback themselves.
  void* const driverContext = handler ? this : ctx;
  const OXEL_TRANSMIT_HANDLER driverHandler = handler ? &Control::TransmitThroughHost : nullptr;
  if (requestDriver)
    requestDriver->SetTransmitHandler(driverContext, driverHandler);
  if (testerDriver)
    testerDriver->SetTransmitHandler(driverContext, driverHandler);
}

void Control::OnReceive(const _OXEL_FRAME* frame) {
  OXEL_ASSERT(frame != nullptr); // OXEL_OnReceive refuses a null frame
  if (requestDriver)
    requestDriver->OnReceive(frame);
}

void Control::SetTesterPresent(uint8_t enable, const _OXEL_TESTER_PRESENT_PARAM* param) {
  OXEL_ASSERT(!enable || param != nullptr); // OXEL_SetTesterPresent refuses a start without one
  TheLog().Write(LOG_INFO, "instance 0x%llx, set tester present, %s", Id(),
                 enable ? "start" : "stop");
  if (!testerPresent)
    return;
  if (enable)
    testerPresent->Start(param);
  else
    testerPresent->Stop();
}

void Control::RequestBegins() {
  std::lock_guard<std::mutex> lock(aloneMutex);
  requestRunning = true;
}

// Runs from a destructor at the end of Request: a failure to apply the
// waiting start (the new configuration's allocation) is logged, not thrown,
// since an exception there would end the host's process.
void Control::RequestEnds() {
  std::lock_guard<std::mutex> lock(aloneMutex);
  requestRunning = false;
  if (!waitingAlone)
    return;
  try {
    ApplyAloneFlowControl(*waitingAlone);
  } catch (...) {
    TheLog().Write(LOG_ERROR, "instance 0x%llx, Alone Flow Control could not start", Id());
  }
  waitingAlone.reset();
}

void Control::ApplyAloneFlowControl(_OXEL_ADDRESS_PARAM address) {
  OXEL_ASSERT(requestTransport && requestDriver); // only an instance with a session starts it
  requestTransport->SetParam(OXEL_PARAM_ADDRESS, &address);
  requestDriver->alone_flow_control.store(true);
}

// A running request keeps the identifiers it set and its flow control: the
// new identifiers would make the driver refuse the request's answer. The
// start acts when the request ends.
bool Control::StartAloneFlowControl(uint32_t src, uint32_t dst) {
  if (!session || !requestDriver)
    return false;
  TheLog().Write(LOG_INFO, "instance 0x%llx, Start Alone Flow Control", Id());
  _OXEL_ADDRESS_PARAM address{};
  address.src = src;
  address.dst = dst;
  std::lock_guard<std::mutex> lock(aloneMutex);
  if (requestRunning) {
    TheLog().Write(LOG_INFO, "instance 0x%llx, Alone Flow Control waits for the request to end",
                   Id());
    waitingAlone = address;
    return true;
  }
  ApplyAloneFlowControl(address);
  return true;
}

// Clearing the flag does not touch a running request (its own flag keeps
// the driver open); a start that waits for the request's end is dropped.
void Control::StopAloneFlowControl() {
  if (!requestDriver)
    return;
  TheLog().Write(LOG_INFO, "instance 0x%llx, Stop Alone Flow Control", Id());
  std::lock_guard<std::mutex> lock(aloneMutex);
  waitingAlone.reset();
  requestDriver->alone_flow_control.store(false);
}

} // namespace oxel
