// SPDX-License-Identifier: MIT
// The tester against an ECU that follows ISO 15765-2:2016 to the letter: it
// ignores a short-form single frame inside a frame longer than 8 bytes, and
// its STmin of 0xF1 to 0xF9 means hundreds of microseconds. With
// OXEL_OPTION_ISO_STRICT the exchange works; without it the default
// behaviour shows, as older peers expect it.
#include "integration.h"
#include "isotpcodec.h"

#include <string>
#include <vector>

namespace itest {
namespace {

struct StrictCase {
  const char* name;
  Link link;
  uint8_t padding;
  bool option;    // OXEL_OPTION_ISO_STRICT
  uint8_t status; // of a short request
};

void PrintTo(const StrictCase& c, std::ostream* os) {
  *os << c.name;
}

class StrictEcu : public ::testing::TestWithParam<StrictCase> {};

// A request of three bytes (22 F1 90) to the strict ECU, on both kinds of
// ECU thread.
TEST_P(StrictEcu, ShortRequest) {
  const StrictCase& c = GetParam();
  for (const Mode mode : {Mode::Inline, Mode::Threaded}) {
    SCOPED_TRACE(ModeName(mode));
    Bench bench(mode, c.link, c.padding);
    bench.ChangeEcu([](simecu::IsoTpConfig& cfg) { cfg.isoStrict = true; });
    bench.session.request_timeout = 150;
    bench.session.options = c.option ? OXEL_OPTION_ISO_STRICT : 0;
    bench.ApplySession();

    const Outcome out = bench.Request(ReadDid(0xF190));
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(bench.ecu->Requests().empty(), c.status != OXEL_STATUS_OK);
    if (c.status == OXEL_STATUS_OK) {
      EXPECT_EQ(out.responseSid, 0x62);
      EXPECT_EQ(out.data.size(), 19u); // F1 90 and the 17 characters of the VIN
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Iso, StrictEcu,
                         ::testing::Values(
                             // The short form in a 64- or 16-byte frame is ignored: no answer.
                             StrictCase{"Fd64_P2", kFd64, 2, false, OXEL_STATUS_TIMEOUT},
                             StrictCase{"Fd64_P2_Option", kFd64, 2, true, OXEL_STATUS_OK},
                             StrictCase{"Fd16_P2", kFd16, 2, false, OXEL_STATUS_TIMEOUT},
                             StrictCase{"Fd16_P2_Option", kFd16, 2, true, OXEL_STATUS_OK},
                             // Frames of at most 8 bytes are fine either way.
                             StrictCase{"Fd64_P0", kFd64, 0, false, OXEL_STATUS_OK},
                             StrictCase{"Fd64_P1", kFd64, 1, false, OXEL_STATUS_OK},
                             StrictCase{"Can_P2_Option", kCan, 2, true, OXEL_STATUS_OK}),
                         [](const ::testing::TestParamInfo<StrictCase>& p) {
                           return std::string(p.param.name);
                         });

// A segmented write to an ECU asking STmin 0xF5: 500 us between the
// tester's consecutive frames with the option, 245 ms without it (lower
// bounds on the times the ECU took them in).
TEST(StrictEcuStMin, F5IsFiveHundredMicrosecondsWithTheOption) {
  for (const bool option : {true, false}) {
    SCOPED_TRACE(option ? "option" : "default");
    Bench bench(Mode::Threaded, kCan, 1);
    bench.ChangeEcu([](simecu::IsoTpConfig& cfg) {
      cfg.isoStrict = true;
      cfg.stMin = 0xF5;
    });
    bench.session.options = option ? OXEL_OPTION_ISO_STRICT : 0;
    bench.ApplySession();
    const size_t cfs = option ? 12 : 3;
    const Bytes data = Body(6 + 7 * cfs - 3, 0x31); // 2E, the identifier, data

    const Outcome out = bench.Request(WriteDid(0xB001, data));
    ASSERT_EQ(out.status, OXEL_STATUS_OK);
    EXPECT_EQ(out.responseSid, 0x6E);

    std::vector<simecu::Frame> sent;
    for (const auto& f : bench.ReceivedOn(kRequestId))
      if (isotp::ParsePci(f.frame.data, f.frame.len).kind == isotp::FrameKind::Consecutive)
        sent.push_back(f);
    ASSERT_EQ(sent.size(), cfs);
    const auto least = option ? std::chrono::microseconds(500) : std::chrono::microseconds(245000);
    for (size_t i = 1; i < sent.size(); ++i) {
      EXPECT_GE(sent[i].time - sent[i - 1].time, least) << "CF " << i;
      if (option) {
        EXPECT_LT(sent[i].time - sent[i - 1].time, 245ms) << "CF " << i;
      }
    }
  }
}

} // namespace
} // namespace itest
