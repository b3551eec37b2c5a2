// SPDX-License-Identifier: MIT
// Drives the simulated ECU without the library: the test plays the tester,
// feeding frames through OnFrames and reading what the ECU puts into its sink.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "crc32.h"
#include "isotpcodec.h"
#include "seedkey.h"
#include "simecu.h"
#include "testbytes.h"

namespace {

using oxeltest::Bytes;
using simecu::Faults;
using simecu::IsoTpConfig;
using simecu::Mode;
using simecu::PlantedFault;
using simecu::PlantedFaults;
using simecu::SimEcu;
using simecu::UdsServer;
using namespace std::chrono_literals;

using oxeltest::Concat;
using oxeltest::DataOf;
using oxeltest::MakeFrame;

// The ECU's frames are filled with its fill byte, 0xAA, unless said otherwise.
Bytes Padded(Bytes b, size_t len, uint8_t fill = 0xAA) {
  return oxeltest::Padded(std::move(b), len, fill);
}

// The length comes from strlen, so the terminating zero is not part of the result: "OXEL-SN-0001"
// gives 12 bytes. The pointer must not be null.
Bytes Text(const char* s) {
  return Bytes(s, s + std::strlen(s));
}

// The ECU's sink: collects frames, optionally answering them at once.
class Capture {
public:
  // The returned sink keeps a bare pointer to this Capture, so the Capture has to stay alive for
  // as long as the ECU can still send.
  simecu::Sink AsSink() {
    return [this](const _OXEL_FRAME& f) {
      std::function<void(const _OXEL_FRAME&)> hook;
      {
        // Storing the frame and copying the hook happen under one lock, but the hook runs after it
        // is released. A hook may call back into the ECU, and an inline ECU then enters this sink
        // again on the same thread, which would lock a non-recursive mutex twice.
        std::lock_guard<std::mutex> lock(mutex_);
        frames_.push_back(f);
        hook = hook_;
      }
      // Waiters are told before the hook runs, so a frame counts as received even when the hook
      // throws. The test with the throwing sink relies on this.
      cond_.notify_all();
      if (hook)
        hook(f);
    };
  }
  // A new hook applies from the next frame on. A frame already stored has its own copy of the old
  // hook, which may still be running when this returns; an empty function turns the hook off.
  void SetHook(std::function<void(const _OXEL_FRAME&)> h) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(h);
  }
  // Hands over the frames and leaves an empty list within one lock, so a frame arriving meanwhile
  // is neither lost nor seen twice. WaitFor then counts from zero again.
  std::vector<_OXEL_FRAME> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(frames_, {});
  }
  // Waits for n frames since the last Take, not since the start. The predicate is tested before
  // sleeping, so frames that came earlier count at once; false means the timeout ran out.
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = 5000ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, timeout, [&] { return frames_.size() >= n; });
  }

private:
  // Guards frames_ and hook_, which in threaded mode are used by both the test and the ECU's
  // thread.
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<_OXEL_FRAME> frames_;
  std::function<void(const _OXEL_FRAME&)> hook_;
};

// What a tester does with the ECU's answer: take the single frame, or send
// flow control (BS bs) after the first frame and after each block until the
// message is complete. Checks sequence numbers and block sizes on the way.
class InlineTester {
public:
  // Keeps references, so the ECU and the Capture must outlive the tester. The type goes into each
  // frame it sends and has to match the ECU's frameType, or the ECU ignores the frames: 0 by
  // default, 1 in the CAN FD tests.
  InlineTester(SimEcu& ecu, Capture& cap, uint8_t type = 0) : ecu_(ecu), cap_(cap), type_(type) {}

  // Works for an inline ECU, which has put its answer into the sink by the time OnFrames returns.
  // Frames left in the Capture by an earlier step come back too, ahead of the new ones.
  std::vector<_OXEL_FRAME> Send(const Bytes& data, uint32_t id = 0x7E0) {
    auto f = MakeFrame(id, data, type_);
    EXPECT_EQ(ecu_.OnFrames(&f, 1), 0u);
    return cap_.Take();
  }

  // Turns the frame or frames of one answer back into the message. It uses EXPECT with explicit
  // returns because a function that returns a value cannot use ASSERT; after a failure it gives an
  // empty message, so the caller's comparison fails as well.
  Bytes Reassemble(std::vector<_OXEL_FRAME> first, uint8_t bs) {
    EXPECT_EQ(first.size(), 1u) << "one frame starts the answer";
    // EXPECT does not stop the function, so this check keeps first[0] from being read when there
    // was no answer.
    if (first.size() != 1)
      return {};
    const Bytes d = DataOf(first[0]);
    const isotp::Pci pci = isotp::ParsePci(d);
    // The offset skips the protocol bytes, whose number depends on the form: one for a short
    // single frame, two for an escape single frame or a 12-bit first frame, six for a first frame
    // with a 32-bit length.
    const auto start = d.begin() + static_cast<std::ptrdiff_t>(pci.dataOffset);
    // The length from the header cuts off the fill: 06 50 03 00 32 01 F4 AA gives the six bytes
    // from 50 to F4.
    if (pci.kind == isotp::FrameKind::Single)
      return Bytes(start, start + static_cast<std::ptrdiff_t>(pci.length));
    EXPECT_EQ(pci.kind, isotp::FrameKind::First);
    if (pci.kind != isotp::FrameKind::First)
      return {};
    const size_t length = pci.length;
    // A first frame is full, so what follows its header belongs to the message: 10 67 62 01 00 03
    // 0A 11 supplies 6 of 103 bytes.
    Bytes msg(start, d.end());
    // The first frame counts as number 0, so consecutive frames start at 1.
    uint8_t sn = 1;
    // Asks for one block after another. A block without frames ends the loop, so an ECU that falls
    // silent fails the test instead of hanging it.
    while (msg.size() < length)
      if (!NextBlock(bs, length, first[0].len, sn, msg))
        return {};
    return msg;
  }

  // Our flow control and the block of consecutive frames it lets the ECU
  // send, appended to msg; false when none came.
  bool NextBlock(uint8_t bs, size_t length, size_t frameLen, uint8_t& sn, Bytes& msg) {
    // 30 is clear to send, followed by the block size and an STmin of zero, so no gap is asked for
    // between frames.
    const auto cfs = Send(Padded({0x30, bs, 0x00}, 8));
    // Rounds up the number of frames still needed, each carrying frameLen - 1 bytes. With 6 of 103
    // bytes received and 8-byte frames: (103 - 6 + 6) / 7 = 14.
    const size_t remainingFrames = (length - msg.size() + frameLen - 2) / (frameLen - 1);
    // Block size 0 means no limit, so the whole rest must come at once. With block size 5 and 14
    // frames left, the blocks are 5, 5 and 4 frames.
    EXPECT_EQ(cfs.size(), bs == 0 ? remainingFrames : std::min<size_t>(bs, remainingFrames));
    for (const auto& cf : cfs) {
      EXPECT_EQ(cf.data[0], 0x20 | sn) << "at offset " << msg.size();
      // The number has four bits and wraps from 15 to 0, not to 1.
      sn = static_cast<uint8_t>((sn + 1) & 0x0F);
      // Takes no more than the message still lacks, so the fill of the last frame stays out. Of
      // 103 bytes, 6 come in the first frame and 91 in 13 full ones; the 14th gives 6 and its last
      // byte is dropped.
      msg.insert(msg.end(), cf.data + 1,
                 cf.data + 1 + std::min<size_t>(cf.len - 1u, length - msg.size()));
    }
    return !cfs.empty();
  }

  Bytes Request(const Bytes& sf, uint8_t bs = 0) { return Reassemble(Send(sf), bs); }

private:
  SimEcu& ecu_;
  Capture& cap_;
  uint8_t type_;
};

// GoogleTest builds a new fixture for each test, so sessions, written identifiers and recordings
// do not carry over from one test to the next.
class InlineEcu : public ::testing::Test {
protected:
  // The sink is set in the constructor body because cap is declared after ecu and does not exist
  // yet while ecu is being built.
  InlineEcu() { ecu.SetSink(cap.AsSink()); }
  // Starts from a default IsoTpConfig and replaces the whole configuration, so options set earlier
  // are lost. Set others afterwards on a copy from ecu.Config().
  void UseCanFd(uint8_t maxFrameLen, uint8_t padding) {
    IsoTpConfig c;
    c.frameType = 1;
    c.maxFrameLen = maxFrameLen;
    c.padding = padding;
    ecu.SetConfig(c);
  }

  SimEcu ecu{Mode::Inline};
  Capture cap;
  InlineTester tester{ecu, cap};
};

// --------------------------------------------------------------------------
// The UDS server on its own.

struct ServerCase {
  const char* name;
  Bytes request;
  // The messages expected in order; an empty list means the server must stay silent.
  std::vector<Bytes> answers;
};

TEST(UdsServer, AnswersEveryServiceAsDocumented) {
  const Bytes vin = Text("OXELSIMECU0000001");
  // A negative answer is 7F, the service and the reason. Bit 7 of a sub-function suppresses the
  // positive answer, so 83 is session 03 without a reply. In 74 20 0F FA, the 2 announces a
  // two-byte length: 0x0FFA = 4090 bytes per block, service and counter included. An identifier
  // list of the wrong length is refused as a whole, even if its first entry is known, and a
  // transfer exit is accepted with no download open.
  const ServerCase cases[] = {
      {"session default", {0x10, 0x01}, {{0x50, 0x01, 0x00, 0x32, 0x01, 0xF4}}},
      {"session programming", {0x10, 0x02}, {{0x50, 0x02, 0x00, 0x32, 0x01, 0xF4}}},
      {"session extended", {0x10, 0x03}, {{0x50, 0x03, 0x00, 0x32, 0x01, 0xF4}}},
      {"session unknown", {0x10, 0x04}, {{0x7F, 0x10, 0x12}}},
      {"session no sub-function", {0x10}, {{0x7F, 0x10, 0x13}}},
      {"session suppressed", {0x10, 0x83}, {}},
      {"hard reset", {0x11, 0x01}, {{0x51, 0x01}}},
      {"soft reset", {0x11, 0x03}, {{0x51, 0x03}}},
      {"key off reset", {0x11, 0x02}, {{0x7F, 0x11, 0x12}}},
      {"vin", {0x22, 0xF1, 0x90}, {Concat({0x62, 0xF1, 0x90}, vin)}},
      {"serial", {0x22, 0xF1, 0x8C}, {Concat({0x62, 0xF1, 0x8C}, Text("OXEL-SN-0001"))}},
      {"two identifiers",
       {0x22, 0xF1, 0x90, 0xF1, 0x8C},
       {Concat(Concat(Concat({0x62, 0xF1, 0x90}, vin), {0xF1, 0x8C}), Text("OXEL-SN-0001"))}},
      {"unknown identifier", {0x22, 0x12, 0x34}, {{0x7F, 0x22, 0x31}}},
      {"odd length", {0x22, 0xF1}, {{0x7F, 0x22, 0x13}}},
      {"odd length after one", {0x22, 0xF1, 0x90, 0xF1}, {{0x7F, 0x22, 0x13}}},
      {"routine start", {0x31, 0x01, 0xFF, 0x00}, {{0x71, 0x01, 0xFF, 0x00, 0x00}}},
      {"routine unknown", {0x31, 0x01, 0x12, 0x34}, {{0x7F, 0x31, 0x31}}},
      {"routine suppressed", {0x31, 0x81, 0xFF, 0x00}, {}},
      {"tester present", {0x3E, 0x00}, {{0x7E, 0x00}}},
      {"tester present suppressed", {0x3E, 0x80}, {}},
      {"download", {0x34, 0x00, 0x44, 0, 0, 0, 0, 0, 0, 0x10, 0}, {{0x74, 0x20, 0x0F, 0xFA}}},
      {"download bad format length", {0x34, 0x00, 0x44, 0, 0}, {{0x7F, 0x34, 0x13}}},
      {"transfer without download", {0x36, 0x01, 0xAB}, {{0x7F, 0x36, 0x24}}},
      {"transfer exit", {0x37}, {{0x77}}},
      {"unknown service", {0x23, 0x02}, {{0x7F, 0x23, 0x11}}},
      {"empty request", {}, {}},
  };
  for (const auto& c : cases) {
    // A new server for each row, so a session change or an open download in one row cannot alter
    // the next.
    UdsServer server;
    EXPECT_EQ(server.Handle(c.request).messages, c.answers) << c.name;
  }
}

