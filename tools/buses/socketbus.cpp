// SPDX-License-Identifier: MIT
#include "buses/socketbus.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace oxeltool {

SocketBus::~SocketBus() {
  Detach();
  for (int fd : wake_)
    if (fd >= 0)
      close(fd);
}

uint32_t SocketBus::Transmit(void* ctx, const _OXEL_FRAME* frames, uint32_t count) {
  auto* self = static_cast<SocketBus*>(ctx);
  std::lock_guard<std::mutex> lock(self->tx_);
  for (uint32_t i = 0; i < count; ++i)
    if (!self->WriteFrame(frames[i]))
      return 1;
  return 0;
}

bool SocketBus::OpenWakePipe(std::string& error) {
  if (pipe2(wake_, O_CLOEXEC) == 0)
    return true;
  error = prefix_ + "pipe: " + std::strerror(errno);
  return false;
}

void SocketBus::AttachAll(const std::vector<uint32_t>& handles) {
  {
    std::lock_guard<std::mutex> lock(gate_);
    handles_ = handles;
    attached_ = true;
  }
  if (!rx_.joinable())
    rx_ = std::thread([this] { ReceiveMain(); });
}

void SocketBus::Detach() {
  if (rx_.joinable()) {
    char c = 0;
    while (write(wake_[1], &c, 1) < 0 && errno == EINTR) {
    }
    rx_.join();
    // The wake-up byte is taken back out: left in the pipe, it would end
    // at once the receive thread of the next AttachAll (Tester::Reattach
    // after a script's functional step) and no answer would reach us.
    while (read(wake_[0], &c, 1) < 0 && errno == EINTR) {
    }
  }
  std::lock_guard<std::mutex> lock(gate_);
  attached_ = false;
}

std::string SocketBus::Failure() const {
  std::lock_guard<std::mutex> lock(gate_);
  return failure_;
}

short SocketBus::WaitFor(int fd) {
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      Fail(std::string("poll: ") + std::strerror(errno));
      return 0;
    }
    if (p[1].revents != 0)
      return 0;
    if (p[0].revents != 0)
      return p[0].revents;
  }
}

void SocketBus::HandOver(const _OXEL_FRAME& frame) {
  // Held across the calls so that Detach waits for a delivery in progress.
  std::lock_guard<std::mutex> lock(gate_);
  if (attached_)
    for (uint32_t h : handles_)
      OXEL_OnReceive(h, &frame);
}

bool SocketBus::Fail(const std::string& why) {
  std::lock_guard<std::mutex> lock(gate_);
  if (failure_.empty())
    failure_ = prefix_ + why;
  return false;
}

} // namespace oxeltool
