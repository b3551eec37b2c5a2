// SPDX-License-Identifier: MIT
// The CAN frame driver: which frames it takes, how it hands them to the
// receive handlers, how it ends, and the exact records it gives the host's
// transmit callback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "candriver.h"
#include "drivertest.h"
#include "log.h"
#include "oxel.h"
#include "testsupport.h"

namespace {

using namespace oxeltest;
using namespace drivertest;
using oxel::CANDriver;
using oxel::SysTime;

[[maybe_unused]] auto* const kQuietLog = ::testing::AddGlobalTestEnvironment(new QuietLog);

// Every receive handler call: which handler, the bytes, the length, the stamp.
struct Call {
  std::string handler;
  Bytes data;
  uint32_t len;
  SysTime time;
};

class CallLog {
public:
  CANDriver::ReceiveHandler Handler(std::string name) {
    return [this, name](const uint8_t* data, uint32_t len, SysTime time) {
      Add(name, data, len, time);
    };
  }
  void Add(const std::string& name, const uint8_t* data, uint32_t len, SysTime time) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      calls.push_back({name, Bytes(data, data + len), len, time});
    }
    cond.notify_all();
  }
  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = 10000ms) const {
    std::unique_lock<std::mutex> lock(mutex);
    return cond.wait_for(lock, timeout, [&] { return calls.size() >= n; });
  }

private:
  mutable std::mutex mutex;
  mutable std::condition_variable cond;
  std::vector<Call> calls;
};

std::vector<std::string> Names(const std::vector<Call>& calls) {
  std::vector<std::string> names;
  for (const auto& c : calls)
    names.push_back(c.handler);
  return names;
}

// ---------------------------------------------------------------------------
// Acceptance

struct AcceptCase {
  bool requesting;
  bool alone;
  uint8_t frameType; // of the address
  uint8_t typeByte;  // of the frame
  bool idMatches;
  uint8_t len;
};

std::string Describe(const AcceptCase& c) {
  return "requesting=" + std::to_string(c.requesting) + " alone=" + std::to_string(c.alone) +
         " frame_type=" + std::to_string(c.frameType) + " type=" + std::to_string(c.typeByte) +
         " id " + (c.idMatches ? "== dst" : "!= dst") + " len=" + std::to_string(c.len);
}

TEST(CANDriverAcceptance, GateFlagsTypeByteIdAndLengthDecide) {
  LogCapture log;
  CallLog calls; // outlives the driver, whose thread calls into it
  CANDriver driver;
  driver.AddReceiveHandler("probe", calls.Handler("probe"));

  // A frame is taken only with a gate flag up, the type byte equal to
  // frame_type exactly, the id equal to dst and no more than 64 bytes.
  const uint8_t kTypes[] = {0, 1, 2};
  const uint8_t kLens[] = {0, 3, 64, 65, 255};
  std::vector<AcceptCase> table;
  for (int flags = 0; flags < 4; ++flags)
    for (uint8_t frameType : kTypes)
      for (uint8_t typeByte : kTypes)
        for (bool idMatches : {true, false})
          for (uint8_t len : kLens)
            table.push_back(
                {(flags & 1) != 0, (flags & 2) != 0, frameType, typeByte, idMatches, len});

  const Bytes body = Pattern(64, 0x40);
  size_t expectedCalls = 0;
  size_t accepted = 0;
  for (const auto& c : table) {
    SCOPED_TRACE(Describe(c));
    const bool accept =
        (c.requesting || c.alone) && c.typeByte == c.frameType && c.idMatches && c.len <= 64;
    driver.SetAddress(Address(kSrc, kDst, c.frameType));
    driver.requesting = c.requesting;
    driver.alone_flow_control = c.alone;

    _OXEL_FRAME frame = MakeFrame(c.idMatches ? kDst : kDst + 1, body, c.typeByte);
    frame.len = c.len;
    const size_t linesBefore = log.Count("OnReceive: ");
    driver.OnReceive(&frame);
    EXPECT_EQ(log.Count("OnReceive: "), linesBefore + (accept ? 1 : 0));

    // A frame every case takes, queued behind the one under test: once the
    // handler has seen it, the frame under test has been dispatched or never
    // will be.
    driver.requesting = true;
    const _OXEL_FRAME sentinel = MakeFrame(kDst, {0xEE}, c.frameType);
    driver.OnReceive(&sentinel);
    expectedCalls += accept ? 2 : 1;
    ASSERT_TRUE(calls.WaitFor(expectedCalls));
    const auto all = calls.Calls();
    ASSERT_EQ(all.size(), expectedCalls);
    if (accept) {
      ++accepted;
      const Call& taken = all[expectedCalls - 2];
      EXPECT_EQ(taken.len, c.len);
      EXPECT_EQ(taken.data, Bytes(body.begin(), body.begin() + c.len));
    }
    EXPECT_EQ(all.back().data, Bytes{0xEE});
  }
  // 3 gate settings x 3 matching types x 3 lengths within a record.
  EXPECT_EQ(accepted, 27u);
}

