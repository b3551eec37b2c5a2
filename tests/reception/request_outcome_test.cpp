// SPDX-License-Identifier: MIT
// The outcomes of OXEL_Request as a host sees them: the whole 19-byte
// response record (pre-filled with 0xA5, so every byte must be written), the
// time the exchange took, and its log lines. Every case runs twice, polling
// and with OXEL_OPTION_EVENT_WAIT; the outcomes must not differ.
#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "peer.h"

namespace rxtest {
namespace {

using Reply = Bench::Reply;

// Marks a row without a lower time bound: the test compares minMs with it and skips only the lower
// check, so maxMs still applies. Real lower bounds in the table are zero or more, so none of them
// can be mistaken for it.
constexpr double kNoBound = -1.0;

// One request and what must come of it. A row names only what differs from
// an ordinary request (P2 1000 ms, P2* 5000 ms, no options, a transmit
// handler that takes every frame, answered within 500 ms).
struct OutcomeCase {
  // The request.
  const char* name = "";
  // The request's service id; a positive answer carries this value plus 0x40, so 0x22 is answered
  // by 0x62.
  uint8_t sid = 0;
  Bytes data;
  uint8_t sups = 0;
  // Such a row goes through RequestRaw with a hand-made record, so its data and sups fields are
  // not used.
  bool nullData = false; // request.data null with data_len 5
  // Left empty, the frame's bytes are not compared; only its identifier is.
  Bytes requestFrame;    // exactly what the request frame must be, when given
  // The tester's settings and the host.
  uint16_t requestTimeout = 1000;
  uint16_t pendingTimeout = 5000;
  // The test ORs the wait-mode bit into these, so a row lists only the options it is about.
  uint8_t options = 0;
  // Nonzero makes the send fail. It applies to transmit call 0 only; later calls, such as our flow
  // control frame, get 0.
  uint32_t sendResult = 0; // the callback's result for the request
  bool handler = true;     // a transmit handler is installed
  bool stopBefore = false; // OXEL_Stop before the request
  // The peer's replies to transmit calls 0, 1, ...
  std::vector<std::vector<Reply>> script;
  // The outcome.
  _OXEL_RESPONSE expected{}; // data pointer filled in when data is expected
  // When empty, the expected record is compared exactly as the row gave it, data pointer and
  // length included.
  Bytes expectedData;        // bytes at data for a positive answer
  // The lower bound is inclusive, the upper one exclusive. The default upper bound of 500 ms is
  // half the default request timeout, so an answer noticed only when the wait runs out fails the
  // row.
  double minMs = 0;          // bounds of the time from the send to the return
  double maxMs = 500;
  // Each text must be counted exactly once, so a fragment that also occurs in another log line
  // fails the row just as a missing one does.
  std::vector<std::string> lines;  // log lines that must be there
  std::vector<std::string> absent; // texts no line may contain

