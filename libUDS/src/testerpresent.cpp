// SPDX-License-Identifier: MIT
#include "testerpresent.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>

#include "log.h"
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
    : transport(keepAliveTransport), gate(std::move(connectionGate)) {}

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
    gate->Wake();
}

bool TesterPresent::SendRequest(const uint8_t* request, uint32_t len) {
  if (!gate)
    return transport->Send(request, len) == 0;
  if (!gate->EnterSingle(param.src, [this] { return !running.load(); }))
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
  try {
    _OXEL_ADDRESS_PARAM address{};
    address.src = param.src;
    transport->SetParam(OXEL_PARAM_ADDRESS, &address);

    const uint8_t request[2] = {kTesterPresentSid,
                                param.sups ? kSuppressPositiveResponse : kZeroSubFunction};
    if (!running.load())
      return;
    for (;;) {
      // A failed send ends the keep-alive; the driver has logged why. The
      // pause runs from the send's return, so after a wait for a segmented
      // message the period continues from there.
      if (!SendRequest(request, sizeof request))
        return;
      std::unique_lock<std::mutex> lock(mutex);
      // The steady clock: a change of the wall clock does not move the pause.
      const SteadyTime deadline = SteadyNow() + std::chrono::milliseconds(param.period_ms);
      WaitUntil(cond, lock, deadline, [this] { return !running.load(); });
      if (!running.load())
        return;
    }
  } catch (const std::exception& e) {
    TheLog().Write(LOG_ERROR, "tester present failed: %s", e.what());
  } catch (...) {
    TheLog().Write(LOG_ERROR, "tester present failed");
  }
}

} // namespace oxel
