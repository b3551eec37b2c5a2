// SPDX-License-Identifier: MIT
// A simulated CAN / CAN FD bus that carries frames at the speed of real bit
// timing. Two nodes share it, the tester and the ECU; each puts frames on the
// bus with Send and returns at once, as a host's write to a CAN socket does.
// One thread of the bus serialises the frames of both sides: each occupies
// the bus for its frame time (ISO 11898-1, see CountFrameBits) and is then
// delivered to the other side's receiver on that thread, as a host's receive
// thread would deliver it (for the tester: OXEL_OnReceive).
//
// Timing: every frame starts when the bus is free and the frame is due (the
// moment it was queued, or the earlier moment its sender says it decided to
// send it: a simulated ECU whose thread woke late), and ends one frame time
// later; both instants are computed on the bus's own absolute schedule, so a
// late wake-up of the bus thread (or of the ECU's) delays a delivery but
// never the frames behind it, and is not counted as the other side's
// turnaround. The thread sleeps to a short margin before the end of the frame
// and spins the rest (a few tens of microseconds), with a timer slack of 1 ns.
// A frame's time stamp (WireTap, traces) is the end of its time on the wire.
//
// Arbitration: each side's frames leave in the order it sent them (one
// transmit queue per node). When the bus falls free and both sides have a
// frame waiting, the lower identifier goes first, as CAN arbitration decides.
//
// Lifetime: the bus stops its thread in Stop() and in its destructor; after
// that no receiver is called and frames sent are dropped. Declare (or stop)
// the bus before what its receivers point to is destroyed. The sink handed to
// an ECU (SinkFor, ConnectEcu) keeps the bus's state alive, so an ECU that
// outlives the bus may still call it harmlessly.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "oxel.h"
#include "simecu.h"

namespace simecu {

// Stuff bits counted in a frame's time.
//  - None: no dynamic stuff bits; the CAN FD CRC field's fixed stuff bits are
//    counted (they are always there). This is the shortest time any frame of
//    that length can take on the bus: the fastest bus a tester can face, and
//    the same figure whatever the payload.
//  - WorstCase: the most dynamic stuff bits the stuffed region can hold, one
//    after the first five equal bits and one after every four after that:
//    floor((L - 1) / 4) for a stuffed region of L bits.
enum class Stuffing { None, WorstCase };

struct BitTiming {
  uint32_t nominalBitrate = 500000; // bit/s of classic frames and CAN FD arbitration
  uint32_t dataBitrate = 0;         // bit/s of the CAN FD data phase; 0: no bit-rate switch
  bool extendedIds = false;         // every frame has a 29-bit identifier (ids above 0x7FF always)
  Stuffing stuffing = Stuffing::None;
};

// Bits of one frame, the 3-bit intermission after it included: those sent at
// the nominal rate (a classic frame entirely; of a CAN FD frame the
// arbitration phase up to and with BRS, and from the CRC delimiter on) and
// those at the data rate (of a CAN FD frame: ESI, DLC, data, stuff count and
// CRC with their fixed stuff bits).
struct FrameBits {
  uint32_t nominal = 0;
  uint32_t data = 0;
  bool operator==(const FrameBits& o) const { return nominal == o.nominal && data == o.data; }
};

// Data bytes a frame carries on the wire: classic at most 8; CAN FD rounded
// up to the next length a DLC can say (12, 16, 20, 24, 32, 48, 64).
uint8_t WireDataLength(const _OXEL_FRAME& frame);

// type 1 frames are CAN FD, the others classic.
FrameBits CountFrameBits(const _OXEL_FRAME& frame, bool extendedId, Stuffing stuffing);

// A CAN FD frame switches to the data bit rate (BRS set) when the data phase
// is faster than the arbitration phase; otherwise it is sent at the nominal
// rate throughout.
bool SwitchesBitRate(const _OXEL_FRAME& frame, const BitTiming& timing);

// The flags of a CAN FD frame as candump's log format writes them after "##"
// (bit 0 BRS, bit 1 ESI; this bus never sets ESI); 0 for classic frames.
constexpr uint8_t kFdFlagBitRateSwitch = 0x01;
uint8_t FdFlags(const _OXEL_FRAME& frame, const BitTiming& timing);

// The time the frame occupies the bus, intermission included (rounded up to
// the nanosecond).
std::chrono::nanoseconds FrameTime(const _OXEL_FRAME& frame, const BitTiming& timing);

// Sleeps until the deadline: to within `spin` of it on the clock, then spins.
void SleepUntil(std::chrono::steady_clock::time_point deadline, std::chrono::nanoseconds spin);

enum class Side { Tester, Ecu };

using Receiver = std::function<void(const _OXEL_FRAME&)>;
// Sees every frame as it leaves the bus, on the bus thread, before the other
// side's receiver: who sent it, the frame and the end of its time on the wire
// on the bus's schedule (the frame's time stamp).
using WireTap = std::function<void(Side from, const _OXEL_FRAME& frame,
                                   std::chrono::steady_clock::time_point end)>;

class PacedBus {
public:
  explicit PacedBus(const BitTiming& timing);
  ~PacedBus();
  PacedBus(const PacedBus&) = delete;
  PacedBus& operator=(const PacedBus&) = delete;