  // Like the setters below it returns the row itself, so calls chain on the temporary from
  // Request(). The chain ends in an lvalue, which push_back copies before the temporary dies.
  OutcomeCase& Suppressed() {
    sups = 1;
    return *this;
  }
  OutcomeCase& NullData() {
    nullData = true;
    return *this;
  }
  OutcomeCase& RequestFrame(Bytes frame) {
    requestFrame = std::move(frame);
    return *this;
  }
  // Both limits are in milliseconds: p2 holds until a matching 78 is examined, p2Star from then
  // on.
  OutcomeCase& Timeouts(uint16_t p2, uint16_t p2Star) {
    requestTimeout = p2;
    pendingTimeout = p2Star;
    return *this;
  }
  OutcomeCase& Options(uint8_t bits) {
    options = bits;
    return *this;
  }
  OutcomeCase& SendResult(uint32_t result) {
    sendResult = result;
    return *this;
  }
  OutcomeCase& NoTransmitHandler() {
    handler = false;
    return *this;
  }
  OutcomeCase& StopBefore() {
    stopBefore = true;
    return *this;
  }
  // The outer index is the transmit call that triggers the replies; each reply is a delay in
  // milliseconds and a frame. In positive_with_data call 0 is the request and gets the first
  // frame, call 1 is our flow control and gets both consecutive frames. Delays count from the
  // triggering call, not from the previous reply.
  OutcomeCase& Peer(std::vector<std::vector<Reply>> replies) {
    script = std::move(replies);
    return *this;
  }
  // Give the bytes without the response sid. The record's data pointer and length are filled in by
  // the test, because the address is known only after the request returns.
  OutcomeCase& Expect(const _OXEL_RESPONSE& record, Bytes bytes = {}) {
    expected = record;
    expectedData = std::move(bytes);
    return *this;
  }
  // Timeout rows ask for one millisecond more than the limit, for example 51 for a limit of 50, so
  // a wait that gives up on the limit itself fails.
  OutcomeCase& Within(double min, double max) {
    minMs = min;
    maxMs = max;
    return *this;
  }
  OutcomeCase& Lines(std::vector<std::string> texts) {
    lines = std::move(texts);
    return *this;
  }
  OutcomeCase& Absent(std::vector<std::string> texts) {
    absent = std::move(texts);
    return *this;
  }
};

// Starts a row with the defaults of OutcomeCase; the setters then change what differs. The name
// becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
OutcomeCase Request(const char* name, uint8_t sid, Bytes data) {
  OutcomeCase c;
  c.name = name;
  c.sid = sid;
  c.data = std::move(data);
  return c;
}

// Googletest finds this by argument-dependent lookup, so a failing parameter is shown by its name
// instead of a dump of its bytes.
void PrintTo(const OutcomeCase& c, std::ostream* os) {
  *os << c.name;
}

// Takes the sid of the response, not of the request: pass 0x62 for a request with 0x22.
_OXEL_RESPONSE Positive(uint8_t responseSid) {
  return Record(OXEL_STATUS_OK, 1, responseSid);
}

// With the three bytes 62 F1 90 before it the answer is 20 bytes long, which takes a first frame
// with 6 bytes and two consecutive frames with 7 each.
const Bytes kVin = Pattern(17, 0x41);

std::vector<OutcomeCase> Cases() {
  const std::string timeoutLine = "wait for response frame timeout";
  const Bytes answer = Concat({{0x62, 0xF1, 0x90}, kVin});
  const auto seg = Segment(answer);
  std::vector<OutcomeCase> cases;

  // Positive answers.
  cases.push_back(Request("positive_with_data", 0x22, {0xF1, 0x90})
                      .Peer({{{0, seg[0]}}, {{0, seg[1]}, {0, seg[2]}}})
                      .Expect(Positive(0x62), Concat({{0xF1, 0x90}, kVin}))
                      .Lines({"start request, src=7E0, dst=7E8, sid=22, sups=0",
                              "end request, src=7E0, dst=7E8, sid=22, response=OK",
                              "CANTransport Rx: " + Hex(answer)})
                      .Absent({timeoutLine}));
  cases.push_back(Request("positive_sid_alone", 0x3E, {})
                      .Peer({{{0, {0x01, 0x7E}}}})
                      .RequestFrame({0x01, 0x3E})
                      .Expect(Positive(0x7E))
                      .Lines({"end request, src=7E0, dst=7E8, sid=3E, response=OK"})
                      .Absent({timeoutLine}));
  // Negative answers.
  cases.push_back(Request("negative", 0x22, {0xF1, 0x90})
                      .Peer({{{0, {0x03, 0x7F, 0x22, 0x31}}}})
                      .Expect(NegativeRecord(0x22, 0x31))
                      .Lines({"end request, src=7E0, dst=7E8, sid=22, response=OK"})
                      .Absent({timeoutLine}));
  // Response pending: the limit becomes pending_timeout from the moment the
  // 78 is examined, so an answer long after request_timeout still counts.
  cases.push_back(Request("pending_then_positive", 0x22, {0xF1, 0x90})
                      .Timeouts(50, 400)
                      .Peer({{{0, {0x03, 0x7F, 0x22, 0x78}}, {250, {0x03, 0x62, 0xF1, 0x90}}}})
                      .Expect(Positive(0x62), {0xF1, 0x90})
                      .Within(250, 1500)
                      .Lines({"response=OK"})
                      .Absent({timeoutLine}));
  cases.push_back(Request("pending_chain", 0x31, {0x01, 0xFF, 0x00})
                      .Timeouts(50, 200)
                      .Peer({{{0, {0x03, 0x7F, 0x31, 0x78}},
                              {100, {0x03, 0x7F, 0x31, 0x78}},
                              {200, {0x03, 0x7F, 0x31, 0x78}},
                              {300, {0x03, 0x7F, 0x31, 0x78}},
                              {400, {0x04, 0x71, 0x01, 0xFF, 0x00}}}})
                      .Expect(Positive(0x71), {0x01, 0xFF, 0x00})
                      .Within(400, 2000)
                      .Lines({"response=OK"})
                      .Absent({timeoutLine}));
  cases.push_back(Request("pending_then_negative", 0x22, {0xF1, 0x90})
                      .Timeouts(50, 400)
                      .Peer({{{0, {0x03, 0x7F, 0x22, 0x78}}, {100, {0x03, 0x7F, 0x22, 0x22}}}})
                      .Expect(NegativeRecord(0x22, 0x22))
                      .Within(100, 1500)
                      .Lines({"response=OK"})
                      .Absent({timeoutLine}));
  // A pending answer for another service does not extend the wait.
  cases.push_back(Request("pending_other_service_keeps_limit", 0x22, {0xF1, 0x90})
                      .Timeouts(100, 3000)
                      .Peer({{{0, {0x03, 0x7F, 0x10, 0x78}}}})
                      .Expect(Record(OXEL_STATUS_TIMEOUT))
                      .Within(101, 1000)
                      .Lines({"wait for response frame timeout 100ms", "response=timeout"}));
  cases.push_back(Request("pending_timeout_in_line", 0x22, {0xF1, 0x90})
                      .Timeouts(50, 300)
                      .Peer({{{0, {0x03, 0x7F, 0x22, 0x78}}}})
                      .Expect(Record(OXEL_STATUS_TIMEOUT))
                      .Within(301, 1500)
                      .Lines({"wait for response frame timeout 300ms", "response=timeout"})
                      .Absent({"timeout 50ms"}));
  // Negative answers for another service: dropped, unless ANY_NRC.
  cases.push_back(Request("other_nrc_dropped", 0x22, {0xF1, 0x90})
                      .Peer({{{0, {0x03, 0x7F, 0x10, 0x31}}, {0, {0x03, 0x62, 0xF1, 0x90}}}})
                      .Expect(Positive(0x62), {0xF1, 0x90})
                      .Lines({"response=OK"})
                      .Absent({timeoutLine}));
  cases.push_back(Request("other_nrc_alone_times_out", 0x22, {0xF1, 0x90})
                      .Timeouts(50, 5000)
                      .Peer({{{0, {0x03, 0x7F, 0x10, 0x31}}}})
                      .Expect(Record(OXEL_STATUS_TIMEOUT))
                      .Within(51, 1000)
                      .Lines({"wait for response frame timeout 50ms", "response=timeout"}));
  cases.push_back(Request("other_nrc_taken_with_any_nrc", 0x22, {0xF1, 0x90})
                      .Options(OXEL_OPTION_ANY_NRC)
                      .Peer({{{0, {0x03, 0x7F, 0x10, 0x31}}, {0, {0x03, 0x62, 0xF1, 0x90}}}})
                      .Expect(NegativeRecord(0x10, 0x31))
                      .Lines({"response=OK"})
                      .Absent({timeoutLine}));
  // Too short to be a negative answer.
  cases.push_back(Request("negative_two_bytes_dropped", 0x22, {0xF1, 0x90})
                      .Options(OXEL_OPTION_ANY_NRC)
                      .Peer({{{0, {0x02, 0x7F, 0x22}}, {0, {0x03, 0x62, 0xF1, 0x90}}}})
                      .Expect(Positive(0x62), {0xF1, 0x90})
                      .Lines({"response=OK"})
                      .Absent({timeoutLine}));
  // Unrelated positive answers are not the answer.
  cases.push_back(Request("unrelated_positive_dropped", 0x22, {0xF1, 0x90})
                      .Peer({{{0, {0x02, 0x50, 0x03}}, {0, {0x03, 0x62, 0xF1, 0x90}}}})
                      .Expect(Positive(0x62), {0xF1, 0x90})
                      .Lines({"response=OK"})
                      .Absent({timeoutLine}));
  // 0xC0 + 0x40 does not wrap to 0x00: a message 00 is not its answer.
  cases.push_back(
      Request("sid_C0_never_positive", 0xC0, {})
          .Peer({{{0, {0x01, 0x00}}, {0, {0x02, 0x00, 0x01}}, {0, {0x03, 0x7F, 0xC0, 0x11}}}})
          .Expect(NegativeRecord(0xC0, 0x11))
          .Lines({"response=OK"})
          .Absent({timeoutLine}));
  // Suppressed responses.
  cases.push_back(
      Request("suppressed_returns_at_once", 0x3E, {0x80})
          .Suppressed()
          .Timeouts(2000, 5000)
          .Peer({{{0, {0x02, 0x7E, 0x00}}}})
          .Expect(Record(OXEL_STATUS_SUPPRESS_RESPONSE))
          .Lines({"start request, src=7E0, dst=7E8, sid=3E, sups=1", "response=suppress response"})
          .Absent({timeoutLine}));
  cases.push_back(Request("suppressed_wait_no_answer", 0x3E, {0x80})
                      .Suppressed()
                      .Timeouts(50, 5000)
                      .Options(OXEL_OPTION_WAIT_SUPPRESSED)
                      .Expect(Record(OXEL_STATUS_SUPPRESS_RESPONSE))
                      .Within(51, 1000)
                      .Lines({"response=suppress response"})
                      .Absent({timeoutLine}));
  cases.push_back(Request("suppressed_wait_answer", 0x31, {0x81, 0x02})
                      .Suppressed()
                      .Options(OXEL_OPTION_WAIT_SUPPRESSED)
                      .Peer({{{0, {0x03, 0x71, 0x81, 0x02}}}})
                      .Expect(Positive(0x71), {0x81, 0x02})
                      .Lines({"response=OK"})
                      .Absent({timeoutLine}));
  cases.push_back(Request("suppressed_wait_negative", 0x31, {0x81, 0x02})
                      .Suppressed()
                      .Options(OXEL_OPTION_WAIT_SUPPRESSED)
                      .Peer({{{0, {0x03, 0x7F, 0x31, 0x13}}}})
                      .Expect(NegativeRecord(0x31, 0x13))
                      .Lines({"response=OK"})
                      .Absent({timeoutLine}));
  // Timeouts.
  cases.push_back(Request("no_answer", 0x22, {0xF1, 0x90})
                      .Timeouts(50, 5000)
                      .Expect(Record(OXEL_STATUS_TIMEOUT))
                      .Within(51, 1000)
                      .Lines({"wait for response frame timeout 50ms", "response=timeout"}));
  cases.push_back(Request("zero_timeout", 0x22, {0xF1, 0x90})
                      .Timeouts(0, 5000)
                      .Expect(Record(OXEL_STATUS_TIMEOUT))
                      .Within(1, 1000)
                      .Lines({"wait for response frame timeout 0ms"}));
  // pending_timeout 0: the wait ends at the first response-pending answer,
  // long before request_timeout.
  cases.push_back(Request("zero_pending_timeout", 0x22, {0xF1, 0x90})
                      .Timeouts(1000, 0)
                      .Peer({{{0, {0x03, 0x7F, 0x22, 0x78}}, {300, {0x03, 0x62, 0xF1, 0x90}}}})
                      .Expect(Record(OXEL_STATUS_TIMEOUT))
                      .Within(kNoBound, 250)
                      .Lines({"wait for response frame timeout 0ms", "response=timeout"}));
  // Consecutive frames stop coming: 1000 ms whatever request_timeout says.
  cases.push_back(Request("consecutive_frames_stall", 0x22, {0xF1, 0x90})
                      .Timeouts(5000, 5000)
                      .Peer({{{0, seg[0]}}})
                      .Expect(Record(OXEL_STATUS_TIMEOUT))
                      .Within(1001, 3000)
                      .Lines({"wait for consecutive frame timeout 1000ms", "response=timeout"})
                      .Absent({timeoutLine}));
  // Send failures.
  cases.push_back(Request("request_send_fails", 0x22, {0xF1, 0x90})
                      .SendResult(7)
                      .Peer({{{0, {0x03, 0x62, 0xF1, 0x90}}}})
                      .Expect(Record(OXEL_STATUS_SEND_FAIL))
                      .Lines({"Client Tx 1 failed", "response=send fail"})
                      .Absent({timeoutLine}));
  cases.push_back(Request("no_transmit_handler", 0x22, {0xF1, 0x90})
                      .NoTransmitHandler()
                      .Expect(Record(OXEL_STATUS_SEND_FAIL))
                      .Within(kNoBound, 500)
                      .Lines({"[ERR] no client transmittor!", "response=send fail"})
                      .Absent({timeoutLine}));
  // Request shapes.
  cases.push_back(Request("null_data_sends_sid_alone", 0x3E, {})
                      .NullData()
                      .Peer({{{0, {0x02, 0x7E, 0x00}}}})
                      .RequestFrame({0x01, 0x3E})
                      .Expect(Positive(0x7E), {0x00})
                      .Lines({"response=OK"}));
  cases.push_back(Request("stop_before_request_has_no_effect", 0x22, {0xF1, 0x90})
                      .StopBefore()
                      .Peer({{{0, {0x03, 0x62, 0xF1, 0x90}}}})
                      .RequestFrame({0x03, 0x22, 0xF1, 0x90})
                      .Expect(Positive(0x62), {0xF1, 0x90})
                      .Lines({"stop instances", "response=OK"})
                      .Absent({"response=cancel"}));
  return cases;
}

using OutcomeParam = std::tuple<OutcomeCase, uint8_t>; // case, extra option bits

class RequestOutcome : public ::testing::TestWithParam<OutcomeParam> {};

// The replies must be registered before the request, because the transmit callback triggers them
// while the request call is still blocking. Checks on record, frames, time and log follow once it
// has returned.
TEST_P(RequestOutcome, WholeRecordTimeAndLog) {
  const auto& [c, extra] = GetParam();
  // The OR is done in int, hence the cast back to the byte that SessionParam is given.
  Bench bench(
      Mode::Api, TransParam(),
      SessionParam(c.requestTimeout, c.pendingTimeout, static_cast<uint8_t>(c.options | extra)),
      c.handler);
  // Entry i answers transmit call i, and only the request itself, call 0, can be given a failing
  // result.
  for (size_t i = 0; i < c.script.size(); ++i)
    bench.On(static_cast<unsigned>(i), c.script[i], i == 0 ? c.sendResult : 0);
  // Without a script the loop above registers nothing, so a failing send needs an entry of its own
  // with no replies.
  if (c.sendResult != 0 && c.script.empty())
    bench.On(0, {}, c.sendResult);
  if (c.stopBefore)
    bench.Stop();

  Bench::Outcome o;
  // A byte vector cannot express a null pointer together with a length of 5, so this record is
  // built by hand. The frame 01 3E expected by the row shows that the length is ignored when the
  // pointer is null.
  if (c.nullData) {
    _OXEL_REQUEST r;
    // Zeroes the fields not set below, so they do not carry stack contents into the request.
    std::memset(&r, 0, sizeof r);
    r.src = kSrc;
    r.dst = kDst;
    r.sid = c.sid;
    r.data = nullptr;
    r.data_len = 5;
    // The record is pre-filled and the times are stamped here because RequestRaw is given nothing
    // but the two records.
    o.response = Filled();
    o.begin = Clock::now();
    bench.RequestRaw(&r, &o.response);
    o.end = Clock::now();
  } else {
    o = bench.Request(c.sid, c.data, c.sups);
  }

  // A copy, since the row is const and the pointer and length have to be completed from this run.
  _OXEL_RESPONSE expected = c.expected;
  if (!c.expectedData.empty()) {
    // This must stop the test on null, because the next line reads the bytes through the pointer.
    ASSERT_NE(static_cast<const uint8_t*>(o.response.data), nullptr);
    EXPECT_EQ(Hex(ResponseData(o.response)), Hex(c.expectedData));
    // The address is taken from the result, so it cannot cause a mismatch below. The length comes
    // from the row: 2 identifier bytes and 17 more give 19, and any other data_len fails.
    expected.data = o.response.data;
    expected.data_len = static_cast<uint32_t>(c.expectedData.size());
  }
  // Comparing the whole record as hex also catches a byte that kept its pre-filled value or a
  // field the row did not mention.
  EXPECT_EQ(RecordHex(o.response), RecordHex(expected));

  const auto frames = bench.rec.Frames();
  if (c.handler) {
    // Must stop the test when empty, since frames[0] is read next.
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(uint32_t{frames[0].frame.id}, kSrc);
    if (!c.requestFrame.empty()) {
      EXPECT_EQ(Hex(DataOf(frames[0].frame)), Hex(c.requestFrame));
    }
  }
  const double ms = o.MsAfterSend(frames);
  if (c.minMs != kNoBound) {
    EXPECT_GE(ms, c.minMs);
  }
  // The upper bound holds for every row, including those with kNoBound.
  EXPECT_LT(ms, c.maxMs);

  for (const auto& line : c.lines)
    EXPECT_EQ(bench.logs.Count(line), 1u) << line;
  // These are fragments too: the timeout text has no number, so it rules out that line for any
  // limit.
  for (const auto& text : c.absent)
    EXPECT_FALSE(bench.logs.Contains(text)) << text;
}

// Combine pairs each row with both option values, so a row added to Cases() runs in both wait
// modes without further work.
INSTANTIATE_TEST_SUITE_P(Table, RequestOutcome,
                         ::testing::Combine(::testing::ValuesIn(Cases()),
                                            ::testing::Values<uint8_t>(0, OXEL_OPTION_EVENT_WAIT)),
                         [](const auto& p) {
                           // The suffix keeps the two runs of a row apart, for example
                           // negative_poll and negative_event; duplicate names would be refused.
                           return std::string(std::get<0>(p.param).name) +
                                  (std::get<1>(p.param) ? "_event" : "_poll");
                         });

// ---------------------------------------------------------------------------
// Outcomes that need more than one request or another thread.

class RequestExchange : public ::testing::TestWithParam<uint8_t> {
protected:
  // Adds the wait mode under test to the options, so tests that build their Bench with this run in
  // both modes.
  _OXEL_SESSION_PARAM Session(uint16_t p2 = 2000) const {
    return SessionParam(p2, 5000, GetParam());
  }
};

// OXEL_Stop from another thread ends the wait at once.
TEST_P(RequestExchange, StopDuringTheWait) {
  // The 5000 ms limit is far above the 200 ms allowed below, so a timeout cannot pass for a prompt
  // stop.
  Bench bench(Mode::Api, TransParam(), Session(5000));
  // A failed ASSERT in the thread only leaves the lambda. The flag stays false then, and the main
  // thread notices after the join.
  std::atomic<bool> stopped{false};
  // Written by the stopper and read here only after join(), which orders the two accesses, so it
  // needs no lock.
  Clock::time_point stopAt;
  std::thread stopper([&] {
    // Waiting for the request frame matters: a stop issued before the request begins has no
    // effect, and the request would then run to its limit.
    ASSERT_TRUE(bench.rec.WaitForFrames(1)); // the request is out
    stopAt = Clock::now();
    bench.Stop();
    stopped.store(true);
  });
  const auto o = bench.Request(0x22, {0xF1, 0x90});
  // Joined before any ASSERT can return from the test, because destroying a joinable std::thread
  // terminates the program.
  stopper.join();
  ASSERT_TRUE(stopped.load());
  EXPECT_EQ(RecordHex(o.response), RecordHex(Record(OXEL_STATUS_CANCEL)));
  const double ms = std::chrono::duration<double, std::milli>(o.end - stopAt).count();
  EXPECT_LT(ms, 200.0);
  EXPECT_TRUE(bench.logs.Contains("stop instances"));
  EXPECT_TRUE(bench.logs.Contains("response=cancel"));
  EXPECT_FALSE(bench.logs.Contains("wait for response frame timeout"));
}

// A stop while consecutive frames are awaited ends it too.
TEST_P(RequestExchange, StopWhileReassembling) {
  Bench bench(Mode::Api, TransParam(), Session(5000));
  // Only the first frame of a 40-byte message is sent. It carries 6 bytes, so the remaining 34
  // never come and the receiver stays waiting for consecutive frames.
  bench.OnFrames(0, {Segment(Answer(0x22, 40))[0]});
  Clock::time_point stopAt;
  std::thread stopper([&] {
    // The second frame, our flow control, proves that reassembly has begun. Stopping after the
    // first would only repeat the test above.
    ASSERT_TRUE(bench.rec.WaitForFrames(2)); // request and our flow control
    stopAt = Clock::now();
    bench.Stop();
  });
  const auto o = bench.Request(0x22);
  stopper.join();
  EXPECT_EQ(RecordHex(o.response), RecordHex(Record(OXEL_STATUS_CANCEL)));
  const double ms = std::chrono::duration<double, std::milli>(o.end - stopAt).count();
  // Well under the 1000 ms after which missing consecutive frames would end the request by
  // themselves.
  EXPECT_LT(ms, 200.0);
}

// A timeout is judged only once the frames queued in the driver are handled,
// and the exchange waits for the dispatch thread to get to them. Here that
// thread is inside the host's callback with the flow control frame of a
// message from before the request, and the request's answer is queued behind
// it, when P2 runs out. A stop in that wait ends the request at once, as
// cancelled, while the callback still runs (the wait's own bound is set far
// beyond the test's patience).
TEST_P(RequestExchange, StopWhileQueuedFramesWaitForTheDispatchThread) {
  // Before the bench: the dispatch thread may still be inside letGo.Wait()
  // when the test ends, and the bench joins it before the gates go.
  Gate insideFlowControl;
  Gate letGo;
  Bench bench(Mode::Inner, TransParam(), Session(20));
  bench.Driver().SetDrainLimit(std::chrono::minutes(10));
  bench.rec.SetHook([&](const _OXEL_FRAME* f, uint32_t, unsigned) {
    if ((f[0].data[0] & 0xF0) == 0x30) {
      insideFlowControl.Open();
      letGo.Wait();
    } else {
      bench.Push({0x03, 0x62, 0xF1, 0x90}); // the answer, queued behind the flow control
    }
    return 0u;
  });
  ASSERT_EQ(bench.StartAlone(), OXEL_STATUS_OK);
  bench.Push(Segment(Answer(0x22, 40))[0]);
  ASSERT_TRUE(insideFlowControl.WaitFor(std::chrono::seconds(5)));

  std::atomic<bool> returned{false};
  Bench::Outcome o;
  std::thread request([&] {
    o = bench.Request(0x22, {0xF1, 0x90});
    returned.store(true);
  });
  // No ASSERT before the join: the thread must be let go.
  EXPECT_TRUE(Eventually([&] { return oxel::CANDriverProbe::QueuedWaiters(bench.Driver()) != 0; }));
  bench.Stop();
  const bool endedInTheWait = Eventually([&] { return returned.load(); });
  letGo.Open();
  request.join();
  EXPECT_TRUE(endedInTheWait) << "the stop did not reach the wait for the dispatch thread";
  EXPECT_EQ(RecordHex(o.response), RecordHex(Record(OXEL_STATUS_CANCEL)));
}

// Two positive answers queued: the first is the answer; the second belongs
// to no request and the next request does not take it.
TEST_P(RequestExchange, SecondQueuedAnswerIsDiscarded) {
  // The last request has to run into its limit, so 100 ms is used instead of the default 2000.
  Bench bench(Mode::Api, TransParam(), Session(100));
  // Both answers have the matching sid and come in reply to the first request; only their last
  // byte tells which one was taken.
  bench.OnFrames(0, {{0x03, 0x62, 0x00, 0x01}, {0x03, 0x62, 0x00, 0x02}});
  const auto o1 = bench.Request(0x22, {0x00, 0x01});
  ASSERT_EQ(o1.response.status, OXEL_STATUS_OK);
  EXPECT_EQ(Hex(ResponseData(o1.response)), "00 01");

  bench.Reset();
  // If the leftover answer were taken, the data below would read 00 02 instead of 00 03.
  bench.On(0, {{0, {0x03, 0x62, 0x00, 0x03}}});
  const auto o2 = bench.Request(0x22, {0x00, 0x03});
  ASSERT_EQ(o2.response.status, OXEL_STATUS_OK);
  EXPECT_EQ(Hex(ResponseData(o2.response)), "00 03");

  bench.Reset(); // no answer at all: the old one must not come back
  // Asks for exactly the identifier of the leftover answer, so one that had been kept would look
  // like a correct reply instead of the expected timeout.
  const auto o3 = bench.Request(0x22, {0x00, 0x02});
  EXPECT_EQ(RecordHex(o3.response), RecordHex(Record(OXEL_STATUS_TIMEOUT)));
}

// The answer's buffer grows when a longer answer follows a short one.
TEST_P(RequestExchange, LongAnswerAfterShortOne) {
  Bench bench(Mode::Api, TransParam(1, 64), Session());
  const Bytes shortAnswer = Answer(0x22, 10, 0x10);
  // The third argument differs from that of the short answer, so stale bytes from the first buffer
  // do not match the new data.
  const Bytes longAnswer = Answer(0x22, 5000, 0x20);
  // A single frame with the long length form: 00, then the length 0x0A for the 10 bytes that
  // follow, 12 bytes in all and thus too long for a classic 8-byte frame.
  bench.OnFrames(0, {Concat({{0x00, 0x0A}, shortAnswer})});
  const auto o1 = bench.Request(0x22);
  ASSERT_EQ(o1.response.status, OXEL_STATUS_OK);
  // The expected bytes start after the response sid, which the record reports in its own field.
  EXPECT_EQ(Hex(ResponseData(o1.response)), Hex(Bytes(shortAnswer.begin() + 1, shortAnswer.end())));

  bench.Reset();
  bench.OnMessage(0, longAnswer, 64);
  const auto o2 = bench.Request(0x22);
  ASSERT_EQ(o2.response.status, OXEL_STATUS_OK);
  // The 5000-byte message less its sid. A wrong length stops the test before the contents are
  // compared.
  ASSERT_EQ(uint32_t{o2.response.data_len}, 4999u);
  EXPECT_TRUE(ResponseData(o2.response) == Bytes(longAnswer.begin() + 1, longAnswer.end()));
}

// Null records: nothing is sent, nothing is written.
TEST_P(RequestExchange, NullRecordsDoNothing) {
  Bench bench(Mode::Api, TransParam(), Session(50));
  // A complete, valid request, so in the second call only the null response can be the reason that
  // nothing is sent.
  _OXEL_REQUEST r;
  std::memset(&r, 0, sizeof r);
  r.src = kSrc;
  r.dst = kDst;
  r.sid = 0x3E;
  _OXEL_RESPONSE response = Filled();
  bench.RequestRaw(nullptr, &response);
  // Unlike a normal request, which overwrites the record, this one must leave the pre-filled bytes
  // as they were.
  EXPECT_EQ(RecordHex(response), RecordHex(Filled()));
  bench.RequestRaw(&r, nullptr);
  // Nothing was reset between the two calls, so this and the log check cover both of them.
  EXPECT_TRUE(bench.rec.Frames().empty());
  EXPECT_FALSE(bench.logs.Contains("start request"));
}

// The tests in this group run once for each wait mode, with the mode as the end of the test name.
INSTANTIATE_TEST_SUITE_P(Options, RequestExchange,
                         ::testing::Values<uint8_t>(0, OXEL_OPTION_EVENT_WAIT),
                         [](const auto& p) { return p.param ? "event" : "poll"; });

} // namespace
} // namespace rxtest
