// SPDX-License-Identifier: MIT
// The conformance bench's pieces on their own: the frames of its own ISO-TP
// side (padding, the address byte, the forms of first and single frames,
// sequence numbers), the selection of cases, the JUnit file's escaping, and
// the case table of tools/README.md against the cases.
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/names.h"
#include "commands/conform.h"
#include "session/tester.h"

namespace {

using namespace oxeltool;
using ::testing::HasSubstr;

// A bus that keeps what is sent on it.
class FakeBus : public Bus {
public:
  bool Open(std::string&) override { return true; }
  void AttachAll(const std::vector<uint32_t>&) override {}
  void Detach() override {}
  OXEL_TRANSMIT_HANDLER Handler() const override { return &FakeBus::Transmit; }
  void* Context() override { return this; }
  std::string Name() const override { return "fake"; }
  std::vector<_OXEL_FRAME> sent;

private:
  static uint32_t Transmit(void* ctx, const _OXEL_FRAME* frames, uint32_t count) {
    auto* self = static_cast<FakeBus*>(ctx);
    for (uint32_t i = 0; i < count; ++i) {
      self->sent.push_back(frames[i]);
      self->log_.Record(true, frames[i], frames[i].type == 1, 0);
    }
    return 0;
  }
};

std::string HexOf(const _OXEL_FRAME& f) {
  return Hex(f.data, f.len);
}

std::string HexOf(const Bytes& b) {
  return Hex(b.data(), b.size());
}

TEST(ConformLinkFrames, OurFramesArePaddedAndCarryTheAddressByte) {
  SignalWatcher signals;
  struct Case {
    const char* name;
    Connection c;
    Bytes pdu;
    std::string frame;
  };
  Connection classic;
  Connection unpadded;
  unpadded.padding = 0;
  Connection extended; // extended addressing: the ECU's address before the PCI
  extended.txAddress = 0x10;
  Connection fd;
  fd.fd = true;
  fd.frameLen = 64;
  fd.padding = 1;
  const Case cases[] = {
      {"classic", classic, {0x02, 0x3E, 0x00}, "02 3E 00 CC CC CC CC CC"},
      {"unpadded", unpadded, {0x02, 0x3E, 0x00}, "02 3E 00"},
      {"extended", extended, {0x02, 0x3E, 0x00}, "10 02 3E 00 CC CC CC CC"},
      {"a flow control", classic, ConformLink::FlowControl(1, 2, 0xF5), "31 02 F5 CC CC CC CC CC"},
      {"CAN FD, 10 bytes", fd, Bytes(10, 0x11), "11 11 11 11 11 11 11 11 11 11 CC CC"},
  };
  for (const Case& c : cases) {
    FakeBus bus;
    ConformLink link(bus, c.c, signals);
    ASSERT_TRUE(link.Send(c.pdu)) << c.name;
    ASSERT_EQ(bus.sent.size(), 1u) << c.name;
    EXPECT_EQ(HexOf(bus.sent[0]), c.frame) << c.name;
    EXPECT_EQ(bus.sent[0].type, c.c.fd ? 1 : 0) << c.name;
    // The bench's recording holds what it sent.
    EXPECT_EQ(link.Frames(0).size(), 1u) << c.name;
  }
}

TEST(ConformLinkFrames, SegmentsAndSingleFramesInTheirForms) {
  SignalWatcher signals;
  FakeBus bus;
  Connection classic;
  ConformLink link(bus, classic, signals);
  // 6 bytes in the first frame, 7 in each consecutive frame; SN 1 ... F, 0, 1.
  const Bytes msg(6 + 7 * 17, 0xAB);
  const auto frames = link.Segments(msg);
  ASSERT_EQ(frames.size(), 18u);
  EXPECT_EQ(HexOf(frames[0]).substr(0, 5), "10 7D");
  EXPECT_EQ(frames[15][0], 0x2F);
  EXPECT_EQ(frames[16][0], 0x20);
  EXPECT_EQ(frames[17][0], 0x21);
  // Past 4095 bytes the escape first frame, 32 bits of length.
  EXPECT_EQ(HexOf(link.Segments(Bytes(5000, 1))[0]).substr(0, 17), "10 00 00 00 13 88");
  EXPECT_EQ(HexOf(link.SingleFrame({0x3E, 0x00})), "02 3E 00");

  Connection fd;
  fd.fd = true;
  fd.frameLen = 64;
  ConformLink fdLink(bus, fd, signals);
  // ISO 15765-2:2016: the escape form exactly in a frame longer than 8
  // bytes. Padded to at least 8, 3E 00 fills a frame of 8: the short form.
  EXPECT_EQ(HexOf(fdLink.SingleFrame({0x3E, 0x00})), "02 3E 00");
  EXPECT_EQ(HexOf(fdLink.SingleFrame(Bytes(7, 0x22))), "07 22 22 22 22 22 22 22");
  EXPECT_EQ(HexOf(fdLink.SingleFrame(Bytes(8, 0x22))), "00 08 22 22 22 22 22 22 22 22");
  EXPECT_EQ(fd.SingleFrameCapacity(), 62u);
  fd.padding = 2; // every frame of 64 bytes
  ConformLink fdFull(bus, fd, signals);
  EXPECT_EQ(HexOf(fdFull.SingleFrame({0x3E, 0x00})), "00 02 3E 00");
  fd.strict = false;
  ConformLink plain(bus, fd, signals);
  EXPECT_EQ(HexOf(plain.SingleFrame({0x3E, 0x00})), "02 3E 00");
  // Behind an address byte the short form holds 6 bytes: 7 take the escape.
  fd.txAddress = 0x10;
  ConformLink plainExtended(bus, fd, signals);
  EXPECT_EQ(HexOf(plainExtended.SingleFrame(Bytes(7, 0x22))), "00 07 22 22 22 22 22 22 22");

  Connection mixed;
  mixed.txAddress = mixed.rxAddress = 0xF1;
  ConformLink prefixed(bus, mixed, signals);
  EXPECT_EQ(mixed.SingleFrameCapacity(), 6u);
  EXPECT_EQ(prefixed.FirstFrameData(100), 5u);
  EXPECT_EQ(prefixed.ConsecutiveFrameData(), 6u);
}

TEST(ConformSelection, IdsAndGroupsSelectInTheSuitesOrder) {
  struct Case {
    std::vector<std::string> only;
    size_t count;
    std::string first, error;
  };
  const Case cases[] = {
      {{}, 22, "isotp.rx.wrong-sn", ""},
      {{"uds.p2"}, 1, "uds.p2", ""}, // not uds.p2-star
      {{"uds"}, 9, "uds.p2", ""},
      {{"uds.s3", "isotp.tx"}, 8, "isotp.tx.block-size", ""},
      {{"isotp.t"}, 0, "", "no case 'isotp.t'"},
      {{"uds", "nope"}, 9, "uds.p2", "no case 'nope'"},
  };
  for (const Case& c : cases) {
    std::vector<const ConformCase*> chosen;
    const std::string error = SelectConformCases(c.only, chosen);
    EXPECT_EQ(chosen.size(), c.count) << ::testing::PrintToString(c.only);
    if (!chosen.empty()) {
      EXPECT_EQ(chosen.front()->id, c.first);
    }
    if (c.error.empty())
      EXPECT_EQ(error, "");
    else
      EXPECT_THAT(error, HasSubstr(c.error));
  }
}

TEST(ConformOutputs, JUnitEscapesWhatItQuotes) {
  ConformRun run;
  run.bus = "sim";
  run.link = "7E0/7E8";
  run.endMs = 1500;
  CaseResult fail;
  fail.id = "uds.nrc-order";
  fail.Fail("NRC 12 <where> \"13\" & more");
  fail.Step("31 7F -> 7F 31 12");
  fail.evidence.push_back({1.0, true, 0x7E0, {0x02, 0x31, 0x7F}});
  CaseResult na;
  na.id = "uds.p2-star";
  na.NotApplicable("no request known");
  run.results = {fail, na};
  const std::string xml = ConformJUnit(run);
  EXPECT_THAT(xml, HasSubstr("tests=\"2\" failures=\"1\" errors=\"0\" skipped=\"1\""));
  EXPECT_THAT(xml, HasSubstr("<testcase classname=\"uds\" name=\"nrc-order\""));
  EXPECT_THAT(xml,
              HasSubstr("<failure message=\"NRC 12 &lt;where&gt; &quot;13&quot; &amp; more\""));
  EXPECT_THAT(xml, HasSubstr("<skipped message=\"not applicable: no request known\"/>"));
  EXPECT_THAT(xml, HasSubstr("  31 7F -&gt; 7F 31 12\n"));
  EXPECT_THAT(xml, HasSubstr("+0.001000 -&gt; 7E0 [3] 02 31 7F"));
}

// tools/README.md's case table: a row per case with its clause.
TEST(ConformReadme, TheCaseTableHasEveryCaseWithItsClause) {
  std::ifstream in(OXEL_TOOLS_README);
  const std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(readme.empty());
  for (const ConformCase& c : ConformCases()) {
    const std::string head = "| `" + std::string(c.id) + "`" + (c.timer ? " (timer)" : "") + " |";
    const size_t row = readme.find(head);
    ASSERT_NE(row, std::string::npos) << c.id;
    const std::string line = readme.substr(row, readme.find('\n', row) - row);
    EXPECT_THAT(line, HasSubstr("| " + std::string(c.clause) + " |")) << c.id;
  }
}

} // namespace
