// SPDX-License-Identifier: MIT
// Drives one instance from several threads at once: parameter changes,
// requests and stops, keep-alive and alone flow control switched on and off,
// transmit handlers swapped, frames pushed in, and releases of the handle in
// the middle of it all. A simulated peer answers inside the transmit
// callback. Every frame handed to the host and every response record is
// checked (the response data only while a single thread makes requests and
// none releases the handle: another thread's next request or the release
// frees them); the sanitizers watch the rest.
//
// Input layout:
//   byte 0  bits0-1 number of threads - 1 (1..4 threads), bits2-3 answer
//           mode of the peer (0 none, 1 single frame, 2 pending then single
//           frame, 3 segmented), bit4 the peer waits for our flow control
//           with a WAIT first, bits5-7 the STmin of the peer's flow control
//           frames (0, 0xF1, 0xF3, 0xF5, 0xF9, 1 ms, 0xFA reserved, 0): with
//           OXEL_OPTION_ISO_STRICT the pauses between our consecutive frames
//           are 100 to 900 us
//   then operations, each an op byte and its argument bytes: op bits0-1 the
//   thread that runs it, bits2-5 the operation (see Run); at most kMaxOps.
// Every request is bounded: the main thread stops the instance every
// millisecond from kBudget on, and the session timeouts stay below 4 ms.
// An input with a release (op 10) gets an instance of its own; the others
// share one that each sets back to a new instance's parameters first.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "fuzz_common.h"
#include "oxel.h"

namespace {

constexpr uint32_t kSrc = 0x7E0;
constexpr uint32_t kDst = 0x7E8;
constexpr uint32_t kKeepAliveSrc = 0x7DF;
constexpr size_t kMaxOps = 48;
constexpr auto kBudget = std::chrono::milliseconds(4);
constexpr uint8_t kPeerStMin[8] = {0, 0xF1, 0xF3, 0xF5, 0xF9, 0x01, 0xFA, 0};
constexpr uint8_t kFrameLengths[8] = {8, 12, 16, 20, 24, 32, 48, 64};

struct Op {
  uint8_t code;
  std::array<uint8_t, 8> arg;
};

// The peer on the bus. Its state is shared by every thread that calls the
// transmit callback.
class Peer {
public:
  // An input's peer. Frames still on their way from the previous input meet
  // this one's, as on a bus.
  void Configure(uint8_t answerMode, bool waitFirst, uint8_t flowControlStMin) {
    mode.store(answerMode);
    sendWait.store(waitFirst);
    stMin.store(flowControlStMin);
  }

  std::atomic<uint32_t> handle{OXEL_INVALID_HANDLE};

  static uint32_t Transmit(void* ctx, const _OXEL_FRAME* frames, uint32_t count) {
    return static_cast<Peer*>(ctx)->OnTransmit(frames, count);
  }
  // A second handler that refuses every frame.
  static uint32_t Refuse(void* ctx, const _OXEL_FRAME* frames, uint32_t count) {
    static_cast<Peer*>(ctx)->CheckFrames(frames, count);
    return 1;
  }

private:
  void CheckFrames(const _OXEL_FRAME* frames, uint32_t count) {
    oxelfuzz::Check(frames != nullptr && count >= 1, "no frames");
    const uint32_t id = frames[0].id;
    oxelfuzz::Check(id == kSrc || id == kKeepAliveSrc, "frame on a foreign identifier");
    oxelfuzz::CheckFrames(frames, count, id);
  }

  uint32_t OnTransmit(const _OXEL_FRAME* frames, uint32_t count) {
    CheckFrames(frames, count);
    if (frames[0].id != kSrc)
      return 0; // the keep-alive: no answer
    const _OXEL_FRAME& f = frames[0];
    const uint8_t pci = f.data[0] & 0xF0;
    const uint8_t frameType = f.type;
    if (pci == 0x10) {
      // Our first frame: let the rest come (after a WAIT when asked).
      const uint8_t separation = stMin.load();
      if (sendWait.load())
        Push({0x31, 0, separation}, frameType);
      Push({0x30, 0, separation}, frameType);
      return 0;
    }
    if (pci == 0x30) {
      // Our flow control frame: the rest of the segmented answer.
      Push({0x21, 7, 8, 9, 10, 11, 12, 13}, frameType);
      Push({0x22, 14, 15, 16, 17, 18, 19, 20}, frameType);
      return 0;
    }
    if (pci == 0x00 && f.len >= 2) {
      const uint8_t sid = f.data[1] == 0 && f.len >= 3 ? f.data[2] : f.data[1];
      Answer(sid, frameType);
    }
    return 0;
  }

  void Answer(uint8_t sid, uint8_t frameType) {
    const uint8_t positive = static_cast<uint8_t>(sid + 0x40);
    switch (mode.load()) {
    case 1:
      Push({0x03, positive, 0xF1, 0x90}, frameType);
      break;
    case 2:
      Push({0x03, 0x7F, sid, 0x78}, frameType);
      Push({0x02, positive, 0x01}, frameType);
      break;
    case 3:
      Push({0x10, 20, positive, 1, 2, 3, 4, 5}, frameType);
      break;
    default:
      break;
    }
  }

