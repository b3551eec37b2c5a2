// SPDX-License-Identifier: MIT
// Fixtures of the transmitter and keep-alive tests: a receiving peer that
// decodes the library's segmented messages the way an ECU would and answers
// with flow control frames (and a response once a request is complete), a
// standalone transport wired to it, and an instance driven through the
// exported functions.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "cantransport.h"
#include "gtestsupport.h"
#include "oxel.h"

namespace txtest {

using namespace oxeltest;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kSrc = 0x7E0; // tester -> ECU
constexpr uint32_t kDst = 0x7E8; // ECU -> tester

inline double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// A flow control frame of the peer: 3s BS STmin, padded to 8 bytes with AA.
inline Bytes Fc(uint8_t status, uint8_t bs = 0, uint8_t stMin = 0) {
  isotp::FrameFormat format;
  format.padding = 1;
  format.fill = 0xAA;
  return isotp::FlowControlFrame(status, bs, stMin, format);
}

// A keep-alive request (3E 00 or 3E 80) in its single frame.
inline bool IsKeepAliveFrame(const _OXEL_FRAME& f) {
  return f.len >= 3 && f.data[0] == 0x02 && f.data[1] == 0x3E;
}
inline bool IsKeepAlive(const RecordedFrame& f) {
  return IsKeepAliveFrame(f.frame);
}

// Frames the library sent on one identifier, in order.
inline std::vector<RecordedFrame> FramesOn(const Recorder& rec, uint32_t id) {
  std::vector<RecordedFrame> out;
  for (const auto& f : rec.Frames())
    if (f.frame.id == id)
      out.push_back(f);
  return out;
}

// Decodes the frames of one segmented message with the test side's codec:
// first frame (12-bit or escape length), then consecutive frames whose
// sequence numbers must run 1, 2, ... 15, 0, 1, ... Returns the message, or
// an empty vector with `error` set.
inline Bytes Reassemble(const std::vector<Bytes>& frames, std::string& error) {
  error.clear();
  const isotp::Pci ff = frames.empty() ? isotp::Pci{} : isotp::ParsePci(frames[0]);
  if (ff.kind != isotp::FrameKind::First) {
    error = "no first frame";
    return {};
  }
  const size_t length = ff.length;
  Bytes message(frames[0].begin() + static_cast<long>(ff.dataOffset), frames[0].end());
  uint8_t sn = 1;
  for (size_t i = 1; i < frames.size(); ++i) {
    const Bytes& cf = frames[i];
    if (cf.empty() || cf[0] != (0x20 | sn)) {
      error = "frame " + std::to_string(i) + " is not CF " + std::to_string(sn) + ": " + Hex(cf);
      return {};
    }
    const size_t n = std::min(cf.size() - 1, length - message.size());
    message.insert(message.end(), cf.begin() + 1, cf.begin() + 1 + static_cast<long>(n));
    sn = static_cast<uint8_t>((sn + 1) & 0x0F);
  }
  if (message.size() != length) {
    error = "got " + std::to_string(message.size()) + " of " + std::to_string(length) + " bytes";
    return {};
  }
  return message;
}

// The receiving side of the bus. It follows the library's frames on kSrc:
// a first frame is answered with the first answer of the script, and every
// completed block (as many consecutive frames as the BS of the last
// clear-to-send frame it sent; never with BS 0) with the next one. Each
// answer is a list of frames, each pushed after its delay (0: from inside the
// transmit call that triggered it). Once a message is complete, the optional
// response is pushed as a single frame. Frames on other identifiers are not
// looked at.
class Peer {
public:
  struct Timed {
    uint32_t delayMs;
    Bytes data;
  };
  using Answer = std::vector<Timed>;
  using Push = std::function<void(const Bytes&)>;

