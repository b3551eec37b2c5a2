// SPDX-License-Identifier: MIT
// Fixtures of the end-to-end tests: one tester instance driven only through
// the exported functions, wired to a simulated ECU (simecu::SimEcu) that
// answers on the bus with an ISO-TP implementation of its own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "control.h"
#include "gtestsupport.h"
#include "isotpcodec.h"
#include "oxel.h"
#include "simecu.h"
#include "udsserver.h"

namespace itest {

using oxeltest::Bytes;
using oxeltest::Concat;
using oxeltest::PciType;
using oxeltest::SameBytes;
using simecu::Mode;
using simecu::SimEcu;
using simecu::UdsServer;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;
using namespace std::chrono_literals;

constexpr uint32_t kRequestId = 0x7E0;    // tester -> ECU
constexpr uint32_t kResponseId = 0x7E8;   // ECU -> tester
constexpr uint32_t kFunctionalId = 0x7DF; // keep-alive, taken by every ECU
constexpr uint8_t kOurFill = 0x55;
constexpr uint8_t kEcuFill = 0xAA;

// One kind of bus: the edition and frame length the tester sends with, and
// the frame type byte both sides use.
struct Link {
  const char* name;
  uint8_t version;
  uint8_t maxFrameLen;
  uint8_t frameType;
};

inline const Link kCan{"Can", 0, 8, 0};
inline const Link kFd64{"Fd64", 1, 64, 1};
inline const Link kFd16{"Fd16", 1, 16, 1};
inline const std::vector<Link> kLinks{kCan, kFd64, kFd16};

inline const char* ModeName(Mode m) {
  return m == Mode::Inline ? "Inline" : "Threaded";
}

// Readable parameters in failure messages.
inline void PrintTo(const Link& link, std::ostream* os) {
  *os << link.name;
}

// Length of a frame that needs k bytes of PCI and data, as the tester must
// send it (the codec's frame-length rule).
inline size_t PaddedLength(size_t k, uint8_t padding, uint8_t maxFrameLen) {
  isotp::FrameFormat format;
  format.padding = padding;
  format.maxFrameLen = maxFrameLen;
  return isotp::PaddedLength(k, format);
}

// A message body of n bytes that shows a shift, a lost or a repeated frame.
inline Bytes Body(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i)
    b[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 8));
  return b;
}

inline Bytes DidBytes(uint16_t did) {
  return {static_cast<uint8_t>(did >> 8), static_cast<uint8_t>(did)};
}

inline Bytes ReadDid(uint16_t did) {
  return Concat({0x22}, DidBytes(did));
}
inline Bytes WriteDid(uint16_t did, const Bytes& data) {
  return Concat(Concat({0x2E}, DidBytes(did)), data);
}

// What OXEL_Request reported, copied out of the record.
struct Outcome {
  uint8_t status = 0xEE;
  uint8_t positive = 0xEE;
  uint8_t responseSid = 0;
  uint8_t negSid = 0;
  uint8_t nrc = 0;
  Bytes data;
  Ms elapsed{0};
};

// A tester instance and its ECU. The ECU's frames go to OXEL_OnReceive; the
// ECU is destroyed (and with it every call into the library it makes) before
// the instance is released.
class Bench {
public:
  Bench(Mode mode, const Link& busLink, uint8_t padding = 1, bool withLog = false) : link(busLink) {
    if (withLog)
      logs = std::make_unique<oxeltest::LogCapture>();
    handle = OXEL_Init(0);
    ecu = std::make_unique<SimEcu>(mode);

    simecu::IsoTpConfig cfg;
    cfg.requestId = kRequestId;
    cfg.responseId = kResponseId;
    cfg.frameType = link.frameType;
    cfg.maxFrameLen = link.maxFrameLen;
    cfg.padding = padding;
    cfg.fillByte = kEcuFill;
    ecu->SetConfig(cfg);
    DirectSink();
    OXEL_SetTransmitHandler(handle, ecu.get(), SimEcu::TransmitHandler);

    trans = oxeltest::TransParam(link.version, link.maxFrameLen, padding, kOurFill);
    trans.frame_type = link.frameType;
    ApplyTrans();
    session = oxeltest::SessionParam(1000, 5000, 0);
    ApplySession();
  }
  ~Bench() {
    ecu.reset();
    OXEL_Release(handle);
  }
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;