// The same rule seen by a host: an instance with alone flow control takes
// frames on dst with the type byte of its transport record, and a new
// frame_type counts from the next address change only.
TEST(CANDriverAcceptance, InstanceTakesFramesByItsAddressAndFrameType) {
  LogCapture log;
  const uint32_t h = OXEL_Init(0);
  ASSERT_LT(h, 100u);
  Recorder rec;
  OXEL_SetTransmitHandler(h, &rec, &Recorder::Transmit);
  auto p = TransParam();
  p.frame_type = 1;
  OXEL_SetParam(h, OXEL_PARAM_TRANSPORT, &p);

  struct Row {
    const char* what;
    uint32_t id;
    uint8_t type;
    uint8_t len;
    bool taken;
  };
  auto check = [&](const Row& row) {
    SCOPED_TRACE(row.what);
    Bytes body(64, 0);
    body[0] = 0x02; // a single frame of two bytes: harmless to the transport
    body[1] = 0x7E;
    _OXEL_FRAME f = MakeFrame(row.id, body, row.type);
    f.len = row.len;
    const size_t before = log.Count("OnReceive: ");
    OXEL_OnReceive(h, &f);
    EXPECT_EQ(log.Count("OnReceive: "), before + (row.taken ? 1 : 0));
  };

  check({"no request, no alone flow control", kDst, 1, 8, false});
  ASSERT_EQ(OXEL_StartAloneFlowControl(h, kSrc, kDst), 0u);
  for (const Row& row : {Row{"matching", kDst, 1, 8, true}, Row{"type 0", kDst, 0, 8, false},
                         Row{"type 2", kDst, 2, 8, false}, Row{"on src", kSrc, 1, 8, false},
                         Row{"64 bytes", kDst, 1, 64, true}, Row{"65 bytes", kDst, 1, 65, false}})
    check(row);

  p.frame_type = 2;
  OXEL_SetParam(h, OXEL_PARAM_TRANSPORT, &p);
  check({"type 1 until the next address change", kDst, 1, 8, true});
  check({"type 2 not yet", kDst, 2, 8, false});
  ASSERT_EQ(OXEL_StartAloneFlowControl(h, kSrc, kDst), 0u);
  check({"type 2 after the address change", kDst, 2, 8, true});
  check({"type 1 no more", kDst, 1, 8, false});

  OXEL_StopAloneFlowControl(h);
  check({"after alone flow control stopped", kDst, 2, 8, false});
  OXEL_Release(h);
}

TEST(CANDriverTrace, LineShowsEightBytesWhateverTheLength) {
  LogCapture log;
  CallLog calls;
  CANDriver driver;
  driver.AddReceiveHandler("h", calls.Handler("h"));
  driver.SetAddress(Address(0x7DF, 0x7E8));
  driver.requesting = true;

  _OXEL_FRAME f = MakeFrame(0x7E8, {0x01, 0x02, 0x03});
  std::memset(f.data + 3, 0xAA, sizeof f.data - 3); // what the host's record holds beyond len
  driver.OnReceive(&f);
  ASSERT_TRUE(calls.WaitFor(1));
  EXPECT_EQ(calls.Calls()[0].len, 3u);
  EXPECT_EQ(calls.Calls()[0].data, (Bytes{0x01, 0x02, 0x03}));
  EXPECT_EQ(log.Count("OnReceive: 0x7E8, len=3, data=01 02 03 AA AA AA AA AA"), 1u);
  for (const auto& line : log.Lines())
    if (line.rfind("OnReceive: ", 0) == 0) {
      EXPECT_EQ(line, "OnReceive: 0x7E8, len=3, data=01 02 03 AA AA AA AA AA");
    }
}

// ---------------------------------------------------------------------------
// Dispatch

TEST(CANDriverDispatch, HandlersRunInNameOrderFrameByFrameWithOneStamp) {
  CallLog calls;
  CANDriver driver;
  driver.AddReceiveHandler("b", calls.Handler("b"));
  driver.AddReceiveHandler("a", calls.Handler("a"));
  driver.RemoveReceiveHandler("not registered");
  driver.SetAddress(Address(kSrc, kDst));
  driver.requesting = true;

  const uint8_t tags[] = {0xA, 0xB, 0xC};
  std::vector<std::pair<SysTime, SysTime>> windows;
  for (uint8_t tag : tags) {
    const _OXEL_FRAME f = MakeFrame(kDst, {tag});
    const SysTime before = oxel::SysNow();
    driver.OnReceive(&f);
    windows.emplace_back(before, oxel::SysNow());
  }
  ASSERT_TRUE(calls.WaitFor(6));
  const auto all = calls.Calls();
  ASSERT_EQ(all.size(), 6u);
  // Both handlers have seen A before either sees B.
  EXPECT_EQ(Names(all), (std::vector<std::string>{"a", "b", "a", "b", "a", "b"}));
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(all[2 * i].data, Bytes{tags[i]});
    EXPECT_EQ(all[2 * i + 1].data, Bytes{tags[i]});
    EXPECT_EQ(all[2 * i].time, all[2 * i + 1].time);
    EXPECT_LE(windows[i].first, all[2 * i].time);
    EXPECT_GE(windows[i].second, all[2 * i].time);
  }
}

