// SPDX-License-Identifier: MIT
// Fixtures of the reception tests: an instance wired to a recording transmit
// callback and a scripted peer that answers the library's transmit calls by
// pushing frames back with OnReceive, as a simulated ECU on the bus would.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cantransport.h"
#include "control.h"
#include "probes.h"
#include "testsupport.h"

namespace rxtest {

using namespace oxeltest;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kSrc = 0x7E0; // tester -> ECU
constexpr uint32_t kDst = 0x7E8; // ECU -> tester

// A positive answer to service `sid` whose bytes after the response SID are
// a counting pattern: bytes that show a shift or a lost frame at once.
inline Bytes Answer(uint8_t sid, size_t total, uint8_t seed = 1) {
  Bytes m = Pattern(total, seed);
  m[0] = static_cast<uint8_t>(sid + 0x40);
  return m;
}

// Groups segmented frames by the transmit call of the library they answer:
// the first frame answers call 0 (the request), each block of bs consecutive
// frames (all of them when bs is 0) answers the next flow control frame.
inline std::vector<std::vector<Bytes>> Blocks(const std::vector<Bytes>& frames, uint32_t bs) {
  std::vector<std::vector<Bytes>> steps{{frames.front()}};
  for (size_t i = 1; i < frames.size(); ++i) {
    if (steps.size() == 1 || (bs != 0 && steps.back().size() == bs))
      steps.emplace_back();
    steps.back().push_back(frames[i]);
  }
  return steps;
}

inline _OXEL_RESPONSE Filled() {
  _OXEL_RESPONSE r;
  std::memset(&r, 0xA5, sizeof r);
  return r;
}

// The whole 19-byte record an outcome must leave.
inline _OXEL_RESPONSE Record(uint8_t status, uint8_t positive = 1, uint8_t responseSid = 0) {
  _OXEL_RESPONSE r;
  std::memset(&r, 0, sizeof r);
  r.status = status;
  r.positive = positive;
  r.response_sid = responseSid;
  return r;
}
inline _OXEL_RESPONSE NegativeRecord(uint8_t negSid, uint8_t nrc) {
  _OXEL_RESPONSE r = Record(OXEL_STATUS_OK, 0, 0x7F);
  r.neg_sid = negSid;
  r.nrc = nrc;
  return r;
}

inline std::string RecordHex(const _OXEL_RESPONSE& r) {
  return Hex(&r, sizeof r);
}

inline Bytes ResponseData(const _OXEL_RESPONSE& r) {
  if (!r.data)
    return {};
  return Bytes(r.data, r.data + r.data_len);
}

// One instance and its peer. Mode::Api drives it through the exported
// functions; Mode::Inner builds an oxel::Control directly so that a test can
// also look at the transport, receiver and driver behind it.
enum class Mode { Api, Inner };

class Bench {
public:
  struct Reply {
    uint32_t delayMs; // after the transmit call that triggers it; 0: pushed inside it
    Bytes data;
    uint32_t id = kDst;
    uint8_t type = 0;
  };

  explicit Bench(Mode m = Mode::Api, const _OXEL_TRANS_PARAM& tp = TransParam(),
                 const _OXEL_SESSION_PARAM& sp = SessionParam(), bool installHandler = true)
      : mode(m) {
    // logs is constructed before this body, so OXEL_Init finds the log taken.
    if (mode == Mode::Api) {
      handle = OXEL_Init(0);
    } else {
      control = std::make_unique<oxel::Control>(0);
    }
    if (installHandler)
      SetTransmitHandler(&rec, Recorder::Transmit);
    SetTrans(tp);
    SetSession(sp);
    rec.SetHook([this](const _OXEL_FRAME* f, uint32_t count, unsigned call) {
      return OnTransmit(f, count, call);
    });
  }

  ~Bench() {
    JoinPeer();
    rec.SetHook(nullptr);
    if (control) {
      control.reset();
    } else {
      OXEL_Release(handle);
    }
  }
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;

  // What the peer does at the library's transmit call number `call`,
  // counted from the last Reset: push the replies, then return `result`.
  void On(unsigned call, std::vector<Reply> replies, uint32_t result = 0) {
    std::lock_guard<std::mutex> lock(mutex);
    script[call] = Step{std::move(replies), result};
  }
  // Replies without delay: the frames, in order, inside the call.
  void OnFrames(unsigned call, const std::vector<Bytes>& frames, uint32_t result = 0) {
    std::vector<Reply> replies;
    for (const auto& f : frames)
      replies.push_back({0, f});
    On(call, std::move(replies), result);
  }
  // A segmented message: the first frame at `call`, its blocks at the
  // following calls (our flow control frames).
  void OnMessage(unsigned call, const Bytes& message, uint32_t m = 8, uint32_t bs = 0) {
    const auto steps = Blocks(Segment(message, m), bs);
    for (size_t i = 0; i < steps.size(); ++i)
      OnFrames(call + static_cast<unsigned>(i), steps[i]);
  }

