// SPDX-License-Identifier: MIT
// A bus through a Unix stream socket: every frame one candump log line
// (analysis/trace.h), "(SECONDS.MICROS) unix 7E0#0322F190CCCCCCCC\n", in
// both directions. The program at the other end puts our frames on its bus
// and sends us the frames of its bus: a bridge to a bus this process cannot
// open, such as python-can's virtual bus (oxel.conform in the Python
// package). A line's time is the frame's time on that bus, in seconds of
// CLOCK_MONOTONIC (Python's time.monotonic()), so that timing verdicts see
// the bus and not the bridge; a time that is not a recent one of this
// clock is replaced by the arrival. Lines we send carry the same clock.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "analysis/trace.h"
#include "base/options.h"
#include "buses/bus.h"
#include "buses/frameconv.h"

namespace oxeltool {

namespace {

using Clock = std::chrono::steady_clock;

// How long one line may wait for room in the socket before the send fails.
constexpr int kWriteWaitMs = 1000;
// A line of the peer longer than this is no frame of ours: the connection
// is given up.
constexpr size_t kMaxLine = 4096;
// A peer's time this far before its arrival is another clock's.
constexpr auto kOldest = std::chrono::seconds(10);

class UnixBus : public Bus {
public:
  explicit UnixBus(const Options& o)
      : path_(BusArgument(o.bus)), brs_(o.brs), rxIds_(AnswerIds(o)) {}

  ~UnixBus() override {
    Detach();
    for (int fd : {sock_, wake_[0], wake_[1]})
      if (fd >= 0)
        close(fd);
  }

  bool Open(std::string& error) override {
    const std::string what = "unix:" + path_ + ": ";
    sockaddr_un addr{};
    if (path_.size() >= sizeof addr.sun_path) {
      error = what + "the path is too long for a Unix socket";
      return false;
    }
    sock_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock_ < 0) {
      error = what + "cannot open a socket: " + std::strerror(errno);
      return false;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    if (connect(sock_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
      error = what + "cannot connect: " + std::strerror(errno);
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
      while (read(wake_[0], &c, 1) < 0 && errno == EINTR) {
      }
    }
    std::lock_guard<std::mutex> lock(gate_);
    attached_ = false;
  }

  OXEL_TRANSMIT_HANDLER Handler() const override { return &UnixBus::Transmit; }
  void* Context() override { return this; }
  std::string Name() const override { return "unix"; }
  std::string Failure() const override {
    std::lock_guard<std::mutex> lock(gate_);
    return failure_;
  }

private:
  static uint32_t Transmit(void* ctx, const _OXEL_FRAME* frames, uint32_t count) {
    auto* self = static_cast<UnixBus*>(ctx);
    // One batch at a time: the frames of a message keep their order.
    std::lock_guard<std::mutex> lock(self->tx_);
    for (uint32_t i = 0; i < count; ++i)
      if (!self->WriteFrame(frames[i]))
        return 1;
    return 0;
  }

  bool WriteFrame(const _OXEL_FRAME& f) {
    const uint8_t len = f.len > 64 ? 64 : f.len;
    const bool fd = f.type == 1;
    if (!fd && len > 8)
      return false;
    const auto now = Clock::now();
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    const uint8_t flags = fd && brs_ ? 1 : 0;
    const std::string line = FormatTraceLine(us / 1000000, static_cast<uint32_t>(us % 1000000),
                                             "unix", f.id, fd, flags, f.data, len) +
                             '\n';
    if (!WriteAll(line))
      return false;
    log_.Record(true, f, fd, flags, now);
    return true;
  }

  bool WriteAll(const std::string& line) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kWriteWaitMs);
    size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = send(sock_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && Clock::now() < deadline) {
        pollfd p{sock_, POLLOUT, 0};
        poll(&p, 1, 10);
        continue;
      }
      return false;
    }
    return true;
  }

  // The line's time, when it is a recent one of our clock; else now.
  static Clock::time_point StampOf(const TraceLine& t) {
    const auto now = Clock::now();
    const auto at =
        Clock::time_point(std::chrono::seconds(t.seconds) + std::chrono::microseconds(t.micros));
    return at <= now && now - at < kOldest ? at : now;
  }

  // One line of the peer: a frame on one of our answer identifiers goes to
  // the library; other lines are dropped.
  void TakeLine(const std::string& text) {
    const auto t = ParseTraceLine(text);
    if (!t || t->id > kMaxExtendedId || t->data.size() > (t->fd ? 64u : 8u))
      return;
    if (std::find(rxIds_.begin(), rxIds_.end(), t->id) == rxIds_.end())
      return;
    _OXEL_FRAME frame;
    std::memset(&frame, 0, sizeof frame);
    frame.id = t->id;
    frame.type = t->fd ? 1 : 0;
    frame.len = static_cast<uint8_t>(t->data.size());
    std::memcpy(frame.data, t->data.data(), t->data.size());
    log_.Record(false, frame, t->fd, t->flags, StampOf(*t));
    std::lock_guard<std::mutex> lock(gate_);
    if (attached_)
      for (uint32_t h : handles_)
        OXEL_OnReceive(h, &frame);
  }

  // False when the connection is over (the reason noted).
  bool ReadLines(std::string& pending) {
    char buf[4096];
    const ssize_t n = read(sock_, buf, sizeof buf);
    if (n < 0)
      return errno == EINTR || errno == EAGAIN ||
             Fail(std::string("read: ") + std::strerror(errno));
    if (n == 0)
      return Fail("the other end closed the socket");
    pending.append(buf, static_cast<size_t>(n));
    for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      TakeLine(pending.substr(0, end));
      pending.erase(0, end + 1);
    }
    return pending.size() <= kMaxLine || Fail("a line longer than 4096 bytes");
  }

  void ReceiveMain() {
    std::string pending;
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
      if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !ReadLines(pending))
        return;
    }
  }

  bool Fail(const std::string& why) {
    std::lock_guard<std::mutex> lock(gate_);
    if (failure_.empty())
      failure_ = "unix:" + path_ + ": " + why;
    return false;
  }

  const std::string path_;
  const bool brs_;
  const std::vector<uint32_t> rxIds_; // --rx-id, or every ECU of a functional request
  int sock_ = -1;
  int wake_[2] = {-1, -1};
  std::mutex tx_; // one batch of frames on the socket at a time
  mutable std::mutex gate_;
  std::vector<uint32_t> handles_; // guarded by gate_
  bool attached_ = false;         // guarded by gate_
  std::string failure_;           // guarded by gate_
  std::thread rx_;
};

} // namespace

std::unique_ptr<Bus> MakeUnixBus(const Options& options) {
  return std::make_unique<UnixBus>(options);
}

} // namespace oxeltool