TEST(CANDriverDispatch, ReRegisteringANameReplacesItsHandler) {
  CallLog calls;
  CANDriver driver;
  driver.AddReceiveHandler("cantp", calls.Handler("first"));
  driver.AddReceiveHandler("z", calls.Handler("z"));
  driver.AddReceiveHandler("cantp", calls.Handler("second"));
  driver.SetAddress(Address(kSrc, kDst));
  driver.alone_flow_control = true;

  for (uint8_t tag : {uint8_t{1}, uint8_t{2}}) {
    const _OXEL_FRAME f = MakeFrame(kDst, {tag});
    driver.OnReceive(&f);
  }
  ASSERT_TRUE(calls.WaitFor(4));
  EXPECT_EQ(Names(calls.Calls()), (std::vector<std::string>{"second", "z", "second", "z"}));
}

TEST(CANDriverDispatch, AThrowingHandlerIsLoggedAndDispatchGoesOn) {
  LogCapture log;
  CallLog calls;
  CANDriver driver;
  driver.AddReceiveHandler("a", [&](const uint8_t* d, uint32_t len, SysTime t) {
    calls.Add("a", d, len, t);
    if (d[0] == 1)
      throw std::runtime_error("boom");
    if (d[0] == 2)
      throw 42; // not even an exception class
  });
  driver.AddReceiveHandler("b", calls.Handler("b"));
  driver.SetAddress(Address(kSrc, kDst));
  driver.requesting = true;

  for (uint8_t tag : {uint8_t{1}, uint8_t{2}, uint8_t{3}}) {
    const _OXEL_FRAME f = MakeFrame(kDst, {tag});
    driver.OnReceive(&f);
  }
  ASSERT_TRUE(calls.WaitFor(6));
  const auto all = calls.Calls();
  // The frame is lost for the throwing handler only; the others get it and
  // the next frames are dispatched as usual.
  EXPECT_EQ(Names(all), (std::vector<std::string>{"a", "b", "a", "b", "a", "b"}));
  EXPECT_EQ(all[5].data, Bytes{3});

  std::vector<std::string> errors;
  for (const auto& line : log.Lines())
    if (line.rfind("[ERR] ", 0) == 0)
      errors.push_back(line);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].find("boom"), std::string::npos) << errors[0];
}

TEST(CANDriverDispatch, AHandlerMayTransmitAndThePeerMayAnswerAtOnce) {
  Recorder rec;
  CallLog calls;
  std::atomic<uint32_t> result{99};
  CANDriver driver;
  driver.SetTransmitHandler(&rec, &Recorder::Transmit);
  driver.SetAddress(Address(kSrc, kDst));
  driver.requesting = true;
  // The peer answers from inside the transmit callback, which runs on the
  // dispatch thread inside the handler.
  rec.SetHook([&](const _OXEL_FRAME*, uint32_t, unsigned) -> uint32_t {
    const _OXEL_FRAME answer = MakeFrame(kDst, {0x99});
    driver.OnReceive(&answer);
    return 0;
  });
  driver.AddReceiveHandler("h", [&](const uint8_t* d, uint32_t len, SysTime t) {
    calls.Add("h", d, len, t);
    if (d[0] == 0x01) {
      const uint8_t reply[] = {0x30, 0x00, 0x00};
      result = driver.Transmit(reply, sizeof reply);
    }
  });

  const _OXEL_FRAME f = MakeFrame(kDst, {0x01});
  driver.OnReceive(&f);
  ASSERT_TRUE(calls.WaitFor(2));
  EXPECT_EQ(result.load(), 0u);
  EXPECT_EQ(calls.Calls()[1].data, Bytes{0x99});
  const auto frames = rec.Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(DataOf(frames[0].frame), (Bytes{0x30, 0x00, 0x00}));
}