TEST(UdsServer, PatternIdentifiersHaveTheirSizes) {
  // The two sizes near 4095 are chosen for ISO-TP: with the three bytes 62 and identifier, 4092
  // gives 4095, the largest 12-bit length, and 4095 gives 4098, which needs the escape form.
  const std::pair<uint16_t, size_t> cases[] = {
      {0x0100, 100}, {0x1000, 4095}, {0x1001, 4092}, {0x2000, 5000}, {0x3000, 65536}};
  UdsServer server;
  for (const auto& [did, size] : cases) {
    const auto reply =
        server.Handle({0x22, static_cast<uint8_t>(did >> 8), static_cast<uint8_t>(did & 0xFF)});
    ASSERT_EQ(reply.messages.size(), 1u);
    const Bytes& m = reply.messages[0];
    ASSERT_EQ(m.size(), size + 3) << std::hex << did;
    // Byte i is (7i + 3) mod 256, so the data begins 03 0A 11, and byte 37 is 262 - 256 = 6.
    // ASSERT stops at the first difference rather than reporting up to 65536 of them.
    for (size_t i = 0; i < size; ++i)
      ASSERT_EQ(m[3 + i], static_cast<uint8_t>((i * 7 + 3) & 0xFF)) << did << " at " << i;
  }
}

TEST(UdsServer, DownloadChecksTheBlockCounter) {
  UdsServer server;
  // The steps build on each other. Format 11 means one address byte and one size byte, so five
  // bytes are announced at address 0. The wrong counter 05 is refused without ending the download:
  // 03 is still taken after it. The exit is accepted with four of the five bytes received.
  const std::pair<Bytes, Bytes> steps[] = {
      {{0x34, 0x00, 0x11, 0x00, 0x05}, {0x74, 0x20, 0x0F, 0xFA}},
      {{0x36, 0x01, 0xAB, 0xCD}, {0x76, 0x01}},
      {{0x36, 0x02, 0xEF}, {0x76, 0x02}},
      {{0x36, 0x02, 0xEF}, {0x76, 0x02}}, // repeated block: acknowledged, not stored twice
      {{0x36, 0x05, 0x00}, {0x7F, 0x36, 0x73}},
      {{0x36, 0x03, 0x12}, {0x76, 0x03}},
      {{0x37}, {0x77}},
      {{0x36, 0x04, 0x34}, {0x7F, 0x36, 0x24}}, // the download is over
  };
  for (const auto& [request, answer] : steps) {
    const auto reply = server.Handle(request);
    ASSERT_EQ(reply.messages.size(), 1u);
    EXPECT_EQ(reply.messages[0], answer) << "request " << std::hex << int(request[1]);
  }
  // The data stays readable after the transfer exit. EF appears once although its block was sent
  // twice.
  EXPECT_EQ(server.Downloaded(), (Bytes{0xAB, 0xCD, 0xEF, 0x12}));
}

TEST(UdsServer, CounterWrapsFromFFToZero) {
  UdsServer server;
  // Format 21 is one address byte and two size bytes: address 00, size 0x0101.
  server.Handle({0x34, 0x00, 0x21, 0x00, 0x01, 0x01}); // 257 bytes
  Bytes expected;
  // One byte per block. Block 255 has counter FF, block 256 has 00 and block 257 has 01 again, so
  // both the wrap and the step after it are covered.
  for (unsigned i = 1; i <= 257; ++i) {
    const auto bsc = static_cast<uint8_t>(i & 0xFF);
    const auto reply = server.Handle({0x36, bsc, bsc});
    ASSERT_EQ(reply.messages, std::vector<Bytes>{Bytes({0x76, bsc})}) << i;
    expected.push_back(bsc);
  }
  EXPECT_EQ(server.Downloaded(), expected);
}

// One answer expected for each request of a server.
Bytes AnswerOf(UdsServer& server, const Bytes& request) {
  // For requests that must be answered once. Suppressed ones would fail here, so the tests for
  // those call Handle directly.
  const auto reply = server.Handle(request);
  EXPECT_EQ(reply.messages.size(), 1u) << "request sid " << std::hex << int(request[0]);
  return reply.messages.empty() ? Bytes{} : reply.messages[0];
}

// 27 LEVEL -> 67 LEVEL SEED; the key for it.
Bytes KeyFor(UdsServer& server, uint8_t level) {
  // Each call requests a seed, which also makes the server ready to take a key. The seed follows
  // the two echoed bytes, and the key goes back under level + 1: seed 01, key 02.
  const Bytes answer = AnswerOf(server, {0x27, level});
  EXPECT_EQ(answer.size(), 6u);
  EXPECT_EQ(answer[0], 0x67);
  return simecu::DemoKey(level, Bytes(answer.begin() + 2, answer.end()));
}

TEST(UdsServer, SecurityAccessCountsWrongKeysAndLocksOutForTheDelay) {
  UdsServer server;
  server.SetSecurityDelayMs(600000); // far beyond the test
  // A key with no seed before it.
  EXPECT_EQ(AnswerOf(server, {0x27, 0x02, 1, 2, 3, 4}), (Bytes{0x7F, 0x27, 0x24}));
  // Two wrong keys are refused as invalid, the third ends in the lockout.
  for (uint8_t nrc : {uint8_t{0x35}, uint8_t{0x35}, uint8_t{0x36}}) {
    // A new seed is fetched for each attempt because a seed is used up by one key, right or wrong.
    // Flipping all bits of the first byte then makes sure the key differs from the right one.
    Bytes key = KeyFor(server, 0x01);
    key[0] ^= 0xFF;
    EXPECT_EQ(AnswerOf(server, Concat({0x27, 0x02}, key)), (Bytes{0x7F, 0x27, nrc}));
  }
  // 37 means the delay has not yet expired: during the lockout even the seed is refused.
  EXPECT_EQ(AnswerOf(server, {0x27, 0x01}), (Bytes{0x7F, 0x27, 0x37}));
  EXPECT_EQ(server.UnlockedLevel(), 0);

  // Without the delay, the next seed comes at once after the lockout, and
  // the right key unlocks.
  UdsServer fresh;
  fresh.SetSecurityDelayMs(0);
  for (uint8_t nrc : {uint8_t{0x35}, uint8_t{0x35}, uint8_t{0x36}}) {
    // Four seed bytes after the two echoed ones. With the delay at 0, the seed request after each
    // wrong key is answered at once.
    EXPECT_EQ(AnswerOf(fresh, {0x27, 0x01}).size(), 6u);
    EXPECT_EQ(AnswerOf(fresh, {0x27, 0x02, 0, 0, 0, 0}), (Bytes{0x7F, 0x27, nrc}));
  }
  const Bytes key = KeyFor(fresh, 0x01);
  EXPECT_EQ(AnswerOf(fresh, Concat({0x27, 0x02}, key)), (Bytes{0x67, 0x02}));
  EXPECT_EQ(fresh.UnlockedLevel(), 1);
  // Unlocked: the seed is all zeros; a seed is good for one key only.
  EXPECT_EQ(AnswerOf(fresh, {0x27, 0x01}), (Bytes{0x67, 0x01, 0, 0, 0, 0}));
  // The all-zero seed just before does not make the server expect a key, so even the key that
  // unlocked it gets 24, a request out of sequence.
  EXPECT_EQ(AnswerOf(fresh, Concat({0x27, 0x02}, key)), (Bytes{0x7F, 0x27, 0x24}));
  // Another level has its own key; a key of the wrong length is refused.
  const Bytes key3 = KeyFor(fresh, 0x03);
  EXPECT_NE(key3, simecu::DemoKey(0x01, Bytes(4, 0)));
  // 27 04 is the key for the level 03 seed requested above. The length is judged first, so two
  // bytes give 13 and not an invalid key.
  EXPECT_EQ(AnswerOf(fresh, {0x27, 0x04, 1, 2}), (Bytes{0x7F, 0x27, 0x13}));
  // A new session locks again.
  EXPECT_EQ(AnswerOf(fresh, {0x10, 0x03}).at(0), 0x50);
  // The change of session alone takes the unlocked level back to 0.
  EXPECT_EQ(fresh.UnlockedLevel(), 0);
}

TEST(UdsServer, LockedMemoryServicesNeedSecurityAccess) {
  UdsServer server;
  // Covers download, upload and erase, not just the download in its name, as the loop below shows.
  server.SetDownloadNeedsSecurity(true);
  // Format 44 is four address and four size bytes: address 0x00001000, size 4. The requests are
  // well formed, so 33 can come from the missing unlock alone.
  const Bytes download = {0x34, 0x00, 0x44, 0, 0, 0x10, 0, 0, 0, 0, 4};
  const Bytes upload = {0x35, 0x00, 0x44, 0, 0, 0x10, 0, 0, 0, 0, 4};
  const Bytes erase = {0x31, 0x01, 0xFF, 0x00};
  for (const Bytes& r : {download, upload, erase})
    EXPECT_EQ(AnswerOf(server, r), (Bytes{0x7F, r[0], 0x33}));
  const Bytes key = KeyFor(server, 0x01);
  ASSERT_EQ(AnswerOf(server, Concat({0x27, 0x02}, key)), (Bytes{0x67, 0x02}));
  // The same bytes that were refused before the unlock are now accepted.
  EXPECT_EQ(AnswerOf(server, download), (Bytes{0x74, 0x20, 0x0F, 0xFA}));
  EXPECT_EQ(AnswerOf(server, erase), (Bytes{0x71, 0x01, 0xFF, 0x00, 0x00}));
}

// The maxNumberOfBlockLength the ECU announces is set, up to what the two
// bytes of its answer hold, and a TransferData longer than it announced is
// refused as a real ECU refuses it (incorrect length), without storing it.
TEST(UdsServer, AnnouncedBlockLengthIsSetAndLongerBlocksRefused) {
  UdsServer server;
  server.SetMaxBlockLength(6);
  EXPECT_EQ(server.MaxBlockLength(), 6u);
  const std::pair<Bytes, Bytes> steps[] = {
      {{0x34, 0x00, 0x11, 0x00, 0x09}, {0x74, 0x20, 0x00, 0x06}},
      {{0x36, 0x01, 1, 2, 3, 4}, {0x76, 0x01}},
      {{0x36, 0x02, 5, 6, 7, 8, 9}, {0x7F, 0x36, 0x13}},
      {{0x36, 0x02, 5, 6, 7, 8}, {0x76, 0x02}},
  };
  for (const auto& [request, answer] : steps)
    EXPECT_EQ(AnswerOf(server, request), answer) << request.size() << " bytes";
  EXPECT_EQ(server.Downloaded(), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));

  server.SetMaxBlockLength(0xFFFF);
  EXPECT_EQ(AnswerOf(server, {0x34, 0x00, 0x31, 0x00, 0x01, 0x00, 0x00}),
            (Bytes{0x74, 0x20, 0xFF, 0xFF}));
  EXPECT_EQ(AnswerOf(server, Concat({0x36, 0x01}, Bytes(0xFFFD, 0x5A))), (Bytes{0x76, 0x01}));
  EXPECT_EQ(AnswerOf(server, Concat({0x36, 0x02}, Bytes(0xFFFE, 0x5A))), (Bytes{0x7F, 0x36, 0x13}));
  EXPECT_EQ(server.Downloaded().size(), 0xFFFDu);
}

