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
#include "buses/socketbus.h"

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

class UnixBus : public SocketBus {
public:
  explicit UnixBus(const Options& o)
      : SocketBus("unix:" + BusArgument(o.bus) + ": "), path_(BusArgument(o.bus)), brs_(o.brs),
        rxIds_(AnswerIds(o)) {}

  ~UnixBus() override {
    Detach();
    if (sock_ >= 0)
      close(sock_);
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
    return OpenWakePipe(error);
  }

  std::string Name() const override { return "unix"; }

private:
  bool WriteFrame(const _OXEL_FRAME& f) override {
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

  // The socket is a blocking one; each send here is made not to block: a
  // peer that stops reading would otherwise hold the library's sending
  // thread in the transmit callback for good, where no stop reaches it. A
  // full socket is waited on up to kWriteWaitMs instead.
  bool WriteAll(const std::string& line) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kWriteWaitMs);
    size_t done = 0;
    while (done < line.size()) {
      const ssize_t n =
          send(sock_, line.data() + done, line.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR)
        continue;
      const auto now = Clock::now();
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && now < deadline) {
        pollfd p{sock_, POLLOUT, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        poll(&p, 1, static_cast<int>(left.count()) + 1);
        continue;
      }
      return false;
    }
    return true;
  }

  // The line's time, when it is a recent one of our clock; else now.
  // The seconds are the peer's and may be any number: they are compared
  // before they are converted, which would overflow far past our clock.
  static Clock::time_point StampOf(const TraceLine& t) {
    const auto now = Clock::now();
    const auto nowSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
    if (t.seconds < 0 || t.seconds > nowSeconds.count())
      return now;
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
    HandOver(frame);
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

  void ReceiveMain() override {
    std::string pending;
    for (;;) {
      const short events = WaitFor(sock_);
      if (events == 0 || ((events & (POLLIN | POLLHUP | POLLERR)) != 0 && !ReadLines(pending)))
        return;
    }
  }

  const std::string path_;
  const bool brs_;
  const std::vector<uint32_t> rxIds_; // --rx-id, or every ECU of a functional request
  int sock_ = -1;
};

} // namespace

std::unique_ptr<Bus> MakeUnixBus(const Options& options) {
  return std::make_unique<UnixBus>(options);
}

} // namespace oxeltool