// OnReceive queues and returns: a host thread pushing frames must never wait
// for protocol work on the dispatch thread.
TEST(CANDriverDispatch, OnReceiveDoesNotWaitForARunningHandler) {
  Gate entered;
  Gate release;
  CallLog calls;
  CANDriver driver;
  OpenOnExit releaseAtEnd{release};
  driver.AddReceiveHandler("slow", [&](const uint8_t* d, uint32_t len, SysTime t) {
    calls.Add("slow", d, len, t);
    if (d[0] == 0xFF && d[1] == 0xFF) {
      entered.Open();
      release.Wait();
    }
  });
  driver.SetAddress(Address(kSrc, kDst));
  driver.requesting = true;

  const _OXEL_FRAME first = MakeFrame(kDst, {0xFF, 0xFF});
  driver.OnReceive(&first);
  ASSERT_TRUE(entered.WaitFor(10000ms));

  const auto t0 = std::chrono::steady_clock::now();
  {
    Watchdog dog(60s, "1000 OnReceive calls while a handler is blocked");
    for (uint32_t i = 0; i < 1000; ++i) {
      const _OXEL_FRAME f =
          MakeFrame(kDst, {static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
      driver.OnReceive(&f);
    }
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(calls.Calls().size(), 1u); // the handler is still blocked

  release.Open();
  ASSERT_TRUE(calls.WaitFor(1001));
  const auto all = calls.Calls();
  ASSERT_EQ(all.size(), 1001u);
  for (uint32_t i = 0; i < 1000; ++i)
    ASSERT_EQ(all[i + 1].data, (Bytes{static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}))
        << "frame " << i;
}

// ---------------------------------------------------------------------------
// Lifetime

TEST(CANDriverLifetime, DestroyingAnIdleDriverIsPrompt) {
  CallLog calls;
  auto driver = std::make_unique<CANDriver>();
  driver->AddReceiveHandler("h", calls.Handler("h"));
  driver->SetAddress(Address(kSrc, kDst));
  driver->requesting = true;
  const _OXEL_FRAME f = MakeFrame(kDst, {1});
  driver->OnReceive(&f);
  ASSERT_TRUE(calls.WaitFor(1)); // the dispatch thread has been through its wait

  Watchdog dog(30s, "destroying an idle driver");
  const auto t0 = std::chrono::steady_clock::now();
  driver.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST(CANDriverLifetime, DestructionDuringAHandlerDropsTheQueuedFrames) {
  LogCapture log;
  Gate enteredFirst;
  Gate releaseFirst;
  Gate enteredSecond;
  Gate releaseSecond;
  std::atomic<int> calls{0};
  std::atomic<bool> completed{false};
  auto driver = std::make_unique<CANDriver>();
  OpenOnExit releaseFirstAtEnd{releaseFirst};
  OpenOnExit releaseSecondAtEnd{releaseSecond};
  driver->AddReceiveHandler("slow", [&](const uint8_t* d, uint32_t, SysTime) {
    ++calls;
    if (d[0] == 1) {
      enteredFirst.Open();
      releaseFirst.Wait();
    } else if (d[0] == 2) {
      enteredSecond.Open();
      releaseSecond.Wait();
      completed = true;
    }
  });
  driver->SetAddress(Address(kSrc, kDst));
  driver->requesting = true;

  // Frame 1 holds the dispatcher while frame 2 and 100 more are queued behind
  // it; the dispatcher may take those as one lot, so frame 2 runs with the
  // others already taken off the queue. 100 more are queued behind that.
  const _OXEL_FRAME first = MakeFrame(kDst, {1});
  const _OXEL_FRAME second = MakeFrame(kDst, {2});
  const _OXEL_FRAME other = MakeFrame(kDst, {3});
  driver->OnReceive(&first);
  ASSERT_TRUE(enteredFirst.WaitFor(10000ms));
  driver->OnReceive(&second);
  for (int i = 0; i < 100; ++i)
    driver->OnReceive(&other);
  releaseFirst.Open();
  ASSERT_TRUE(enteredSecond.WaitFor(10000ms));
  for (int i = 0; i < 100; ++i)
    driver->OnReceive(&other);

  CANDriver* raw = driver.get();
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    driver.reset();
    destroyed = true;
  });
  // The destructor has begun (it now refuses frames) and waits for the handler.
  EXPECT_TRUE(WaitUntilRefusing(*raw, other, log));
  EXPECT_FALSE(destroyed.load());
  releaseSecond.Open();
  {
    Watchdog dog(30s, "destroying a driver with a running handler");
    destroyer.join();
  }
  EXPECT_TRUE(destroyed.load());
  EXPECT_TRUE(completed.load());
  EXPECT_EQ(calls.load(), 2); // no queued frame was dispatched after the stop
}

TEST(CANDriverLifetime, CreateAndDestroyManyTimes) {
  // A stop request lost between the dispatcher's check and its wait would
  // hang one of these destructions.
  Watchdog dog(120s, "200 driver create/destroy cycles");
  for (int i = 0; i < 200; ++i) {
    CANDriver driver;
    if (i % 2) {
      driver.AddReceiveHandler("h", [](const uint8_t*, uint32_t, SysTime) {});
      driver.SetAddress(Address(kSrc, kDst));
      driver.requesting = true;
      const _OXEL_FRAME f = MakeFrame(kDst, {1, 2});
      driver.OnReceive(&f);
    }
  }
}

// The frame queue's storage: a block of 64 KiB or more is unmapped the
// moment it is freed, so the peak of a flood does not stay resident; a
// small block is ordinary heap memory. mincore fails with ENOMEM exactly
// for addresses that are not mapped.
TEST(CANDriverQueueStorage, LargeBlocksGoBackToTheSystemWhenFreed) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> resident;
  for (size_t bytes : {size_t{64 * 1024}, size_t{4} << 20}) {
    SCOPED_TRACE(bytes);
    resident.resize(bytes / page);
    void* block = oxel::AllocateReturnable(bytes);
    std::memset(block, 0x5A, bytes);
    ASSERT_EQ(mincore(block, bytes, resident.data()), 0);
    oxel::FreeReturnable(block, bytes);
    errno = 0;
    EXPECT_EQ(mincore(block, bytes, resident.data()), -1);
    EXPECT_EQ(errno, ENOMEM);
  }
  void* small = oxel::AllocateReturnable(64 * 1024 - 1);
  std::memset(small, 0x5A, 64 * 1024 - 1);
  oxel::FreeReturnable(small, 64 * 1024 - 1);
}

// ---------------------------------------------------------------------------
// Transmit

struct SplitCase {
  uint8_t maxFrameLen;
  uint32_t length;
  std::vector<uint8_t> lens;
};

TEST(CANDriverTransmit, OneCallOfZeroedRecordsAtA75ByteStride) {
  const SplitCase table[] = {
      {8, 20, {8, 8, 4}},     {64, 12, {12}},        {8, 8, {8}},
      {64, 130, {64, 64, 2}}, {12, 25, {12, 12, 1}}, {1, 3, {1, 1, 1}},
  };
  for (const auto& c : table) {
    SCOPED_TRACE("max_frame_len " + std::to_string(c.maxFrameLen) + ", " +
                 std::to_string(c.length) + " bytes");
    CANDriver driver;
    Recorder rec;
    driver.SetTransmitHandler(&rec, &Recorder::Transmit);
    driver.SetAddress(Address(0x18DA10F1, 0x18DAF110, 0, c.maxFrameLen));
    const Bytes message = Pattern(c.length, 0x80);
    ASSERT_EQ(driver.Transmit(message.data(), c.length), 0u);

    const auto calls = rec.RawCalls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(rec.CallSizes(), (std::vector<uint32_t>{static_cast<uint32_t>(c.lens.size())}));
    ASSERT_EQ(calls[0].size(), c.lens.size() * 75);
    size_t offset = 0;
    for (size_t i = 0; i < c.lens.size(); ++i) {
      SCOPED_TRACE("record " + std::to_string(i));
      const RawRecord r = DecodeRecord(calls[0], i);
      EXPECT_EQ(r.id, 0x18DA10F1u);
      EXPECT_EQ(r.type, 0);
      EXPECT_EQ(r.reserved1, 0);
      EXPECT_EQ(r.len, c.lens[i]);
      Bytes expected(64, 0);
      std::copy_n(message.begin() + static_cast<std::ptrdiff_t>(offset), c.lens[i],
                  expected.begin());
      EXPECT_EQ(r.data, expected);
      EXPECT_EQ(r.reserved2, Bytes(4, 0));
      offset += c.lens[i];
    }
  }
}

TEST(CANDriverTransmit, TraceHasOneLinePerFrameThenTheOutcome) {
  LogCapture log;
  CANDriver driver;
  Recorder rec;
  driver.SetTransmitHandler(&rec, &Recorder::Transmit);
  driver.SetAddress(Address(kSrc, kDst));
  const Bytes message = Pattern(20);
  ASSERT_EQ(driver.Transmit(message.data(), 20), 0u);
  auto lines = log.Lines();
  ASSERT_GE(lines.size(), 4u);
  lines.erase(lines.begin(), lines.end() - 4);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"Tx: 00 01 02 03 04 05 06 07", "Tx: 08 09 0A 0B 0C 0D 0E 0F",
                                      "Tx: 10 11 12 13", "Client Tx 3 ok"}));
}

