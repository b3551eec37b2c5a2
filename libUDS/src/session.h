// Forwards the request operations of an instance to its request transport.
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