  void Push(std::initializer_list<uint8_t> bytes, uint8_t frameType) {
    _OXEL_FRAME f;
    std::memset(&f, 0, sizeof f);
    f.id = kDst;
    f.type = frameType;
    f.len = static_cast<uint8_t>(bytes.size());
    std::memcpy(f.data, bytes.begin(), bytes.size());
    OXEL_OnReceive(handle.load(), &f);
  }

  std::atomic<uint8_t> mode{0};
  std::atomic<bool> sendWait{false};
  std::atomic<uint8_t> stMin{0};
};

struct Run {
  uint32_t handle;
  Peer* peer;
  bool mayRelease;
  // Requests come from one thread only and no operation releases the handle:
  // the response data may be read (another thread's next request or a
  // release frees them).
  bool readData;

  void Request(const Op& op) const {
    static const auto body = oxelfuzz::CountingBody<100>();
    const _OXEL_REQUEST request = oxelfuzz::MakeRequest(
        kSrc, kDst, op.arg[0], body.data(), static_cast<uint32_t>(op.arg[2] % (body.size() + 1)),
        static_cast<uint8_t>(op.arg[1] & 1));
    _OXEL_RESPONSE response;
    std::memset(&response, 0xEE, sizeof response);
    OXEL_Request(handle, &request, &response);
    _OXEL_RESPONSE untouched;
    std::memset(&untouched, 0xEE, sizeof untouched);
    if (mayRelease && std::memcmp(&response, &untouched, sizeof response) == 0)
      return; // the handle was already free
    oxelfuzz::CheckResponse(response, request.sid, request.sups, true, readData);
  }

  void SetSession(const Op& op) const {
    _OXEL_SESSION_PARAM sp;
    std::memset(&sp, 0, sizeof sp);
    sp.request_timeout = op.arg[0] % 4;
    sp.pending_timeout = op.arg[1] % 4;
    sp.options = op.arg[2];
    OXEL_SetParam(handle, OXEL_PARAM_SESSION, &sp);
  }

  void SetTransport(const Op& op) const {
    _OXEL_TRANS_PARAM tp;
    std::memset(&tp, 0, sizeof tp);
    tp.version = op.arg[0] % 3; // 2 is invalid
    tp.max_frame_len = kFrameLengths[op.arg[1] & 7];
    tp.padding = op.arg[1] >> 6;
    tp.block_size = op.arg[2] % 4;
    tp.st_min = op.arg[3] % 3;
    tp.fill_byte = op.arg[4];
    tp.frame_type = op.arg[5] & 1;
    tp.fc_timeout = 20;
    OXEL_SetParam(handle, OXEL_PARAM_TRANSPORT, &tp);
  }

  void Execute(const Op& op) const {
    switch (op.code) {
    case 0:
      Request(op);
      break;
    case 1:
      OXEL_Stop(handle);
      break;
    case 2:
      SetSession(op);
      break;
    case 3:
      SetTransport(op);
      break;
    case 4: {
      _OXEL_TESTER_PRESENT_PARAM p;
      std::memset(&p, 0, sizeof p);
      p.src = kKeepAliveSrc;
      p.sups = op.arg[0] & 1;
      p.period_ms = op.arg[1] % 4;
      OXEL_SetTesterPresent(handle, 1, &p);
      break;
    }
    case 5:
      OXEL_SetTesterPresent(handle, 0, nullptr);
      break;
    case 6:
      OXEL_StartAloneFlowControl(handle, kSrc, kDst);
      break;
    case 7:
      OXEL_StopAloneFlowControl(handle);
      break;
    case 8:
      switch (op.arg[0] % 3) {
      case 0:
        OXEL_SetTransmitHandler(handle, peer, &Peer::Transmit);
        break;
      case 1:
        OXEL_SetTransmitHandler(handle, peer, &Peer::Refuse);
        break;
      default:
        OXEL_SetTransmitHandler(handle, nullptr, nullptr);
        break;
      }
      break;
    case 9: {
      _OXEL_FRAME f;
      std::memset(&f, 0, sizeof f);
      f.id = (op.arg[0] & 0x80) ? kDst + 1 : kDst;
      f.type = op.arg[0] & 1;
      f.len = static_cast<uint8_t>(op.arg[1] % 9);
      std::memcpy(f.data, op.arg.data() + 2, 6);
      OXEL_OnReceive(handle, &f);
      break;
    }
    case 10:
      if (mayRelease)
        OXEL_Release(handle);
      break;
    default:
      break;
    }
  }
};

// The threads that run an input's operation lists, one list each. They live
// for the process: creating and joining up to four threads per input cost
// more than most inputs themselves.
class Workers {
public:
  static constexpr size_t kCount = 4;