  explicit Peer(Push pushFrame)
      : pushes([push = std::move(pushFrame)](const Timed& t) { push(t.data); }) {}
  ~Peer() { Join(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Answers without delay: each is one flow control frame.
  void ScriptFcs(const std::vector<Bytes>& fcs) {
    std::vector<Answer> answers;
    for (const auto& fc : fcs)
      answers.push_back({{0, fc}});
    Script(std::move(answers));
  }
  void Script(std::vector<Answer> answers) {
    std::lock_guard<std::mutex> lock(mutex);
    script = std::move(answers);
    next = 0;
  }
  // The single frame pushed after each complete request (empty: none).
  void Respond(Bytes sf, uint32_t delayMs = 0) {
    std::lock_guard<std::mutex> lock(mutex);
    response = std::move(sf);
    responseDelay = delayMs;
  }

  // Call from the transmit hook.
  void OnTransmit(const _OXEL_FRAME* frames, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
      if (frames[i].id == kSrc && frames[i].len > 0)
        OnFrame(DataOf(frames[i]));
  }

  // Number of complete messages seen.
  size_t Completed() const {
    std::lock_guard<std::mutex> lock(mutex);
    return completed;
  }

  void Join() { pushes.Join(); }

private:
  void OnFrame(const Bytes& f) {
    const isotp::Pci pci = isotp::ParsePci(f);
    switch (pci.kind) {
    case isotp::FrameKind::Single:
      Complete();
      break;
    case isotp::FrameKind::First: {
      std::lock_guard<std::mutex> lock(mutex);
      messageLength = pci.length;
      received = std::min(f.size() - pci.dataOffset, messageLength);
      inBlock = 0;
      blockSize = 0;
    }
      SendNextAnswer();
      break;
    case isotp::FrameKind::Consecutive:
      OnConsecutiveFrame(f);
      break;
    default:
      break;
    }
  }

  void OnConsecutiveFrame(const Bytes& f) {
    bool complete = false;
    bool blockDone = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (received >= messageLength)
        return;
      received += std::min(f.size() - 1, messageLength - received);
      complete = received >= messageLength;
      ++inBlock;
      blockDone = !complete && blockSize != 0 && inBlock == blockSize;
      if (blockDone)
        inBlock = 0;
    }
    if (complete)
      Complete();
    else if (blockDone)
      SendNextAnswer();
  }

  void SendNextAnswer() {
    Answer answer;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (next >= script.size())
        return;
      answer = script[next++];
      for (const auto& t : answer)
        if (const isotp::Pci fc = isotp::ParsePci(t.data);
            fc.kind == isotp::FrameKind::FlowControl && fc.flowStatus == isotp::kClearToSend)
          blockSize = fc.blockSize;
    }
    pushes.Deliver(answer);
  }

  void Complete() {
    Answer answer;
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++completed;
      if (response.empty())
        return;
      answer = {{responseDelay, response}};
    }
    pushes.Deliver(answer);
  }

  mutable std::mutex mutex;
  std::vector<Answer> script; // guarded by mutex
  size_t next = 0;
  Bytes response;
  uint32_t responseDelay = 0;
  size_t messageLength = 0;
  size_t received = 0;
  size_t inBlock = 0;
  size_t blockSize = 0;
  size_t completed = 0;
  TimedPushes<Timed> pushes; // its threads use nothing of the peer but the push function
};

// The recorder's hook for Link and Instance: the peer sees every transmit
// call first, then a test's own hook (if any) chooses the call's result.
class PeerThenHook {
public:
  using Hook = std::function<uint32_t(const _OXEL_FRAME* frames, uint32_t count, unsigned call)>;

  void Install(Recorder& rec, Peer& peer) {
    rec.SetHook([this, &peer](const _OXEL_FRAME* f, uint32_t count, unsigned call) {
      peer.OnTransmit(f, count);
      Hook h;
      {
        std::lock_guard<std::mutex> lock(mutex);
        h = hook;
      }
      return h ? h(f, count, call) : 0u;
    });
  }
  void Set(Hook h) {
    std::lock_guard<std::mutex> lock(mutex);
    hook = std::move(h);
  }

private:
  std::mutex mutex;
  Hook hook; // guarded by mutex
};