  void DirectSink() {
    const uint32_t h = handle;
    ecu->SetSink([h](const _OXEL_FRAME& f) { OXEL_OnReceive(h, &f); });
  }
  void ApplyTrans() { OXEL_SetParam(handle, OXEL_PARAM_TRANSPORT, &trans); }
  void ApplySession() { OXEL_SetParam(handle, OXEL_PARAM_SESSION, &session); }

  simecu::IsoTpConfig EcuConfig() const { return ecu->Config(); }
  template <typename Change> void ChangeEcu(Change change) {
    simecu::IsoTpConfig cfg = ecu->Config();
    change(cfg);
    ecu->SetConfig(cfg);
  }

  // One request on kRequestId / kResponseId; msg[0] is the service.
  Outcome Request(const Bytes& msg, uint8_t sups = 0) {
    const _OXEL_REQUEST req = oxeltest::MessageRequest(kRequestId, kResponseId, msg, sups);
    _OXEL_RESPONSE resp;
    std::memset(&resp, 0xEE, sizeof resp);
    const auto t0 = Clock::now();
    OXEL_Request(handle, &req, &resp);
    Outcome out;
    out.elapsed = std::chrono::duration_cast<Ms>(Clock::now() - t0);
    out.status = resp.status;
    out.positive = resp.positive;
    out.responseSid = resp.response_sid;
    if (resp.positive == 0) {
      out.negSid = resp.neg_sid;
      out.nrc = resp.nrc;
    } else if (resp.status == OXEL_STATUS_OK && resp.data_len != 0 && resp.data != nullptr) {
      out.data.assign(resp.data, resp.data + resp.data_len);
    }
    return out;
  }

  // The frames the tester handed to the ECU on one identifier.
  std::vector<simecu::Frame> ReceivedOn(uint32_t id) const {
    std::vector<simecu::Frame> out;
    for (const auto& f : ecu->Received())
      if (f.frame.id == id)
        out.push_back(f);
    return out;
  }

  std::unique_ptr<oxeltest::LogCapture> logs; // first in, last out
  Link link;
  uint32_t handle = OXEL_INVALID_HANDLE;
  std::unique_ptr<SimEcu> ecu;
  _OXEL_TRANS_PARAM trans{};
  _OXEL_SESSION_PARAM session{};
};

// Checks the frames of one segmented message the tester sent (`frames`
// starting at its first frame; later frames are not looked at) against the framing rules: first
// frame of the full length in the 12-bit or (2016 edition, above 4095 bytes) escape form,
// consecutive frames numbered 1, 2, ... of the full length except the last, padding bytes equal to
// the fill byte, and the bytes of `msg`.
inline void ExpectSegmentedFrames(const std::vector<simecu::Frame>& frames, const Bytes& msg,
                                  const Link& link, uint8_t padding) {
  const size_t m = link.maxFrameLen;
  ASSERT_FALSE(frames.empty());
  const _OXEL_FRAME& ff = frames[0].frame;
  ASSERT_EQ(ff.len, m);
  EXPECT_EQ(ff.type, link.frameType);
  const isotp::Pci pci = isotp::ParsePci(ff.data, ff.len);
  ASSERT_EQ(pci.kind, isotp::FrameKind::First);
  EXPECT_EQ(pci.length, msg.size());
  EXPECT_EQ(pci.escape, msg.size() > isotp::kMax12BitLength);
  if (pci.escape) {
    ASSERT_EQ(link.version, 1);
  }
  Bytes joined(ff.data + pci.dataOffset, ff.data + m);
  uint8_t sn = 1;
  size_t i = 1;
  for (; i < frames.size() && joined.size() < msg.size(); ++i) {
    const _OXEL_FRAME& cf = frames[i].frame;
    ASSERT_EQ(PciType(cf), 2) << "frame " << i;
    ASSERT_EQ(cf.data[0] & 0x0F, sn) << "frame " << i;
    sn = static_cast<uint8_t>((sn + 1) & 0x0F);
    const size_t n = std::min(m - 1, msg.size() - joined.size());
    ASSERT_EQ(cf.len, PaddedLength(n + 1, padding, link.maxFrameLen)) << "frame " << i;
    EXPECT_EQ(cf.type, link.frameType);
    joined.insert(joined.end(), cf.data + 1, cf.data + 1 + n);
    for (size_t j = n + 1; j < cf.len; ++j)
      ASSERT_EQ(cf.data[j], kOurFill) << "frame " << i << " byte " << j;
  }
  EXPECT_TRUE(SameBytes(joined, msg));
}

} // namespace itest

namespace simecu {
inline void PrintTo(Mode mode, std::ostream* os) {
  *os << itest::ModeName(mode);
}
} // namespace simecu
