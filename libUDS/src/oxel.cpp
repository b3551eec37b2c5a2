// SPDX-License-Identifier: MIT
// The exported functions and the table of instances.
//
// Every exported function is a wall: it checks the handle (and the record
// pointers it would dereference), then does its work inside a try block, so
// that no exception reaches the host.
//
// Owns: the table of instances (each Control). Runs on the host's threads.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>

#include "control.h"
#include "log.h"
#include "oxel.h"
#include "oxelclock.h"

namespace {

constexpr uint32_t kMaxInstances = 100;

// One slot of the instance table. A call on a handle counts itself in
// `calls` and only then reads `control`; OXEL_Release clears `control` and
// only then reads `calls`. With sequentially consistent atomics one of the
// two sees the other: either the call finds the slot free, or the release
// sees the call and waits for it. So the table is read without a lock, and
// an instance is destroyed only when no call holds it.
struct Slot {
  std::atomic<oxel::Control*> control{nullptr}; // null: free, or being released
  std::atomic<uint32_t> calls{0};               // exported calls holding the slot
  std::atomic<bool> releaseWaiting{false};      // a release waits for calls to end
  bool releasing = false; // guarded by gTableMutex: not free for OXEL_Init yet
};

Slot gSlots[kMaxInstances];
std::mutex gTableMutex;      // guards giving out and taking back slots, and gControlInited
bool gControlInited = false; // guarded by gTableMutex
std::mutex gReleaseMutex;    // with gReleaseCond: a release waiting for calls to end
std::condition_variable gReleaseCond;

// Holds an instance for the duration of one exported call.
class InstanceRef {
public:
  explicit InstanceRef(uint32_t handle) noexcept {
    if (handle >= kMaxInstances)
      return;
    Slot& candidate = gSlots[handle];
    candidate.calls.fetch_add(1);
    control = candidate.control.load();
    if (control)
      slot = &candidate;
    else
      Leave(candidate); // a free slot is not held: a release need not wait for it
  }
  ~InstanceRef() {
    if (slot)
      Leave(*slot);
  }
  InstanceRef(const InstanceRef&) = delete;
  InstanceRef& operator=(const InstanceRef&) = delete;

  oxel::Control* operator->() const { return control; }
  explicit operator bool() const { return control != nullptr; }

private:
  static void Leave(Slot& slot) {
    if (slot.calls.fetch_sub(1) == 1 && slot.releaseWaiting.load()) {
      std::lock_guard<std::mutex> lock(gReleaseMutex);
      gReleaseCond.notify_all();
    }
  }

  Slot* slot = nullptr; // held while not null
  oxel::Control* control = nullptr;
};

// Waits until no call holds the slot. A request that was just starting when
// the release cancelled it may have cleared that cancel, so the cancel is
// repeated every millisecond while calls remain.
void WaitForCalls(Slot& slot, oxel::Control& control) {
  slot.releaseWaiting.store(true);
  std::unique_lock<std::mutex> lock(gReleaseMutex);
  while (slot.calls.load() != 0) {
    control.CancelRequest();
    oxel::WaitFor(gReleaseCond, lock, std::chrono::milliseconds(1));
  }
}

// Logs a caught exception at error level; never throws itself.
void LogException(const char* function, std::exception_ptr caught) noexcept {
  try {
    try {
      std::rethrow_exception(caught);
    } catch (const std::exception& e) {
      oxel::TheLog().Write(oxel::LOG_ERROR, "%s failed: %s", function, e.what());
    } catch (...) {
      oxel::TheLog().Write(oxel::LOG_ERROR, "%s failed", function);
    }
  } catch (...) {
    // Nothing more can be done without risking the host.
  }
}

template <typename Work> bool Guarded(const char* function, Work&& work) noexcept {
  try {
    work();
    return true;
  } catch (...) {
    LogException(function, std::current_exception());
    return false;
  }
}

} // namespace

