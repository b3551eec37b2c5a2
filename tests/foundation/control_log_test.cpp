// SPDX-License-Identifier: MIT
// The control lines a tester instance writes to the log: its life, its
// parameter records, each request with its outcome, and the switches.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "apitest.h"
#include "control.h"
#include "itransport.h"
#include "oxel.h"
#include "session.h"
#include "testsupport.h"

namespace {

using namespace apitest;
using oxeltest::Bytes;
using oxeltest::MakeFrame;

// Creates two testers and releases them in reverse order. The delete lines must then carry the ids
// in the order b, a, so ids that were swapped or shared would show up in the last two checks.
TEST(ControlLog, CreateAndDeleteNameTheSameInstance) {
  LogCapture log;
  // Counted before the first OXEL_Init, so that both create lines fall among the four lines
  // compared below.
  const size_t before = log.Lines().size();
  const uint32_t a = OXEL_Init(0);
  const uint32_t b = OXEL_Init(1);
  ASSERT_NE(a, OXEL_INVALID_HANDLE);
  ASSERT_NE(b, OXEL_INVALID_HANDLE);
  OXEL_Release(b);
  OXEL_Release(a);

  const auto lines = LinesFrom(log, before);
  ASSERT_EQ(lines.size(), 4u);
  // %llx: lower-case hex without leading zeros.
  static const std::regex create("^create instance (0x[1-9a-f][0-9a-f]*)$");
  // The matches hold iterators into the strings they matched, not copies. They stay readable
  // because lines is const and lives to the end of the test.
  std::smatch ma, mb;
  ASSERT_TRUE(std::regex_match(lines[0], ma, create)) << lines[0];
  ASSERT_TRUE(std::regex_match(lines[1], mb, create)) << lines[1];
  // Both instances were alive at the same time, so their ids have to differ.
  EXPECT_NE(ma[1].str(), mb[1].str());
  EXPECT_EQ(lines[2], "delete instance " + mb[1].str());
  EXPECT_EQ(lines[3], "delete instance " + ma[1].str());
}

// A tester instance, its id as the log writes it, and a recording bus.
class TesterLog : public ::testing::Test {
protected:
  void SetUp() override {
    handle = OXEL_Init(0);
    ASSERT_NE(handle, OXEL_INVALID_HANDLE);
    // Taken right after OXEL_Init, while this instance is the newest one in the log. The tests
    // filter by this id, and an empty one would make the filter meaningless, hence the fatal
    // check.
    id = LastCreatedId(log);
    ASSERT_FALSE(id.empty());
  }
  // Runs before the members are destroyed, so the instance is gone before the recorder that its
  // transmit handler points to. GoogleTest also calls it when SetUp failed; releasing
  // OXEL_INVALID_HANDLE then does nothing.
  void TearDown() override { OXEL_Release(handle); }

  std::vector<std::string> LinesSince(size_t before) const {
    return InstanceLines(LinesFrom(log, before), id);
  }

