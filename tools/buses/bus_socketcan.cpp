// SPDX-License-Identifier: MIT
// Linux SocketCAN: one raw CAN socket bound to the interface, a receive
// thread that pushes the frames on the answer identifier into the library,
// and a transmit callback that writes the library's frames (struct
// canfd_frame with CAN_RAW_FD_FRAMES for frames of type 1, struct can_frame
// otherwise).
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/options.h"
#include "buses/bus.h"
#include "buses/frameconv.h"
#include "buses/socketbus.h"

namespace oxeltool {

namespace {

// How long one frame may wait for room in the interface's transmit queue,
// and the pause between two tries: about one classic frame's time at
// 1 Mbit/s. The socket itself stays writable while the queue behind it is
// full, so waiting for POLLOUT would spin.
constexpr auto kTxQueueWait = std::chrono::milliseconds(1000);
constexpr auto kTxQueueRetry = std::chrono::microseconds(100);

// Room for about 4000 received frames instead of the default 300 or so: a
// long answer with block size 0 arrives faster than a bus carries it where
// the bus has no bit timing (vcan), or while the receive thread is held up,
// and a frame that finds the socket full is lost. SO_RCVBUFFORCE passes the
// system's limit (net.core.rmem_max) where the tool may (CAP_NET_ADMIN);
// elsewhere that limit stands.
void EnlargeReceiveBuffer(int sock) {
  constexpr int kBytes = 4 << 20;
  if (setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &kBytes, sizeof kBytes) < 0)
    (void)setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &kBytes, sizeof kBytes);
}

// The reason of a failed socket call, with what it means on a CAN bus.
std::string DescribeError(int e) {
  if (e == ENETDOWN)
    return std::string("the interface is down (") + std::strerror(e) + ")";
  return std::strerror(e);
}

class SocketCanBus : public SocketBus {
public:
  explicit SocketCanBus(const Options& o)
      : SocketBus("socketcan:" + BusArgument(o.bus) + ": "), iface_(BusArgument(o.bus)), fd_(o.fd),
        brs_(o.brs), rxIds_(AnswerIds(o)) {}

  ~SocketCanBus() override {
    Detach();
    if (sock_ >= 0)
      close(sock_);
  }

  bool Open(std::string& error) override {
    const std::string what = "socketcan:" + iface_ + ": ";
    sock_ = socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    if (sock_ < 0) {
      const int e = errno;
      error = what + "cannot open a CAN socket: " + std::strerror(e);
      if (e == EAFNOSUPPORT)
        error += " (this kernel has no SocketCAN; --bus sim needs none)";
      return false;
    }
    EnlargeReceiveBuffer(sock_);
    if (iface_.size() >= IFNAMSIZ) {
      error = what + "interface name too long";
      return false;
    }
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, iface_.c_str(), iface_.size() + 1);
    if (ioctl(sock_, SIOCGIFINDEX, &ifr) < 0) {
      error = what + "no such interface (" + std::strerror(errno) + ")";
      return false;
    }
    const int index = ifr.ifr_ifindex;
    if (fd_) {
      if (ioctl(sock_, SIOCGIFMTU, &ifr) == 0 && ifr.ifr_mtu != static_cast<int>(CANFD_MTU)) {
        error = what + "not a CAN FD interface (MTU " + std::to_string(ifr.ifr_mtu) +
                ", CAN FD needs 72: set it up with 'fd on', a vcan with 'mtu 72')";
        return false;
      }
      const int on = 1;
      if (setsockopt(sock_, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &on, sizeof on) < 0) {
        error = what + "CAN FD frames refused: " + std::strerror(errno);
        return false;
      }
    }
    // Only the answers reach this socket: the kernel drops the rest.
    std::vector<can_filter> filters;
    for (uint32_t id : rxIds_) {
      can_filter filter{};
      filter.can_id = ToSocketCanId(id);
      filter.can_mask =
          CAN_EFF_FLAG | CAN_RTR_FLAG | (id > kMaxStandardId ? CAN_EFF_MASK : CAN_SFF_MASK);
      filters.push_back(filter);
    }
    if (setsockopt(sock_, SOL_CAN_RAW, CAN_RAW_FILTER, filters.data(),
                   static_cast<socklen_t>(filters.size() * sizeof(can_filter))) < 0) {
      error = what + "cannot set the receive filter: " + std::strerror(errno);
      return false;
    }
    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    addr.can_ifindex = index;
    if (bind(sock_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
      error = what + "cannot bind: " + std::strerror(errno);
      return false;
    }
    return OpenWakePipe(error);
  }

  std::string Name() const override { return iface_; }

private:
  bool WriteFrame(const _OXEL_FRAME& f) override {
    canfd_frame buffer{};
    size_t size = 0;
    const bool fd = f.type == 1;
    const uint8_t flags = brs_ ? CANFD_BRS : 0;
    if (fd) {
      if (!ToCanFdFrame(f, flags, buffer))
        return false;
      size = CANFD_MTU;
    } else {
      can_frame classic{};
      if (!ToCanFrame(f, classic))
        return false;
      std::memcpy(&buffer, &classic, sizeof classic);
      size = CAN_MTU;
    }
    const auto deadline = std::chrono::steady_clock::now() + kTxQueueWait;
    for (;;) {
      const ssize_t n = write(sock_, &buffer, size);
      if (n == static_cast<ssize_t>(size))
        break;
      const int e = n < 0 ? errno : EMSGSIZE;
      if (e == EINTR)
        continue;
      // A full transmit queue (ENOBUFS) drains at the bus's pace: wait a
      // little and retry until the deadline. One that never drains is a
      // bus where no other node acknowledges the frames.
      if (e == ENOBUFS || e == EAGAIN) {
        if (std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(kTxQueueRetry);
          continue;
        }
        Fail("the transmit queue stayed full for " + std::to_string(kTxQueueWait.count()) +
             " ms (" + std::strerror(e) + "; is another node on the bus to acknowledge frames?)");
        return false;
      }
      Fail("cannot send: " + DescribeError(e));
      return false;
    }
    log_.Record(true, f, fd, fd ? flags : 0);
    return true;
  }

  void ReceiveMain() override {
    for (;;) {
      const short events = WaitFor(sock_);
      if (events == 0)
        return;
      // An error of the socket (the interface went down) is taken by read.
      if ((events & (POLLIN | POLLERR)) == 0) {
        if (events & (POLLHUP | POLLNVAL)) {
          Fail("cannot receive: the socket was closed");
          return;
        }
        continue;
      }
      canfd_frame buffer{};
      const ssize_t n = read(sock_, &buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN)
          continue;
        Fail("cannot receive: " + DescribeError(errno));
        return;
      }
      _OXEL_FRAME frame;
      bool isFd = false;
      uint8_t flags = 0;
      if (!FromRawRead(&buffer, static_cast<size_t>(n), frame, isFd, flags))
        continue;
      log_.Record(false, frame, isFd, flags);
      HandOver(frame);
    }
  }

  const std::string iface_;
  const bool fd_, brs_;
  const std::vector<uint32_t> rxIds_; // --rx-id, or every ECU of a functional request
  int sock_ = -1;
};

} // namespace

std::unique_ptr<Bus> MakeSocketCanBus(const Options& options) {
  return std::make_unique<SocketCanBus>(options);
}

} // namespace oxeltool
