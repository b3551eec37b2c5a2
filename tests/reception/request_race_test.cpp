// SPDX-License-Identifier: MIT
// The exchange drains the response queue and then puts the receiver back to
// idle. A response completed between its last look at the queue and that
// reset must not be lost (the request would otherwise sit until its
// timeout). The peer answers every request first with a message the
// exchange drops and then, from another thread, with the real answer, so the
// second completes while the first is being drained; the gap between them
// varies to sweep the window.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "peer.h"

namespace rxtest {
namespace {

constexpr unsigned kRequests = 2000;

class ResponseRace : public ::testing::TestWithParam<uint8_t> {};

TEST_P(ResponseRace, AnswerCompletedWhileDrainingIsNeverLost) {
  Bench bench(Mode::Api, TransParam(), SessionParam(2000, 2000, GetParam()));
  // Tracing every frame would dominate the run; the exchange does not depend on it.
  oxel::TheLog().Close();

  std::mutex mutex;
  std::condition_variable cond;
  std::deque<Bytes> answers; // guarded by mutex
  bool quit = false;         // guarded by mutex
  std::thread answerer([&] {
    unsigned n = 0;
    for (;;) {
      Bytes answer;
      {
        std::unique_lock<std::mutex> lock(mutex);
        cond.wait(lock, [&] { return quit || !answers.empty(); });
        if (answers.empty())
          return;
        answer = answers.front();
        answers.pop_front();
      }
      // 0 to about 300 us after the dropped message.
      const auto until = Clock::now() + std::chrono::microseconds((n++ * 7) % 300);
      while (Clock::now() < until) {
      }
      bench.Push(answer);
    }
  });

  bench.rec.SetHook([&](const _OXEL_FRAME* f, uint32_t, unsigned) -> uint32_t {
    // The request 22 HI LO: an unrelated negative answer at once, the real
    // one 62 HI LO from the answerer.
    bench.Push({0x03, 0x7F, 0x10, 0x31});
    {
      std::lock_guard<std::mutex> lock(mutex);
      answers.push_back({0x03, 0x62, f[0].data[2], f[0].data[3]});
    }
    cond.notify_one();
    return 0;
  });

  unsigned failures = 0;
  std::string first;
  double slowest = 0;
  for (unsigned i = 0; i < kRequests; ++i) {
    const Bytes id{static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    const auto o = bench.Request(0x22, id);
    const double ms = std::chrono::duration<double, std::milli>(o.end - o.begin).count();
    slowest = std::max(slowest, ms);
    const bool ok = o.response.status == OXEL_STATUS_OK && o.response.positive == 1 &&
                    o.response.response_sid == 0x62 && ResponseData(o.response) == id;
    if (!ok) {
      // One lost answer costs the whole timeout: the first one tells enough.
      ++failures;
      first = "request " + std::to_string(i) + ": " + RecordHex(o.response);
      break;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    quit = true;
  }
  cond.notify_one();
  answerer.join();

  EXPECT_EQ(failures, 0u) << first;
  EXPECT_LT(slowest, 1000.0) << "an answer waited for the timeout";
}

INSTANTIATE_TEST_SUITE_P(Options, ResponseRace,
                         ::testing::Values<uint8_t>(0, OXEL_OPTION_EVENT_WAIT),
                         [](const auto& p) { return p.param ? "event" : "poll"; });

} // namespace
} // namespace rxtest
