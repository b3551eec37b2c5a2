// SPDX-License-Identifier: MIT
// Fixtures of the extended and mixed addressing tests: the four forms a
// vehicle uses (extended and mixed, on 11- and 29-bit identifiers), the
// tester's addressing record and the simulated ECU's settings for each, and
// a tester instance driven through the exported functions against a
// simulated ECU in the same form.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "gtestsupport.h"
#include "isotpcodec.h"
#include "oxel.h"
#include "simecu.h"

namespace addrtest {

using oxeltest::Bytes;
using oxeltest::Concat;
using oxeltest::Hex;
using oxeltest::Pattern;
using simecu::Mode;
using simecu::SimEcu;
using namespace std::chrono_literals;

constexpr uint8_t kTesterFill = 0x55;
constexpr uint8_t kEcuFill = 0xAA;

// One addressing form on the bus, from the tester's side: the identifiers it
// sends and takes, and the address bytes.
struct Form {
  const char* name;
  uint8_t mode;          // OXEL_ADDRESSING_EXTENDED or _MIXED
  uint32_t requestId;    // tester -> ECU
  uint32_t responseId;   // ECU -> tester
  uint8_t ecuAddress;    // extended: N_TA of the tester's frames
  uint8_t testerAddress; // extended: N_TA of the ECU's frames
  uint8_t extension;     // mixed: N_AE both ways
};

// A gateway's tester identifier 0x6F1 and an ECU answering on 0x612; the
// 29-bit extended pair of a vehicle that uses it on 29-bit identifiers; the
// 11-bit mixed pair on the usual OBD identifiers; the 29-bit mixed pair in
// the 18CE<TA><SA> form.
inline const Form kExtended11{"Extended11", OXEL_ADDRESSING_EXTENDED, 0x6F1, 0x612, 0x12, 0xF1, 0};
inline const Form kExtended29{
    "Extended29", OXEL_ADDRESSING_EXTENDED, 0x1BFF06F1, 0x1BFF0612, 0x12, 0xF1, 0};
inline const Form kMixed11{"Mixed11", OXEL_ADDRESSING_MIXED, 0x7E0, 0x7E8, 0, 0, 0x5A};
inline const Form kMixed29{"Mixed29", OXEL_ADDRESSING_MIXED, 0x18CE12F1, 0x18CEF112, 0x12, 0xF1,
                           0x5A};
inline const std::vector<Form> kForms{kExtended11, kExtended29, kMixed11, kMixed29};

inline void PrintTo(const Form& form, std::ostream* os) {
  *os << form.name;
}

// The address byte in front of the tester's frames, and of the ECU's.
inline uint8_t TesterByte(const Form& form) {
  return form.mode == OXEL_ADDRESSING_EXTENDED ? form.ecuAddress : form.extension;
}
inline uint8_t EcuByte(const Form& form) {
  return form.mode == OXEL_ADDRESSING_EXTENDED ? form.testerAddress : form.extension;
}

// The tester's record: the keep-alive addresses the same ECU.
inline _OXEL_ADDRESSING_PARAM AddressingOf(const Form& form) {
  _OXEL_ADDRESSING_PARAM a;
  std::memset(&a, 0, sizeof a);
  a.mode = form.mode;
  a.target_address = form.ecuAddress;
  a.source_address = form.testerAddress;
  a.address_extension = form.extension;
  a.tester_present_address = TesterByte(form);
  return a;
}

// The simulated ECU's side of the same form.
inline void ApplyForm(const Form& form, simecu::IsoTpConfig& cfg) {
  cfg.requestId = form.requestId;
  cfg.responseId = form.responseId;
  cfg.addressing = form.mode;
  cfg.targetAddress = form.testerAddress;
  cfg.sourceAddress = form.ecuAddress;
  cfg.addressExtension = form.extension;
}

// One kind of bus: the edition and frame length the tester sends with, and
// the frame type byte both sides use.
struct Link {
  const char* name;
  uint8_t version;
  uint8_t maxFrameLen;
  uint8_t frameType;
};

inline const Link kCan{"Can", 0, 8, 0};
inline const Link kCan2016{"Can2016", 1, 8, 0};
inline const Link kFd16{"Fd16", 1, 16, 1};
inline const Link kFd64{"Fd64", 1, 64, 1};

inline void PrintTo(const Link& link, std::ostream* os) {
  *os << link.name;
}

// The request 31 01 02 ... of n bytes, and an answer 71 81 82 ... of n bytes.
inline Bytes RequestOf(size_t n) {
  return Concat({0x31}, Pattern(n - 1, 0x01));
}
inline Bytes AnswerOf(size_t n) {
  return Concat({0x71}, Pattern(n - 1, 0x81));
}

// What OXEL_Request reported, copied out of the record.
struct Outcome {
  uint8_t status = 0xEE;
  uint8_t responseSid = 0;
  Bytes data;
};

// A tester instance in one addressing form against a simulated ECU in the
// same form (or another: the ECU is the test's to change). The ECU answers
// every request 31 ... with AnswerOf(answerLength) and other services with
// its UDS server; its frames go straight to OXEL_OnReceive. The ECU goes
// before the instance.
class Bench {
public:
  Bench(Mode mode, const Form& busForm, const Link& busLink, uint8_t padding = 1)
      : form(busForm), link(busLink) {
    handle = OXEL_Init(0);
    ecu = std::make_unique<SimEcu>(mode);
    simecu::IsoTpConfig cfg;
    ApplyForm(form, cfg);
    cfg.frameType = link.frameType;
    cfg.maxFrameLen = link.maxFrameLen;
    cfg.padding = padding;
    cfg.fillByte = kEcuFill;
    ecu->SetConfig(cfg);
    ecu->SetService([this](const Bytes& request) {
      simecu::Reply reply;
      if (!request.empty() && request[0] == 0x31)
        reply.messages.push_back(AnswerOf(answerLength));
      else
        reply = ecu->Server().Handle(request);
      return reply;
    });
    const uint32_t h = handle;
    ecu->SetSink([h](const _OXEL_FRAME& f) { OXEL_OnReceive(h, &f); });
    OXEL_SetTransmitHandler(handle, ecu.get(), SimEcu::TransmitHandler);

    trans = oxeltest::TransParam(link.version, link.maxFrameLen, padding, kTesterFill);
    trans.frame_type = link.frameType;
    ApplyTrans();
    session = oxeltest::SessionParam(1000, 5000, OXEL_OPTION_EVENT_WAIT);
    ApplySession();
    addressing = AddressingOf(form);
    ApplyAddressing();
  }
  ~Bench() {
    OXEL_SetTesterPresent(handle, 0, nullptr);
    ecu.reset();
    OXEL_Release(handle);
  }
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;

