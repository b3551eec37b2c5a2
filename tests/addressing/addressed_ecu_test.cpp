// SPDX-License-Identifier: MIT
// Exchanges with the simulated ECU in each addressing form: segmented
// messages both ways under block sizes and separation times, several ECUs
// behind one tester identifier, the functional target address, and the
// strict ECU, which ends a reception only for a frame of its own connection.
#include "addressing.h"

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

namespace addrtest {
namespace {

[[maybe_unused]] auto* const kQuietLog =
    ::testing::AddGlobalTestEnvironment(new oxeltest::QuietLog);

using Clock = std::chrono::steady_clock;
using oxeltest::Slice;

std::string FormLinkName(const ::testing::TestParamInfo<std::tuple<Form, Link>>& p) {
  return std::string(std::get<0>(p.param).name) + "_" + std::get<1>(p.param).name;
}

// A message of 20 consecutive frames after its first frame in this form.
size_t TwentyFrames(const Link& link) {
  const size_t m = link.maxFrameLen;
  return (m - 3) + 19 * (m - 2) + 1;
}

class FlowControl : public ::testing::TestWithParam<std::tuple<Form, Link>> {};

// The ECU asks for blocks of 2 and 2 ms between frames: its flow control
// frames carry its address byte, the tester sends exactly 2 frames a block,
// one per call, and keeps 2 ms between them (lower bound on the times the
// ECU took them).
TEST_P(FlowControl, TesterSendsUnderTheEcusBlockSizeAndStMin) {
  const auto& [form, link] = GetParam();
  Bench bench(Mode::Threaded, form, link);
  bench.ChangeEcu([](simecu::IsoTpConfig& cfg) {
    cfg.blockSize = 2;
    cfg.stMin = 2;
  });
  const Bytes request = RequestOf(TwentyFrames(link));

  ASSERT_EQ(bench.Request(request).status, OXEL_STATUS_OK);
  ASSERT_TRUE(bench.ecu->WaitForRequests(1, 5s));
  EXPECT_TRUE(oxeltest::SameBytes(bench.ecu->Requests().at(0), request));

  size_t flowControls = 0;
  for (const Bytes& f : bench.EcuFrames())
    if (f.size() >= 2 && f[1] >> 4 == 3) {
      ++flowControls;
      EXPECT_EQ(Hex(f), Hex(Concat({EcuByte(form), 0x30, 0x02, 0x02}, Bytes(4, kEcuFill))));
    }
  EXPECT_EQ(flowControls, 10u); // after the first frame and every block but the last
  std::vector<Clock::time_point> cfTimes;
  for (const auto& f : bench.ecu->Received())
    if (f.frame.id == form.requestId && f.frame.data[1] >> 4 == 2)
      cfTimes.push_back(f.time);
  ASSERT_EQ(cfTimes.size(), 20u);
  for (size_t i = 1; i < cfTimes.size(); i += 2)
    EXPECT_GE(cfTimes[i] - cfTimes[i - 1], 2ms) << "frame " << i;
  for (unsigned n : bench.ecu->CallSizes())
    EXPECT_EQ(n, 1u);
}

// The tester asks for blocks of 3 and 2 ms: each of its flow control frames
// carries the tester's address byte, and the answer comes whole.
TEST_P(FlowControl, EcuSendsUnderTheTestersBlockSizeAndStMin) {
  const auto& [form, link] = GetParam();
  Bench bench(Mode::Threaded, form, link);
  bench.trans.block_size = 3;
  bench.trans.st_min = 2;
  bench.ApplyTrans();
  bench.answerLength = TwentyFrames(link);

  const Outcome out = bench.Request(RequestOf(3));

  ASSERT_EQ(out.status, OXEL_STATUS_OK);
  EXPECT_TRUE(oxeltest::SameBytes(out.data,
                                  Slice(AnswerOf(bench.answerLength), 1, bench.answerLength - 1)));
  const std::vector<Bytes> frames = bench.TesterFrames();
  ASSERT_EQ(frames.size(), 1u + 7u); // the request, then one flow control a block of 3
  for (size_t i = 1; i < frames.size(); ++i)
    EXPECT_EQ(Hex(frames[i]),
              Hex(Concat({TesterByte(form), 0x30, 0x03, 0x02}, Bytes(4, kTesterFill))));
  std::vector<Clock::time_point> cfTimes;
  for (const auto& f : bench.ecu->Sent())
    if (f.frame.data[1] >> 4 == 2)
      cfTimes.push_back(f.time);
  ASSERT_EQ(cfTimes.size(), 20u);
  for (size_t i = 1; i < cfTimes.size(); ++i) {
    if (i % 3 == 0)
      continue; // the first frame of a block waits for the flow control frame
    EXPECT_GE(cfTimes[i] - cfTimes[i - 1], 2ms) << "frame " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Addressing, FlowControl,
                         ::testing::Combine(::testing::ValuesIn(kForms),
                                            ::testing::Values(kCan, kFd64)),
                         FormLinkName);

// ---------------------------------------------------------------------------
// Several ECUs behind one tester identifier

// Two ECUs on one bus, both taking the gateway's tester identifier, each
// behind its own address and answering on its own identifier.
class Gateway {
public:
  explicit Gateway(uint32_t testerId) : handle(OXEL_Init(0)) {
    for (size_t i = 0; i < 2; ++i) {
      ecus[i] = std::make_unique<SimEcu>(Mode::Threaded);
      simecu::IsoTpConfig cfg;
      cfg.requestId = testerId;
      cfg.responseId = kResponseIds[i];
      cfg.addressing = OXEL_ADDRESSING_EXTENDED;
      cfg.sourceAddress = kAddresses[i];
      cfg.targetAddress = 0xF1;
      cfg.functionalId = testerId;
      cfg.functionalAddress = 0xDF;
      ecus[i]->SetConfig(cfg);
      const uint32_t h = handle;
      ecus[i]->SetSink([h](const _OXEL_FRAME& f) { OXEL_OnReceive(h, &f); });
    }
    OXEL_SetTransmitHandler(handle, this, &Gateway::Transmit);
    auto trans = oxeltest::TransParam(0, 8, 1);
    OXEL_SetParam(handle, OXEL_PARAM_TRANSPORT, &trans);
    auto session = oxeltest::SessionParam(150, 5000, OXEL_OPTION_EVENT_WAIT);
    OXEL_SetParam(handle, OXEL_PARAM_SESSION, &session);
  }
  ~Gateway() {
    for (auto& ecu : ecus)
      ecu.reset();
    OXEL_Release(handle);
  }
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  static uint32_t Transmit(void* ctx, const _OXEL_FRAME* frames, uint32_t count) {
    auto* self = static_cast<Gateway*>(ctx);
    for (auto& ecu : self->ecus)
      ecu->OnFrames(frames, count);
    return 0;
  }

  // One request to the ECU behind `target`, taken on `responseId`.
  Outcome Request(uint8_t target, uint32_t testerId, uint32_t responseId, const Bytes& message) {
    _OXEL_ADDRESSING_PARAM a{};
    a.mode = OXEL_ADDRESSING_EXTENDED;
    a.target_address = target;
    a.source_address = 0xF1;
    a.tester_present_address = target;
    OXEL_SetParam(handle, OXEL_PARAM_ADDRESSING, &a);
    const _OXEL_REQUEST r = oxeltest::MessageRequest(testerId, responseId, message);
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

  static constexpr uint8_t kAddresses[2] = {0x12, 0x40};
  static constexpr uint32_t kResponseIds[2] = {0x612, 0x640};
  const uint32_t handle;
  std::unique_ptr<SimEcu> ecus[2];
};

// Writes of 200 bytes to each ECU and reads back: each ECU takes only the
// messages behind its own address, though every frame reaches both; an
// address nobody has gets no answer.
TEST(GatewayEcus, EachTakesOnlyItsOwnMessages) {
  Gateway gateway(0x6F1);
  const Bytes data = Pattern(200, 9);
  for (size_t i = 0; i < 2; ++i) {
    const uint8_t target = Gateway::kAddresses[i];
    const Bytes write = Concat({0x2E, 0x01, static_cast<uint8_t>(i)}, data);
    ASSERT_EQ(gateway.Request(target, 0x6F1, Gateway::kResponseIds[i], write).responseSid, 0x6E);
    const Outcome read = gateway.Request(target, 0x6F1, Gateway::kResponseIds[i],
                                         {0x22, 0x01, static_cast<uint8_t>(i)});
    ASSERT_EQ(read.status, OXEL_STATUS_OK);
    EXPECT_TRUE(oxeltest::SameBytes(read.data, Concat({0x01, static_cast<uint8_t>(i)}, data)));
  }
  for (size_t i = 0; i < 2; ++i) {
    const auto requests = gateway.ecus[i]->Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].at(2), i);
    EXPECT_EQ(requests[1].at(2), i);
  }
  EXPECT_EQ(gateway.Request(0x41, 0x6F1, 0x641, {0x22, 0xF1, 0x90}).status, OXEL_STATUS_TIMEOUT);
}

// A functional request carries the functional target address, which the
// host sets before it: every ECU behind the gateway takes it, on the same
// tester identifier as the physical requests.
TEST(GatewayEcus, FunctionalTargetAddress) {
  Gateway gateway(0x6F1);
  const Outcome out = gateway.Request(0xDF, 0x6F1, 0x640, {0x3E, 0x00});
  EXPECT_EQ(out.responseSid, 0x7E);
  for (auto& ecu : gateway.ecus) {
    ASSERT_TRUE(ecu->WaitForRequests(1, 5s));
    EXPECT_EQ(Hex(ecu->Requests().at(0)), "3E 00");
  }
  for (const auto& f : gateway.ecus[0]->Received())
    EXPECT_EQ(Hex(oxeltest::DataOf(f.frame)), "DF 02 3E 00 CC CC CC CC");
}

// ---------------------------------------------------------------------------
// The strict ECU

class StrictEcu : public ::testing::TestWithParam<Form> {};

// The keep-alive on the request's own connection every millisecond beside
// segmented requests that last 20 ms each (STmin 1 ms): under
// OXEL_OPTION_ISO_STRICT it waits for each message's end, and the strict ECU,
// which would end a reception at a single frame of its connection, takes
// every request whole.
TEST_P(StrictEcu, KeepAliveOnTheSameConnectionUnderTheIsoOption) {
  const Form& form = GetParam();
  Bench bench(Mode::Threaded, form, kCan);
  bench.ChangeEcu([](simecu::IsoTpConfig& cfg) {
    cfg.strict = true;
    cfg.isoStrict = true;
    cfg.stMin = 1;
  });
  bench.session.options = OXEL_OPTION_ISO_STRICT | OXEL_OPTION_EVENT_WAIT;
  bench.ApplySession();
  const auto tp = oxeltest::TesterPresentParam(form.requestId, 1, 1);
  OXEL_SetTesterPresent(bench.handle, 1, &tp);

  const auto keepAlives = [&] {
    const std::vector<Bytes> requests = bench.ecu->Requests();
    return std::count_if(requests.begin(), requests.end(),
                         [](const Bytes& r) { return Hex(r) == "3E 80"; });
  };
  std::vector<Bytes> sent;
  for (uint8_t i = 0; i < 5; ++i) {
    sent.push_back(Concat({0x31, i}, Pattern(TwentyFrames(kCan) - 2, i)));
    ASSERT_EQ(bench.Request(sent.back()).status, OXEL_STATUS_OK) << "request " << int{i};
    // The keep-alive goes on between the requests too.
    const auto before = keepAlives();
    ASSERT_TRUE(oxeltest::Eventually([&] { return keepAlives() > before; }));
  }
  OXEL_SetTesterPresent(bench.handle, 0, nullptr);
  ASSERT_TRUE(bench.ecu->WaitIdle(5s));
  std::vector<Bytes> taken;
  for (const Bytes& r : bench.ecu->Requests())
    if (Hex(r) != "3E 80")
      taken.push_back(r);
  EXPECT_TRUE(SameFrames(taken, sent));
}

INSTANTIATE_TEST_SUITE_P(Addressing, StrictEcu, ::testing::ValuesIn(kForms),
                         [](const ::testing::TestParamInfo<Form>& p) {
                           return std::string(p.param.name);
                         });

struct IntruderCase {
  const char* name;
  Form form;
  uint8_t address; // byte 0 of the tester present put inside the request
  bool survives;
};

void PrintTo(const IntruderCase& c, std::ostream* os) {
  *os << c.name;
}

class StrictEcuIntruder : public ::testing::TestWithParam<IntruderCase> {};

// A tester present lands between the first and the first consecutive frame
// of a segmented request, on the request's identifier: the strict ECU ends
// the reception for one of its own connection (the request then gets no
// answer), and does not even take one of another connection.
TEST_P(StrictEcuIntruder, OnlyItsOwnConnectionEndsAReception) {
  const IntruderCase& c = GetParam();
  Bench bench(Mode::Threaded, c.form, kCan);
  bench.ChangeEcu([](simecu::IsoTpConfig& cfg) { cfg.strict = true; });
  bench.session.request_timeout = 200;
  bench.ApplySession();
  struct Bus {
    SimEcu* ecu;
    uint32_t id;
    uint8_t address;
    bool done = false;
    static uint32_t Transmit(void* ctx, const _OXEL_FRAME* frames, uint32_t count) {
      auto* bus = static_cast<Bus*>(ctx);
      if (!bus->done && frames[0].data[1] == 0x21) {
        bus->done = true;
        const _OXEL_FRAME tp = oxeltest::MakeFrame(bus->id, {bus->address, 0x02, 0x3E, 0x80});
        bus->ecu->OnFrames(&tp, 1);
      }
      return bus->ecu->OnFrames(frames, count);
    }
  } bus{bench.ecu.get(), c.form.requestId, c.address};
  OXEL_SetTransmitHandler(bench.handle, &bus, &Bus::Transmit);
  const Bytes request = RequestOf(40);

  const Outcome out = bench.Request(request);

  ASSERT_TRUE(bus.done);
  ASSERT_TRUE(bench.ecu->WaitIdle(5s));
  const std::vector<Bytes> requests = bench.ecu->Requests();
  ASSERT_EQ(requests.size(), 1u);
  if (c.survives) {
    EXPECT_EQ(out.status, OXEL_STATUS_OK);
    EXPECT_TRUE(oxeltest::SameBytes(requests[0], request));
  } else {
    EXPECT_EQ(out.status, OXEL_STATUS_TIMEOUT);
    EXPECT_EQ(Hex(requests[0]), "3E 80");
  }
  OXEL_SetTransmitHandler(bench.handle, nullptr, nullptr); // the bus goes first
}

INSTANTIATE_TEST_SUITE_P(
    Addressing, StrictEcuIntruder,
    ::testing::Values(IntruderCase{"Extended11Own", kExtended11, 0x12, false},
                      IntruderCase{"Extended11OtherEcu", kExtended11, 0x40, true},
                      IntruderCase{"Extended29Own", kExtended29, 0x12, false},
                      IntruderCase{"Extended29OtherEcu", kExtended29, 0x40, true},
                      IntruderCase{"Mixed11Own", kMixed11, 0x5A, false},
                      IntruderCase{"Mixed11OtherExtension", kMixed11, 0x5B, true},
                      IntruderCase{"Mixed29Own", kMixed29, 0x5A, false},
                      IntruderCase{"Mixed29OtherExtension", kMixed29, 0x5B, true}),
    [](const ::testing::TestParamInfo<IntruderCase>& p) { return std::string(p.param.name); });

} // namespace
} // namespace addrtest