  // Forgets the script and the recorded frames (call numbers start again at 0).
  void Reset() {
    JoinPeer();
    {
      std::lock_guard<std::mutex> lock(mutex);
      script.clear();
    }
    rec.Clear();
  }

  void Push(const Bytes& data, uint32_t id = kDst, uint8_t type = 0) {
    const _OXEL_FRAME f = MakeFrame(id, data, type);
    PushFrame(f);
  }
  void PushFrame(const _OXEL_FRAME& f) {
    if (control)
      control->OnReceive(&f);
    else
      OXEL_OnReceive(handle, &f);
  }

  void SetTrans(_OXEL_TRANS_PARAM tp) { SetParam(OXEL_PARAM_TRANSPORT, &tp); }
  void SetSession(_OXEL_SESSION_PARAM sp) { SetParam(OXEL_PARAM_SESSION, &sp); }
  void SetParam(uint8_t type, void* p) {
    if (control)
      control->SetParam(type, p);
    else
      OXEL_SetParam(handle, type, p);
  }
  void SetTransmitHandler(void* ctx, OXEL_TRANSMIT_HANDLER h) {
    if (control)
      control->SetTransmitHandler(ctx, h);
    else
      OXEL_SetTransmitHandler(handle, ctx, h);
  }
  void Stop() {
    if (control)
      control->Stop();
    else
      OXEL_Stop(handle);
  }
  uint32_t StartAlone(uint32_t src = kSrc, uint32_t dst = kDst) {
    if (control)
      return control->StartAloneFlowControl(src, dst) ? OXEL_STATUS_OK : OXEL_STATUS_OTHER_ERROR;
    return OXEL_StartAloneFlowControl(handle, src, dst);
  }
  void StopAlone() {
    if (control)
      control->StopAloneFlowControl();
    else
      OXEL_StopAloneFlowControl(handle);
  }

  struct Outcome {
    _OXEL_RESPONSE response;
    Clock::time_point begin; // OXEL_Request called
    Clock::time_point end;   // OXEL_Request returned
    // Milliseconds from the library's first transmit call (the request
    // reaching the bus) to the return; from the call when nothing was sent.
    double MsAfterSend(const std::vector<RecordedFrame>& frames) const {
      const auto from = frames.empty() ? begin : frames.front().time;
      return std::chrono::duration<double, std::milli>(end - from).count();
    }
  };

  void RequestRaw(const _OXEL_REQUEST* request, _OXEL_RESPONSE* response) {
    if (control)
      control->Request(request, response);
    else
      OXEL_Request(handle, request, response);
  }

  // One request on kSrc/kDst; the record is pre-filled with 0xA5 so that a
  // byte the exchange forgets shows.
  Outcome Request(uint8_t sid, const Bytes& data = {}, uint8_t sups = 0, uint32_t src = kSrc,
                  uint32_t dst = kDst) {
    const _OXEL_REQUEST r = MakeRequest(src, dst, sid, data.data(), data.size(), sups);
    Outcome o;
    o.response = Filled();
    o.begin = Clock::now();
    RequestRaw(&r, &o.response);
    o.end = Clock::now();
    return o;
  }

  // Frames the library sent, as bytes, in order.
  std::vector<Bytes> Sent() const { return DataOfAll(rec.Frames()); }
  // Our flow control frames among them.
  std::vector<Bytes> FlowControls() const {
    std::vector<Bytes> out;
    for (const auto& b : Sent())
      if (!b.empty() && (b[0] & 0xF0) == 0x30)
        out.push_back(b);
    return out;
  }

  oxel::CANTransport& Transport() {
    EXPECT_TRUE(control) << "inner access needs Mode::Inner";
    return *dynamic_cast<oxel::CANTransport*>(oxel::ControlProbe::RequestTransport(*control));
  }
  oxel::Receiver& Receiver() { return oxel::TransportProbe::ReceiverOf(Transport()); }
  oxel::CANDriver& Driver() { return *oxel::ControlProbe::RequestDriver(*control); }

  LogCapture logs; // first: no instance of a test ever opens the default log
  const Mode mode;
  uint32_t handle = OXEL_INVALID_HANDLE;
  std::unique_ptr<oxel::Control> control;
  Recorder rec;

private:
  struct Step {
    std::vector<Reply> replies;
    uint32_t result = 0;
  };

  uint32_t OnTransmit(const _OXEL_FRAME*, uint32_t, unsigned call) {
    Step step;
    {
      std::lock_guard<std::mutex> lock(mutex);
      const auto it = script.find(call);
      if (it == script.end())
        return 0;
      step = it->second;
    }
    pushes.Deliver(step.replies);
    return step.result;
  }

  void JoinPeer() { pushes.Join(); }

  std::mutex mutex;
  std::map<unsigned, Step> script; // guarded by mutex
  TimedPushes<Reply> pushes{[this](const Reply& r) { Push(r.data, r.id, r.type); }};
};

} // namespace rxtest