  void ApplyTrans() { OXEL_SetParam(handle, OXEL_PARAM_TRANSPORT, &trans); }
  void ApplySession() { OXEL_SetParam(handle, OXEL_PARAM_SESSION, &session); }
  void ApplyAddressing() { OXEL_SetParam(handle, OXEL_PARAM_ADDRESSING, &addressing); }
  template <typename Change> void ChangeEcu(Change change) {
    simecu::IsoTpConfig cfg = ecu->Config();
    change(cfg);
    ecu->SetConfig(cfg);
  }

  Outcome Request(const Bytes& message, uint32_t requestId, uint32_t responseId) {
    const _OXEL_REQUEST r = oxeltest::MessageRequest(requestId, responseId, message);
    _OXEL_RESPONSE rsp;
    std::memset(&rsp, 0xEE, sizeof rsp);
    OXEL_Request(handle, &r, &rsp);
    Outcome out;
    out.status = rsp.status;
    out.responseSid = rsp.response_sid;
    if (rsp.status == OXEL_STATUS_OK && rsp.positive && rsp.data_len != 0)
      out.data.assign(rsp.data, rsp.data + rsp.data_len);
    return out;
  }
  Outcome Request(const Bytes& message) {
    return Request(message, form.requestId, form.responseId);
  }

  // The frames the tester handed to the bus on `id`, and the ECU's.
  std::vector<Bytes> TesterFramesOn(uint32_t id) const {
    std::vector<Bytes> out;
    for (const auto& f : ecu->Received())
      if (f.frame.id == id)
        out.push_back(oxeltest::DataOf(f.frame));
    return out;
  }
  std::vector<Bytes> TesterFrames() const { return TesterFramesOn(form.requestId); }
  std::vector<Bytes> EcuFrames() const {
    std::vector<Bytes> out;
    for (const auto& f : ecu->Sent())
      out.push_back(oxeltest::DataOf(f.frame));
    return out;
  }

  const Form form;
  const Link link;
  size_t answerLength = 3;
  uint32_t handle = OXEL_INVALID_HANDLE;
  std::unique_ptr<SimEcu> ecu;
  _OXEL_TRANS_PARAM trans{};
  _OXEL_SESSION_PARAM session{};
  _OXEL_ADDRESSING_PARAM addressing{};
};

// Compares frame lists as hex, one line per frame.
inline ::testing::AssertionResult SameFrames(const std::vector<Bytes>& actual,
                                             const std::vector<Bytes>& expected) {
  std::string a, e;
  for (const auto& f : actual)
    a += Hex(f) + "\n";
  for (const auto& f : expected)
    e += Hex(f) + "\n";
  if (a == e)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "frames:\n" << a << "expected:\n" << e;
}

} // namespace addrtest
