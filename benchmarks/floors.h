// SPDX-License-Identifier: MIT
// The machine's floors, measured at the start of every run of the benchmark
// suite and printed beside its figures, so that a figure means the same on
// any machine: a figure of 3 condition-variable round trips is 3 wake-ups'
// worth of time, whatever a wake-up costs there.
//  - CondVarRoundTrip: one thread wakes another through a condition variable
//    and is woken back; what any design pays each time one thread must hand
//    work to another that sleeps.
//  - SegmentReassemble: cutting a 4095-byte message into classic frames and
//    reassembling them, single-threaded, without queue or lock: the least
//    work a frame can cost.
#pragma once

#include <cstddef>

namespace oxelbench {

struct Floors {
  double condVarRoundTripUs = 0; // median wall time of one round trip
  double segmentNsPerFrame = 0;  // per frame, cutting and reassembling
};

// Measured once, before the first benchmark of the run.
const Floors& MachineFloors();

// The hand-off between two threads; RoundTrip() wakes the echo thread and
// sleeps until it answers.
class CondVarEcho {
public:
  CondVarEcho();
  ~CondVarEcho();
  CondVarEcho(const CondVarEcho&) = delete;
  CondVarEcho& operator=(const CondVarEcho&) = delete;
  void RoundTrip();

private:
  struct State;
  State* state_;
};

// Cuts a 4095-byte message into frames and reassembles them, `messages`
// times; returns the frames, or 0 when a reassembly came out wrong.
size_t SegmentAndReassemble(size_t messages);

} // namespace oxelbench