TEST(UdsServer, DownloadWritesMemoryThatCheckEraseAndUploadSee) {
  // One server for the whole test: each part reads or changes the memory that the parts before it
  // left behind.
  UdsServer server;
  const Bytes data = {1, 2, 3, 4, 5, 6, 7};
  // 34 with data format 0x11 and address/length format 0x24: four address
  // bytes, two size bytes.
  ASSERT_EQ(AnswerOf(server, {0x34, 0x11, 0x24, 0x00, 0x01, 0x0F, 0xFE, 0x00, 0x07}).at(0), 0x74);
  // The format byte is kept for the test to read. The bytes themselves are stored as sent, as the
  // memory check further down shows.
  EXPECT_EQ(server.DataFormat(), 0x11);
  // The first block already crosses the page border: its bytes go to 0x10FFE, 0x10FFF and 0x11000.
  EXPECT_EQ(AnswerOf(server, Concat({0x36, 0x01}, {1, 2, 3})), (Bytes{0x76, 0x01}));
  EXPECT_EQ(AnswerOf(server, Concat({0x36, 0x02}, {4, 5, 6, 7})), (Bytes{0x76, 0x02}));
  // One byte more than announced.
  EXPECT_EQ(AnswerOf(server, {0x36, 0x03, 8}), (Bytes{0x7F, 0x36, 0x71}));
  // The refused extra byte does not spoil the download; the exit is still accepted and byte 8 is
  // not in memory.
  EXPECT_EQ(AnswerOf(server, {0x37}), (Bytes{0x77}));
  // The bytes cross a 4 KiB page; around them the memory is erased.
  EXPECT_EQ(server.Memory(0x10FFD, 9), (Bytes{0xFF, 1, 2, 3, 4, 5, 6, 7, 0xFF}));

  // Builds a start of routine 0202. Format 14 stands for four address bytes and one size byte, so
  // a range checked here can have at most 255 bytes; the expected CRC follows, high byte first.
  auto check = [&](uint32_t address, uint8_t size, uint32_t crc) {
    return AnswerOf(server,
                    {0x31, 0x01, 0x02, 0x02, 0x14, uint8_t(address >> 24), uint8_t(address >> 16),
                     uint8_t(address >> 8), uint8_t(address), size, uint8_t(crc >> 24),
                     uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)});
  };
  const uint32_t crc = simecu::Crc32Update(0, data.data(), data.size());
  // The last byte is the verdict, 00 for a match and 01 for a mismatch. A mismatch is still a
  // positive answer, 71 and not 7F, so a caller has to look at that byte.
  EXPECT_EQ(check(0x10FFE, 7, crc), (Bytes{0x71, 0x01, 0x02, 0x02, 0x00}));
  EXPECT_EQ(check(0x10FFE, 7, crc ^ 1), (Bytes{0x71, 0x01, 0x02, 0x02, 0x01}));
  // The CRC belongs to seven bytes, so checking six must fail: the size in the request is really
  // used.
  EXPECT_EQ(check(0x10FFE, 6, crc), (Bytes{0x71, 0x01, 0x02, 0x02, 0x01}));

  // Upload in blocks of maxNumberOfBlockLength - 2 (4088 bytes); a repeated
  // counter gets the same block again.
  server.WriteMemory(0x20000, UdsServer::PatternBytes(5000));
  ASSERT_EQ(AnswerOf(server, {0x35, 0x00, 0x24, 0, 2, 0, 0, 0x13, 0x88}),
            (Bytes{0x75, 0x20, 0x0F, 0xFA}));
  const Bytes first = AnswerOf(server, {0x36, 0x01});
  // The announced 0x0FFA = 4090 bytes include 76 and the counter, which leaves 4088 for data. The
  // second block then holds 5000 - 4088 = 912.
  ASSERT_EQ(first.size(), 2u + 4088);
  // The repeat must not move the upload on, or the block with counter 02 would start too far
  // along.
  EXPECT_EQ(AnswerOf(server, {0x36, 0x01}), first);
  const Bytes second = AnswerOf(server, {0x36, 0x02});
  ASSERT_EQ(second.size(), 2u + 912);
  EXPECT_EQ(AnswerOf(server, {0x36, 0x03}), (Bytes{0x7F, 0x36, 0x31})); // nothing left
  EXPECT_EQ(AnswerOf(server, {0x37}), (Bytes{0x77}));
  // The two leading bytes of each block, 76 and the counter, are not part of the uploaded data.
  Bytes uploaded(first.begin() + 2, first.end());
  uploaded.insert(uploaded.end(), second.begin() + 2, second.end());
  EXPECT_EQ(uploaded, UdsServer::PatternBytes(5000));

  // Erase a range (only that), then all of it.
  EXPECT_EQ(AnswerOf(server, {0x31, 0x01, 0xFF, 0x00, 0x14, 0, 1, 0x10, 0x00, 2}).at(0), 0x71);
  // The erased range is 0x11000 and 0x11001, which held 3 and 4. The neighbours on the same page
  // survive, so erasing works to the byte and not in whole pages.
  EXPECT_EQ(server.Memory(0x10FFE, 7), (Bytes{1, 2, 0xFF, 0xFF, 5, 6, 7}));
  // With no address and size after the routine number, the whole memory is erased, including the
  // pattern at 0x20000.
  EXPECT_EQ(AnswerOf(server, {0x31, 0x01, 0xFF, 0x00}).at(0), 0x71);
  EXPECT_EQ(server.Memory(0x20000, 3), (Bytes{0xFF, 0xFF, 0xFF}));
}

TEST(UdsServer, MemoryRequestsOutsideTheAddressSpaceOrMalformed) {
  UdsServer server;
  // The high digit of the format byte is the number of size bytes, the low digit the number of
  // address bytes. Address FFFFFFFF with size 2 ends beyond 32 bits and must not wrap around to 0.
  // The CRC check with size 0x10000000 lies inside the address space and is refused all the same.
  const std::pair<Bytes, Bytes> cases[] = {
      // Address and length format with a zero or a five-byte field.
      {{0x34, 0x00, 0x40, 0, 0, 0, 1}, {0x7F, 0x34, 0x31}},
      {{0x34, 0x00, 0x15, 0, 0, 0, 0, 0, 1}, {0x7F, 0x34, 0x31}},
      // Past 4 GiB.
      {{0x34, 0x00, 0x44, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 2}, {0x7F, 0x34, 0x31}},
      {{0x35, 0x00, 0x44, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 2}, {0x7F, 0x35, 0x31}},
      {{0x35, 0x00, 0x11, 0x00, 0x00}, {0x7F, 0x35, 0x31}}, // nothing to upload
      // A byte short or a byte too many.
      {{0x35, 0x00, 0x44, 0, 0, 0, 0, 0, 0, 1}, {0x7F, 0x35, 0x13}},
      {{0x31, 0x01, 0x02, 0x02, 0x11, 0x00, 0x01, 0, 0, 0}, {0x7F, 0x31, 0x13}},
      {{0x31, 0x01, 0xFF, 0x00, 0x11, 0x00, 0x01, 0x00}, {0x7F, 0x31, 0x13}},
      {{0x31, 0x01, 0x02, 0x02, 0x44, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0}, {0x7F, 0x31, 0x31}},
      // Only the start of a routine exists.
      {{0x31, 0x02, 0xFF, 0x00}, {0x7F, 0x31, 0x31}},
  };
  for (const auto& [request, answer] : cases)
    EXPECT_EQ(AnswerOf(server, request), answer) << ::testing::PrintToString(request);
}

TEST(UdsServer, CommunicationControlAndDtcSetting) {
  UdsServer server;
  const std::pair<Bytes, Bytes> steps[] = {
      {{0x28, 0x03, 0x01}, {0x68, 0x03}},       {{0x28, 0x04, 0x01}, {0x7F, 0x28, 0x12}},
      {{0x28, 0x01, 0x00}, {0x7F, 0x28, 0x31}}, // no message type
      {{0x28, 0x01}, {0x7F, 0x28, 0x13}},       {{0x85, 0x02}, {0xC5, 0x02}},
      {{0x85, 0x03}, {0x7F, 0x85, 0x12}},
  };
  for (const auto& [request, answer] : steps)
    EXPECT_EQ(AnswerOf(server, request), answer) << ::testing::PrintToString(request);
  // Still 3: the refused requests for control type 04 and for message type 00 changed nothing.
  EXPECT_EQ(server.CommunicationControlType(), 3);
  EXPECT_FALSE(server.DtcSettingOn());
  // The suppress bit: done, no answer.
  EXPECT_TRUE(server.Handle({0x28, 0x80, 0x01}).messages.empty());
  EXPECT_TRUE(server.Handle({0x85, 0x81}).messages.empty());
  // The suppressed requests were carried out: 80 is control type 0 and 81 is setting 01, on.
  EXPECT_EQ(server.CommunicationControlType(), 0);
  EXPECT_TRUE(server.DtcSettingOn());
  // A reset turns both back.
  AnswerOf(server, {0x28, 0x03, 0x01});
  // Both settings are moved away from their defaults first, so that the reset has something to
  // undo.
  AnswerOf(server, {0x85, 0x02});
  AnswerOf(server, {0x11, 0x01});
  EXPECT_EQ(server.CommunicationControlType(), 0);
  EXPECT_TRUE(server.DtcSettingOn());
}

// A strict server: CommunicationControl and ControlDTCSetting only outside
// the default session, refused before their length is looked at; the
// session in 22 F1 86; RoutineControl's checks in ISO 14229-1's order.
TEST(UdsServer, StrictServerKeepsSessionServicesAndTheNrcOrder) {
  UdsServer server;
  server.SetStrict(true);
  const std::pair<Bytes, Bytes> steps[] = {
      {{0x28, 0x00, 0x01}, {0x7F, 0x28, 0x7F}},
      {{0x28}, {0x7F, 0x28, 0x7F}},
      {{0x85, 0x01}, {0x7F, 0x85, 0x7F}},
      {{0x22, 0xF1, 0x86}, {0x62, 0xF1, 0x86, 0x01}},
      {{0x31, 0x7F}, {0x7F, 0x31, 0x13}},
      {{0x31, 0x7F, 0x12, 0x34}, {0x7F, 0x31, 0x12}},
      {{0x31, 0x02, 0x12, 0x34}, {0x7F, 0x31, 0x31}},
      {{0x10, 0x03}, {0x50, 0x03, 0x00, 0x32, 0x01, 0xF4}},
      {{0x28, 0x00, 0x01}, {0x68, 0x00}},
      {{0x85, 0x01}, {0xC5, 0x01}},
      {{0x22, 0xF1, 0x86}, {0x62, 0xF1, 0x86, 0x03}},
  };
  for (const auto& [request, answer] : steps)
    EXPECT_EQ(AnswerOf(server, request), answer) << ::testing::PrintToString(request);
  UdsServer forgiving;
  EXPECT_EQ(AnswerOf(forgiving, {0x28, 0x00, 0x01}), (Bytes{0x68, 0x00}));
}

// The server's planted faults, each against what the strict server does:
// the requests in order, the last one's answer (or none) with and without.
struct PlantedServerCase {
  const char* name;
  PlantedFault fault;
  std::vector<Bytes> before;
  Bytes request;
  std::vector<Bytes> strict, planted;
};

TEST(UdsServer, PlantedFaultsChangeOneAnswerEach) {
  const PlantedServerCase cases[] = {
      {"answers-suppressed",
       PlantedFault::AnswersSuppressed,
       {},
       {0x10, 0x83},
       {},
       {{0x50, 0x03, 0x00, 0x32, 0x01, 0xF4}}},
      {"tester present aside", PlantedFault::AnswersSuppressed, {}, {0x3E, 0x80}, {}, {}},
      {"tp-suppress-refused",
       PlantedFault::TpSuppressRefused,
       {},
       {0x3E, 0x80},
       {},
       {{0x7F, 0x3E, 0x12}}},
      {"nrc-order",
       PlantedFault::NrcOrder,
       {},
       {0x31, 0x7F},
       {{0x7F, 0x31, 0x13}},
       {{0x7F, 0x31, 0x12}}},
      {"wrong-timing-record",
       PlantedFault::WrongTimingRecord,
       {},
       {0x10, 0x03},
       {{0x50, 0x03, 0x00, 0x32, 0x01, 0xF4}},
       {{0x50, 0x03, 0x00, 0x32, 0x00, 0x05}}},
      {"wrong-timing-record, default session",
       PlantedFault::WrongTimingRecord,
       {},
       {0x10, 0x01},
       {{0x50, 0x01, 0x00, 0x32, 0x01, 0xF4}},
       {{0x50, 0x01, 0x00, 0x32, 0x01, 0xF4}}},
  };
  for (const auto& c : cases) {
    for (const bool plant : {false, true}) {
      UdsServer server;
      PlantedFaults faults;
      faults.Set(c.fault, plant);
      server.SetPlantedFaults(faults);
      for (const Bytes& b : c.before)
        server.Handle(b);
      EXPECT_EQ(server.Handle(c.request).messages, plant ? c.planted : c.strict)
          << c.name << (plant ? ", planted" : ", strict");
    }
  }
}

TEST(UdsServer, PlantedNoAttemptLimitNeverLocks) {
  UdsServer server;
  PlantedFaults faults;
  faults.Set(PlantedFault::NoAttemptLimit);
  server.SetPlantedFaults(faults);
  for (int i = 0; i < 6; ++i) {
    Bytes key = KeyFor(server, 0x01);
    key[0] ^= 0xFF;
    EXPECT_EQ(AnswerOf(server, Concat({0x27, 0x02}, key)), (Bytes{0x7F, 0x27, 0x35})) << i;
  }
}

TEST(PlantedFaults, NamesParseBothWaysAndUnknownOnesChangeNothing) {
  PlantedFaults faults;
  std::string bad;
  ASSERT_TRUE(PlantedFaults::Parse("no-s3,,slow-p2,", faults, bad));
  EXPECT_EQ(faults.Names(), "slow-p2,no-s3"); // the table's order
  EXPECT_FALSE(PlantedFaults::Parse("no-s3,slow-p3", faults, bad));
  EXPECT_EQ(bad, "slow-p3");
  EXPECT_EQ(faults.Names(), "slow-p2,no-s3");
  for (const auto& info : simecu::PlantedFaultTable()) {
    ASSERT_TRUE(PlantedFaults::Parse(info.name, faults, bad)) << info.name;
    EXPECT_TRUE(faults.Has(info.fault)) << info.name;
  }
}

