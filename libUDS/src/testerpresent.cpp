// SPDX-License-Identifier: MIT
#include "testerpresent.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>

#include "log.h"
#include "oxelassert.h"
#include "oxelclock.h"

namespace oxel {

namespace {

constexpr uint8_t kTesterPresentSid = 0x3E;
constexpr uint8_t kZeroSubFunction = 0x00;
// Bit 7 of the sub-function: the server sends no positive response.
constexpr uint8_t kSuppressPositiveResponse = 0x80;

// The TesterPresent whose keep-alive runs on this thread, if any: lets Start
// and Stop tell a call from the thread's own transmit callback, which must
// neither wait for the thread-order lock nor join the thread it runs on.
thread_local const TesterPresent* tKeepAliveOfThisThread = nullptr;

} // namespace

TesterPresent::TesterPresent(ITransport* keepAliveTransport,
                             std::shared_ptr<ConnectionGate> connectionGate)
    : transport(keepAliveTransport), gate(std::move(connectionGate)) {
  OXEL_ASSERT(transport != nullptr);
}

TesterPresent::~TesterPresent() {
  Stop();
}

bool TesterPresent::OnKeepAliveThread() const {
  return tKeepAliveOfThisThread == this;
}

void TesterPresent::AskToEnd() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    running.store(false);
  }
  cond.notify_all();
  if (gate)
    gate->WithdrawSingle();
}

bool TesterPresent::SendRequest(const uint8_t* request, uint32_t len) {
  OXEL_ASSERT(OnKeepAliveThread()); // the gate knows one keep-alive thread
  if (!gate)
    return transport->Send(request, len) == 0;
  if (!gate->EnterSingle(param.src, [this] { return Ending(); }))
    return false;
  struct Leave {
    ConnectionGate& gate;
    ~Leave() { gate.LeaveSingle(); }
  } leave{*gate};
  return transport->Send(request, len) == 0;
}

void TesterPresent::Start(const _OXEL_TESTER_PRESENT_PARAM* settings) {
  if (OnKeepAliveThread()) {
    TheLog().Write(LOG_ERROR, "tester present: restart from its own thread refused");
    return;
  }
  OXEL_ASSERT(settings != nullptr); // OXEL_SetTesterPresent refuses a null record
  std::lock_guard<std::mutex> serial(startStopMutex);
  // Also joins a thread that ended by a failed send and left running set.
  AskToEnd();
  if (thread.joinable())
    thread.join();
  std::memcpy(&param, settings, sizeof param);
  running.store(true);
  try {
    thread = std::thread(&TesterPresent::Run, this);
  } catch (...) {
    running.store(false);
    throw;
  }
}

void TesterPresent::Stop() {
  if (OnKeepAliveThread()) {
    AskToEnd();
    return;
  }
  std::lock_guard<std::mutex> serial(startStopMutex);
  AskToEnd();
  if (thread.joinable())
    thread.join();
}

void TesterPresent::Run() {
  tKeepAliveOfThisThread = this;
  // However the thread ends, a segmented request waits for none of its
  // frames any more.
  struct Withdraw {
    ConnectionGate* gate;
    ~Withdraw() {
      if (gate)
        gate->WithdrawSingle();
    }
  } withdraw{gate.get()};
  try {
    _OXEL_ADDRESS_PARAM address{};
    address.src = param.src;
    transport->SetParam(OXEL_PARAM_ADDRESS, &address);

    const uint8_t request[2] = {kTesterPresentSid,
                                param.sups ? kSuppressPositiveResponse : kZeroSubFunction};
    if (Ending())
      return;
    for (;;) {
      // A failed send ends the keep-alive; the driver has logged why. The
      // pause runs from the send's return, so after a wait for a segmented
      // message the period continues from there.
      if (!SendRequest(request, sizeof request))
        return;
      // The steady clock: a change of the wall clock does not move the pause.
      const SteadyTime deadline = SteadyNow() + std::chrono::milliseconds(param.period_ms);
      // The gate learns when the next request falls due: if a segmented
      // message on its identifier holds it back past then, the next such
      // message lets it go first (see ConnectionGate).
      if (gate)
        gate->ExpectSingle(param.src, deadline, [this] { return Ending(); });
      std::unique_lock<std::mutex> lock(mutex);
      WaitUntil(cond, lock, deadline, [this] { return Ending(); });
      if (Ending())
        return;
    }
  } catch (const std::exception& e) {
    TheLog().Write(LOG_ERROR, "tester present failed: %s", e.what());
  } catch (...) {
    TheLog().Write(LOG_ERROR, "tester present failed");
  }
}

} // namespace oxel
