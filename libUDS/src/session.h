// SPDX-License-Identifier: MIT
// Forwards the request operations of an instance to its request transport.
//
// Owns nothing (Control owns the transport); runs on the host's thread that
// calls OXEL_Request, OXEL_SetParam or OXEL_Stop.
#pragma once

#include "itransport.h"

namespace oxel {

class Session {
public:
  explicit Session(ITransport* transport);
  virtual ~Session() = default;

  void Request(const _OXEL_REQUEST* request, _OXEL_RESPONSE* response);
  void Stop();
  void SetParam(uint8_t type, void* param);

private:
  ITransport* const transport; // not owned: Control deletes it
};

} // namespace oxel
