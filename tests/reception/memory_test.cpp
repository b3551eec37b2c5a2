// SPDX-License-Identifier: MIT
// Memory after large messages: the reassembly buffer and the instance's copy
// of the response give their storage back once a message above 64 KiB is
// done, and keep it for ordinary sizes so that those cost no allocation.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "peer.h"
#include "probes.h"

namespace {

using namespace rxtest;
using namespace std::chrono_literals;

constexpr uint8_t kSid = 0x22;
constexpr size_t kKept = 64 * 1024;

// Counts the frames the dispatch thread is done with: registered after the
// transport's own receive handler ("cantp"), it runs once that one has
// returned for the frame. Waiting for a count makes the receiver's state
// safe to read from the test's thread.
class DispatchFence {
public:
  explicit DispatchFence(oxel::CANDriver& driver) {
    driver.AddReceiveHandler("~fence", [this](const uint8_t*, uint32_t, oxel::SysTime) {
      std::lock_guard<std::mutex> lock(mutex);
      ++count;
      cond.notify_all();
    });
  }
  // Waits until `more` frames beyond those already awaited were handled.
  bool Pass(size_t more) {
    expected += more;
    std::unique_lock<std::mutex> lock(mutex);
    return cond.wait_for(lock, 5s, [&] { return count >= expected; });
  }

private:
  std::mutex mutex;
  std::condition_variable cond;
  size_t count = 0; // guarded by mutex
  size_t expected = 0;
};

// Read after DispatchFence::Pass.
size_t ReassemblyCapacity(Bench& bench) {
  return oxel::ReceiverProbe::BufferCapacity(bench.Receiver());
}
// Read on the thread that made the requests.
size_t ResponseCopyCapacity(Bench& bench) {
  return oxel::TransportProbe::ResponseBufferCapacity(bench.Transport());
}

struct MemoryCase {
  const char* name;
  _OXEL_TRANS_PARAM tp;
  size_t large;
};

std::ostream& operator<<(std::ostream& os, const MemoryCase& c) {
  return os << c.name;
}

class LargeMessageMemory : public ::testing::TestWithParam<MemoryCase> {};

// A large answer, then a 3-byte one, then one with no data bytes (which does
// not replace the response copy): the reassembly storage is gone once the
// large message is complete, the response copy at the latest when the next
// request begins, and the large answer's data stayed intact until then.
TEST_P(LargeMessageMemory, IsGivenBackAfterTheMessage) {
  const MemoryCase& c = GetParam();
  Bench bench(Mode::Inner, c.tp, SessionParam(5000));
  DispatchFence fence(bench.Driver());
  const Bytes large = Answer(kSid, c.large);
  const size_t largeFrames = Segment(large, c.tp.max_frame_len).size();
  bench.OnMessage(0, large, c.tp.max_frame_len);
  const auto o1 = bench.Request(kSid);
  ASSERT_EQ(o1.response.status, OXEL_STATUS_OK);
  ASSERT_EQ(uint32_t{o1.response.data_len}, c.large - 1);
  EXPECT_TRUE(std::equal(large.begin() + 1, large.end(), o1.response.data));
  ASSERT_TRUE(fence.Pass(largeFrames));
  EXPECT_LE(ReassemblyCapacity(bench), kKept);

  bench.Reset();
  bench.OnFrames(0, {{0x03, kSid + 0x40, 0xF1, 0x90}});
  const auto o2 = bench.Request(kSid);
  ASSERT_EQ(o2.response.status, OXEL_STATUS_OK);
  EXPECT_EQ(Hex(ResponseData(o2.response)), "F1 90");
  EXPECT_LE(ResponseCopyCapacity(bench), kKept);
  ASSERT_TRUE(fence.Pass(1));

  // Again, ending with an answer that has no data bytes.
  bench.Reset();
  bench.OnMessage(0, large, c.tp.max_frame_len);
  ASSERT_EQ(uint32_t{bench.Request(kSid).response.data_len}, c.large - 1);
  bench.Reset();
  bench.OnFrames(0, {{0x01, kSid + 0x40}});
  const auto o3 = bench.Request(kSid);
  ASSERT_EQ(o3.response.status, OXEL_STATUS_OK);
  EXPECT_EQ(uint32_t{o3.response.data_len}, 0u);
  EXPECT_LE(ResponseCopyCapacity(bench), kKept);
  ASSERT_TRUE(fence.Pass(largeFrames + 1));
  EXPECT_LE(ReassemblyCapacity(bench), kKept);
}

INSTANTIATE_TEST_SUITE_P(Reception, LargeMessageMemory,
                         ::testing::Values(MemoryCase{"ClassicLargest", TransParam(), 4095},
                                           MemoryCase{"Fd1MiB", TransParam(1, 64), 1 << 20},
                                           MemoryCase{"FdJustAbove64KiB", TransParam(1, 64),
                                                      kKept + 2}),
                         [](const auto& param) { return param.param.name; });

// Ordinary sizes keep the reassembly storage: a second message of the same
// size reuses the buffer of the first.
TEST(LargeMessageMemory, OrdinarySizesKeepTheirStorage) {
  Bench bench(Mode::Inner, TransParam(1, 64), SessionParam(5000));
  DispatchFence fence(bench.Driver());
  const Bytes answer = Answer(kSid, 60000);
  const size_t frames = Segment(answer, 64).size();
  bench.OnMessage(0, answer, 64);
  ASSERT_EQ(bench.Request(kSid).response.status, OXEL_STATUS_OK);
  ASSERT_TRUE(fence.Pass(frames));
  const size_t capacity = ReassemblyCapacity(bench);
  EXPECT_GE(capacity, answer.size());
  EXPECT_LE(capacity, kKept);
  bench.Reset();
  bench.OnMessage(0, answer, 64);
  ASSERT_EQ(bench.Request(kSid).response.status, OXEL_STATUS_OK);
  ASSERT_TRUE(fence.Pass(frames));
  EXPECT_EQ(ReassemblyCapacity(bench), capacity);
}

} // namespace
