// SPDX-License-Identifier: MIT
// The keep-alive and segmented requests on one identifier under
// OXEL_OPTION_ISO_STRICT, where the connection gate keeps them apart: a stop
// or a release reaches a request that waits there for a keep-alive frame,
// and a keep-alive frame held back by one message goes out before the next,
// however closely the messages follow each other.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "control.h"
#include "oxel.h"
#include "probes.h"
#include "testsupport.h"
#include "txpeer.h"

namespace {

using namespace txtest;
using namespace std::chrono_literals;
using oxel::ConnectionGateProbe;

[[maybe_unused]] auto* const kQuietLog = ::testing::AddGlobalTestEnvironment(new QuietLog);

const _OXEL_SESSION_PARAM kIsoStrict = SessionParam(2000, 5000, OXEL_OPTION_ISO_STRICT);

// A request of 102 bytes: a first frame and 14 consecutive frames on
// classic CAN, the last one shorter (5 of its 7 bytes).
const Bytes kSegmented = Concat({{0x2E, 0xF1}, Pattern(100)});

bool IsLastConsecutiveFrame(const _OXEL_FRAME& f) {
  return (f.data[0] & 0xF0) == 0x20 && f.len < 8;
}

// An instance made here rather than through a handle, so that its
// connection gate can be watched: the recorder as transmit callback, the
// peer answering through the instance's OnReceive.
class GatedInstance {
public:
  GatedInstance() : peer([this](const Bytes& b) { Push(b); }) {
    control.SetTransmitHandler(&rec, &Recorder::Transmit);
    auto trans = TransParam();
    control.SetParam(OXEL_PARAM_TRANSPORT, &trans);
    auto session = kIsoStrict;
    control.SetParam(OXEL_PARAM_SESSION, &session);
    hooks.Install(rec, peer);
  }
  ~GatedInstance() {
    peer.Join();
    rec.SetHook(nullptr);
  }
  GatedInstance(const GatedInstance&) = delete;
  GatedInstance& operator=(const GatedInstance&) = delete;

  void Push(const Bytes& data) {
    const _OXEL_FRAME f = MakeFrame(kDst, data);
    control.OnReceive(&f);
  }
  // 3E 80 on the request's own identifier.
  void KeepAlive(uint16_t periodMs) {
    const auto p = TesterPresentParam(kSrc, periodMs, 1);
    control.SetTesterPresent(1, &p);
  }
  void StopKeepAlive() { control.SetTesterPresent(0, nullptr); }
  _OXEL_RESPONSE Request(const Bytes& message, uint8_t sups = 0) {
    const _OXEL_REQUEST r = MessageRequest(kSrc, kDst, message, sups);
    _OXEL_RESPONSE response;
    std::memset(&response, 0xA5, sizeof response);
    control.Request(&r, &response);
    return response;
  }
  oxel::ConnectionGate& Gate() {
    return *dynamic_cast<oxel::CANTransport*>(oxel::ControlProbe::RequestTransport(control))
                ->Gate();
  }

