// SPDX-License-Identifier: MIT
#include "commands/reportrecords.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "analysis/decode.h"
#include "base/dids.h"
#include "base/dtc.h"
#include "base/names.h"
#include "base/output.h"
#include "session/report.h"

namespace oxeltool {

namespace {

constexpr size_t kHexBytes = 24; // bytes of a message shown in its row

std::string ShortHex(const std::vector<uint8_t>& m) {
  const size_t n = std::min(m.size(), kHexBytes);
  return Hex(m.data(), n) + (m.size() > n ? " ... (" + std::to_string(m.size()) + " bytes)" : "");
}

uint32_t Be(const std::vector<uint8_t>& m, size_t at, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n && at + i < m.size(); ++i)
    v = v << 8 | m[at + i];
  return v;
}

std::string Hex16(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%04X", v);
  return b;
}

// "F190 VIN", or "F190" for an identifier the DID table does not know.
std::string DidText(uint16_t did) {
  const DidInfo* info = ActiveDids().Find(did);
  return Hex16(did) + (info != nullptr ? " " + info->name : "");
}

// "DID F190 VIN, F18C ECUSerialNumber": the identifiers a request of 22
// names; with a positive answer their values as the DID table reads them
// (and surplus bytes as such), as request and decode show them.
std::string Dids(const std::vector<uint8_t>& q, const std::vector<uint8_t>& a) {
  std::string s;
  for (const std::string& line : DescribeReadAnswer(a, ActiveDids(), q))
    s += (s.empty() ? "DID " : "; ") + line;
  if (!s.empty())
    return s;
  for (size_t i = 1; i + 1 < q.size() && i < 33; i += 2)
    s += (s.empty() ? "DID " : ", ") + DidText(static_cast<uint16_t>(Be(q, i, 2)));
  return s;
}

// The DTCs of a 19 answer (and a 54's confirmation), as the dtc command
// shows them.
std::string Dtcs(const std::vector<uint8_t>& a) {
  const auto report = DecodeDtcAnswer(a, &ActiveDids());
  if (!report)
    return "";
  std::string s;
  for (const std::string& line : DescribeDtcReport(*report, &ActiveDids()))
    s += (s.empty() ? "" : "; ") + line;
  return s;
}

// Address and size of 34 / 35 by their format byte.
std::string MemoryRange(const std::vector<uint8_t>& m) {
  if (m.size() < 3)
    return "";
  const size_t sizeLen = m[2] >> 4, addrLen = m[2] & 0x0F;
  if (addrLen == 0 || sizeLen == 0 || addrLen > 4 || sizeLen > 4 ||
      m.size() < 3 + addrLen + sizeLen)
    return "";
  char b[64];
  std::snprintf(b, sizeof b, "address 0x%X, %u bytes", Be(m, 3, addrLen),
                Be(m, 3 + addrLen, sizeLen));
  return b;
}

// What a reader wants to know of a request beyond its service, with what
// its answer a (empty: none) says.
std::string Detail(const std::vector<uint8_t>& q, const std::vector<uint8_t>& a) {
  switch (q[0]) {
  case 0x22:
    return Dids(q, a);
  case 0x2E:
    return q.size() >= 3 ? "DID " + DidText(static_cast<uint16_t>(Be(q, 1, 2))) : "";
  case 0x31:
    return q.size() >= 4 ? "routine " + Hex16(Be(q, 2, 2)) : "";
  case 0x34:
  case 0x35:
    return MemoryRange(q);
  case 0x36:
    return q.size() >= 2 ? "block " + std::to_string(q[1]) + ", " + std::to_string(q.size() - 2) +
                               " data bytes"
                         : "";
  case 0x19:
  case 0x14:
    return Dtcs(a);
  default:
    return "";
  }
}

std::string AnswerKind(const std::vector<uint8_t>& m) {
  if (IsPending(m))
    return "pending";
  return RoleOf(m) == MessageRole::Positive ? "positive" : "negative";
}

std::string MsOrNull(const TraceExchange& e, const TraceMessage* answer) {
  return answer != nullptr ? Number(AnswerMs(e, *answer)) : "null";
}

std::string MessageJson(const TraceMessage& m, int64_t originUs) {
  std::string s = "{\"t\":" + Seconds(m.startUs - originUs) +
                  ",\"end\":" + Seconds(m.endUs - originUs) +
                  ",\"line\":" + std::to_string(m.startLine) +
                  ",\"id\":" + JsonString(AddressedIdText(m.id, m.extended, m.address)) +
                  ",\"link\":" + JsonString(m.link) + ",\"len\":" + std::to_string(m.bytes.size()) +
                  ",\"hex\":" + JsonString(ShortHex(m.bytes));
  if (!m.tester) {
    s += ",\"kind\":" + JsonString(AnswerKind(m.bytes));
    if (RoleOf(m.bytes) == MessageRole::Negative)
      s += ",\"nrc\":" + JsonString(NrcName(m.bytes[2]));
  }
  return s;
}

// An answer with its own time to answer and what it says: each ECU's of
// a functional request.
std::string AnswerJson(const TraceExchange& e, const TraceMessage& a, int64_t originUs) {
  const bool final = !IsPending(a.bytes);
  return MessageJson(a, originUs) + ",\"ms\":" + MsOrNull(e, &a) + ",\"detail\":" +
         JsonString(final && RoleOf(a.bytes) == MessageRole::Positive
                        ? Detail(e.request.bytes, a.bytes)
                        : "") +
         "}";
}

const char* KindText(isotp::FrameKind kind) {
  switch (kind) {
  case isotp::FrameKind::Single:
    return "SF";
  case isotp::FrameKind::First:
    return "FF";
  case isotp::FrameKind::Consecutive:
    return "CF";
  case isotp::FrameKind::FlowControl:
    return "FC";
  default:
    return "?";
  }
}

void AppendHex(std::string& out, const uint8_t* data, size_t len) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < len; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0x0F];
  }
}

