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

class SocketCanBus : public Bus {
public:
  explicit SocketCanBus(const Options& o)
      : iface_(BusArgument(o.bus)), fd_(o.fd), brs_(o.brs), rxIds_(AnswerIds(o)) {}

  ~SocketCanBus() override {
    Detach();
    if (sock_ >= 0)
      close(sock_);
    for (int fd : wake_)
      if (fd >= 0)
        close(fd);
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
    if (pipe2(wake_, O_CLOEXEC) < 0) {
      error = what + "pipe: " + std::strerror(errno);
      return false;
    }
    return true;
  }

  void AttachAll(const std::vector<uint32_t>& handles) override {
    {
      std::lock_guard<std::mutex> lock(gate_);
      handles_ = handles;
      attached_ = true;
    }
    if (!rx_.joinable())
      rx_ = std::thread([this] { ReceiveMain(); });
  }

  void Detach() override {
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

  OXEL_TRANSMIT_HANDLER Handler() const override { return &SocketCanBus::Transmit; }
  void* Context() override { return this; }
  std::string Name() const override { return iface_; }
  std::string Failure() const override {
    std::lock_guard<std::mutex> lock(gate_);
    return failure_;
  }

private:
  static uint32_t Transmit(void* ctx, const _OXEL_FRAME* frames, uint32_t count) {
    auto* self = static_cast<SocketCanBus*>(ctx);
    // One batch at a time, so the frames of a message keep their order when
    // several library threads send at once.
    std::lock_guard<std::mutex> lock(self->tx_);
    for (uint32_t i = 0; i < count; ++i)
      if (!self->WriteFrame(frames[i]))
        return 1;
    return 0;
  }

  bool WriteFrame(const _OXEL_FRAME& f) {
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

  void ReceiveMain() {
    for (;;) {
      pollfd p[2] = {{sock_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0) {
        if (errno == EINTR)
          continue;
        Fail(std::string("poll: ") + std::strerror(errno));
        return;
      }
      if (p[1].revents != 0)
        return;
      // An error of the socket (the interface went down) is taken by read.
      if ((p[0].revents & (POLLIN | POLLERR)) == 0) {
        if (p[0].revents & (POLLHUP | POLLNVAL)) {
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
      std::lock_guard<std::mutex> lock(gate_);
      if (attached_)
        for (uint32_t h : handles_)
          OXEL_OnReceive(h, &frame);
    }
  }

  // The first failure is kept: it is the cause, later ones follow from it.
  void Fail(const std::string& why) {
    std::lock_guard<std::mutex> lock(gate_);
    if (failure_.empty())
      failure_ = "socketcan:" + iface_ + ": " + why;
  }

  const std::string iface_;
  const bool fd_, brs_;
  const std::vector<uint32_t> rxIds_; // --rx-id, or every ECU of a functional request
  int sock_ = -1;
  int wake_[2] = {-1, -1};
  std::mutex tx_;
  mutable std::mutex gate_;
  std::vector<uint32_t> handles_;
  bool attached_ = false;
  std::string failure_;
  std::thread rx_;
};

} // namespace

std::unique_ptr<Bus> MakeSocketCanBus(const Options& options) {
  return std::make_unique<SocketCanBus>(options);
}

} // namespace oxeltool
