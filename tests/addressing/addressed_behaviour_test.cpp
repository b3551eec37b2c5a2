// SPDX-License-Identifier: MIT
// Extended and mixed addressing beyond the frames of a request: which
// received frames the tester takes, the keep-alive's address byte, alone
// flow control, a refused record, and that the setting off is exactly the
// behaviour without it.
#include "addressing.h"

#include <functional>
#include <string>
#include <vector>

namespace addrtest {
namespace {

using oxeltest::Fill;
using oxeltest::MakeFrame;
using oxeltest::Recorder;
using oxeltest::Slice;

[[maybe_unused]] auto* const kQuietLog =
    ::testing::AddGlobalTestEnvironment(new oxeltest::QuietLog);

Bytes operator+(const Bytes& a, const Bytes& b) {
  return Concat(a, b);
}

// A tester instance whose frames go to a recorder; a test pushes the ECU's
// frames itself, from the recorder's hook or its own thread.
class Host {
public:
  explicit Host(const _OXEL_TRANS_PARAM& trans, uint8_t options = 0) : handle(OXEL_Init(0)) {
    OXEL_SetTransmitHandler(handle, &rec, &Recorder::Transmit);
    auto t = trans;
    OXEL_SetParam(handle, OXEL_PARAM_TRANSPORT, &t);
    auto s = oxeltest::SessionParam(500, 5000, options);
    OXEL_SetParam(handle, OXEL_PARAM_SESSION, &s);
  }
  ~Host() {
    OXEL_SetTesterPresent(handle, 0, nullptr);
    OXEL_StopAloneFlowControl(handle);
    rec.SetHook(nullptr);
    OXEL_Release(handle);
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  void Addressing(_OXEL_ADDRESSING_PARAM a) { OXEL_SetParam(handle, OXEL_PARAM_ADDRESSING, &a); }
  void Push(uint32_t id, const Bytes& data) {
    // A frame of no bytes too (no copy from the empty vector's null data).
    _OXEL_FRAME f = MakeFrame(id, data.empty() ? Bytes{0} : data);
    f.len = static_cast<uint8_t>(data.size());
    OXEL_OnReceive(handle, &f);
  }
  Outcome Request(const Bytes& message, uint32_t src, uint32_t dst) {
    return RequestOutcome(handle, message, src, dst);
  }
  std::vector<Bytes> Sent() const { return oxeltest::DataOfAll(rec.Frames()); }

  const uint32_t handle;
  Recorder rec;
};

_OXEL_ADDRESSING_PARAM Extended(uint8_t ta, uint8_t sa, uint8_t tp) {
  _OXEL_ADDRESSING_PARAM a{};
  a.mode = OXEL_ADDRESSING_EXTENDED;
  a.target_address = ta;
  a.source_address = sa;
  a.tester_present_address = tp;
  return a;
}
_OXEL_ADDRESSING_PARAM Mixed(uint8_t ae, uint8_t tp) {
  _OXEL_ADDRESSING_PARAM a{};
  a.mode = OXEL_ADDRESSING_MIXED;
  a.address_extension = ae;
  a.tester_present_address = tp;
  return a;
}
_OXEL_ADDRESSING_PARAM Normal() {
  return _OXEL_ADDRESSING_PARAM{};
}

// ---------------------------------------------------------------------------
// Received frames: only those behind the expected address byte

struct FilterCase {
  const char* name;
  _OXEL_ADDRESSING_PARAM addressing;
  uint8_t ours;              // byte 0 of the ECU's frames to this tester
  std::vector<Bytes> others; // pushed first; none of them may be taken
};

void PrintTo(const FilterCase& c, std::ostream* os) {
  *os << c.name;
}

class Filter : public ::testing::TestWithParam<FilterCase> {};

// The ECU's frames for other connections come first on the response
// identifier: an answer (which would be taken as the response), a first
// frame (which would draw a flow control frame), a frame of no bytes and one
// of normal addressing. Then this tester's answer: the response is that
// one, and no frame went out but the request.
TEST_P(Filter, FramesOfOtherConnectionsAreNotTaken) {
  const FilterCase& c = GetParam();
  Host host(oxeltest::TransParam(0, 8, 1));
  host.Addressing(c.addressing);
  host.rec.SetHook([&](const _OXEL_FRAME*, uint32_t, unsigned call) -> uint32_t {
    if (call != 0)
      return 0;
    for (const Bytes& f : c.others)
      host.Push(0x612, f);
    host.Push(0x612, Bytes{c.ours, 0x03, 0x62, 0x01, 0x02});
    return 0;
  });

  const Outcome out = host.Request({0x22, 0x01}, 0x6F1, 0x612);

  EXPECT_EQ(out.status, OXEL_STATUS_OK);
  EXPECT_EQ(Hex(out.data), "01 02");
  EXPECT_EQ(host.rec.CallSizes().size(), 1u) << "a frame of another connection was answered";
}

INSTANTIATE_TEST_SUITE_P(
    Addressing, Filter,
    ::testing::Values(FilterCase{"ExtendedOtherTester",
                                 Extended(0x12, 0xF1, 0x12),
                                 0xF1,
                                 {{0xF2, 0x03, 0x62, 0xEE, 0xEE},
                                  {0xF2, 0x10, 0x14, 0x62, 0xEE, 0xEE, 0xEE, 0xEE},
                                  {},
                                  {0x03, 0x62, 0xEE, 0xEE}}},
                      FilterCase{"MixedOtherExtension",
                                 Mixed(0x5A, 0x5A),
                                 0x5A,
                                 {{0x5B, 0x03, 0x62, 0xEE, 0xEE},
                                  {0x5B, 0x10, 0x14, 0x62, 0xEE, 0xEE, 0xEE, 0xEE},
                                  {},
                                  {0x03, 0x62, 0xEE, 0xEE}}},
                      // The address byte is no PCI: an extended tester whose own address
                      // is 0x03 reads 03 62 EE EE as address 03, then the invalid PCI 62.
                      FilterCase{"AddressThatLooksLikeAPci",
                                 Extended(0x12, 0x03, 0x12),
                                 0x03,
                                 {{0x03, 0x62, 0xEE, 0xEE}, {0x04, 0x03, 0x62, 0xEE, 0xEE}}}),
    [](const ::testing::TestParamInfo<FilterCase>& p) { return std::string(p.param.name); });

// A segmented answer of this tester's connection keeps going while another
// connection's first and consecutive frames arrive in between, on the same
// identifier; this tester's flow control frame carries the ECU's address.
TEST(FilterSegmented, AnotherConnectionInterleaved) {
  Host host(oxeltest::TransParam(0, 8, 0));
  host.Addressing(Extended(0x12, 0xF1, 0x12));
  const Bytes answer = Concat({0x62}, Pattern(11, 0x40)); // FF of 5, CFs of 6
  host.rec.SetHook([&](const _OXEL_FRAME* f, uint32_t, unsigned call) -> uint32_t {
    if (call == 0) {
      host.Push(0x612, Concat({0xF1, 0x10, 0x0C}, Slice(answer, 0, 4)));
      host.Push(0x612, {0xF2, 0x10, 0x20, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE});
    } else if (f[0].data[1] >> 4 == 3) {
      host.Push(0x612, {0xF2, 0x21, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE});
      host.Push(0x612, Concat({0xF1, 0x21}, Slice(answer, 5, 10)));
      host.Push(0x612, {0xF1, 0x22, answer[11]});
    }
    return 0;
  });

  const Outcome out = host.Request({0x22, 0x01}, 0x6F1, 0x612);

  ASSERT_EQ(out.status, OXEL_STATUS_OK);
  EXPECT_EQ(Hex(out.data), Hex(Slice(answer, 1, 11)));
  EXPECT_TRUE(SameFrames(
      host.Sent(), {{0x12, 0x02, 0x22, 0x01}, {0x12, 0x30, 0x00, 0x00, 0xCC, 0xCC, 0xCC, 0xCC}}));
}

// ---------------------------------------------------------------------------
// The keep-alive's frames

struct KeepAliveCase {
  const char* name;
  std::vector<_OXEL_ADDRESSING_PARAM> records; // given in order
  _OXEL_TRANS_PARAM trans;
  uint8_t options;
  Bytes frame;
};

void PrintTo(const KeepAliveCase& c, std::ostream* os) {
  *os << c.name;
}

class KeepAlive : public ::testing::TestWithParam<KeepAliveCase> {};

TEST_P(KeepAlive, CarriesItsOwnAddressByte) {
  const KeepAliveCase& c = GetParam();
  Host host(c.trans, c.options);
  for (const auto& r : c.records)
    host.Addressing(r);
  const auto tp = oxeltest::TesterPresentParam(0x6F1, 5, 1);
  OXEL_SetTesterPresent(host.handle, 1, &tp);
  ASSERT_TRUE(host.rec.WaitForFrames(2));
  OXEL_SetTesterPresent(host.handle, 0, nullptr);

  const std::vector<oxeltest::RecordedFrame> frames = host.rec.Frames();
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(oxeltest::Val(frames[i].frame.id), 0x6F1u);
    EXPECT_EQ(Hex(oxeltest::DataOf(frames[i].frame)), Hex(c.frame)) << "frame " << i;
  }
}

_OXEL_TRANS_PARAM Fd64(uint8_t padding) {
  auto t = oxeltest::TransParam(1, 64, padding);
  t.frame_type = 1;
  return t;
}

INSTANTIATE_TEST_SUITE_P(Addressing, KeepAlive,
                         ::testing::Values(
                             // Beside requests to ECU 0x12, the keep-alive of ECU 0x40 on the
                             // same tester identifier.
                             KeepAliveCase{"ExtendedOtherEcu",
                                           {Extended(0x12, 0xF1, 0x40)},
                                           oxeltest::TransParam(0, 8, 0),
                                           0,
                                           {0x40, 0x02, 0x3E, 0x80}},
                             KeepAliveCase{"MixedPadded",
                                           {Mixed(0x5A, 0x5A)},
                                           oxeltest::TransParam(0, 8, 1),
                                           0,
                                           Bytes{0x5A, 0x02, 0x3E, 0x80} + Fill(4)},
                             KeepAliveCase{"ExtendedIsoStrictFd",
                                           {Extended(0x12, 0xF1, 0x12)},
                                           Fd64(2),
                                           OXEL_OPTION_ISO_STRICT,
                                           Bytes{0x12, 0x00, 0x02, 0x3E, 0x80} + Fill(59)},
                             KeepAliveCase{"NormalAgain",
                                           {Extended(0x12, 0xF1, 0x12), Normal()},
                                           oxeltest::TransParam(0, 8, 0),
                                           0,
                                           {0x02, 0x3E, 0x80}}),
                         [](const ::testing::TestParamInfo<KeepAliveCase>& p) {
                           return std::string(p.param.name);
                         });

// ---------------------------------------------------------------------------
// Alone flow control

struct AloneCase {
  const char* name;
  _OXEL_ADDRESSING_PARAM addressing;
  uint8_t ours;  // byte 0 of the ECU's frames to this tester
  uint8_t other; // byte 0 of another connection's
  Bytes flowControl;
};

void PrintTo(const AloneCase& c, std::ostream* os) {
  *os << c.name;
}

class AloneFlowControl : public ::testing::TestWithParam<AloneCase> {};

// Another connection's first frame comes first and draws nothing; this
// tester's draws one flow control frame behind the tester's address byte,
// with the block size and STmin of the transport parameters.
TEST_P(AloneFlowControl, AnswersOnlyItsOwnConnection) {
  const AloneCase& c = GetParam();
  auto trans = oxeltest::TransParam(0, 8, 0);
  trans.block_size = 4;
  trans.st_min = 2;
  Host host(trans);
  host.Addressing(c.addressing);
  ASSERT_EQ(OXEL_StartAloneFlowControl(host.handle, 0x6F1, 0x612), OXEL_STATUS_OK);

  host.Push(0x612, {c.other, 0x10, 0x20, 1, 2, 3, 4, 5});
  host.Push(0x612, {c.ours, 0x10, 0x20, 1, 2, 3, 4, 5});
  ASSERT_TRUE(host.rec.WaitForFrames(1));
  // Four consecutive frames: the end of the block asks for the next one.
  for (uint8_t sn = 1; sn <= 4; ++sn)
    host.Push(0x612, {c.ours, static_cast<uint8_t>(0x20 | sn), 6, 7, 8, 9, 10, 11});
  ASSERT_TRUE(host.rec.WaitForFrames(2));

  EXPECT_TRUE(SameFrames(host.Sent(), {c.flowControl, c.flowControl}));
}

INSTANTIATE_TEST_SUITE_P(
    Addressing, AloneFlowControl,
    ::testing::Values(AloneCase{"Extended",
                                Extended(0x12, 0xF1, 0x12),
                                0xF1,
                                0xF2,
                                {0x12, 0x30, 0x04, 0x02, 0xCC, 0xCC, 0xCC, 0xCC}},
                      AloneCase{"Mixed",
                                Mixed(0x5A, 0x5A),
                                0x5A,
                                0x5B,
                                {0x5A, 0x30, 0x04, 0x02, 0xCC, 0xCC, 0xCC, 0xCC}}),
    [](const ::testing::TestParamInfo<AloneCase>& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// The record itself

// A mode the library does not know is refused with an error line; the
// addressing in force stays, for sent and received frames.
TEST(AddressingRecord, UnknownModeIsRefused) {
  oxeltest::LogCapture log;
  Host host(oxeltest::TransParam(0, 8, 0));
  host.Addressing(Extended(0x12, 0xF1, 0x12));
  _OXEL_ADDRESSING_PARAM unknown = Extended(0x77, 0x77, 0x77);
  unknown.mode = 3;
  host.Addressing(unknown);
  host.rec.SetHook([&](const _OXEL_FRAME*, uint32_t, unsigned) -> uint32_t {
    host.Push(0x612, {0x77, 0x02, 0x62, 0xEE});
    host.Push(0x612, {0xF1, 0x02, 0x62, 0x01});
    return 0;
  });

  const Outcome out = host.Request({0x22, 0x01}, 0x6F1, 0x612);

  EXPECT_EQ(out.status, OXEL_STATUS_OK);
  EXPECT_EQ(Hex(out.data), "01");
  EXPECT_TRUE(SameFrames(host.Sent(), {{0x12, 0x02, 0x22, 0x01}}));
  EXPECT_EQ(log.Count("addressing mode 3 refused, the setting stays"), 1u);
}

// The host's record is copied, not written: the same bytes after the call.
TEST(AddressingRecord, IsReadOnly) {
  Host host(oxeltest::TransParam(0, 8, 0));
  _OXEL_ADDRESSING_PARAM a = Extended(0x12, 0xF1, 0x40);
  a.reserved[0] = 0xA5;
  a.reserved[2] = 0x5A;
  Bytes before(sizeof a);
  std::memcpy(before.data(), &a, sizeof a);
  OXEL_SetParam(host.handle, OXEL_PARAM_ADDRESSING, &a);
  Bytes after(sizeof a);
  std::memcpy(after.data(), &a, sizeof a);
  EXPECT_EQ(Hex(after), Hex(before));
}

// With the setting off (never given, mode normal, or normal after
// extended) every frame of a mixed set of exchanges is the same, byte for
// byte, and so is every outcome: single and segmented, both ways, classic
// and CAN FD, with the keep-alive beside them.
TEST(AddressingOff, NormalIsExactlyAsWithoutTheRecord) {
  struct Run {
    std::vector<std::string> frames;
    std::vector<std::string> outcomes;
  };
  const auto run = [](const std::vector<_OXEL_ADDRESSING_PARAM>& records) {
    Run result;
    for (const Link& link : {kCan, kFd64}) {
      SimEcu ecu(Mode::Inline);
      simecu::IsoTpConfig cfg;
      cfg.frameType = link.frameType;
      cfg.maxFrameLen = link.maxFrameLen;
      cfg.blockSize = 3;
      ecu.SetConfig(cfg);
      const uint32_t h = OXEL_Init(0);
      ecu.SetSink([h](const _OXEL_FRAME& f) { OXEL_OnReceive(h, &f); });
      OXEL_SetTransmitHandler(h, &ecu, SimEcu::TransmitHandler);
      auto trans = oxeltest::TransParam(link.version, link.maxFrameLen, 1);
      trans.frame_type = link.frameType;
      trans.block_size = 2;
      OXEL_SetParam(h, OXEL_PARAM_TRANSPORT, &trans);
      auto session = oxeltest::SessionParam(1000, 5000, OXEL_OPTION_ISO_STRICT);
      OXEL_SetParam(h, OXEL_PARAM_SESSION, &session);
      for (auto r : records)
        OXEL_SetParam(h, OXEL_PARAM_ADDRESSING, &r);
      for (const Bytes& m : {Bytes{0x22, 0xF1, 0x90}, Concat({0x2E, 0x01, 0x00}, Pattern(300)),
                             Bytes{0x22, 0x01, 0x00}}) {
        const _OXEL_REQUEST r = oxeltest::MessageRequest(0x7E0, 0x7E8, m);
        _OXEL_RESPONSE rsp{};
        OXEL_Request(h, &r, &rsp);
        result.outcomes.push_back(std::to_string(rsp.status) + " " +
                                  std::to_string(rsp.response_sid) + " " +
                                  std::to_string(rsp.data_len));
      }
      // Two keep-alive frames: how many more come before the stop is the
      // scheduler's business.
      const auto tp = oxeltest::TesterPresentParam(0x7DF, 1, 1);
      const auto keepAlives = [&] {
        std::vector<simecu::Frame> out;
        for (const auto& f : ecu.Received())
          if (f.frame.id == 0x7DF && out.size() < 2)
            out.push_back(f);
        return out;
      };
      const size_t requestFrames = ecu.Received().size();
      OXEL_SetTesterPresent(h, 1, &tp);
      EXPECT_TRUE(oxeltest::Eventually([&] { return keepAlives().size() == 2; }));
      OXEL_SetTesterPresent(h, 0, nullptr);
      std::vector<simecu::Frame> frames = ecu.Received();
      frames.resize(requestFrames);
      for (const auto& f : keepAlives())
        frames.push_back(f);
      for (const auto& f : frames)
        result.frames.push_back(std::to_string(f.frame.id) + " " + std::to_string(f.frame.type) +
                                " " + Hex(oxeltest::DataOf(f.frame)));
      ecu.SetSink(nullptr);
      OXEL_Release(h);
    }
    return result;
  };
  const Run without = run({});
  ASSERT_EQ(without.outcomes.size(), 6u);
  for (const auto& records :
       {std::vector<_OXEL_ADDRESSING_PARAM>{Normal()},
        std::vector<_OXEL_ADDRESSING_PARAM>{Extended(0x12, 0xF1, 0x12), Normal()}}) {
    const Run with = run(records);
    EXPECT_EQ(with.outcomes, without.outcomes);
    EXPECT_EQ(with.frames, without.frames);
  }
}

} // namespace
} // namespace addrtest