  Workers() {
    for (size_t i = 0; i < kCount; ++i)
      threads[i] = std::thread([this, i] { Serve(i); });
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Runs work[i] on thread i, all at once; returns when every list is done.
  void RunAll(const Run& run, const std::vector<std::vector<Op>>& work) {
    std::unique_lock<std::mutex> lock(mutex);
    current = &run;
    lists = &work;
    busy = work.size();
    ++round;
    cond.notify_all();
    cond.wait(lock, [this] { return busy == 0; });
    current = nullptr;
    lists = nullptr;
  }

private:
  void Serve(size_t index) {
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      cond.wait(lock, [&] { return round != seen; });
      seen = round;
      // A thread without a list may wake only after its round has ended.
      if (lists == nullptr || index >= lists->size())
        continue;
      const Run& run = *current;
      const std::vector<Op>& ops = (*lists)[index];
      lock.unlock();
      for (const Op& op : ops)
        run.Execute(op);
      lock.lock();
      if (--busy == 0)
        cond.notify_all();
    }
  }

  std::mutex mutex;
  std::condition_variable cond;
  const Run* current = nullptr;                        // guarded by mutex
  const std::vector<std::vector<Op>>* lists = nullptr; // guarded by mutex
  size_t busy = 0;                                     // guarded by mutex: lists not yet done
  uint64_t round = 0;                                  // guarded by mutex: inputs so far
  std::array<std::thread, kCount> threads;             // last: start once the rest is set up
};

Workers& TheWorkers() {
  // Never destroyed: its threads run until the process ends.
  static Workers* workers = new Workers();
  return *workers;
}

// The instance and its peer. An input that may release the handle gets an
// instance of its own: its releases in the middle of the other calls are
// what this target is for. The others share one that lives from input to
// input, since making and releasing an instance costs more than most inputs;
// each input sets it back to the same parameters first.
class Rig {
public:
  // The instance for an input, or OXEL_INVALID_HANDLE.
  uint32_t Begin(bool mayRelease) {
    if (mayRelease)
      Drop();
    if (handle == OXEL_INVALID_HANDLE)
      handle = OXEL_Init(0);
    if (handle == OXEL_INVALID_HANDLE)
      return handle;
    peer.handle.store(handle);
    Reset();
    return handle;
  }

  void End(bool mayRelease) {
    if (mayRelease)
      Drop(); // nothing more when an operation released it already
  }

  Peer peer;

private:
  void Reset() const {
    OXEL_SetTesterPresent(handle, 0, nullptr);
    OXEL_StopAloneFlowControl(handle);
    OXEL_SetTransmitHandler(handle, const_cast<Peer*>(&peer), &Peer::Transmit);
    // A new instance's transport record is all zero (its sends fail until
    // an input sets a valid one); the record is stored as given.
    _OXEL_TRANS_PARAM tp;
    std::memset(&tp, 0, sizeof tp);
    OXEL_SetParam(handle, OXEL_PARAM_TRANSPORT, &tp);
    _OXEL_SESSION_PARAM sp;
    std::memset(&sp, 0, sizeof sp);
    sp.request_timeout = 3;
    sp.pending_timeout = 3;
    OXEL_SetParam(handle, OXEL_PARAM_SESSION, &sp);
  }

  void Drop() {
    if (handle != OXEL_INVALID_HANDLE)
      OXEL_Release(handle);
    handle = OXEL_INVALID_HANDLE;
  }

  uint32_t handle = OXEL_INVALID_HANDLE; // the fuzzing thread's
};

Rig& TheRig() {
  // Never destroyed: the instance's threads may run until the process ends.
  static Rig* rig = new Rig();
  return *rig;
}

} // namespace

// libFuzzer calls this once before the first input; the replay does not.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  oxelfuzz::KeepToOneProcessor();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  oxelfuzz::SetUpLog(size);
  oxelfuzz::Input in(data, size);
  const uint8_t mode = in.Byte();
  const size_t threads = (mode & 3) + 1;

  std::vector<std::vector<Op>> work(threads);
  bool release = false;
  std::vector<bool> requests(threads, false); // which threads request
  for (size_t n = 0; n < kMaxOps && !in.Empty(); ++n) {
    const uint8_t selector = in.Byte();
    Op op;
    op.code = static_cast<uint8_t>((selector >> 2) & 0x0F);
    in.Bytes(op.arg.data(), op.arg.size());
    release = release || op.code == 10;
    const size_t thread = (selector & 3) % threads;
    if (op.code == 0)
      requests[thread] = true;
    work[thread].push_back(op);
  }
  const bool oneRequester = std::count(requests.begin(), requests.end(), true) <= 1;

  Rig& rig = TheRig();
  Peer& peer = rig.peer;
  peer.Configure(static_cast<uint8_t>((mode >> 2) & 3), mode & 0x10, kPeerStMin[mode >> 5]);
  const uint32_t h = rig.Begin(release);
  if (h == OXEL_INVALID_HANDLE)
    return 0;

  const Run run{h, &peer, release, oneRequester && !release};
  {
    // Bounds every request however the parameters and the peer make it wait
    // (1000 ms for a consecutive frame that never comes): a stop every
    // millisecond once the budget is spent, until every thread has finished.
    const oxelfuzz::Stopper stopper(h, kBudget);
    TheWorkers().RunAll(run, work);
  }
  rig.End(release);
  return 0;
}