TEST(UdsServer, WrittenIdentifiersReadBackAndForcedNrcsWin) {
  UdsServer server;
  // Writing creates an identifier the server did not know before; reading 1234 on a fresh server
  // gives 31.
  EXPECT_EQ(server.Handle({0x2E, 0x12, 0x34, 1, 2, 3}).messages,
            std::vector<Bytes>{Bytes({0x6E, 0x12, 0x34})});
  EXPECT_EQ(server.Handle({0x22, 0x12, 0x34}).messages,
            std::vector<Bytes>{Bytes({0x62, 0x12, 0x34, 1, 2, 3})});
  // An identifier with no data after it is refused as too short.
  EXPECT_EQ(server.Handle({0x2E, 0x12, 0x34}).messages,
            std::vector<Bytes>{Bytes({0x7F, 0x2E, 0x13})});
  // Makes the server refuse service 22 although the identifier exists. The service and the reason
  // have the same number here, so this call does not show which argument is which.
  server.SetForcedNrc(0x22, 0x22);
  EXPECT_EQ(server.Handle({0x22, 0x12, 0x34}).messages,
            std::vector<Bytes>{Bytes({0x7F, 0x22, 0x22})});
  server.ClearForcedNrcs();
  // The written value was hidden, not lost, while the forced answer was in place.
  EXPECT_EQ(server.Handle({0x22, 0x12, 0x34}).messages.at(0)[0], 0x62);
}

// The power-on DTC memory: 01 23 45 (status 2F, snapshots 01 and 02,
// extended 01 and 02), C1 55 00 (08, snapshot 01, extended 01), 9A 1B 07 (24).
TEST(UdsServer, ReadDtcInformationAnswersAndRefusesAsIso14229Asks) {
  // A record is its number, the count of identifiers, then each identifier with its data: record
  // 01 holds two, 0101 = 0B B8 and 0102 = 7B. The data carries no length of its own.
  const Bytes snapshot1{0x01, 0x02, 0x01, 0x01, 0x0B, 0xB8, 0x01, 0x02, 0x7B};
  const Bytes snapshot2{0x02, 0x02, 0x01, 0x01, 0x0F, 0xA0, 0x01, 0x02, 0x82};
  // A DTC matches when its status and the mask share a bit. Mask 08 meets 2F and 08 but not 24, so
  // the count is 2. Lists come in ascending order of code. Record number FF asks for all records
  // and is answered with just code and status when there are none, whereas a single record that is
  // not held gives 31.
  const ServerCase cases[] = {
      {"count, any bit", {0x19, 0x01, 0xFF}, {{0x59, 0x01, 0xFF, 0x01, 0x00, 0x03}}},
      {"count, confirmed", {0x19, 0x01, 0x08}, {{0x59, 0x01, 0xFF, 0x01, 0x00, 0x02}}},
      {"count, no bit", {0x19, 0x01, 0x00}, {{0x59, 0x01, 0xFF, 0x01, 0x00, 0x00}}},
      {"by mask, all",
       {0x19, 0x02, 0xFF},
       {{0x59, 0x02, 0xFF, 0x01, 0x23, 0x45, 0x2F, 0x9A, 0x1B, 0x07, 0x24, 0xC1, 0x55, 0x00,
         0x08}}},
      {"by mask, testFailed", {0x19, 0x02, 0x01}, {{0x59, 0x02, 0xFF, 0x01, 0x23, 0x45, 0x2F}}},
      {"by mask, none match", {0x19, 0x02, 0x80}, {{0x59, 0x02, 0xFF}}},
      {"supported",
       {0x19, 0x0A},
       {{0x59, 0x0A, 0xFF, 0x01, 0x23, 0x45, 0x2F, 0x9A, 0x1B, 0x07, 0x24, 0xC1, 0x55, 0x00,
         0x08}}},
      {"snapshot one",
       {0x19, 0x04, 0x01, 0x23, 0x45, 0x02},
       {Concat({0x59, 0x04, 0x01, 0x23, 0x45, 0x2F}, snapshot2)}},
      {"snapshot all",
       {0x19, 0x04, 0x01, 0x23, 0x45, 0xFF},
       {Concat(Concat({0x59, 0x04, 0x01, 0x23, 0x45, 0x2F}, snapshot1), snapshot2)}},
      {"snapshot all, none held",
       {0x19, 0x04, 0x9A, 0x1B, 0x07, 0xFF},
       {{0x59, 0x04, 0x9A, 0x1B, 0x07, 0x24}}},
      {"snapshot record not held", {0x19, 0x04, 0x01, 0x23, 0x45, 0x03}, {{0x7F, 0x19, 0x31}}},
      {"snapshot of an unknown DTC", {0x19, 0x04, 0x01, 0x23, 0x46, 0xFF}, {{0x7F, 0x19, 0x31}}},
      {"extended one",
       {0x19, 0x06, 0xC1, 0x55, 0x00, 0x01},
       {{0x59, 0x06, 0xC1, 0x55, 0x00, 0x08, 0x01, 0x01}}},
      {"extended all",
       {0x19, 0x06, 0x01, 0x23, 0x45, 0xFF},
       {{0x59, 0x06, 0x01, 0x23, 0x45, 0x2F, 0x01, 0x03, 0x02, 0x00}}},
      {"extended OBD ones: none",
       {0x19, 0x06, 0x01, 0x23, 0x45, 0xFE},
       {{0x59, 0x06, 0x01, 0x23, 0x45, 0x2F}}},
      {"extended record not held", {0x19, 0x06, 0x01, 0x23, 0x45, 0x05}, {{0x7F, 0x19, 0x31}}},
      {"extended of an unknown DTC", {0x19, 0x06, 0x00, 0x00, 0x01, 0x01}, {{0x7F, 0x19, 0x31}}},
      {"no sub-function", {0x19}, {{0x7F, 0x19, 0x13}}},
      {"unknown sub-function", {0x19, 0x03, 0xFF}, {{0x7F, 0x19, 0x12}}},
      {"suppress bit: not a sub-function of 19", {0x19, 0x82, 0xFF}, {{0x7F, 0x19, 0x12}}},
      {"count without mask", {0x19, 0x01}, {{0x7F, 0x19, 0x13}}},
      {"by mask, a byte too many", {0x19, 0x02, 0xFF, 0x00}, {{0x7F, 0x19, 0x13}}},
      {"snapshot without record number", {0x19, 0x04, 0x01, 0x23, 0x45}, {{0x7F, 0x19, 0x13}}},
      {"extended, a byte too many",
       {0x19, 0x06, 0x01, 0x23, 0x45, 0x01, 0x00},
       {{0x7F, 0x19, 0x13}}},
      {"supported with a mask", {0x19, 0x0A, 0xFF}, {{0x7F, 0x19, 0x13}}},
      {"clear, group too short", {0x14, 0xFF, 0xFF}, {{0x7F, 0x14, 0x13}}},
      {"clear, group too long", {0x14, 0xFF, 0xFF, 0xFF, 0x00}, {{0x7F, 0x14, 0x13}}},
      {"clear, unknown group", {0x14, 0xFF, 0xFF, 0x33}, {{0x7F, 0x14, 0x31}}},
      {"clear all", {0x14, 0xFF, 0xFF, 0xFF}, {{0x54}}},
      {"clear one", {0x14, 0xC1, 0x55, 0x00}, {{0x54}}},
  };
  for (const auto& c : cases) {
    // A new server for each row, because the clear requests near the end change the fault memory.
    UdsServer server;
    EXPECT_EQ(server.Handle(c.request).messages, c.answers) << c.name;
  }
}

TEST(UdsServer, ClearingDropsRecordsAndSetsTheClearedStatusUntilReset) {
  UdsServer server;
  // Clearing one code leaves the other two as they were. The code stays in the list with status
  // 50, the two bits for tests not completed, since the last clear and in this operation cycle.
  EXPECT_EQ(AnswerOf(server, {0x14, 0xC1, 0x55, 0x00}), Bytes{0x54});
  EXPECT_EQ(AnswerOf(server, {0x19, 0x02, 0xFF}),
            (Bytes{0x59, 0x02, 0xFF, 0x01, 0x23, 0x45, 0x2F, 0x9A, 0x1B, 0x07, 0x24, 0xC1, 0x55,
                   0x00, 0x50}));
  // The extended record that this DTC had at power-on is gone, so asking for it by number is now
  // refused.
  EXPECT_EQ(AnswerOf(server, {0x19, 0x06, 0xC1, 0x55, 0x00, 0x01}), (Bytes{0x7F, 0x19, 0x31}));
  EXPECT_EQ(AnswerOf(server, {0x14, 0xFF, 0xFF, 0xFF}), Bytes{0x54});
  // Mask 09 and status 50 have no bit in common, so the count is 0 although three codes are still
  // stored.
  EXPECT_EQ(AnswerOf(server, {0x19, 0x01, 0x09}), (Bytes{0x59, 0x01, 0xFF, 0x01, 0x00, 0x00}));
  EXPECT_EQ(AnswerOf(server, {0x19, 0x04, 0x01, 0x23, 0x45, 0xFF}),
            (Bytes{0x59, 0x04, 0x01, 0x23, 0x45, 0x50}));
  // Fault memory is not volatile: an ECU reset keeps it, the power-on state does not.
  AnswerOf(server, {0x11, 0x01});
  EXPECT_EQ(server.FindDtc(0x012345)->status, 0x50);
  // Reset called from code restores the power-on state, unlike the ECU reset request just above.
  server.Reset();
  EXPECT_EQ(server.FindDtc(0x012345)->status, 0x2F);
  EXPECT_EQ(server.Dtcs().size(), 3u);
}

TEST(UdsServer, DtcsSetFromCodeAreReportedAndBadOnesRefused) {
  UdsServer server;
  server.RemoveAllDtcs();
  EXPECT_EQ(AnswerOf(server, {0x19, 0x0A}), (Bytes{0x59, 0x0A, 0xFF}));
  // The fields are code, status, snapshot records and extended records, the last two keyed by
  // record number.
  simecu::Dtc dtc{0x400102, 0x89, {}, {}};
  dtc.snapshots[0x00] = {{0xF190, {'V'}}};
  // FE asks for the OBD records. 90 belongs to them and 10 does not, so the FE request below must
  // return the data of 90 alone.
  dtc.extended[0x90] = {0x01, 0x02};
  dtc.extended[0x10] = {0x7F};
  ASSERT_TRUE(server.SetDtc(dtc));
  EXPECT_EQ(AnswerOf(server, {0x19, 0x04, 0x40, 0x01, 0x02, 0x00}),
            (Bytes{0x59, 0x04, 0x40, 0x01, 0x02, 0x89, 0x00, 0x01, 0xF1, 0x90, 'V'}));
  EXPECT_EQ(AnswerOf(server, {0x19, 0x06, 0x40, 0x01, 0x02, 0xFE}),
            (Bytes{0x59, 0x06, 0x40, 0x01, 0x02, 0x89, 0x90, 0x01, 0x02}));
  // The edit must reach the stored DTC and not a copy, which the next request shows by reading the
  // new status.
  EXPECT_TRUE(server.EditDtc(0x400102, [](simecu::Dtc& d) { d.status = 0x01; }));
  EXPECT_EQ(AnswerOf(server, {0x19, 0x02, 0x01}),
            (Bytes{0x59, 0x02, 0xFF, 0x40, 0x01, 0x02, 0x01}));

  // One more than 0xFFFFFF, the largest code that fits the three bytes of a DTC.
  simecu::Dtc tooLong{0x1000000, 0x01, {}, {}};
  // Snapshot number FF means all records in a request, so it cannot name one. For extended
  // records, 00 and F0 are refused as well.
  simecu::Dtc allSnapshots{0x000001, 0x01, {{0xFF, {}}}, {}};
  simecu::Dtc reservedExtended{0x000001, 0x01, {}, {{0xF0, {0x00}}}};
  simecu::Dtc zeroExtended{0x000001, 0x01, {}, {{0x00, {0x00}}}};
  for (const auto& bad : {tooLong, allSnapshots, reservedExtended, zeroExtended})
    EXPECT_FALSE(server.SetDtc(bad)) << std::hex << bad.code;
  // An edit is checked like a new DTC: a change that leaves a bad record number is refused.
  // Editing a code that is not stored fails too.
  EXPECT_FALSE(server.EditDtc(0x400102, [](simecu::Dtc& d) { d.extended[0xFF] = {}; }));
  EXPECT_FALSE(server.EditDtc(0x000001, [](simecu::Dtc& d) { d.status = 1; }));
  // None of the refused DTCs was left behind; just 400102 is stored.
  EXPECT_EQ(server.Dtcs().size(), 1u);
  EXPECT_TRUE(server.RemoveDtc(0x400102));
  EXPECT_FALSE(server.RemoveDtc(0x400102));
}

// --------------------------------------------------------------------------
// ISO-TP, inline.

