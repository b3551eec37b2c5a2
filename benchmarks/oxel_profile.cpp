// SPDX-License-Identifier: MIT
// A fixed amount of one kind of traffic, without timing, for instruction
// counts and hot spots under callgrind (benchmarks/profile.sh):
//
//   oxel_profile CASE COUNT [log]
//
// CASE: onreceive (COUNT accepted frames pushed by the host), recv-can /
// recv-fd (COUNT long responses, 4095 bytes / 64 KiB, received),
// send-can / send-fd (COUNT long requests sent, peer block size 0),
// send-can-bs8 / send-fd-bs8 (the same with block size 8), roundtrip (COUNT
// single-frame exchanges with OXEL_OPTION_EVENT_WAIT). With "log" the log
// writes to a temporary file. Prints the number of frames on the bus, so
// that the difference of two runs (COUNT and 0) divided by it is the cost of
// one frame.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "benchsupport.h"

using namespace oxelbench;

namespace {

uint64_t Receive(bool fd, int count) {
  Instance inst(fd, OXEL_OPTION_EVENT_WAIT);
  LongAnswer exchange(inst, fd);
  for (int i = 0; i < count; ++i) {
    if (!exchange.Run()) {
      std::fprintf(stderr, "wrong response\n");
      std::exit(1);
    }
  }
  return inst.peer.sent + inst.peer.pushed;
}

uint64_t Send(bool fd, uint8_t bs, int count) {
  Instance inst(fd, 0);
  LongRequest exchange(inst, fd, bs);
  for (int i = 0; i < count; ++i) {
    if (!exchange.Run()) {
      std::fprintf(stderr, "request not sent\n");
      std::exit(1);
    }
  }
  return inst.peer.sent + inst.peer.pushed;
}

uint64_t PushFrames(int count) {
  Instance inst(false, 0);
  OXEL_StartAloneFlowControl(inst.handle, kRequestId, kResponseId);
  const _OXEL_FRAME cf = Frame(kResponseId, {0x21, 1, 2, 3, 4, 5, 6, 7}, 0);
  const _OXEL_FRAME ff = Frame(kResponseId, {0x10, 0x14, 1, 2, 3, 4, 5, 6}, 0);
  for (int i = 0; i < count; ++i)
    OXEL_OnReceive(inst.handle, &cf);
  OXEL_OnReceive(inst.handle, &ff);
  inst.peer.WaitFlowControls(1, std::chrono::milliseconds(60000));
  OXEL_StopAloneFlowControl(inst.handle);
  return static_cast<uint64_t>(count);
}

uint64_t RoundTrip(int count) {
  Instance inst(false, OXEL_OPTION_EVENT_WAIT);
  ShortAnswer exchange(inst);
  for (int i = 0; i < count; ++i)
    exchange.Run();
  return inst.peer.sent + inst.peer.pushed;
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s CASE COUNT [log]\n", argv[0]);
    return 2;
  }
  const std::string what = argv[1];
  const int count = std::atoi(argv[2]);
  const bool log = argc > 3 && std::string(argv[3]) == "log";
  uint64_t frames = 0;
  {
    LogMode mode(log);
    if (what == "onreceive")
      frames = PushFrames(count);
    else if (what == "recv-can" || what == "recv-fd")
      frames = Receive(what == "recv-fd", count);
    else if (what == "send-can" || what == "send-fd")
      frames = Send(what == "send-fd", 0, count);
    else if (what == "send-can-bs8" || what == "send-fd-bs8")
      frames = Send(what == "send-fd-bs8", 8, count);
    else if (what == "roundtrip")
      frames = RoundTrip(count);
    else {
      std::fprintf(stderr, "unknown case %s\n", what.c_str());
      return 2;
    }
  }
  RemoveLogFile();
  std::printf("frames %llu\n", static_cast<unsigned long long>(frames));
  return 0;
}