TEST(CANDriverTransmit, TypeByteIsOneOnlyForFrameTypeOne) {
  const std::pair<uint8_t, uint8_t> table[] = {{1, 1}, {0, 0}, {2, 0}, {255, 0}};
  for (const auto& [frameType, expected] : table) {
    SCOPED_TRACE("frame_type " + std::to_string(frameType));
    CANDriver driver;
    Recorder rec;
    driver.SetTransmitHandler(&rec, &Recorder::Transmit);
    driver.SetAddress(Address(0x123, 0x456, frameType, 8));
    const Bytes message = Pattern(9);
    ASSERT_EQ(driver.Transmit(message.data(), 9), 0u);
    const auto calls = rec.RawCalls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].size(), 150u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(DecodeRecord(calls[0], i).type, expected);
      EXPECT_EQ(DecodeRecord(calls[0], i).id, 0x123u);
    }
  }
}

TEST(CANDriverTransmit, HostResultIsPassedThrough) {
  LogCapture log;
  const std::pair<uint32_t, const char*> table[] = {{0, "Client Tx 1 ok"},
                                                    {5, "Client Tx 1 failed"},
                                                    {1, "Client Tx 1 failed"},
                                                    {0xFFFFFFFF, "Client Tx 1 failed"}};
  for (const auto& [hostResult, line] : table) {
    SCOPED_TRACE(hostResult);
    CANDriver driver;
    Recorder rec;
    rec.SetHook([r = hostResult](const _OXEL_FRAME*, uint32_t, unsigned) { return r; });
    driver.SetTransmitHandler(&rec, &Recorder::Transmit);
    driver.SetAddress(Address(kSrc, kDst));
    const uint8_t sf[] = {0x02, 0x10, 0x03};
    EXPECT_EQ(driver.Transmit(sf, sizeof sf), hostResult);
    EXPECT_EQ(log.Lines().back(), line);
  }
}