struct SingleFrameCase {
  const char* name;
  Bytes request; // frame data from the tester
  Bytes answer;  // frame data from the ECU; empty: no frame
};

TEST_F(InlineEcu, SingleFrameRequestsGetSingleFrameAnswersInTheSameCall) {
  // The first byte is the length; 00 before it is the escape form, taken here on a classic frame
  // too. 05 with two bytes behind it promises more than the frame holds, and an escape length of
  // zero carries no request, so both are dropped without an answer.
  const SingleFrameCase cases[] = {
      {"session", {0x02, 0x10, 0x03}, {0x06, 0x50, 0x03, 0x00, 0x32, 0x01, 0xF4, 0xAA}},
      {"padded request", Padded({0x02, 0x10, 0x01}, 8, 0x55),
       Padded({0x06, 0x50, 0x01, 0x00, 0x32, 0x01, 0xF4}, 8)},
      {"tester present", {0x02, 0x3E, 0x00}, Padded({0x02, 0x7E, 0x00}, 8)},
      {"tester present suppressed", {0x02, 0x3E, 0x80}, {}},
      {"unknown service", {0x02, 0x23, 0x02}, Padded({0x03, 0x7F, 0x23, 0x11}, 8)},
      {"escape form request", {0x00, 0x02, 0x11, 0x01}, Padded({0x02, 0x51, 0x01}, 8)},
      {"length beyond frame", {0x05, 0x10, 0x03}, {}},
      {"empty escape", {0x00, 0x00, 0x10}, {}},
  };
  for (const auto& c : cases) {
    const auto frames = tester.Send(c.request);
    if (c.answer.empty()) {
      EXPECT_TRUE(frames.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(frames.size(), 1u) << c.name;
    // Requests go to 7E0 and answers come from 7E8, the default identifiers.
    EXPECT_EQ(frames[0].id, 0x7E8u) << c.name;
    EXPECT_EQ(frames[0].type, 0) << c.name;
    EXPECT_EQ(DataOf(frames[0]), c.answer) << c.name;
  }
}

TEST_F(InlineEcu, FunctionalRequestsAreSingleFramesWithoutUnneededNegatives) {
  IsoTpConfig c;
  // The other identifiers keep their defaults, so the ECU listens on 7E0 and 7DF at the same time.
  c.functionalId = 0x7DF;
  ecu.SetConfig(c);
  // Answered on the response id like a physical request.
  auto frames = tester.Send(Padded({0x02, 0x3E, 0x00}, 8), 0x7DF);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].id, 0x7E8u);
  EXPECT_EQ(DataOf(frames[0]), Padded({0x02, 0x7E, 0x00}, 8));
  // An identifier it does not know and a service it lacks: silence, where a
  // physical request gets 7F 22 31 and 7F 23 11.
  EXPECT_TRUE(tester.Send(Padded({0x03, 0x22, 0x12, 0x34}, 8), 0x7DF).empty());
  EXPECT_TRUE(tester.Send(Padded({0x02, 0x23, 0x00}, 8), 0x7DF).empty());
  EXPECT_EQ(DataOf(tester.Send(Padded({0x03, 0x22, 0x12, 0x34}, 8)).at(0)),
            Padded({0x03, 0x7F, 0x22, 0x31}, 8));
  // Other negatives still come.
  EXPECT_EQ(DataOf(tester.Send(Padded({0x01, 0x10}, 8), 0x7DF).at(0)),
            Padded({0x03, 0x7F, 0x10, 0x13}, 8));
  // A first frame on the functional id gets no flow control.
  EXPECT_TRUE(tester.Send({0x10, 0x0A, 0x2E, 0x12, 0x34, 1, 2, 3}, 0x7DF).empty());
  // The long answer of a functional request comes under our flow control on
  // the physical id.
  EXPECT_EQ(tester.Reassemble(tester.Send(Padded({0x03, 0x22, 0xF1, 0x90}, 8), 0x7DF), 0),
            Concat({0x62, 0xF1, 0x90}, Text(UdsServer::Vin())));
}

TEST_F(InlineEcu, RecordingsKeepTheirLimitAndTheCountsRunOn) {
  // The limit covers requests, received and sent frames and call sizes alike, as the checks below
  // show.
  ecu.SetRecordLimit(8);
  for (unsigned i = 0; i < 100; ++i)
    tester.Send({0x04, 0x2E, 0x12, 0x34, static_cast<uint8_t>(i)});
  // At most the limit, the most recent last; the counts see all 100.
  const auto requests = ecu.Requests();
  ASSERT_FALSE(requests.empty());
  // Not an exact size: a recording may hold fewer than the limit, but never more, and the newest
  // entry is the last.
  EXPECT_LE(requests.size(), 8u);
  EXPECT_EQ(requests.back(), (Bytes{0x2E, 0x12, 0x34, 99}));
  EXPECT_LE(ecu.Received().size(), 8u);
  EXPECT_LE(ecu.Sent().size(), 8u);
  EXPECT_LE(ecu.CallSizes().size(), 8u);
  // Calls are numbered from 0, so the hundredth has number 99, even though the early entries are
  // gone.
  EXPECT_EQ(ecu.Received().back().call, 99u);
  // A timeout of 0 turns the wait into a plain check. It counts requests since the start, not
  // those still recorded, which is why 100 passes with at most 8 kept.
  EXPECT_TRUE(ecu.WaitForRequests(100, 0ms));
  EXPECT_TRUE(ecu.WaitForSent(100, 0ms));
  EXPECT_FALSE(ecu.WaitForRequests(101, 0ms));

  // 0 records nothing, and the server still answers.
  ecu.SetRecordLimit(0);
  // Setting the limit to 0 also drops what was already recorded.
  EXPECT_TRUE(ecu.Requests().empty());
  EXPECT_FALSE(tester.Send({0x02, 0x3E, 0x00}).empty());
  EXPECT_TRUE(ecu.Requests().empty());
  EXPECT_TRUE(ecu.Received().empty());
}

TEST_F(InlineEcu, FramesOnOtherIdsOrTypesAreRecordedButIgnored) {
  auto other = MakeFrame(0x7E1, {0x02, 0x10, 0x03});
  auto fd = MakeFrame(0x7E0, {0x02, 0x10, 0x03}, 1);
  // The first frame has the wrong identifier, the second the wrong type, since this ECU uses
  // classic frames. Neither is an error for the caller, so OnFrames returns 0.
  _OXEL_FRAME batch[] = {other, fd};
  EXPECT_EQ(ecu.OnFrames(batch, 2), 0u);
  EXPECT_TRUE(cap.Take().empty());
  EXPECT_TRUE(ecu.Requests().empty());
  ASSERT_EQ(ecu.Received().size(), 2u);
  EXPECT_EQ(ecu.Received()[1].frame.type, 1);
  // One entry for the one call, holding the number of frames passed in it.
  EXPECT_EQ(ecu.CallSizes(), std::vector<unsigned>{2});
}

TEST_F(InlineEcu, CanFdUsesEscapeSingleFramesUpToMaxFrameLenMinusTwo) {
  UseCanFd(64, 0);
  InlineTester fd(ecu, cap, 1);
  // VIN answer: 20 bytes, 00 14 + 20 = 22 bytes, the next CAN FD length is 24.
  auto frames = fd.Send({0x00, 0x03, 0x22, 0xF1, 0x90});
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, 1);
  EXPECT_EQ(DataOf(frames[0]),
            Padded(Concat({0x00, 0x14, 0x62, 0xF1, 0x90}, Text("OXELSIMECU0000001")), 24));

  // The limits of each form: 7 bytes still fit the short form, 8 need the escape form, 62 is the
  // most a 64-byte frame holds after two header bytes, and 63 has to start with a first frame.
  const std::pair<size_t, uint8_t> sizes[] = {{7, 0x07}, {8, 0x00}, {62, 0x00}, {63, 0x10}};
  for (const auto& [size, pci] : sizes) {
    ecu.SendMessage(Bytes(size, 0x42));
    frames = cap.Take();
    ASSERT_EQ(frames.size(), 1u) << size;
    EXPECT_EQ(frames[0].data[0], pci) << size;
    if (pci == 0x00) {
      EXPECT_EQ(frames[0].data[1], size);
    }
    // The 63-byte message waits for flow control after its first frame; without this it would
    // still be open when the test ends.
    if (pci == 0x10)
      fd.Reassemble(frames, 0); // let the ECU finish that message
  }
}

// A strict ECU takes the short form only in frames of up to 8 bytes, and
// answers short messages in a long frame with the escape form.
TEST_F(InlineEcu, StrictEcuIgnoresTheShortFormInAFrameLongerThanEight) {
  struct Case {
    const char* name;
    bool strict;
    uint8_t padding;
    Bytes request;
    Bytes answer; // empty: ignored
  };
  const Bytes answer{0x50, 0x03, 0x00, 0x32, 0x01, 0xF4};
  // Padding 2 fills to the maximum frame length, 1 to at least 8 bytes, and 0 adds no more than a
  // valid length needs. The form of a strict answer follows the length of its own frame: the same
  // six bytes start with 00 06 in a 64-byte frame and with 06 in one of 8 bytes.
  const Case cases[] = {
      {"lenient, short form in 64", false, 2, Padded({0x02, 0x10, 0x03}, 64),
       Padded(Concat({0x06}, answer), 64)},
      {"strict, short form in 64", true, 2, Padded({0x02, 0x10, 0x03}, 64), {}},
      {"strict, escape form in 64", true, 2, Padded({0x00, 0x02, 0x10, 0x03}, 64),
       Padded(Concat({0x00, 0x06}, answer), 64)},
      {"strict, short form in 8", true, 1, Padded({0x02, 0x10, 0x03}, 8),
       Padded(Concat({0x06}, answer), 8)},
      {"strict, short form of 3 bytes", true, 0, {0x02, 0x10, 0x03}, Concat({0x06}, answer)},
      {"strict, keep-alive short form in 64", true, 2, Padded({0x02, 0x3E, 0x00}, 64), {}},
  };
  InlineTester fd(ecu, cap, 1);
  for (const Case& c : cases) {
    UseCanFd(64, c.padding);
    // UseCanFd has just replaced the configuration, so isoStrict is set after it, on a copy that
    // keeps the CAN FD values.
    IsoTpConfig cfg = ecu.Config();
    cfg.isoStrict = c.strict;
    ecu.SetConfig(cfg);
    // Forgets the requests of earlier rows, so the check for an empty list speaks for this row
    // alone.
    ecu.Clear();
    const auto frames = fd.Send(c.request);
    if (c.answer.empty()) {
      EXPECT_TRUE(frames.empty()) << c.name;
      // An ignored frame must not reach the server at all; a missing answer alone would not prove
      // that.
      EXPECT_TRUE(ecu.Requests().empty()) << c.name;
      continue;
    }
    ASSERT_EQ(frames.size(), 1u) << c.name;
    EXPECT_EQ(DataOf(frames[0]), c.answer) << c.name;
  }
}

TEST_F(InlineEcu, MultiFrameRequestIsReassembledUnderTheEcusFlowControl) {
  IsoTpConfig c;
  // After each block of two frames the ECU sends one wait frame and then clear to send with its
  // block size and STmin, both of which appear in cts below.
  c.blockSize = 2;
  c.stMin = 0x05;
  c.waitFrames = 1;
  ecu.SetConfig(c);
  const Bytes data = UdsServer::PatternBytes(27);
  // 30 = 0x1E bytes: 6 in the first frame, then 7, 7, 7 and 3.
  const Bytes msg = Concat({0x2E, 0xF1, 0x90}, data); // 30 bytes: FF + 4 CFs

  const Bytes wait = Padded({0x31, 0x00, 0x00}, 8);
  const Bytes cts = Padded({0x30, 0x02, 0x05}, 8);
  auto fc = tester.Send(Concat({0x10, 0x1E}, Bytes(msg.begin(), msg.begin() + 6)));
  ASSERT_EQ(fc.size(), 2u);
  EXPECT_EQ(DataOf(fc[0]), wait);
  EXPECT_EQ(DataOf(fc[1]), cts);

  std::vector<std::vector<_OXEL_FRAME>> perCf;
  for (uint8_t i = 0; i < 4; ++i) {
    const auto from = msg.begin() + 6 + 7 * i;
    const auto to = std::min(from + 7, msg.end());
    // The numbers run from 21 to 24 and the last frame is short. The frames the ECU returns are
    // kept per request frame, since it matters when each flow control comes.
    perCf.push_back(tester.Send(Concat({static_cast<uint8_t>(0x21 + i)}, Bytes(from, to))));
  }
  EXPECT_TRUE(perCf[0].empty());
  ASSERT_EQ(perCf[1].size(), 2u) << "a new flow control after each block of two";
  EXPECT_EQ(DataOf(perCf[1][0]), wait);
  EXPECT_EQ(DataOf(perCf[1][1]), cts);
  EXPECT_TRUE(perCf[2].empty());
  // The fourth frame also ends a block of two, but the message is complete, so the answer comes in
  // place of another flow control.
  ASSERT_EQ(perCf[3].size(), 1u);
  EXPECT_EQ(DataOf(perCf[3][0]), Padded({0x03, 0x6E, 0xF1, 0x90}, 8));

  EXPECT_EQ(ecu.Requests(), std::vector<Bytes>{msg});
  EXPECT_EQ(ecu.Server().Did(0xF190), data);
}