  // Where the frames of the other side go. After it returns the previous
  // receiver is not running and will not be called again.
  void SetReceiver(Side side, Receiver receiver);
  // Puts frames of `from` on the bus, in order; returns at once.
  void Send(Side from, const _OXEL_FRAME* frames, uint32_t count);
  // The same for frames their sender decided to send at `due` (a moment
  // already past: its thread ran late); they take the bus from then on the
  // schedule. A `due` in the future counts as now.
  void Send(Side from, const _OXEL_FRAME* frames, uint32_t count,
            std::chrono::steady_clock::time_point due);
  // A sink that sends as `from`; it keeps the bus's state alive.
  Sink SinkFor(Side from) const;
  TimedSink TimedSinkFor(Side from) const;
  // Replaces the tap (empty: none); like SetReceiver, the previous one is
  // not running when it returns.
  void SetWireTap(WireTap tap);

  // The tester's side: pass as OXEL_SetTransmitHandler(h, &bus,
  // simecu::PacedBus::TransmitHandler); frames for the tester go to
  // OXEL_OnReceive(handle).
  static uint32_t TransmitHandler(void* ctx, const _OXEL_FRAME* frames, uint32_t count);
  void ConnectTester(uint32_t handle);
  // The ECU's side: its sink sends on the bus, each frame due when the ECU's
  // schedule says (SimEcu::SetTimedSink), and the tester's frames go to its
  // OnFrames.
  void ConnectEcu(SimEcu& ecu);

  // Stops the thread; frames still waiting are dropped.
  void Stop();
  // True once no frame is waiting or on the bus.
  bool WaitIdle(std::chrono::milliseconds timeout) const;

  const BitTiming& Timing() const;
  // Frames carried and the sum of their frame times, since construction or
  // ResetCounters.
  uint64_t FramesCarried() const;
  std::chrono::nanoseconds BusyTime() const;
  // How late the deliveries were: the time from the end of each frame on the
  // bus's schedule to the call of its receiver, summed and at most.
  struct Lateness {
    std::chrono::nanoseconds total{0};
    std::chrono::nanoseconds max{0};
  };
  Lateness DeliveryLateness() const;
  // Where the bus stood idle between two frames: while the frame before was
  // not yet delivered (the bus's own lateness), and after its delivery,
  // until the next frame was due, by the side that sent that next frame (its
  // turnaround: a tester reacting, an ECU's delay).
  struct Idle {
    std::chrono::nanoseconds lateDelivery{0};
    std::chrono::nanoseconds turnaround[2]{}; // Index: tester, ECU
    uint64_t gaps[2] = {0, 0};                // gaps that ended with a frame of that side
  };
  Idle IdleTime() const;
  void ResetCounters();

private:
  struct Core;
  std::shared_ptr<Core> core_;
};

} // namespace simecu