TEST(CANDriverTransmit, WithoutAHandlerTheFramesAreTracedAndTheSendFails) {
  LogCapture log;
  CANDriver driver;
  driver.SetAddress(Address(kSrc, kDst));
  const Bytes message = Pattern(10);
  EXPECT_EQ(driver.Transmit(message.data(), 10), 1u);
  auto lines = log.Lines();
  ASSERT_GE(lines.size(), 3u);
  lines.erase(lines.begin(), lines.end() - 3);
  EXPECT_EQ(lines, (std::vector<std::string>{"Tx: 00 01 02 03 04 05 06 07", "Tx: 08 09",
                                             "[ERR] no client transmittor!"}));

  // A handler installed and then removed again is the same as none.
  Recorder rec;
  driver.SetTransmitHandler(&rec, &Recorder::Transmit);
  driver.SetTransmitHandler(&rec, nullptr);
  EXPECT_EQ(driver.Transmit(message.data(), 10), 1u);
  EXPECT_TRUE(rec.CallSizes().empty());
}

TEST(CANDriverTransmit, NothingToSendIsNotSent) {
  LogCapture log;
  CANDriver driver;
  Recorder rec;
  driver.SetTransmitHandler(&rec, &Recorder::Transmit);
  driver.SetAddress(Address(kSrc, kDst));
  const size_t linesBefore = log.Lines().size();
  const uint8_t byte = 0x3E;
  EXPECT_EQ(driver.Transmit(&byte, 0), 0u);
  EXPECT_EQ(driver.Transmit(nullptr, 0), 0u);
  EXPECT_TRUE(rec.CallSizes().empty());
  EXPECT_EQ(log.Lines().size(), linesBefore);
}

TEST(CANDriverTransmit, FrameLengthsARecordCannotCarryFailWithoutTheHost) {
  LogCapture log;
  for (uint8_t maxFrameLen : {uint8_t{0}, uint8_t{65}, uint8_t{255}}) {
    SCOPED_TRACE(static_cast<int>(maxFrameLen));
    CANDriver driver;
    Recorder rec;
    driver.SetTransmitHandler(&rec, &Recorder::Transmit);
    driver.SetAddress(Address(kSrc, kDst, 0, maxFrameLen));
    // Enough bytes for one record of the asked length: building it would
    // write past a record (ASan sees that).
    const Bytes message = Pattern(300);
    for (uint32_t length : {1u, 64u, 65u, 300u})
      EXPECT_EQ(driver.Transmit(message.data(), length), 1u);
    EXPECT_TRUE(rec.CallSizes().empty());
    EXPECT_EQ(log.Count("Tx: "), 0u);
    EXPECT_EQ(log.Count("Client Tx"), 0u);
  }
}

// The callback and its context are one setting: a transmit that took the
// handler of one setting and the context of another would hand the host a
// pointer of the wrong kind.
struct PairContext {
  char tag;
  std::atomic<int>* mismatches;
  std::atomic<int> calls{0};
};

uint32_t HandlerA(void* ctx, const _OXEL_FRAME*, uint32_t) {
  auto* c = static_cast<PairContext*>(ctx);
  if (c->tag != 'A')
    ++*c->mismatches;
  ++c->calls;
  return 0;
}

uint32_t HandlerB(void* ctx, const _OXEL_FRAME*, uint32_t) {
  auto* c = static_cast<PairContext*>(ctx);
  if (c->tag != 'B')
    ++*c->mismatches;
  ++c->calls;
  return 0;
}

TEST(CANDriverTransmit, HandlerAndContextAreTakenAsOnePair) {
  std::atomic<int> mismatches{0};
  PairContext a{'A', &mismatches};
  PairContext b{'B', &mismatches};
  CANDriver driver;
  driver.SetAddress(Address(kSrc, kDst));
  driver.SetTransmitHandler(&a, &HandlerA);

  std::atomic<bool> done{false};
  std::thread switcher([&] {
    while (!done) {
      driver.SetTransmitHandler(&b, &HandlerB);
      driver.SetTransmitHandler(&a, &HandlerA);
    }
  });
  const uint8_t sf[] = {0x01, 0x3E};
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  int sent = 0;
  while ((sent < 20000 || a.calls == 0 || b.calls == 0) &&
         std::chrono::steady_clock::now() < deadline) {
    EXPECT_EQ(driver.Transmit(sf, sizeof sf), 0u);
    ++sent;
  }
  done = true;
  switcher.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(a.calls + b.calls, sent);
  EXPECT_GT(a.calls.load(), 0);
  EXPECT_GT(b.calls.load(), 0);
}