TEST_F(InlineEcu, WrongSequenceNumberDropsTheMessage) {
  tester.Send({0x10, 0x0A, 0x2E, 0x12, 0x34, 1, 2, 3});
  EXPECT_TRUE(tester.Send({0x22, 4, 5, 6, 7}).empty()); // 0x22: sequence number 2, 1 expected
  EXPECT_TRUE(tester.Send({0x21, 4, 5, 6, 7}).empty()); // too late, nothing is being received
  // Neither the part received before the wrong number nor the late frame was passed to the server.
  EXPECT_TRUE(ecu.Requests().empty());
}

TEST_F(InlineEcu, TesterPresentLeavesAReassemblyAlone) {
  const Bytes msg = {0x2E, 0x12, 0x34, 1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(tester.Send({0x10, 0x0A, 0x2E, 0x12, 0x34, 1, 2, 3}).size(), 1u); // the FC
  // Accepted on 7DF although this test configures no functional identifier.
  EXPECT_TRUE(tester.Send({0x02, 0x3E, 0x80}, 0x7DF).empty());
  EXPECT_EQ(DataOf(tester.Send({0x02, 0x3E, 0x00}).at(0)), Padded({0x02, 0x7E, 0x00}, 8));
  EXPECT_TRUE(tester.Send({0x02, 0x3E, 0x00}, 0x7DF).empty()) << "answered only on requestId";
  EXPECT_EQ(DataOf(tester.Send({0x21, 4, 5, 6, 7}).at(0)), Padded({0x03, 0x6E, 0x12, 0x34}, 8));
  // Requests are listed when complete, so the message whose first frame came before the three
  // tester present frames stands last.
  const std::vector<Bytes> expected = {{0x3E, 0x80}, {0x3E, 0x00}, {0x3E, 0x00}, msg};
  EXPECT_EQ(ecu.Requests(), expected);
}

// A strict ECU ends a reception at a single frame on its request id, tester
// present included, and takes frames on its two ids only; the functional
// keep-alive leaves the reception alone.
TEST_F(InlineEcu, StrictEcuEndsAReceptionAtASingleFrameOnItsRequestId) {
  IsoTpConfig cfg = ecu.Config();
  cfg.strict = true;
  cfg.functionalId = 0x7DF;
  ecu.SetConfig(cfg);
  const Bytes msg = {0x2E, 0x12, 0x34, 1, 2, 3, 4, 5, 6, 7};
  const Bytes first = {0x10, 0x0A, 0x2E, 0x12, 0x34, 1, 2, 3};
  const Bytes last = {0x21, 4, 5, 6, 7};
  const Bytes written = Padded({0x03, 0x6E, 0x12, 0x34}, 8);

  EXPECT_EQ(tester.Send(first).size(), 1u); // the FC
  EXPECT_TRUE(tester.Send({0x02, 0x3E, 0x80}, 0x7DF).empty());
  // Being ignored here also means not being recorded as a request, so this frame is missing from
  // the expected list at the end.
  EXPECT_TRUE(tester.Send({0x02, 0x3E, 0x00}, 0x7E1).empty()) << "not one of its ids";
  EXPECT_EQ(DataOf(tester.Send(last).at(0)), written);

  EXPECT_EQ(tester.Send(first).size(), 1u);
  EXPECT_EQ(DataOf(tester.Send({0x02, 0x3E, 0x00}).at(0)), Padded({0x02, 0x7E, 0x00}, 8));
  // The tester present answered just before has ended the reception, so this frame belongs to
  // nothing.
  EXPECT_TRUE(tester.Send(last).empty()) << "the reception has ended";

  EXPECT_EQ(tester.Send(first).size(), 1u);
  EXPECT_EQ(tester.Send(first).size(), 1u) << "a first frame starts over";
  EXPECT_EQ(DataOf(tester.Send(last).at(0)), written);
  // Three receptions were started and then interrupted or restarted in turn: the message appears
  // twice, for the first and the last of them, and the 3E 00 in between is the one that cut the
  // second short.
  const std::vector<Bytes> expected = {{0x3E, 0x80}, msg, {0x3E, 0x00}, msg};
  EXPECT_EQ(ecu.Requests(), expected);
}

// A strict ECU gives a reception up when its next consecutive frame does
// not come within N_Cr (1000 ms); later frames are not glued to it, and a
// new message is served. The planted no-ncr-timeout waits for ever.
TEST_F(InlineEcu, StrictEcuDropsAReceptionAfterNCr) {
  const Bytes first = {0x10, 0x0A, 0x2E, 0x12, 0x34, 1, 2, 3};
  const Bytes last = {0x21, 4, 5, 6, 7};
  for (const bool planted : {false, true}) {
    IsoTpConfig cfg = ecu.Config();
    cfg.strict = true;
    ecu.SetConfig(cfg);
    Faults faults;
    faults.planted.Set(PlantedFault::NoNcrTimeout, planted);
    ecu.SetFaults(faults);
    ASSERT_EQ(tester.Send(first).size(), 1u);                     // the FC
    std::this_thread::sleep_for(std::chrono::milliseconds(1100)); // past N_Cr
    EXPECT_EQ(tester.Send(last).size(), planted ? 1u : 0u) << (planted ? "planted" : "strict");
    EXPECT_EQ(DataOf(tester.Send({0x02, 0x3E, 0x00}).at(0)), Padded({0x02, 0x7E, 0x00}, 8));
  }
}

// The S3 timer of a strict ECU: a session other than the default ends when
// the tester falls silent for s3Ms; a frame in time keeps it. Inline, the
// ECU sees the time run out at the next frame.
TEST_F(InlineEcu, StrictEcuDropsToTheDefaultSessionWhenTheTesterFallsSilent) {
  IsoTpConfig cfg = ecu.Config();
  cfg.strict = true;
  cfg.s3Ms = 300;
  ecu.SetConfig(cfg);
  ASSERT_FALSE(tester.Send({0x02, 0x10, 0x03}).empty());
  ASSERT_EQ(ecu.Server().Session(), 3);
  ASSERT_FALSE(tester.Send({0x02, 0x3E, 0x00}).empty());
  EXPECT_EQ(ecu.Server().Session(), 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(400)); // longer than S3
  // The frame that comes too late is still answered, but the session has fallen back to 1.
  ASSERT_FALSE(tester.Send({0x02, 0x3E, 0x00}).empty());
  EXPECT_EQ(ecu.Server().Session(), 1);
}

TEST_F(InlineEcu, MultiFrameAnswerHonoursTheTestersBlockSize) {
  const Bytes expected = Concat({0x62, 0x01, 0x00}, UdsServer::PatternBytes(100));
  // The answer is 103 bytes, a first frame and 14 consecutive ones. 14 is exactly one block, 15 is
  // more than remains, and 1 asks for flow control after each frame.
  for (uint8_t bs : std::vector<uint8_t>{0, 1, 2, 5, 14, 15}) {
    const auto first = tester.Send({0x03, 0x22, 0x01, 0x00});
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(DataOf(first[0]), (Bytes{0x10, 0x67, 0x62, 0x01, 0x00, 0x03, 0x0A, 0x11}));
    EXPECT_EQ(tester.Reassemble(first, bs), expected) << "bs " << int(bs);
  }
}

TEST_F(InlineEcu, SequenceNumbersWrapAndLongAnswersUseTheEscapeFirstFrame) {
  // 4095 data bytes + 62 10 00 = 4098 bytes: more than 12 bits hold.
  const auto first = tester.Send({0x03, 0x22, 0x10, 0x00});
  ASSERT_EQ(first.size(), 1u);
  // A 12-bit length of zero announces a 32-bit one: 00 00 10 02 = 4098. The longer header leaves
  // room for two message bytes instead of six.
  EXPECT_EQ(DataOf(first[0]), (Bytes{0x10, 0x00, 0x00, 0x00, 0x10, 0x02, 0x62, 0x10}));
  // After the first two bytes 4096 are left, which takes 586 consecutive frames, so the sequence
  // number wraps many times.
  EXPECT_EQ(tester.Reassemble(first, 0), Concat({0x62, 0x10, 0x00}, UdsServer::PatternBytes(4095)));

  // 4092 data bytes: exactly 4095, still the 12-bit form.
  const auto last12 = tester.Send({0x03, 0x22, 0x10, 0x01});
  EXPECT_EQ(DataOf(last12.at(0)), (Bytes{0x1F, 0xFF, 0x62, 0x10, 0x01, 0x03, 0x0A, 0x11}));
  EXPECT_EQ(tester.Reassemble(last12, 0).size(), 4095u);
}

TEST_F(InlineEcu, CanFdEscapeFirstFrameFor5000Bytes) {
  UseCanFd(64, 1);
  InlineTester fd(ecu, cap, 1);
  const auto first = fd.Send({0x03, 0x22, 0x20, 0x00});
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(first[0].len, 64);
  EXPECT_EQ(DataOf(first[0]).size(), 64u);
  // The length 0x138B = 5003 is the 5000 data bytes plus 62 20 00.
  EXPECT_EQ(Bytes(first[0].data, first[0].data + 9),
            (Bytes{0x10, 0x00, 0x00, 0x00, 0x13, 0x8B, 0x62, 0x20, 0x00}));
  // The first frame carries 58 bytes, and 4945 more at 63 per frame make 79 frames: nine blocks of
  // eight and one of seven.
  EXPECT_EQ(fd.Reassemble(first, 8), Concat({0x62, 0x20, 0x00}, UdsServer::PatternBytes(5000)));
}

TEST_F(InlineEcu, EscapeFirstFrameCanBeForcedForShortMessages) {
  IsoTpConfig c;
  c.escapeFirstFrameAlways = true;
  ecu.SetConfig(c);
  const auto first = tester.Send({0x03, 0x22, 0x01, 0x00});
  // 0x67 = 103 would fit the 12-bit form, yet it is sent in the 32-bit field, and two message
  // bytes remain in the frame.
  EXPECT_EQ(DataOf(first.at(0)), (Bytes{0x10, 0x00, 0x00, 0x00, 0x00, 0x67, 0x62, 0x01}));
  EXPECT_EQ(tester.Reassemble(first, 0), Concat({0x62, 0x01, 0x00}, UdsServer::PatternBytes(100)));
}

struct PaddingCase {
  uint8_t padding;
  uint8_t maxFrameLen;
  size_t messageSize;
  std::vector<uint8_t> lengths; // of every frame of the message
};

TEST_F(InlineEcu, FrameLengthsFollowThePaddingRule) {
  // Columns are padding, maximum frame length, message size and the expected frame lengths. In the
  // row {0, 64, 70}, the first frame takes 62 bytes; the other 8 and a header byte make 9, and the
  // next valid CAN FD length is 12. In {0, 20, 40}, the parts are 18, 19 and 3 bytes, so the last
  // frame has length 4.
  const PaddingCase cases[] = {
      {0, 8, 3, {4}},           {1, 8, 3, {8}},       {2, 8, 3, {8}},        {0, 64, 3, {4}},
      {1, 64, 3, {8}},          {2, 64, 3, {64}},     {0, 64, 20, {24}},     {1, 64, 9, {12}},
      {2, 64, 20, {64}},        {0, 8, 10, {8, 5}},   {1, 8, 10, {8, 8}},    {2, 8, 10, {8, 8}},
      {0, 16, 20, {16, 7}},     {1, 16, 20, {16, 8}}, {2, 16, 20, {16, 16}}, {0, 64, 70, {64, 12}},
      {0, 20, 40, {20, 20, 4}},
  };
  for (const auto& c : cases) {
    IsoTpConfig cfg;
    cfg.padding = c.padding;
    cfg.maxFrameLen = c.maxFrameLen;
    // Differs from the default AA, so the check at the end shows that the configured byte is used.
    cfg.fillByte = 0x5A;
    ecu.SetConfig(cfg);
    ecu.SendMessage(UdsServer::PatternBytes(c.messageSize));
    auto frames = cap.Take();
    // A message of several frames stops after the first until flow control arrives; a single frame
    // needs none.
    if (c.lengths.size() > 1) {
      auto cfs = tester.Send(Padded({0x30, 0x00, 0x00}, 8));
      frames.insert(frames.end(), cfs.begin(), cfs.end());
    }
    std::vector<uint8_t> lengths;
    for (const auto& f : frames) {
      lengths.push_back(f.len);
      for (size_t i = f.len; i < 64; ++i)
        ASSERT_EQ(f.data[i], 0) << "bytes beyond len are zero";
    }
    EXPECT_EQ(lengths, c.lengths) << "padding " << int(c.padding) << " TX_DL " << int(c.maxFrameLen)
                                  << " size " << c.messageSize;
    // Whatever follows the last meaningful byte is fill.
    const auto& last = frames.back();
    // Works out how many bytes of the last frame carry meaning. For 70 bytes in 64-byte frames: 1
    // + (70 - 62) % 63 = 9. A new row must not fill its last frame exactly, because the remainder
    // would then be 0 and the result 1.
    const size_t used = c.lengths.size() == 1
                            ? c.messageSize + (c.messageSize <= 7 ? 1 : 2)
                            : 1 + (c.messageSize - (c.maxFrameLen - 2)) % (c.maxFrameLen - 1u);
    for (size_t i = used; i < last.len; ++i)
      EXPECT_EQ(last.data[i], 0x5A) << "byte " << i;
  }
}

TEST_F(InlineEcu, FlowControlFramesAreEightBytesUnlessPaddingIsOff) {
  const std::pair<uint8_t, Bytes> cases[] = {
      {0, {0x30, 0x00, 0x00}},
      {1, Padded({0x30, 0x00, 0x00}, 8)},
      {2, Padded({0x30, 0x00, 0x00}, 8)},
  };
  for (const auto& [padding, fc] : cases) {
    IsoTpConfig cfg;
    cfg.padding = padding;
    // Padding 2 fills other frames to 64 bytes here, but a flow control frame still has just 8.
    cfg.maxFrameLen = 64;
    ecu.SetConfig(cfg);
    const auto frames = tester.Send({0x10, 0x09, 0x2E, 0x12, 0x34, 1, 2, 3});
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(DataOf(frames[0]), fc) << int(padding);
  }
}

struct FlowControlCase {
  const char* name;
  Bytes fc;   // the tester's answer to the first frame
  // The answer has 20 bytes: 6 in the first frame, so clear to send releases two more frames.
  size_t cfs; // consecutive frames the ECU sends for it
  bool freed; // the ECU sends the next message at once
};

TEST_F(InlineEcu, TestersFlowControlStatusIsObeyed) {
  const FlowControlCase cases[] = {
      {"clear to send", {0x30, 0x00, 0x00}, 2, true},
      {"wait", {0x31, 0x00, 0x00}, 0, false},
      {"overflow", {0x32, 0x00, 0x00}, 0, true},
      {"reserved status", {0x35, 0x00, 0x00}, 0, true},
      {"too short", {0x30, 0x00}, 0, false},
  };
  for (const auto& c : cases) {
    // A new ECU for each row, since after wait or a frame that is too short the answer stays open
    // and would hold up the next row.
    SimEcu fresh(Mode::Inline);
    Capture out;
    fresh.SetSink(out.AsSink());
    InlineTester t(fresh, out);
    t.Send({0x03, 0x22, 0xF1, 0x90}); // FF + 2 CFs
    EXPECT_EQ(t.Send(c.fc).size(), c.cfs) << c.name;
    fresh.SendMessage({0x7E, 0x00});
    // The extra message shows whether the ECU has finished with its answer: it goes out at once if
    // the answer was sent or given up, and stays queued behind it otherwise.
    EXPECT_EQ(out.Take().size(), c.freed ? 1u : 0u) << c.name;
  }
}

TEST_F(InlineEcu, WaitThenClearToSend) {
  const auto first = tester.Send({0x03, 0x22, 0xF1, 0x90});
  EXPECT_TRUE(tester.Send({0x31, 0x00, 0x00}).empty());
  EXPECT_TRUE(tester.Send({0x31, 0x00, 0x00}).empty());
  // The wait frames used up nothing; both remaining frames follow the first clear to send.
  EXPECT_EQ(tester.Send({0x30, 0x00, 0x00}).size(), 2u);
}

TEST_F(InlineEcu, EcuFlowControlOptions) {
  struct Case {
    const char* name;
    bool send;
    // Becomes the low digit of the flow control frame, so 2 gives 32 and the reserved value 5
    // gives 35.
    int status;
    std::vector<uint8_t> pcis;
  } const cases[] = {
      {"overflow", true, 2, {0x32}},
      {"reserved", true, 5, {0x35}},
      {"none", false, 0, {}},
  };
  for (const auto& c : cases) {
    IsoTpConfig cfg;
    cfg.sendFlowControl = c.send;
    cfg.flowStatus = c.status;
    ecu.SetConfig(cfg);
    std::vector<uint8_t> pcis;
    for (const auto& f : tester.Send({0x10, 0x09, 0x2E, 0x12, 0x34, 1, 2, 3}))
      pcis.push_back(f.data[0]);
    EXPECT_EQ(pcis, c.pcis) << c.name;
    // The tester gives up after such an answer; the ECU must not take more.
    EXPECT_TRUE(tester.Send({0x21, 4, 5, 6}).empty()) << c.name;
  }
}

// --------------------------------------------------------------------------
// Fault injection.

struct FrameFaultCase {
  const char* name;
  Faults faults;
  std::vector<uint8_t> pcis; // first bytes of the frames the tester gets
};

// Lets a table row or a call name just the fields it changes; the rest keep the defaults of
// Faults.
Faults With(std::function<void(Faults&)> f) {
  Faults x;
  f(x);
  return x;
}

TEST_F(InlineEcu, FrameFaultsChangeWhatTheTesterSees) {
  // A 22-byte message: FF + 3 CFs, sent after the tester's CTS.
  const FrameFaultCase cases[] = {
      {"none", With([](Faults&) {}), {0x10, 0x21, 0x22, 0x23}},
      {"drop by index",
       With([](Faults& f) {
         // Frames are counted from 0 with the first frame included, so 1 and 3 are the consecutive
         // frames 21 and 23.
         f.dropFrames = {1, 3};
       }),
       {0x10, 0x22}},
      {"drop all", With([](Faults& f) { f.dropProbability = 1; }), {}},
      {"duplicate",
       With([](Faults& f) { f.duplicateProbability = 1; }),
       {0x10, 0x10, 0x21, 0x21, 0x22, 0x22, 0x23, 0x23}},
      {"reorder", With([](Faults& f) { f.reorderProbability = 1; }), {0x10, 0x22, 0x21, 0x23}},
      {"stop after two", With([](Faults& f) { f.stopAfterFrames = 2; }), {0x10, 0x21}},
  };
  for (const auto& c : cases) {
    ecu.SetFaults(c.faults);
    ecu.SendMessage(UdsServer::PatternBytes(22));
    auto frames = cap.Take();
    // Sent in each row, even where the first frame was dropped: the ECU counts a dropped frame as
    // sent and waits for flow control all the same.
    auto cfs = tester.Send({0x30, 0x00, 0x00});
    frames.insert(frames.end(), cfs.begin(), cfs.end());
    std::vector<uint8_t> pcis;
    for (const auto& f : frames)
      pcis.push_back(f.data[0]);
    EXPECT_EQ(pcis, c.pcis) << c.name;
    // The faults are taken off before the follow-up message, so if that is missing, the ECU is
    // still stuck in the message before.
    ecu.SetFaults({});
    ecu.SendMessage({0x7E, 0x00});
    EXPECT_EQ(cap.Take().size(), 1u) << c.name << ": the next message goes out";
  }
}

TEST_F(InlineEcu, CorruptionFlipsExactlyOneByte) {
  ecu.SendMessage({0x50, 0x03, 0x00, 0x32, 0x01, 0xF4});
  // Taken before the fault is switched on, as the reference for all 20 rounds.
  const Bytes clean = DataOf(cap.Take().at(0));
  ecu.SetFaults(With([](Faults& f) { f.corruptProbability = 1; }));
  for (int i = 0; i < 20; ++i) {
    ecu.SendMessage({0x50, 0x03, 0x00, 0x32, 0x01, 0xF4});
    const Bytes bad = DataOf(cap.Take().at(0));
    ASSERT_EQ(bad.size(), clean.size());
    size_t diffs = 0;
    for (size_t j = 0; j < bad.size(); ++j)
      if (bad[j] != clean[j]) {
        ++diffs;
        // Corruption inverts all eight bits of the chosen byte. The whole frame is compared, so
        // header and fill bytes count too.
        EXPECT_EQ(bad[j], clean[j] ^ 0xFF);
      }
    EXPECT_EQ(diffs, 1u);
  }
}

TEST(Faults, SameSeedSameTraffic) {
  auto run = [](uint32_t seed) {
    SimEcu ecu(Mode::Inline);
    Capture cap;
    ecu.SetSink(cap.AsSink());
    ecu.SetFaults(With([&](Faults& f) {
      f.seed = seed;
      // Four faults at moderate rates over ten long answers give the random sequence enough
      // decisions to make two different seeds visible.
      f.dropProbability = 0.2;
      f.duplicateProbability = 0.2;
      f.reorderProbability = 0.2;
      f.corruptProbability = 0.2;
    }));
    InlineTester t(ecu, cap);
    std::vector<Bytes> seen;
    for (int i = 0; i < 10; ++i) {
      t.Send({0x03, 0x22, 0x01, 0x00});
      // Sent whether or not the first frame got through, so the traffic from the tester is the
      // same in each run and differences come from the seed.
      t.Send({0x30, 0x00, 0x00});
    }
    for (const auto& f : ecu.Sent())
      seen.push_back(DataOf(f.frame));
    return seen;
  };
  const auto a = run(7);
  EXPECT_EQ(a, run(7));
  EXPECT_NE(a, run(8));
}

TEST_F(InlineEcu, SilentEcuStillSendsFlowControl) {
  ecu.SetFaults(With([](Faults& f) { f.silent = true; }));
  EXPECT_TRUE(tester.Send({0x02, 0x10, 0x03}).empty());
  EXPECT_EQ(tester.Send({0x10, 0x09, 0x2E, 0x12, 0x34, 1, 2, 3}).size(), 1u);
  EXPECT_TRUE(tester.Send({0x21, 4, 5, 6}).empty());
  // Silence affects the answers alone: both requests were received and recorded.
  EXPECT_EQ(ecu.Requests().size(), 2u);
}

TEST_F(InlineEcu, FailedTransmitCallsAreRecordedButNotProcessed) {
  // Calls count from 0, so this fails the second call with result 7.
  ecu.FailTransmitCall(1, 7);
  ecu.FailTransmitWhen([](const _OXEL_FRAME* frames, uint32_t count, unsigned) -> uint32_t {
    // The count is tested first, so frames[1] is not read when a call has a single frame. Byte 0
    // is the length, so byte 1 is the service.
    return count == 2 && frames[1].data[1] == 0x11 ? 9 : 0;
  });
  const _OXEL_FRAME session = MakeFrame(0x7E0, {0x02, 0x10, 0x03});
  const _OXEL_FRAME reset = MakeFrame(0x7E0, {0x02, 0x11, 0x01});
  _OXEL_FRAME pair[] = {session, reset};
  EXPECT_EQ(ecu.OnFrames(&session, 1), 0u);
  EXPECT_EQ(ecu.OnFrames(&session, 1), 7u);
  EXPECT_EQ(ecu.OnFrames(pair, 2), 9u);
  EXPECT_EQ(ecu.OnFrames(&reset, 1), 0u);
  // The failed calls left no request, not even the valid session frame in the pair; these two come
  // from the first and fourth calls.
  EXPECT_EQ(ecu.Requests(), (std::vector<Bytes>{{0x10, 0x03}, {0x11, 0x01}}));
  EXPECT_EQ(cap.Take().size(), 2u);
  EXPECT_EQ(ecu.CallSizes(), (std::vector<unsigned>{1, 1, 2, 1}));
  const auto received = ecu.Received();
  // The calls had 1, 1, 2 and 1 frames, all recorded. Entry 3 is therefore the second frame of the
  // pair, from call 2.
  ASSERT_EQ(received.size(), 5u);
  EXPECT_EQ(received[3].call, 2u);
  EXPECT_EQ(received[4].call, 3u);
  // The static form takes the ECU as its first argument and ends up in the same counting as
  // OnFrames.
  EXPECT_EQ(SimEcu::TransmitHandler(&ecu, &reset, 1), 0u);
  EXPECT_EQ(ecu.CallSizes().size(), 5u);
}

TEST_F(InlineEcu, CustomServiceRepliesWithSeveralMessages) {
  ecu.SetService([](const Bytes& req) {
    simecu::Reply r;
    // 78 says the answer is still pending, then the positive answer follows. Both belong to one
    // request, and the ECU sends them as separate messages in this order.
    r.messages = {{0x7F, req[0], 0x78}, {static_cast<uint8_t>(req[0] + 0x40)}};
    return r;
  });
  const auto frames = tester.Send({0x01, 0x28});
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(DataOf(frames[0]), Padded({0x03, 0x7F, 0x28, 0x78}, 8));
  EXPECT_EQ(DataOf(frames[1]), Padded({0x01, 0x68}, 8));
  ecu.SetService(nullptr);
  // The built-in server again: 28 without its communication type is too short.
  EXPECT_EQ(DataOf(tester.Send({0x01, 0x28}).at(0)), Padded({0x03, 0x7F, 0x28, 0x13}, 8));
}

// --------------------------------------------------------------------------
// Threaded mode: the sink plays the tester, answering first frames with
// flow control through OnFrames (which only queues).

class ThreadedEcu : public ::testing::Test {
protected:
  ThreadedEcu() { ecu.SetSink(cap.AsSink()); }
  void Request(const Bytes& sf) {
    auto f = MakeFrame(0x7E0, sf);
    // Taken before the frame is handed over, so a delay measured from here can come out too long
    // but not too short.
    requested = std::chrono::steady_clock::now();
    ASSERT_EQ(ecu.OnFrames(&f, 1), 0u);
  }
  void AnswerFirstFrames(Bytes fc) {
    // The hook runs on the ECU's own thread. It holds its own copy of the flow control data
    // because it is called after this function has returned.
    cap.SetHook([this, fc](const _OXEL_FRAME& f) {
      if (oxeltest::PciType(f) == 1) {
        auto frame = MakeFrame(0x7E0, fc);
        ecu.OnFrames(&frame, 1);
      }
    });
  }

  // Declared before ecu and therefore destroyed after it, because the ECU's thread can still call
  // the sink until the ECU is gone.
  Capture cap;
  SimEcu ecu{Mode::Threaded};
  std::chrono::steady_clock::time_point requested;
};

// Threaded, the S3 timer runs on the ECU's own timers: the session ends
// with no frame to show it.
TEST_F(ThreadedEcu, StrictEcuEndsTheSessionOnItsOwnTimer) {
  IsoTpConfig cfg = ecu.Config();
  cfg.strict = true;
  cfg.s3Ms = 100;
  ecu.SetConfig(cfg);
  Request({0x02, 0x10, 0x02});
  // Without this wait the check below could pass at once, on the default session that was there
  // before the request.
  ASSERT_TRUE(ecu.WaitForRequests(1, std::chrono::seconds(5)));
  EXPECT_TRUE(oxeltest::Eventually([&] { return ecu.Server().Session() == 1; }));
}

TEST_F(ThreadedEcu, PendingAnswersThenTheRealOneAfterTheDelay) {
  ecu.SetFaults(With([](Faults& f) {
    f.responseDelayMs = 30;
    f.pendingCount = 2;
    f.pendingIntervalMs = 20;
  }));
  Request({0x02, 0x10, 0x03});
  ASSERT_TRUE(cap.WaitFor(3));
  const auto sent = ecu.Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(DataOf(sent[0].frame), Padded({0x03, 0x7F, 0x10, 0x78}, 8));
  EXPECT_EQ(DataOf(sent[1].frame), Padded({0x03, 0x7F, 0x10, 0x78}, 8));
  EXPECT_EQ(DataOf(sent[2].frame), Padded({0x06, 0x50, 0x03, 0x00, 0x32, 0x01, 0xF4}, 8));
  // Scheduled from the end of the request: 30 ms, then every 20 ms.
  EXPECT_GE(sent[0].time - requested, 30ms);
  EXPECT_GE(sent[1].time - requested, 50ms);
  EXPECT_GE(sent[2].time - requested, 70ms);
  EXPECT_TRUE(ecu.WaitIdle(5000ms));
}

TEST_F(ThreadedEcu, ConsecutiveFramesKeepTheTestersStMin) {
  // STmin values up to 7F are milliseconds; F1 to F9 are steps of 100 microseconds, so F5 is 500.
  const std::pair<uint8_t, std::chrono::microseconds> cases[] = {{0x03, 3000us}, {0xF5, 500us}};
  for (const auto& [stmin, gap] : cases) {
    ecu.Clear();
    AnswerFirstFrames(Padded({0x30, 0x00, stmin}, 8));
    Request({0x03, 0x22, 0x01, 0x00}); // FF + 14 CFs
    ASSERT_TRUE(ecu.WaitForSent(15, 5000ms));
    ASSERT_TRUE(ecu.WaitIdle(5000ms));
    const auto sent = ecu.Sent();
    ASSERT_EQ(sent.size(), 15u);
    // Starts at 2, the second consecutive frame. The step from the first frame to the first
    // consecutive one depends on the flow control and not on STmin.
    for (size_t i = 2; i < sent.size(); ++i)
      EXPECT_GE(sent[i].time - sent[i - 1].time, gap) << "STmin " << int(stmin) << " CF " << i;
    cap.Take();
  }
}

TEST_F(ThreadedEcu, WaitFramesArePacedByTheWaitInterval) {
  IsoTpConfig c;
  c.waitFrames = 2;
  c.waitIntervalMs = 15;
  ecu.SetConfig(c);
  Request({0x10, 0x09, 0x2E, 0x12, 0x34, 1, 2, 3});
  ASSERT_TRUE(cap.WaitFor(3));
  const auto sent = ecu.Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].frame.data[0], 0x31);
  EXPECT_EQ(sent[1].frame.data[0], 0x31);
  EXPECT_EQ(sent[2].frame.data[0], 0x30);
  // The request time is the reference: two wait frames at intervals of 15 ms put clear to send at
  // least 30 ms after it.
  EXPECT_GE(sent[1].time - requested, 15ms);
  EXPECT_GE(sent[2].time - requested, 30ms);
}

