// SPDX-License-Identifier: MIT
// The ratio to the ISO-TP limit of the traffic in a candump trace that
// oxeltool wrote on the paced simulated bus (--trace with --bitrate): the
// time from the start of its first frame to the end of its last, over the
// sum of the frame times of all its frames (the limit: every frame of both
// sides back to back). The paced bus stamps each frame at the end of its
// time on the wire, so the trace holds the bus's own schedule.
//   paced_trace_ratio TRACE NOMINAL_BITRATE [DATA_BITRATE]
// Prints: frames, limit_s, wire_s, ratio.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "analysis/trace.h"
#include "pacedbus.h"

namespace {

_OXEL_FRAME FrameOf(const oxeltool::TraceLine& line) {
  _OXEL_FRAME f;
  std::memset(&f, 0, sizeof f);
  f.id = line.id;
  f.type = line.fd ? 1 : 0;
  f.len = static_cast<uint8_t>(std::min<size_t>(line.data.size(), sizeof f.data));
  std::memcpy(f.data, line.data.data(), f.len);
  return f;
}

double Seconds(const oxeltool::TraceLine& line) {
  return static_cast<double>(line.seconds) + line.micros / 1e6;
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s TRACE NOMINAL_BITRATE [DATA_BITRATE]\n", argv[0]);
    return 2;
  }
  simecu::BitTiming timing;
  timing.nominalBitrate = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  timing.dataBitrate = argc > 3 ? static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)) : 0;
  std::ifstream in(argv[1]);
  std::string text;
  std::chrono::nanoseconds limit{0};
  double firstStart = 0;
  double lastEnd = 0;
  size_t frames = 0;
  while (std::getline(in, text)) {
    const auto line = oxeltool::ParseTraceLine(text);
    if (!line)
      continue;
    const _OXEL_FRAME f = FrameOf(*line);
    const std::chrono::nanoseconds time = simecu::FrameTime(f, timing);
    if (frames++ == 0)
      firstStart = Seconds(*line) - std::chrono::duration<double>(time).count();
    lastEnd = Seconds(*line);
    limit += time;
  }
  if (frames == 0) {
    std::fprintf(stderr, "no frames in %s\n", argv[1]);
    return 1;
  }
  const double limitS = std::chrono::duration<double>(limit).count();
  const double wireS = lastEnd - firstStart;
  std::printf("frames %zu limit_s %.6f wire_s %.6f ratio %.4f\n", frames, limitS, wireS,
              wireS / limitS);
  return 0;
}
