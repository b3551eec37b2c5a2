// SPDX-License-Identifier: MIT
// What the buses on a socket share (SocketCAN, unix:): the transmit callback
// that writes one batch of frames at a time, a receive thread of their own
// that reads the socket and hands each frame to every attached library
// instance, a pipe that wakes it for Detach, and the first failure of the
// socket, which the run reports.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "buses/bus.h"

namespace oxeltool {

class SocketBus : public Bus {
public:
  // prefix: the start of every failure's text ("socketcan:can0: ").
  explicit SocketBus(std::string prefix) : prefix_(std::move(prefix)) {}
  // A derived bus calls Detach in its own destructor, before its members
  // that ReceiveMain uses go.
  ~SocketBus() override;

  void AttachAll(const std::vector<uint32_t>& handles) override;
  void Detach() override;
  std::string Failure() const override;
  OXEL_TRANSMIT_HANDLER Handler() const override { return &SocketBus::Transmit; }
  void* Context() override { return this; }

protected:
  // One frame onto the socket; false when it failed (the reason noted).
  // Called for one batch at a time.
  virtual bool WriteFrame(const _OXEL_FRAME& frame) = 0;
  // The wake-up pipe, opened by the bus's Open; false with the reason.
  bool OpenWakePipe(std::string& error);
  // The receive thread's work: reads until WaitFor says stop.
  virtual void ReceiveMain() = 0;
  // Waits until fd has an event: its poll events, or 0 once Detach woke the
  // thread or the poll failed (the failure noted): then the thread ends.
  short WaitFor(int fd);
  // The frame to every attached instance.
  void HandOver(const _OXEL_FRAME& frame);
  // The first failure is kept: it is the cause, later ones follow from it.
  // Returns false, for the caller's return.
  bool Fail(const std::string& why);

private:
  static uint32_t Transmit(void* ctx, const _OXEL_FRAME* frames, uint32_t count);

  const std::string prefix_;
  // One batch at a time, so that the frames of a message keep their order
  // when several library threads send at once.
  std::mutex tx_;
  int wake_[2] = {-1, -1};
  mutable std::mutex gate_;
  std::vector<uint32_t> handles_; // guarded by gate_
  bool attached_ = false;         // guarded by gate_
  std::string failure_;           // guarded by gate_
  std::thread rx_;                // started by AttachAll, joined by Detach
};

} // namespace oxeltool