  Recorder rec;
  PeerThenHook hooks;
  Peer peer;
  oxel::Control control{0}; // last: gone before the peer and the recorder
};

// Frames of requests (not of the keep-alive) that went out on kSrc.
size_t RequestFramesOn(const Recorder& rec) {
  size_t n = 0;
  for (const auto& f : FramesOn(rec, kSrc))
    n += !IsKeepAlive(f);
  return n;
}

// The first keep-alive frame stays in the host's callback until the test
// lets it go; every later one passes.
class HeldKeepAlive {
public:
  PeerThenHook::Hook Hook() {
    return [this](const _OXEL_FRAME* f, uint32_t, unsigned) -> uint32_t {
      if (f[0].id == kSrc && IsKeepAliveFrame(f[0]) && !held.exchange(true)) {
        inside.Open();
        letGo.Wait();
      }
      return 0u;
    };
  }
  bool Inside() { return inside.WaitFor(5000ms); }
  void LetGo() { letGo.Open(); }

private:
  std::atomic<bool> held{false};
  Gate inside;
  Gate letGo;
};

// ---------------------------------------------------------------------------
// A stop while a segmented request waits for the keep-alive frame

struct StopCase {
  const char* name;
  bool peerAnswersFlowControl;
};

std::ostream& operator<<(std::ostream& os, const StopCase& c) {
  return os << c.name;
}

class StopAtTheGate : public ::testing::TestWithParam<StopCase> {};

// A keep-alive frame is inside the host's callback (a host retrying a full
// queue) when a segmented request on its identifier begins, which then waits
// for it at the gate. One OXEL_Stop there ends the request at once, while
// the keep-alive frame is still in the callback, as cancelled; none of its
// frames goes out afterwards, whether or not the peer would answer them.
TEST_P(StopAtTheGate, EndsTheRequestAtOnceAndSendsNothing) {
  GatedInstance inst;
  inst.peer.ScriptFcs(GetParam().peerAnswersFlowControl ? std::vector<Bytes>{Fc(0)}
                                                        : std::vector<Bytes>{});
  HeldKeepAlive keepAlive;
  inst.hooks.Set(keepAlive.Hook());
  inst.KeepAlive(60000);
  ASSERT_TRUE(keepAlive.Inside());

  std::atomic<bool> returned{false};
  _OXEL_RESPONSE response{};
  std::thread request([&] {
    response = inst.Request(kSegmented);
    returned.store(true);
  });
  // No ASSERT before the joins: the threads must be let go.
  EXPECT_TRUE(Eventually([&] { return ConnectionGateProbe::Claimed(inst.Gate(), kSrc); }));
  inst.control.Stop();
  const bool endedWhileHeld = Eventually([&] { return returned.load(); });
  keepAlive.LetGo();
  request.join();
  inst.StopKeepAlive();

  EXPECT_TRUE(endedWhileHeld) << "the stop did not reach the wait for the keep-alive frame";
  EXPECT_EQ(response.status, OXEL_STATUS_CANCEL);
  EXPECT_EQ(RequestFramesOn(inst.rec), 0u) << "frames of the stopped request went out";
}

INSTANTIATE_TEST_SUITE_P(KeepAlive, StopAtTheGate,
                         ::testing::Values(StopCase{"PeerAnswersFlowControl", true},
                                           StopCase{"PeerSilent", false}),
                         [](const ::testing::TestParamInfo<StopCase>& p) {
                           return std::string(p.param.name);
                         });

// OXEL_Release in that wait: the request ends at once as cancelled, with
// nothing sent; the release itself then waits for the keep-alive frame still
// in the host's callback, as it does for every running callback.
TEST(ReleaseAtTheGate, EndsTheRequestAtOnceAndWaitsForTheKeepAliveFrame) {
  LogCapture log; // first: the instance writes into it
  Instance inst(TransParam(), kIsoStrict);
  inst.peer.ScriptFcs({Fc(0)});
  HeldKeepAlive keepAlive;
  inst.SetHook(keepAlive.Hook());
  inst.TesterPresent(kSrc, 60000, 1);
  ASSERT_TRUE(keepAlive.Inside());

  std::atomic<bool> returned{false};
  std::atomic<bool> released{false};
  _OXEL_RESPONSE response{};
  std::thread request([&] {
    response = inst.Request(kSegmented);
    returned.store(true);
  });
  // Once the request has begun the release cannot refuse it at the door: it
  // cancels it wherever it waits.
  EXPECT_TRUE(Eventually([&] { return log.Contains("start request"); }));
  std::thread releaser([&] {
    OXEL_Release(inst.handle);
    released.store(true);
  });
  const bool endedWhileHeld = Eventually([&] { return returned.load(); });
  EXPECT_FALSE(released.load()); // the keep-alive frame is still in the callback
  keepAlive.LetGo();
  request.join();
  releaser.join();

  EXPECT_TRUE(endedWhileHeld) << "the release did not reach the wait for the keep-alive frame";
  EXPECT_EQ(response.status, OXEL_STATUS_CANCEL);
  EXPECT_EQ(RequestFramesOn(inst.rec), 0u) << "frames of the released request went out";
}

// ---------------------------------------------------------------------------
// Segmented requests back to back

// Suppressed requests end once sent, so each begins as soon as the one
// before has its last frame out: the closest they can follow each other.
// Each holds the keep-alive (due every 5 ms) back, and the last frame's call
// waits until the gate sees the keep-alive's request due, so that every
// message has held one back. Each of those goes out right after its message,
// before the next begins; none lands inside a message.
TEST(KeepAliveAtTheGate, GoesBetweenBackToBackSegmentedRequests) {
  constexpr int kRequests = 12;
  GatedInstance inst;
  inst.peer.ScriptFcs(std::vector<Bytes>(kRequests, Fc(0, 0, 2)));
  std::atomic<int> heldBack{0};
  inst.hooks.Set([&](const _OXEL_FRAME* f, uint32_t, unsigned) -> uint32_t {
    if (f[0].id == kSrc && IsLastConsecutiveFrame(f[0]) &&
        Eventually([&] { return ConnectionGateProbe::SingleDue(inst.Gate(), kSrc); }))
      heldBack.fetch_add(1);
    return 0u;
  });
  inst.KeepAlive(5);
  ASSERT_TRUE(Eventually([&] { return !inst.rec.Frames().empty(); }));
  for (int i = 0; i < kRequests; ++i)
    ASSERT_EQ(inst.Request(kSegmented, 1).status, OXEL_STATUS_SUPPRESS_RESPONSE) << i;
  inst.StopKeepAlive();
  EXPECT_EQ(heldBack.load(), kRequests);

  // Per message: keep-alive frames inside it, and between its end and the
  // next message's first frame.
  std::vector<int> inside(kRequests, 0), after(kRequests, 0);
  int message = -1;
  bool open = false;
  for (const auto& f : FramesOn(inst.rec, kSrc)) {
    if (IsKeepAlive(f)) {
      if (message >= 0)
        ++(open ? inside : after)[message];
    } else if ((f.frame.data[0] & 0xF0) == 0x10) {
      ++message;
      open = true;
    } else if (IsLastConsecutiveFrame(f.frame)) {
      open = false;
    }
  }
  ASSERT_EQ(message, kRequests - 1);
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    EXPECT_EQ(inside[i], 0);
    if (i + 1 < kRequests) {
      EXPECT_GE(after[i], 1) << "no keep-alive between this message and the next";
    }
  }
}

} // namespace