// ---------------------------------------------------------------------------
// Held frames

struct HoldCase {
  const char* what;
  CANDriver::HoldBudget budget; // frames left in the block, bytes left in the message
  Bytes frame;
  bool held;
};

// Held or handled at once: only a consecutive frame that is neither the last
// of its block nor able to complete the message may wait.
TEST(CANDriverHold, OnlyFramesThatEndNothingAreHeld) {
  constexpr uint32_t kAll = UINT32_MAX;
  const HoldCase table[] = {
      {"inside a block", {0x20, 8, 100}, {0x21, 1, 2, 3, 4, 5, 6, 7}, true},
      {"last but one of a block", {0x20, 2, 100}, {0x2F, 1, 2, 3, 4, 5, 6, 7}, true},
      {"last of a block", {0x20, 1, 100}, {0x21, 1, 2, 3, 4, 5, 6, 7}, false},
      {"no budget", {0x20, 0, 0}, {0x21, 1}, false},
      {"one byte short of the end", {0x20, kAll, 8}, {0x21, 1, 2, 3, 4, 5, 6, 7}, true},
      {"completes exactly", {0x20, kAll, 7}, {0x21, 1, 2, 3, 4, 5, 6, 7}, false},
      {"would complete with room to spare", {0x20, kAll, 3}, {0x21, 1, 2, 3, 4, 5, 6, 7}, false},
      {"a short frame before the end", {0x20, kAll, 7}, {0x21, 1, 2}, true},
      {"a first frame", {0x20, 8, 100}, {0x10, 0x20, 1, 2, 3, 4, 5, 6}, false},
      {"a flow control frame", {0x20, 8, 100}, {0x30, 0, 0}, false},
      {"a single frame", {0x20, 8, 100}, {0x02, 0x7E, 0x00}, false},
      {"an empty record", {0x20, 8, 100}, {}, false},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.what);
    CANDriver::HoldBudget budget = c.budget;
    // An empty record still holds a byte that looks like a consecutive frame.
    _OXEL_FRAME f = MakeFrame(kDst, c.frame.empty() ? Bytes{0x21} : c.frame);
    f.len = static_cast<uint8_t>(c.frame.size());
    EXPECT_EQ(budget.TryHold(f), c.held);
  }
}

// Each frame held spends its share, so a run of frames is held up to the one
// that could end the block or complete the message.
TEST(CANDriverHold, ARunOfFramesIsHeldUpToTheOneThatCouldEndSomething) {
  struct Run {
    const char* what;
    CANDriver::HoldBudget budget;
    std::vector<bool> held; // of full classic frames (7 bytes each), in turn
  };
  const Run table[] = {
      {"the block runs out", {0x20, 3, 1000}, {true, true, false}},
      {"the message runs out", {0x20, UINT32_MAX, 20}, {true, true, false}},
      {"the block before the message", {0x20, 2, 20}, {true, false}},
  };
  const _OXEL_FRAME full = MakeFrame(kDst, {0x21, 1, 2, 3, 4, 5, 6, 7});
  for (const Run& run : table) {
    SCOPED_TRACE(run.what);
    CANDriver::HoldBudget budget = run.budget;
    std::vector<bool> held;
    for (size_t i = 0; i < run.held.size(); ++i)
      held.push_back(budget.TryHold(full));
    EXPECT_EQ(held, run.held);
  }
}

// A driver whose owner lets up to `frames` consecutive frames wait, by
// default with a bound far beyond any test: what reaches the handler early
// was released by a frame, not by the clock.
struct HoldingDriver {
  explicit HoldingDriver(uint32_t frames,
                         std::chrono::milliseconds bound = std::chrono::minutes(10)) {
    driver.AddReceiveHandler("h", calls.Handler("h"));
    driver.SetHoldPolicy([frames] { return CANDriver::HoldBudget{0x20, frames, 1000}; });
    driver.SetHoldBound(bound);
    driver.SetAddress(Address(kSrc, kDst));
    driver.requesting = true;
    // The first frame finds no budget; once it is handled the budget is set.
    Push({0x01, 0x00});
    EXPECT_TRUE(calls.WaitFor(1));
    driver.HandleQueuedNow();
  }
  SysTime Push(const Bytes& data) {
    const _OXEL_FRAME f = MakeFrame(kDst, data);
    driver.OnReceive(&f);
    return oxel::SysNow();
  }
  CallLog calls; // outlives the driver, whose thread calls into it
  CANDriver driver;
};