TEST_F(ThreadedEcu, MissingFlowControlAbortsTheAnswerAfterOneSecond) {
  Request({0x03, 0x22, 0x01, 0x00});
  // The first frame is out and this test sets no hook, so no flow control will follow.
  ASSERT_TRUE(cap.WaitFor(1));
  Request({0x02, 0x10, 0x03}); // queued behind the stalled answer
  ASSERT_TRUE(cap.WaitFor(2, 5000ms));
  const auto sent = ecu.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].frame.data[0], 0x10);
  EXPECT_EQ(sent[1].frame.data[1], 0x50);
  // The second answer had to wait until the first was given up. The consecutive frames of the
  // first never appear, which the count of two confirms.
  EXPECT_GE(sent[1].time - sent[0].time, 1000ms);
}

TEST_F(ThreadedEcu, FullAnswerUnderBlockSizeAndCfDelay) {
  ecu.SetFaults(With([](Faults& f) { f.cfDelayMs = 1; }));
  // Guards the variables below: the hook changes them on the ECU's thread and the test reads them
  // at the end.
  std::mutex m;
  Bytes msg;
  size_t length = 0;
  size_t inBlock = 0;
  cap.SetHook([&](const _OXEL_FRAME& f) {
    std::lock_guard<std::mutex> lock(m);
    const isotp::Pci pci = isotp::ParsePci(f.data, f.len);
    if (pci.kind == isotp::FrameKind::First) {
      length = pci.length;
      msg.assign(f.data + pci.dataOffset, f.data + f.len);
    } else if (pci.kind == isotp::FrameKind::Consecutive) {
      // Cuts the fill off the last frame: with 6 bytes still missing, the end is at most byte 7 of
      // 8.
      msg.insert(msg.end(), f.data + 1, f.data + std::min<size_t>(f.len, 1 + length - msg.size()));
      // Flow control is due after four frames, but not after the last one, which the ECU would not
      // expect.
      if (++inBlock < 4 || msg.size() == length)
        return;
    } else {
      return;
    }
    // Reached after the first frame as well, so the count of each block starts at zero.
    inBlock = 0;
    auto fc = MakeFrame(0x7E0, {0x30, 0x04, 0x00});
    ecu.OnFrames(&fc, 1);
  });
  Request({0x03, 0x22, 0x01, 0x00}); // FF + 14 CFs: flow control after CF 4, 8 and 12
  ASSERT_TRUE(ecu.WaitForSent(15, 5000ms));
  ASSERT_TRUE(ecu.WaitIdle(5000ms));
  // The hook refers to local variables of this test, while the ECU lives on in the fixture, so it
  // is removed before they go out of scope.
  cap.SetHook(nullptr);
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(msg, Concat({0x62, 0x01, 0x00}, UdsServer::PatternBytes(100)));
  // Flow control is sent after the first frame and after consecutive frames 4, 8 and 12.
  EXPECT_EQ(ecu.Received().size(), 5u) << "the request and four flow control frames";
}