// A standalone transport as the request exchange would set it up: the
// recorder as transmit callback, the driver addressed kSrc -> kDst and open
// for received frames, the peer answering on the bus. `hook` runs after the
// peer in every transmit call and chooses its result.
class Link {
public:
  using Hook = PeerThenHook::Hook;

  explicit Link(const _OXEL_TRANS_PARAM& tp) : peer([this](const Bytes& b) { Push(b); }) {
    transport.GetDriver()->SetTransmitHandler(&rec, &Recorder::Transmit);
    SetTrans(tp);
    _OXEL_ADDRESS_PARAM address{};
    address.src = kSrc;
    address.dst = kDst;
    transport.SetParam(OXEL_PARAM_ADDRESS, &address);
    transport.GetDriver()->requesting.store(true);
    hooks.Install(rec, peer);
  }
  ~Link() {
    peer.Join();
    rec.SetHook(nullptr);
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  void SetTrans(_OXEL_TRANS_PARAM tp) { transport.SetParam(OXEL_PARAM_TRANSPORT, &tp); }
  void SetHook(Hook h) { hooks.Set(std::move(h)); }
  void Push(const Bytes& data) {
    const _OXEL_FRAME f = MakeFrame(kDst, data);
    transport.GetDriver()->OnReceive(&f);
  }
  uint32_t Send(const Bytes& message) {
    return transport.Send(message.data(), static_cast<uint32_t>(message.size()));
  }
  std::vector<Bytes> Sent() const { return DataOfAll(rec.Frames()); }

  Recorder rec;
  oxel::CANTransport transport;
  Peer peer;

private:
  PeerThenHook hooks;
};

// One type-0 instance driven through the exported functions, with the same
// peer on its request transport.
class Instance {
public:
  using Hook = Link::Hook;

  explicit Instance(const _OXEL_TRANS_PARAM& tp, const _OXEL_SESSION_PARAM& sp = SessionParam(),
                    bool installHandler = true)
      : peer([this](const Bytes& b) { Push(b); }) {
    handle = OXEL_Init(0);
    if (installHandler)
      OXEL_SetTransmitHandler(handle, &rec, &Recorder::Transmit);
    SetTrans(tp);
    auto session = sp;
    OXEL_SetParam(handle, OXEL_PARAM_SESSION, &session);
    hooks.Install(rec, peer);
  }
  ~Instance() {
    peer.Join();
    OXEL_Release(handle);
    rec.SetHook(nullptr);
  }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  void SetTrans(_OXEL_TRANS_PARAM tp) { OXEL_SetParam(handle, OXEL_PARAM_TRANSPORT, &tp); }
  void SetHook(Hook h) { hooks.Set(std::move(h)); }
  void Push(const Bytes& data, uint32_t id = kDst) {
    const _OXEL_FRAME f = MakeFrame(id, data);
    OXEL_OnReceive(handle, &f);
  }
  // The request sid + data on kSrc/kDst.
  _OXEL_RESPONSE Request(const Bytes& message, uint8_t sups = 0) {
    const _OXEL_REQUEST r = MessageRequest(kSrc, kDst, message, sups);
    _OXEL_RESPONSE response;
    std::memset(&response, 0xA5, sizeof response);
    OXEL_Request(handle, &r, &response);
    return response;
  }
  void TesterPresent(uint32_t src, uint16_t periodMs, uint8_t sups) {
    const auto p = TesterPresentParam(src, periodMs, sups);
    OXEL_SetTesterPresent(handle, 1, &p);
  }
  void StopTesterPresent() { OXEL_SetTesterPresent(handle, 0, nullptr); }

  // Frames the library sent on one identifier, in order.
  std::vector<RecordedFrame> FramesOn(uint32_t id) const { return txtest::FramesOn(rec, id); }

  Recorder rec;
  uint32_t handle = OXEL_INVALID_HANDLE;
  Peer peer;

private:
  PeerThenHook hooks;
};

} // namespace txtest