// A frame of the exchange and the message it is listed with.
struct ListedFrame {
  const TraceFrame* frame;
  const TraceMessage* message;
};

// The latest frame time of each connection so far: the request's frames,
// and per ECU its answers' (their flow control included). The frame before
// an ECU's frame is the latest of its own and the request's; that makes the
// gap of an answer's first frame its time to answer. A list, not a map: a
// functional request reaches a handful of ECUs.
class ConnectionClock {
public:
  static constexpr int64_t kNone = INT64_MIN;
  // The gap to the frame before f in us (kNone: the first of the exchange).
  int64_t Gap(const ListedFrame& f, bool request) const {
    int64_t before = request_;
    if (!request)
      for (const auto& [link, us] : ecus_)
        if (*link == f.message->link)
          before = std::max(before, us);
    return before == kNone ? kNone : f.frame->us - before;
  }
  void Note(const ListedFrame& f, bool request) {
    if (request) {
      request_ = f.frame->us;
      return;
    }
    for (auto& [link, us] : ecus_)
      if (*link == f.message->link) {
        us = f.frame->us;
        return;
      }
    ecus_.emplace_back(&f.message->link, f.frame->us);
  }

private:
  int64_t request_ = kNone;
  std::vector<std::pair<const std::string*, int64_t>> ecus_;
};