TEST_F(ThreadedEcu, RawFramesAndMessagesGoOutThroughTheThread) {
  // A raw frame goes out as it is, with its own identifier and length and no fill, and ahead of
  // the message queued after it.
  ecu.SendRawFrame(MakeFrame(0x123, {1, 2, 3}));
  ecu.SendMessage({0x7E, 0x00});
  ASSERT_TRUE(cap.WaitFor(2));
  const auto frames = cap.Take();
  EXPECT_EQ(frames[0].id, 0x123u);
  EXPECT_EQ(DataOf(frames[0]), (Bytes{1, 2, 3}));
  EXPECT_EQ(DataOf(frames[1]), Padded({0x02, 0x7E, 0x00}, 8));
}

// What the host plugs in may throw; the ECU's thread must live on: a service
// that throws does not answer, a sink that throws loses that frame.
TEST_F(ThreadedEcu, ServiceOrSinkThatThrowsDoesNotEndTheThread) {
  ecu.SetService([this](const Bytes& req) {
    if (req[0] == 0x22)
      throw std::runtime_error("service failed");
    return ecu.Server().Handle(req);
  });
  Request({0x03, 0x22, 0x01, 0x00});
  // Makes sure the request that throws has been taken in before the sink starts to fail, so the
  // two failures stay apart.
  ASSERT_TRUE(ecu.WaitForRequests(1, 5000ms));
  cap.SetHook([](const _OXEL_FRAME&) { throw std::runtime_error("sink failed"); });
  Request({0x02, 0x10, 0x03});
  // The Capture stores the frame before it calls the hook, so the frame is counted although the
  // sink then throws.
  ASSERT_TRUE(cap.WaitFor(1));
  // Cannot cancel the throw for the first frame, whose copy of the hook was taken when it was
  // stored, but the next frame gets through.
  cap.SetHook(nullptr);
  Request({0x02, 0x10, 0x01});
  ASSERT_TRUE(cap.WaitFor(2));
  ASSERT_TRUE(ecu.WaitIdle(5000ms));
  const auto frames = cap.Take();
  ASSERT_EQ(frames.size(), 2u) << "nothing for the request whose service threw";
  EXPECT_EQ(DataOf(frames[0]), Padded({0x06, 0x50, 0x03, 0x00, 0x32, 0x01, 0xF4}, 8));
  EXPECT_EQ(DataOf(frames[1]), Padded({0x06, 0x50, 0x01, 0x00, 0x32, 0x01, 0xF4}, 8));
}

TEST(ThreadedShutdown, DestructorInterruptsLongDelays) {
  const auto start = std::chrono::steady_clock::now();
  {
    SimEcu ecu(Mode::Threaded);
    ecu.SetFaults(With([](Faults& f) { f.responseDelayMs = 60000; }));
    auto f = MakeFrame(0x7E0, {0x02, 0x10, 0x03});
    ecu.OnFrames(&f, 1);
    // The request has arrived and its answer is now a minute away, so the destructor really meets
    // a pending delay.
    ASSERT_TRUE(ecu.WaitForRequests(1, 5000ms));
  }
  // Well below the 60 seconds of the delay, with room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(ThreadedShutdown, DestructorReleasesBlockedCallbacks) {
  const auto start = std::chrono::steady_clock::now();
  // Declared outside the block because the thread is joined after the ECU is destroyed; it is the
  // destructor that has to release it.
  std::thread caller;
  // A value the call does not return here, so the 0 checked at the end must have come from
  // OnFrames.
  uint32_t result = 99;
  {
    SimEcu ecu(Mode::Threaded);
    ecu.SetTransmitBlockMs(60000);
    caller = std::thread([&] {
      auto f = MakeFrame(0x7E0, {0x02, 0x10, 0x03});
      result = ecu.OnFrames(&f, 1);
    });
    // The call is recorded before it blocks.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Polls until the other thread is inside the call, with a deadline so that a call that never
    // comes fails the test instead of hanging it.
    while (ecu.CallSizes().empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    ASSERT_EQ(ecu.CallSizes().size(), 1u);
  }
  // Joining first also makes it valid to read result, which the other thread wrote.
  caller.join();
  EXPECT_EQ(result, 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

} // namespace