TEST(CANDriverHold, HeldFramesGoInOrderWithTheirArrivalStampsWhenOneEndsTheBudget) {
  HoldingDriver h(3);
  const SysTime afterA = h.Push({0x21, 0xA});
  const SysTime afterB = h.Push({0x22, 0xB});
  // Held: nothing but the bound (minutes away) or a frame releases them.
  EXPECT_EQ(h.calls.Calls().size(), 1u);
  h.Push({0x23, 0xC}); // the last the budget allows: handled at once, after A and B
  ASSERT_TRUE(h.calls.WaitFor(4));
  const auto all = h.calls.Calls();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[1].data, (Bytes{0x21, 0xA}));
  EXPECT_EQ(all[2].data, (Bytes{0x22, 0xB}));
  EXPECT_EQ(all[3].data, (Bytes{0x23, 0xC}));
  // Stamped when they arrived, not when they were handled.
  EXPECT_LE(all[1].time, afterA);
  EXPECT_LE(all[2].time, afterB);
}

TEST(CANDriverHold, HandleQueuedNowReleasesHeldFramesAndWaitsForThem) {
  HoldingDriver h(100);
  h.Push({0x21, 0xA});
  h.Push({0x22, 0xB});
  EXPECT_EQ(h.calls.Calls().size(), 1u);
  EXPECT_TRUE(h.driver.HandleQueuedNow());
  // Returned only once both were handled.
  EXPECT_EQ(h.calls.Calls().size(), 3u);
  EXPECT_FALSE(h.driver.HandleQueuedNow());
}

TEST(CANDriverHold, TheBoundReleasesFramesWithoutAnotherFrame) {
  HoldingDriver h(100, 20ms);
  h.Push({0x21, 0xA}); // the budget allows it; only the bound can release it
  EXPECT_TRUE(h.calls.WaitFor(2));
  // The handler has run; the driver counts the frame as handled once the
  // handler has returned, a moment later. Then nothing is left to release.
  EXPECT_TRUE(Eventually([&] { return !h.driver.HandleQueuedNow(); }));
  EXPECT_EQ(h.calls.Calls().size(), 2u);
}

TEST(CANDriverHold, ShutdownDropsHeldFrames) {
  CallLog calls;
  {
    CANDriver driver;
    driver.AddReceiveHandler("h", calls.Handler("h"));
    driver.SetHoldPolicy([] { return CANDriver::HoldBudget{0x20, 100, 1000}; });
    driver.SetHoldBound(std::chrono::minutes(10));
    driver.SetAddress(Address(kSrc, kDst));
    driver.requesting = true;
    const _OXEL_FRAME first = MakeFrame(kDst, {0x01, 0x00});
    driver.OnReceive(&first);
    ASSERT_TRUE(calls.WaitFor(1));
    driver.HandleQueuedNow();
    const _OXEL_FRAME cf = MakeFrame(kDst, {0x21, 0xA});
    driver.OnReceive(&cf);
  } // returns promptly although the held frame's bound is minutes away
  EXPECT_EQ(calls.Calls().size(), 1u);
}

// ---------------------------------------------------------------------------
// Records built by the caller

struct RecordsCase {
  uint8_t maxFrameLen;             // of the driver's address
  std::vector<uint8_t> recordLens; // as the caller built them
};

TEST(CANDriverTransmit, BuiltRecordsReachTheHostAsTransmitOfTheirBytesWould) {
  const RecordsCase table[] = {
      {8, {8, 8, 3}},    // as Transmit cuts: sent as built
      {8, {8}},          //
      {64, {64, 64, 9}}, //
      {8, {64, 64, 9}},  // a longer frame length than the driver's: cut again
      {64, {8, 8}},      // shorter records before the last: joined
      {8, {3, 8}},       //
  };
  for (const auto& c : table) {
    SCOPED_TRACE("max_frame_len " + std::to_string(c.maxFrameLen) + ", " +
                 std::to_string(c.recordLens.size()) + " records");
    std::vector<_OXEL_FRAME> records(c.recordLens.size(), _OXEL_FRAME{});
    Bytes bytes;
    uint8_t value = 0x10;
    for (size_t i = 0; i < records.size(); ++i) {
      records[i].len = c.recordLens[i];
      for (uint8_t k = 0; k < c.recordLens[i]; ++k) {
        records[i].data[k] = value;
        bytes.push_back(value++);
      }
    }
    Recorder viaRecords;
    Recorder viaBytes;
    CANDriver driver;
    driver.SetAddress(Address(0x18DA10F1, 0x18DAF110, 1, c.maxFrameLen));
    driver.SetTransmitHandler(&viaRecords, &Recorder::Transmit);
    ASSERT_EQ(driver.TransmitRecords(records.data(), static_cast<uint32_t>(records.size())), 0u);
    driver.SetTransmitHandler(&viaBytes, &Recorder::Transmit);
    ASSERT_EQ(driver.Transmit(bytes.data(), static_cast<uint32_t>(bytes.size())), 0u);
    EXPECT_EQ(viaRecords.RawCalls(), viaBytes.RawCalls());
  }
  CANDriver driver;
  Recorder none;
  driver.SetTransmitHandler(&none, &Recorder::Transmit);
  EXPECT_EQ(driver.TransmitRecords(nullptr, 0), 0u);
  EXPECT_TRUE(none.RawCalls().empty());
}

} // namespace