// Its frames in line order (the time order of a trace), each
// [us after the request's first frame, identifier, kind, data,
//  gap in us to the frame before it on its connection or null,
//  and, for a frame of the ECU that was checked, the rule and its limit in ms].
std::string FramesJson(const TraceExchange& e) {
  std::vector<ListedFrame> all;
  for (const TraceFrame& f : e.request.frameList)
    all.push_back({&f, &e.request});
  for (const TraceMessage& a : e.answers)
    for (const TraceFrame& f : a.frameList)
      all.push_back({&f, &a});
  std::sort(all.begin(), all.end(), [](const ListedFrame& a, const ListedFrame& b) {
    return a.frame->line < b.frame->line;
  });
  ConnectionClock clock;
  std::string out;
  out.reserve(all.size() * 40);
  for (const ListedFrame& f : all) {
    const bool request = f.message == &e.request;
    const int64_t gap = clock.Gap(f, request);
    clock.Note(f, request);
    out += out.empty() ? "[" : ",[";
    out += std::to_string(f.frame->us - e.request.startUs);
    out += ",\"" + IdText(f.frame->id, f.frame->extended) + "\",\"";
    out += KindText(f.frame->kind);
    out += "\",\"";
    AppendHex(out, f.frame->data.data(), f.frame->len);
    out += "\",";
    out += gap != ConnectionClock::kNone ? std::to_string(gap) : "null";
    if (f.frame->check.rule != nullptr)
      out += std::string(",\"") + f.frame->check.rule + "\"," + Number(f.frame->check.limitMs);
    out += "]";
  }
  return "[" + out + "]";
}

// Frames of the exchange beyond those listed (a message past kMaxListedFrames).
size_t FramesNotListed(const TraceExchange& e) {
  auto beyond = [](const TraceMessage& m) {
    return m.wireFrames > m.frameList.size() ? m.wireFrames - m.frameList.size() : 0;
  };
  size_t n = beyond(e.request);
  for (const TraceMessage& a : e.answers)
    n += beyond(a);
  return n;
}

} // namespace

std::string Seconds(int64_t us) {
  char b[32];
  std::snprintf(b, sizeof b, "%.6f", static_cast<double>(us) / 1e6);
  return b;
}

std::string Number(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.3f", v);
  return b;
}

const TraceMessage* FirstFinal(const TraceExchange& e) {
  for (const TraceMessage& a : e.answers)
    if (!IsPending(a.bytes))
      return &a;
  return nullptr;
}

std::string ExchangeOutcome(const TraceExchange& e) {
  bool positive = false;
  for (const TraceMessage& a : e.answers)
    if (!IsPending(a.bytes) && RoleOf(a.bytes) != MessageRole::Positive)
      return "negative";
    else if (!IsPending(a.bytes))
      positive = true;
  if (positive)
    return "positive";
  return e.suppressed ? "suppressed" : "unanswered";
}

double AnswerMs(const TraceExchange& e, const TraceMessage& answer) {
  return static_cast<double>(TimeToAnswerUs(e.request, answer)) / 1000.0;
}

std::string ExchangeJson(const TraceExchange& e, int64_t originUs, unsigned transfer) {
  std::string answers;
  for (const auto& a : e.answers)
    answers += (answers.empty() ? "" : ",") + AnswerJson(e, a, originUs);
  // One ECU's value is not a functional request's: each answer has its own.
  const TraceMessage* first = FirstFinal(e);
  const std::vector<uint8_t> none;
  const std::string detail =
      Detail(e.request.bytes, first != nullptr && !e.functional ? first->bytes : none);
  std::string s = "{\"n\":" + std::to_string(e.number) + ",\"link\":" + JsonString(e.link) +
                  ",\"functional\":" + (e.functional ? "true" : "false") +
                  ",\"suppressed\":" + (e.suppressed ? "true" : "false") +
                  ",\"service\":" + JsonString(ServiceName(e.request.bytes[0])) +
                  ",\"request\":" + MessageJson(e.request, originUs) + "},\"answers\":[" + answers +
                  "]" + ",\"outcome\":" + JsonString(ExchangeOutcome(e)) +
                  ",\"ms\":" + MsOrNull(e, first) + ",\"detail\":" + JsonString(detail);
  if (transfer != 0)
    s += ",\"transfer\":" + std::to_string(transfer);
  if (!e.request.frameList.empty())
    s += ",\"frames\":" + FramesJson(e);
  if (const size_t beyond = FramesNotListed(e); beyond != 0 && !e.request.frameList.empty())
    s += ",\"framesNotListed\":" + std::to_string(beyond);
  return s + "}";
}

} // namespace oxeltool
