// SPDX-License-Identifier: MIT
// The machine's floors (floors.h): the work without the library, measured
// once per run before the first benchmark.
#include "floors.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "benchsupport.h"

namespace oxelbench {

namespace {

using Clock = std::chrono::steady_clock;

// The buffer holds 4095 bytes, the largest length that the 12-bit field of a first frame can
// express, so have never passes its end.
struct Reassembly {
  uint8_t buffer[4095];
  size_t have = 0;
  size_t expected = 0;
  uint8_t sn = 0;
  bool complete = false;
};

// Kept out of line so that each frame costs a real call through the callback pointer.
__attribute__((noinline)) void TakeFrame(void* ctx, const _OXEL_FRAME* f) {
  auto* r = static_cast<Reassembly*>(ctx);
  const uint8_t pci = f->data[0] & 0xF0;
  if (pci == 0x10) {
    // The low nibble is the length's high part: 0x1F 0xFF gives 0xF00 | 0xFF = 4095. The fixed
    // copy of 6 bytes relies on a message at least that long.
    r->expected = (size_t{f->data[0] & 0x0Fu} << 8) | f->data[1];
    std::memcpy(r->buffer, f->data + 2, 6);
    r->have = 6;
    r->sn = 1;
    r->complete = false;
  } else if (pci == 0x20 && (f->data[0] & 0x0F) == r->sn) {
    // A frame out of sequence is ignored, which leaves the message short and complete false. The
    // limit keeps padding out of the buffer: after 6 + 584 * 7 = 4094 bytes, the last frame of
    // 4095 adds just one.
    const size_t n = std::min<size_t>(7, r->expected - r->have);
    std::memcpy(r->buffer + r->have, f->data + 1, n);
    r->have += n;
    r->sn = static_cast<uint8_t>((r->sn + 1) & 0x0F);
    r->complete = r->have == r->expected;
  }
}

using FrameCallback = void (*)(void*, const _OXEL_FRAME*);

// Cuts the message into frames, one record reused, each handed on at once.
size_t SendMessage(const uint8_t* message, size_t length, FrameCallback take, void* ctx) {
  _OXEL_FRAME f{};
  f.id = kResponseId;
  f.len = 8;
  f.data[0] = static_cast<uint8_t>(0x10 | (length >> 8));
  f.data[1] = static_cast<uint8_t>(length);
  std::memcpy(f.data + 2, message, 6);
  take(ctx, &f);
  size_t frames = 1;
  uint8_t sn = 1;
  // The first frame is already counted: 4095 bytes need 585 consecutive frames, so 586 is
  // returned.
  for (size_t at = 6; at < length; at += 7, ++frames) {
    const size_t n = std::min<size_t>(7, length - at);
    f.data[0] = static_cast<uint8_t>(0x20 | sn);
    std::memcpy(f.data + 1, message + at, n);
    // The record is reused, so without the fill a short last frame would still carry bytes of the
    // one before.
    std::memset(f.data + 1 + n, 0xCC, 7 - n);
    take(ctx, &f);
    sn = static_cast<uint8_t>((sn + 1) & 0x0F);
  }
  return frames;
}

} // namespace

// Returns the number of frames handled, or 0 as soon as one message does not come back intact. The
// comparison is part of the timed work.
size_t SegmentAndReassemble(size_t messages) {
  static const Bytes message = oxeltest::Pattern(4095, 7);
  Reassembly r;
  size_t frames = 0;
  for (size_t i = 0; i < messages; ++i) {
    frames += SendMessage(message.data(), message.size(), &TakeFrame, &r);
    if (!r.complete || std::memcmp(r.buffer, message.data(), message.size()) != 0)
      return 0;
    // Makes the compiler treat the buffer as used, so the copying cannot be dropped.
    benchmark::DoNotOptimize(r.buffer);
  }
  return frames;
}

// ping and pong are equal at rest, and ping is ahead while an answer is due. Both sides wait on
// the same condition variable.
struct CondVarEcho::State {
  std::mutex m;
  std::condition_variable cv;
  uint64_t ping = 0; // guarded by m
  uint64_t pong = 0; // guarded by m
  bool stop = false; // guarded by m
  std::thread echo;
};

CondVarEcho::CondVarEcho() : state_(new State) {
  // The thread captures the State pointer, which the destructor frees only after the join.
  state_->echo = std::thread([s = state_] {
    std::unique_lock<std::mutex> lock(s->m);
    for (;;) {
      // The predicate also catches a ping or stop set before the thread first waits, when the
      // notification reaches nobody.
      s->cv.wait(lock, [&] { return s->stop || s->ping != s->pong; });
      if (s->stop)
        return;
      s->pong = s->ping;
      s->cv.notify_all();
    }
  });
}

CondVarEcho::~CondVarEcho() {
  {
    std::lock_guard<std::mutex> lock(state_->m);
    // Set under the mutex, so it cannot slip in between the echo thread's test and its sleep,
    // which would leave join waiting.
    state_->stop = true;
  }
  state_->cv.notify_all();
  state_->echo.join();
  delete state_;
}

void CondVarEcho::RoundTrip() {
  std::unique_lock<std::mutex> lock(state_->m);
  ++state_->ping;
  state_->cv.notify_all();
  // Waiting releases the mutex, which lets the echo thread in to answer.
  state_->cv.wait(lock, [&] { return state_->pong == state_->ping; });
}

namespace {

// Median of 2000 round trips (about a tenth of a second on a slow machine).
double MeasureCondVarRoundTripUs() {
  // One echo thread serves all the round trips, so its creation is not in the timings.
  CondVarEcho echo;
  std::vector<double> us;
  for (int i = 0; i < 2000; ++i) {
    const Clock::time_point t0 = Clock::now();
    echo.RoundTrip();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return ComputePercentiles(us).median;
}

// The best of 20 rounds of 20 messages (11,720 frames each): the work
// without the interruptions of a shared machine.
double MeasureSegmentNsPerFrame() {
  // 0 stands for no valid round yet. If it stays 0, the reporters leave out the *_xseg figures.
  double best = 0;
  for (int round = 0; round < 20; ++round) {
    const Clock::time_point t0 = Clock::now();
    const size_t frames = SegmentAndReassemble(20);
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    if (frames > 0 && (best == 0 || ns / static_cast<double>(frames) < best))
      best = ns / static_cast<double>(frames);
  }
  return best;
}

} // namespace

const Floors& MachineFloors() {
  // A static local is initialised once, so the first caller pays for the measurement and later
  // calls get the same values.
  static const Floors floors = [] {
    Floors f;
    f.condVarRoundTripUs = MeasureCondVarRoundTripUs();
    f.segmentNsPerFrame = MeasureSegmentNsPerFrame();
    return f;
  }();
  return floors;
}

} // namespace oxelbench
