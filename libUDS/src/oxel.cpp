// The exported functions and the table of instances.
//
// Every exported function is a wall: it checks the handle (and the record
// pointers it would dereference), then does its work inside a try block, so
// that no exception reaches the host.
//
// Owns: the table of instances (each Control). Runs on the host's threads.
#include <exception>
#include <string>

#include "control.h"
#include "log.h"
#include "oxel.h"

namespace {

constexpr uint32_t kMaxInstances = 100;

// The host serialises OXEL_Init and OXEL_Release, and never releases a handle
// that another call is using, so the table needs no lock.
oxel::Control* gControl[kMaxInstances];
bool gControlInited = false;

oxel::Control* Lookup(uint32_t handle) {
  return handle < kMaxInstances ? gControl[handle] : nullptr;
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
    if (!gControlInited) {
      const std::string directory; // the log lives in the root of the file system
      oxel::TheLog().SetFileName((directory + "/oxel.log").c_str());
      gControlInited = true;
      for (auto& slot : gControl)
        slot = nullptr;
    }
    for (uint32_t i = 0; i < kMaxInstances; ++i) {
      if (!gControl[i]) {
        gControl[i] = new oxel::Control(type);
        handle = i;
        return;
      }
    }
  });
  return handle;
}

OXEL_API void OXEL_Release(uint32_t handle) {
  Guarded("OXEL_Release", [&] {
    oxel::Control* control = Lookup(handle);
    if (!control)
      return;
    gControl[handle] = nullptr; // the handle is free before the instance goes
    control->Release();
    delete control;
  });
}

OXEL_API void OXEL_Request(uint32_t handle, const _OXEL_REQUEST* request,
                           _OXEL_RESPONSE* response) {
  oxel::Control* control = Lookup(handle);
  if (!control || !request || !response)
    return;
  // An exchange that could not run (out of memory, no thread) says so rather
  // than leave a record that reads like success.
  if (!Guarded("OXEL_Request", [&] { control->Request(request, response); }))
    response->status = OXEL_STATUS_OTHER_ERROR;
}

OXEL_API void OXEL_Stop(uint32_t handle) {
  oxel::Control* control = Lookup(handle);
  if (control)
    Guarded("OXEL_Stop", [&] { control->Stop(); });
}

OXEL_API void OXEL_SetTransmitHandler(uint32_t handle, void* ctx, OXEL_TRANSMIT_HANDLER handler) {
  oxel::Control* control = Lookup(handle);
  if (control)
    Guarded("OXEL_SetTransmitHandler", [&] { control->SetTransmitHandler(ctx, handler); });
}

OXEL_API void OXEL_OnReceive(uint32_t handle, const _OXEL_FRAME* frame) {
  oxel::Control* control = Lookup(handle);
  if (control && frame)
    Guarded("OXEL_OnReceive", [&] { control->OnReceive(frame); });
}

OXEL_API void OXEL_SetParam(uint32_t handle, uint8_t type, void* param) {
  oxel::Control* control = Lookup(handle);
  if (control && param)
    Guarded("OXEL_SetParam", [&] { control->SetParam(type, param); });
}

OXEL_API void OXEL_SetTesterPresent(uint32_t handle, uint8_t enable,
                                    const _OXEL_TESTER_PRESENT_PARAM* param) {
  oxel::Control* control = Lookup(handle);
  if (!control || (enable && !param))
    return;
  Guarded("OXEL_SetTesterPresent", [&] { control->SetTesterPresent(enable, param); });
}

OXEL_API uint32_t OXEL_StartAloneFlowControl(uint32_t handle, uint32_t src, uint32_t dst) {
  oxel::Control* control = Lookup(handle);
  bool started = false;
  if (control)
    Guarded("OXEL_StartAloneFlowControl",
            [&] { started = control->StartAloneFlowControl(src, dst); });
  return started ? OXEL_STATUS_OK : OXEL_STATUS_OTHER_ERROR;
}

OXEL_API void OXEL_StopAloneFlowControl(uint32_t handle) {
  oxel::Control* control = Lookup(handle);
  if (control)
    Guarded("OXEL_StopAloneFlowControl", [&] { control->StopAloneFlowControl(); });
}

} // extern "C"