  // Constructed with the fixture, before SetUp runs, so the create line that the id is read from
  // is already captured.
  LogCapture log;
  Recorder recorder;
  uint32_t handle = OXEL_INVALID_HANDLE;
  std::string id;
};

// The instance logs the first bytes of every record twice: as a session
// record's request_timeout and as a transport record's version byte,
// whatever the record's type.
struct ParamCase {
  // Also becomes the suffix of the test name, so it must be unique within the suite and made of
  // letters and digits.
  const char* name;
  uint8_t type;
  // Only the leading bytes of the record, at most 16; the test fills the rest with zeros.
  Bytes record;
  // The first two bytes as a little-endian number: E8 03 is 0x03E8, so 1000 ms.
  const char* timeoutLine;
  // Depends on the first byte alone: in these cases 1 gives 2016 and every other value gives 2004,
  // as with 0xFF or 2.
  const char* versionLine;
};

// Test names and failure messages show the case name only.
void PrintTo(const ParamCase& c, std::ostream* os) {
  *os << c.name;
}

class SetParamLog : public TesterLog, public ::testing::WithParamInterface<ParamCase> {};

// Compares the whole list, so exactly two lines are allowed and the timeout must come before the
// version. This holds for the unknown type 9 too.
TEST_P(SetParamLog, WritesBothReadings) {
  const auto& c = GetParam();
  // 16 bytes is the size of the transport record, the largest of the three kinds, so the library
  // can read a whole record of any type without leaving the buffer.
  uint8_t record[16] = {};
  // The copy has no bound of its own: a case with more than 16 bytes would overrun the buffer.
  std::memcpy(record, c.record.data(), c.record.size());
  const size_t before = log.Lines().size();
  OXEL_SetParam(handle, c.type, record);
  EXPECT_EQ(LinesSince(before), (std::vector<std::string>{c.timeoutLine, c.versionLine}));
}

// The cases cross the record type with the first byte. Trans2016 holds 01 40, which reads as
// 0x4001 = 16385 ms and version 2016. In Address the 2016 is the timeout (E0 07 is 0x07E0), while
// its first byte 0xE0 gives version 2004.
INSTANTIATE_TEST_SUITE_P(Records, SetParamLog,
                         ::testing::Values(ParamCase{"Session1000",
                                                     OXEL_PARAM_SESSION,
                                                     {0xE8, 0x03, 0x88, 0x13},
                                                     "set session param, request timeout = 1000ms",
                                                     "set trans param, version = 2004"},
                                           ParamCase{"Session257",
                                                     OXEL_PARAM_SESSION,
                                                     {0x01, 0x01},
                                                     "set session param, request timeout = 257ms",
                                                     "set trans param, version = 2016"},
                                           ParamCase{"Session65535",
                                                     OXEL_PARAM_SESSION,
                                                     {0xFF, 0xFF},
                                                     "set session param, request timeout = 65535ms",
                                                     "set trans param, version = 2004"},
                                           ParamCase{"Trans2004",
                                                     OXEL_PARAM_TRANSPORT,
                                                     {0x00, 0x08},
                                                     "set session param, request timeout = 2048ms",
                                                     "set trans param, version = 2004"},
                                           ParamCase{"Trans2016",
                                                     OXEL_PARAM_TRANSPORT,
                                                     {0x01, 0x40},
                                                     "set session param, request timeout = 16385ms",
                                                     "set trans param, version = 2016"},
                                           ParamCase{"TransVersion2",
                                                     OXEL_PARAM_TRANSPORT,
                                                     {0x02, 0x08},
                                                     "set session param, request timeout = 2050ms",
                                                     "set trans param, version = 2004"},
                                           ParamCase{"Address",
                                                     OXEL_PARAM_ADDRESS,
                                                     {0xE0, 0x07, 0x00, 0x00, 0xE8, 0x07},
                                                     "set session param, request timeout = 2016ms",
                                                     "set trans param, version = 2004"},
                                           ParamCase{"UnknownType",
                                                     9,
                                                     {0x01, 0x00},
                                                     "set session param, request timeout = 1ms",
                                                     "set trans param, version = 2016"}),
                         [](const auto& p) { return std::string(p.param.name); });

// What the bus does with the request.
enum class Bus { Positive, Negative, Silent, Refuse, Cancel };

struct RequestCase {
  const char* name;
  uint8_t sups;
  // Goes into the session record, not into the request.
  uint8_t options;
  Bus bus;
  // The status expected in the response record; word is the text for it at the end of the log
  // line.
  uint8_t status;
  const char* word;
};

// Test names and failure messages show the case name only.
void PrintTo(const RequestCase& c, std::ostream* os) {
  *os << c.name;
}

class RequestLog : public TesterLog, public ::testing::WithParamInterface<RequestCase> {};

// Sets up the instance, lets the hook play the bus for one request, then checks the status in the
// response and the two log lines of the exchange.
TEST_P(RequestLog, StartAndEndLinesNameTheExchange) {
  const auto& c = GetParam();
  constexpr uint32_t kSrc = 0x18DA10F1;
  constexpr uint32_t kDst = 0x18DAF110;
  auto session = oxeltest::SessionParam(10, 10, c.options);
  auto trans = oxeltest::TransParam();
  OXEL_SetParam(handle, OXEL_PARAM_SESSION, &session);
  OXEL_SetParam(handle, OXEL_PARAM_TRANSPORT, &trans);
  OXEL_SetTransmitHandler(handle, &recorder, &Recorder::Transmit);
  // The hook captures plain copies of the handle and the bus behaviour, so it depends on neither
  // the fixture nor the parameter reference.
  const uint32_t h = handle;
  const Bus bus = c.bus;
  // Called for a transmitted frame; its return value is the result of the transmission, where 0
  // means sent and anything else refused.
  recorder.SetHook([h, bus](const _OXEL_FRAME*, uint32_t, unsigned) -> uint32_t {
    _OXEL_FRAME answer;
    switch (bus) {
    case Bus::Positive:
      // A single frame with two payload bytes: 0x7E is the request's service 0x3E plus 0x40, which
      // marks a positive response, followed by sub-function 0.
      answer = MakeFrame(kDst, {0x02, 0x7E, 0x00});
      // The answer is delivered while the transmit call is still running, so the request has to
      // accept a response before its own transmission has returned.
      OXEL_OnReceive(h, &answer);
      return 0;
    case Bus::Negative:
      // Three payload bytes: 0x7F for a negative response, the refused service 0x3E and the code
      // 0x12. The expected status is still OK, because the status says that an answer came, not
      // that it was positive.
      answer = MakeFrame(kDst, {0x03, 0x7F, 0x3E, 0x12});
      OXEL_OnReceive(h, &answer);
      return 0;
    case Bus::Silent:
      return 0;
    case Bus::Refuse:
      return 1;
    case Bus::Cancel:
      OXEL_Stop(h); // the request is running: it is cancelled, not the next one
      return 0;
    }
    return 0;
  });

  // The request only points to this byte, so it must live until OXEL_Request returns.
  const uint8_t sub[] = {0x00};
  _OXEL_REQUEST request{};
  request.src = kSrc;
  request.dst = kDst;
  request.sups = c.sups;
  request.sid = 0x3E;
  request.data = sub;
  request.data_len = 1;
  _OXEL_RESPONSE response{};
  // Counted after the setup calls, whose parameter and handler lines do not belong to the
  // exchange.
  const size_t before = log.Lines().size();
  OXEL_Request(handle, &request, &response);
  EXPECT_EQ(response.status, c.status);

  // Keeps only the lines containing " request, " with the comma. That drops a line such as "set
  // session param, request timeout = 10ms", and whatever else the instance logs on the way does
  // not matter.
  std::vector<std::string> exchange;
  for (const auto& line : LinesSince(before))
    if (line.find(" request, ") != std::string::npos)
      exchange.push_back(line);
  EXPECT_EQ(
      exchange,
      (std::vector<std::string>{
          "start request, src=18DA10F1, dst=18DAF110, sid=3E, sups=" + std::to_string(c.sups),
          std::string("end request, src=18DA10F1, dst=18DAF110, sid=3E, response=") + c.word}));
}

// The last three cases differ in what a suppressed response means. With
// OXEL_OPTION_WAIT_SUPPRESSED, silence still ends as "suppress response" rather than a timeout,
// but an answer that does arrive turns the outcome into OK.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, RequestLog,
    ::testing::Values(RequestCase{"Positive", 0, 0, Bus::Positive, OXEL_STATUS_OK, "OK"},
                      RequestCase{"Negative", 0, 0, Bus::Negative, OXEL_STATUS_OK, "OK"},
                      RequestCase{"Timeout", 0, 0, Bus::Silent, OXEL_STATUS_TIMEOUT, "timeout"},
                      RequestCase{"SendFail", 0, 0, Bus::Refuse, OXEL_STATUS_SEND_FAIL,
                                  "send fail"},
                      RequestCase{"Cancel", 0, 0, Bus::Cancel, OXEL_STATUS_CANCEL, "cancel"},
                      RequestCase{"Suppressed", 1, 0, Bus::Silent, OXEL_STATUS_SUPPRESS_RESPONSE,
                                  "suppress response"},
                      RequestCase{"SuppressedAndWaited", 1, OXEL_OPTION_WAIT_SUPPRESSED,
                                  Bus::Silent, OXEL_STATUS_SUPPRESS_RESPONSE, "suppress response"},
                      RequestCase{"SuppressedButAnswered", 1, OXEL_OPTION_WAIT_SUPPRESSED,
                                  Bus::Positive, OXEL_STATUS_OK, "OK"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(StatusWord, NamesTheSixStatusCodesOnly) {
  const std::map<int, std::string> words = {
      {0, "OK"},     {1, "timeout"},           {2, "send fail"},
      {3, "cancel"}, {4, "suppress response"}, {100, "other error"}};
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never end.
  for (int status = 0; status < 256; ++status) {
    SCOPED_TRACE(status);
    const auto word = words.find(status);
    const char* got = oxel::StatusWord(static_cast<uint8_t>(status));
    // Fatal, since building a std::string from a null pointer on the next line is undefined.
    // Unknown codes such as 5 must give an empty string, not null.
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(got), word == words.end() ? "" : word->second);
  }
}

// A request transport that ends every exchange with a chosen status, to
// show the end line for statuses the real transport never produces.
class FixedStatusTransport : public oxel::ITransport {
public:
  explicit FixedStatusTransport(uint8_t s) : status(s) {}
  uint32_t Send(const uint8_t*, uint32_t) override { return 0; }
  void Stop() override {}
  void Request(const _OXEL_REQUEST*, _OXEL_RESPONSE* response) override {
    // Clears the whole record first, so that the status is its only non-zero field.
    std::memset(response, 0, sizeof *response);
    response->status = status;
  }

private:
  const uint8_t status;
};

// Drives a Control directly with the fixed transport, so the status in the end line is the one
// from the table. For an unknown status such as 7 the line must stop right after "response=".
TEST(ControlEndLine, PrintsTheWordOfAnyStatus) {
  const std::pair<uint8_t, const char*> table[] = {{7, ""},   {5, ""},   {99, ""},
                                                   {101, ""}, {255, ""}, {100, "other error"}};
  for (const auto& [status, word] : table) {
    SCOPED_TRACE(static_cast<int>(status));
    // A fresh capture for each row, so the final count sees the delete line of this row's instance
    // only.
    LogCapture log;
    // Declared outside the inner block because it is needed after the control has been destroyed.
    std::string id;
    {
      // The init-capture copies the status: before C++20 a lambda cannot capture a structured
      // binding by name.
      oxel::Control control(0, [s = status] { return std::make_unique<FixedStatusTransport>(s); });
      id = LastCreatedId(log);
      _OXEL_REQUEST request{};
      request.src = 0x7E0;
      request.dst = 0x7E8;
      request.sid = 0x10;
      _OXEL_RESPONSE response{};
      const size_t before = log.Lines().size();
      control.Request(&request, &response);
      EXPECT_EQ(response.status, status);
      EXPECT_EQ(InstanceLines(LinesFrom(log, before), id),
                (std::vector<std::string>{
                    "start request, src=7E0, dst=7E8, sid=10, sups=0",
                    std::string("end request, src=7E0, dst=7E8, sid=10, response=") + word}));
    }
    // The control's destructor ran at the end of the block above, so its delete line must be there
    // by now, exactly once.
    EXPECT_EQ(log.Count("delete instance " + id), 1u);
  }
}

// The switches of a tester instance, each with its one line, beginning with
// a StopAloneFlowControl on the fresh instance.
TEST_F(TesterLog, SwitchesWriteTheirLines) {
  auto records = MakeRecords();
  // The steps share one instance, so their order matters: the transmit handler and the transport
  // record are set before the keep-alive starts. The 2048 ms in the transport step is that
  // record's version 0 and frame length 8 read as 0x0800.
  const std::vector<Step> steps = {
      {"StopAloneFlowControl on a fresh instance",
       [](uint32_t h, Records&, Recorder&) { OXEL_StopAloneFlowControl(h); },
       {"Stop Alone Flow Control"}},
      {"StartAloneFlowControl",
       [](uint32_t h, Records&, Recorder&) {
         EXPECT_EQ(OXEL_StartAloneFlowControl(h, 0x7E0, 0x7E8), OXEL_STATUS_OK);
       },
       {"Start Alone Flow Control"}},
      {"StopAloneFlowControl",
       [](uint32_t h, Records&, Recorder&) { OXEL_StopAloneFlowControl(h); },
       {"Stop Alone Flow Control"}},
      {"Stop without a request",
       [](uint32_t h, Records&, Recorder&) { OXEL_Stop(h); },
       {"stop instances"}},
      {"SetTransmitHandler",
       [](uint32_t h, Records&, Recorder& rec) {
         OXEL_SetTransmitHandler(h, &rec, &Recorder::Transmit);
       },
       {"set transmit handler"}},
      {"SetParam transport",
       [](uint32_t h, Records& r, Recorder&) { OXEL_SetParam(h, OXEL_PARAM_TRANSPORT, &r.trans); },
       {"set session param, request timeout = 2048ms", "set trans param, version = 2004"}},
      {"Start tester present",
       [](uint32_t h, Records& r, Recorder& rec) {
         OXEL_SetTesterPresent(h, 1, &r.tester);
         // Waiting here also keeps the next step from stopping the keep-alive before its first
         // frame has gone out.
         EXPECT_TRUE(rec.WaitForFrames(1)); // the first keep-alive goes out at once
       },
       {"set tester present, start"}},
      {"Stop tester present",
       [](uint32_t h, Records& r, Recorder&) { OXEL_SetTesterPresent(h, 0, &r.tester); },
       {"set tester present, stop"}},
      {"OnReceive", [](uint32_t h, Records& r, Recorder&) { OXEL_OnReceive(h, &r.frame); }, {}},
  };
  RunSteps(handle, id, log, steps, *records, recorder);
}

} // namespace
