// SPDX-License-Identifier: MIT
// The transport interface seen by Control, Session and TesterPresent.
//
// Owns nothing itself; CANTransport is its implementation (tests put others
// under a Control through its transport factory).
#pragma once

#include <cstdint>

#include "oxel.h"

namespace oxel {

class CANDriver;

class ITransport {
public:
  virtual ~ITransport() = default;
  // Sends one ISO-TP message; 0 when it went out, non-zero when it failed.
  virtual uint32_t Send(const uint8_t* data, uint32_t len) = 0;
  // Applies a parameter record by type (0 session, 1 transport, 2 address);
  // unknown types are ignored.
  virtual void SetParam(uint8_t type, void* param) {
    (void)type;
    (void)param;
  }
  // The transport's frame driver, alive as long as the transport.
  virtual CANDriver* GetDriver() { return nullptr; }
  // Ends a running exchange promptly; callable from any thread.
  virtual void Stop() = 0;
  // One complete request/response exchange.
  virtual void Request(const _OXEL_REQUEST* request, _OXEL_RESPONSE* response) {
    (void)request;
    (void)response;
  }
};

} // namespace oxel
