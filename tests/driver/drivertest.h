// SPDX-License-Identifier: MIT
// Helpers of the driver and transport tests: a watchdog that turns a hang
// into a failure, the record decoder of the transmit callback's raw bytes and
// the probe that waits for a driver to refuse frames.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "candriver.h"
#include "gtestsupport.h"
#include "oxel.h"

namespace drivertest {

using namespace std::chrono_literals;
using oxeltest::Bytes;

constexpr uint32_t kSrc = 0x7E0;
constexpr uint32_t kDst = 0x7E8;

inline _OXEL_ADDRESS_PARAM Address(uint32_t src, uint32_t dst, uint8_t frameType = 0,
                                   uint8_t maxFrameLen = 8) {
  _OXEL_ADDRESS_PARAM a{};
  a.src = src;
  a.dst = dst;
  a.frame_type = frameType;
  a.max_frame_len = maxFrameLen;
  return a;
}

using oxeltest::Gate;
using oxeltest::QuietLog;
using oxeltest::Val;

// Opens a gate when the scope ends, so that a failed assertion cannot leave a
// dispatch thread blocked and the test hanging in a destructor.
struct OpenOnExit {
  Gate& gate;
  ~OpenOnExit() { gate.Open(); }
};

// Ends the process with a message when its scope is not left in time: a hang
// (a lost wake-up, a dead lock) becomes a failed test instead of a stuck run.
class Watchdog {
public:
  Watchdog(std::chrono::milliseconds limit, std::string what)
      : name(std::move(what)), thread([this, limit] {
          std::unique_lock<std::mutex> lock(mutex);
          if (!cond.wait_for(lock, limit, [this] { return done; })) {
            std::fprintf(stderr, "watchdog: %s did not finish in time\n", name.c_str());
            std::fflush(stderr);
            std::_Exit(3);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
    }
    cond.notify_all();
    thread.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

private:
  std::string name;
  std::mutex mutex;
  std::condition_variable cond;
  bool done = false;
  std::thread thread;
};

// One 75-byte record of a transmit call, decoded field by field.
struct RawRecord {
  uint32_t id;
  uint8_t type;
  uint8_t reserved1;
  uint8_t len;
  Bytes data;      // all 64 bytes
  Bytes reserved2; // 4 bytes
};

inline RawRecord DecodeRecord(const Bytes& call, size_t index) {
  const uint8_t* r = call.data() + index * sizeof(_OXEL_FRAME);
  RawRecord rec;
  rec.id = uint32_t{r[0]} | uint32_t{r[1]} << 8 | uint32_t{r[2]} << 16 | uint32_t{r[3]} << 24;
  rec.type = r[4];
  rec.reserved1 = r[5];
  rec.len = r[6];
  rec.data.assign(r + 7, r + 71);
  rec.reserved2.assign(r + 71, r + 75);
  return rec;
}

// Pushes an accepted probe until the driver refuses it: OnReceive drops every
// frame once Shutdown has begun, which is the moment these tests wait for.
// Needs the log open (the probe's trace line is the evidence).
inline bool WaitUntilRefusing(oxel::CANDriver& driver, const _OXEL_FRAME& probe,
                              const oxeltest::LogCapture& log) {
  return oxeltest::Eventually(
      [&] {
        const size_t before = log.Count("OnReceive: ");
        driver.OnReceive(&probe);
        return log.Count("OnReceive: ") == before;
      },
      20000ms);
}

} // namespace drivertest
