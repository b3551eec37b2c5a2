// SPDX-License-Identifier: MIT
#include "session.h"

namespace oxel {

Session::Session(ITransport* requestTransport) : transport(requestTransport) {}

void Session::Request(const _OXEL_REQUEST* request, _OXEL_RESPONSE* response) {
  transport->Request(request, response);
}

void Session::Stop() {
  transport->Stop();
}

void Session::SetParam(uint8_t type, void* param) {
  transport->SetParam(type, param);
}

} // namespace oxel
