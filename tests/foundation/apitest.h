// SPDX-License-Identifier: MIT
// Helpers of the tests that drive the exported functions and read the log
// lines they write.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "oxel.h"
#include "testsupport.h"

namespace apitest {

using oxeltest::LogCapture;
using oxeltest::Recorder;

inline const std::string kBanner = "================= Logging =================";

// The captured lines from index `from` on.
inline std::vector<std::string> LinesFrom(const LogCapture& log, size_t from) {
  auto lines = log.Lines();
  if (from >= lines.size())
    return {};
  return {lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end()};
}

// The "0x..." of the last "create instance" line, or "" when there is none.
inline std::string LastCreatedId(const LogCapture& log) {
  static const std::regex create("^create instance (0x[0-9a-f]+)$");
  std::string id;
  for (const auto& line : log.Lines()) {
    std::smatch m;
    if (std::regex_match(line, m, create))
      id = m[1];
  }
  return id;
}

// The lines of one instance ("instance <id>, ..."), without that prefix.
inline std::vector<std::string> InstanceLines(const std::vector<std::string>& lines,
                                              const std::string& id) {
  const std::string prefix = "instance " + id + ", ";
  std::vector<std::string> out;
  for (const auto& line : lines)
    if (line.compare(0, prefix.size(), prefix) == 0)
      out.push_back(line.substr(prefix.size()));
  return out;
}

// One of each record a host passes in, with recognisable contents, so that
// any write by the library shows in a byte comparison.
struct Records {
  _OXEL_REQUEST request;
  _OXEL_RESPONSE response;
  _OXEL_FRAME frame;
  _OXEL_SESSION_PARAM session;
  _OXEL_TRANS_PARAM trans;
  _OXEL_ADDRESS_PARAM address;
  _OXEL_TESTER_PRESENT_PARAM tester;
  uint8_t data[2];
};

inline bool SameBytes(const Records& a, const Records& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Heap-allocated so that request.data stays valid while the test runs.
inline std::unique_ptr<Records> MakeRecords() {
  auto r = std::make_unique<Records>();
  std::memset(r.get(), 0, sizeof *r);
  r->data[0] = 0xF1;
  r->data[1] = 0x90;
  r->request.src = 0x7E0;
  r->request.dst = 0x7E8;
  r->request.sid = 0x22;
  r->request.data = r->data;
  r->request.data_len = 2;
  const auto pattern = oxeltest::Pattern(sizeof r->response, 0xA0);
  std::memcpy(&r->response, pattern.data(), pattern.size());
  r->frame = oxeltest::MakeFrame(0x7E8, {0x05, 0x62, 0xF1, 0x90, 0x12, 0x34});
  r->session = oxeltest::SessionParam(10, 10);
  r->trans = oxeltest::TransParam();
  r->address.src = 0x7E0;
  r->address.dst = 0x7E8;
  r->address.frame_type = 0xAA; // a live instance overwrites these two
  r->address.max_frame_len = 0xBB;
  r->tester.src = 0x7DF;
  r->tester.period_ms = 1000;
  return r;
}

// One exported call with the instance lines it must write (without the
// "instance 0x..., " prefix).
struct Step {
  const char* name;
  std::function<void(uint32_t handle, Records& records, Recorder& recorder)> call;
  std::vector<std::string> lines;
};

// Runs the steps on one instance and checks after each one that exactly its
// lines were added for that instance.
inline void RunSteps(uint32_t handle, const std::string& id, const LogCapture& log,
                     const std::vector<Step>& steps, Records& records, Recorder& recorder) {
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const size_t before = log.Lines().size();
    step.call(handle, records, recorder);
    EXPECT_EQ(InstanceLines(LinesFrom(log, before), id), step.lines);
  }
}

} // namespace apitest