extern "C" {

OXEL_API uint32_t OXEL_Init(uint32_t type) {
  uint32_t handle = OXEL_INVALID_HANDLE;
  Guarded("OXEL_Init", [&] {
    std::lock_guard<std::mutex> table(gTableMutex);
    if (!gControlInited) {
      const std::string directory; // the log lives in the root of the file system
      oxel::TheLog().SetFileName((directory + "/oxel.log").c_str());
      gControlInited = true;
    }
    for (uint32_t i = 0; i < kMaxInstances; ++i) {
      Slot& slot = gSlots[i];
      if (!slot.control.load() && !slot.releasing) {
        slot.control.store(new oxel::Control(type));
        handle = i;
        return;
      }
    }
  });
  return handle;
}

// Frees the slot at once, so that calls arriving from now on do nothing;
// cancels a running request; waits until no call holds the instance; then
// stops and joins every thread of the instance and destroys it. Refused from
// inside the instance's own transmit callback, whose thread it would wait for.
OXEL_API void OXEL_Release(uint32_t handle) {
  if (handle >= kMaxInstances)
    return;
  Guarded("OXEL_Release", [&] {
    Slot& slot = gSlots[handle];
    oxel::Control* control;
    {
      std::lock_guard<std::mutex> table(gTableMutex);
      control = slot.control.load();
      if (!control)
        return;
      if (control->CallingHostOnThisThread()) {
        oxel::TheLog().Write(oxel::LOG_ERROR,
                             "OXEL_Release of handle %u from its own transmit callback refused",
                             static_cast<unsigned>(handle));
        return;
      }
      slot.control.store(nullptr);
      slot.releasing = true;
    }
    // However the rest ends, the slot is given out again afterwards.
    struct BackToInit {
      Slot& slot;
      ~BackToInit() {
        std::lock_guard<std::mutex> table(gTableMutex);
        slot.releaseWaiting.store(false);
        slot.releasing = false;
      }
    } backToInit{slot};
    control->BeginRelease();
    WaitForCalls(slot, *control);
    control->Release();
    delete control;
  });
}

OXEL_API void OXEL_Request(uint32_t handle, const _OXEL_REQUEST* request,
                           _OXEL_RESPONSE* response) {
  const InstanceRef control(handle);
  if (!control || !request || !response)
    return;
  // An exchange that could not run (out of memory, no thread) says so rather
  // than leave a record that reads like success.
  if (!Guarded("OXEL_Request", [&] { control->Request(request, response); }))
    response->status = OXEL_STATUS_OTHER_ERROR;
}

OXEL_API void OXEL_Stop(uint32_t handle) {
  const InstanceRef control(handle);
  if (control)
    Guarded("OXEL_Stop", [&] { control->Stop(); });
}

OXEL_API void OXEL_SetTransmitHandler(uint32_t handle, void* ctx, OXEL_TRANSMIT_HANDLER handler) {
  const InstanceRef control(handle);
  if (control)
    Guarded("OXEL_SetTransmitHandler", [&] { control->SetTransmitHandler(ctx, handler); });
}

OXEL_API void OXEL_OnReceive(uint32_t handle, const _OXEL_FRAME* frame) {
  const InstanceRef control(handle);
  if (control && frame)
    Guarded("OXEL_OnReceive", [&] { control->OnReceive(frame); });
}

OXEL_API void OXEL_SetParam(uint32_t handle, uint8_t type, void* param) {
  const InstanceRef control(handle);
  if (control && param)
    Guarded("OXEL_SetParam", [&] { control->SetParam(type, param); });
}

OXEL_API void OXEL_SetTesterPresent(uint32_t handle, uint8_t enable,
                                    const _OXEL_TESTER_PRESENT_PARAM* param) {
  const InstanceRef control(handle);
  if (!control || (enable && !param))
    return;
  Guarded("OXEL_SetTesterPresent", [&] { control->SetTesterPresent(enable, param); });
}

OXEL_API uint32_t OXEL_StartAloneFlowControl(uint32_t handle, uint32_t src, uint32_t dst) {
  const InstanceRef control(handle);
  bool started = false;
  if (control)
    Guarded("OXEL_StartAloneFlowControl",
            [&] { started = control->StartAloneFlowControl(src, dst); });
  return started ? OXEL_STATUS_OK : OXEL_STATUS_OTHER_ERROR;
}

OXEL_API void OXEL_StopAloneFlowControl(uint32_t handle) {
  const InstanceRef control(handle);
  if (control)
    Guarded("OXEL_StopAloneFlowControl", [&] { control->StopAloneFlowControl(); });
}

} // extern "C"
