// SPDX-License-Identifier: MIT
// The simulated ECU through its C interface (libsimecu_c.so), with the
// library as the tester on the far side: what a program in another language
// sees, settings by name, a service of the host's and null handles.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "oxel.h"
#include "simecu_capi.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs a real tester against the simulated ECU and checks both what goes over the wire and what
// the C getters report. The fixture builds a fresh pair for each of its tests and crosses their
// callbacks: the ECU's sink feeds OXEL_OnReceive, the tester's transmit handler feeds
// SIMECU_OnFrames. Request sends one request and boils the outcome down to bytes that a test can
// compare. The last test needs no pair and calls the interface with null handles.
Bytes Pattern(size_t n) {
  Bytes b(n);
  // Gives 3, 10, 17 and so on. As 7 is odd, the values repeat only after 256 bytes, so a lost or
  // swapped frame shows up in a comparison.
  for (size_t i = 0; i < n; ++i)
    b[i] = static_cast<uint8_t>((i * 7 + 3) & 0xFF);
  return b;
}

// One tester instance and one ECU, wired to each other as a bus would.
class CapiTest : public ::testing::Test {
protected:
  void SetUp() override {
    ecu_ = SIMECU_Create(1);
    ASSERT_NE(ecu_, nullptr);
    handle_ = OXEL_Init(0);
    ASSERT_NE(handle_, OXEL_INVALID_HANDLE);
    // The context is the address of the member handle_, which stays valid until the ECU is
    // destroyed in TearDown. The lambdas capture nothing, as they must convert to C function
    // pointers.
    SIMECU_SetSink(ecu_, &handle_, [](void* ctx, const _OXEL_FRAME* f) {
      OXEL_OnReceive(*static_cast<uint32_t*>(ctx), f);
    });
    OXEL_SetTransmitHandler(handle_, ecu_, [](void* ctx, const _OXEL_FRAME* f, uint32_t n) {
      return SIMECU_OnFrames(static_cast<SIMECU*>(ctx), f, n);
    });
    _OXEL_SESSION_PARAM session{};
    session.request_timeout = 1000;
    session.pending_timeout = 2000;
    session.options = OXEL_OPTION_EVENT_WAIT;
    OXEL_SetParam(handle_, OXEL_PARAM_SESSION, &session);
    _OXEL_TRANS_PARAM trans{};
    // Classic CAN frames: a message of more than 7 bytes is split into several.
    trans.max_frame_len = 8;
    trans.fill_byte = 0xCC;
    trans.padding = 1;
    OXEL_SetParam(handle_, OXEL_PARAM_TRANSPORT, &trans);
  }

  void TearDown() override {
    // The sink calls into the instance: the ECU goes first.
    SIMECU_Destroy(ecu_);
    OXEL_Release(handle_);
  }

  // The request sid + data; the positive answer's bytes after the response
  // sid, or the NRC (as a single byte) of a negative one.
  Bytes Request(uint8_t sid, const Bytes& data, uint8_t* status = nullptr) {
    _OXEL_REQUEST req{};
    // The fixture sets no identifiers on the ECU, so these two must match its default requestId
    // and responseId.
    req.src = 0x7E0;
    req.dst = 0x7E8;
    req.sid = sid;
    req.data = data.data();
    req.data_len = static_cast<uint32_t>(data.size());
    _OXEL_RESPONSE rsp{};
    OXEL_Request(handle_, &req, &rsp);
    // Stored before the early return, so a test can tell a timeout from a positive answer without
    // data; both come back as empty bytes.
    if (status != nullptr)
      *status = rsp.status;
    if (rsp.status != OXEL_STATUS_OK)
      return {};
    // A single byte can also be a positive answer, such as the 01 after an ECU reset, so a test
    // has to know which one it expects.
    if (!rsp.positive)
      return {rsp.nrc};
    return rsp.data == nullptr ? Bytes{} : Bytes(rsp.data, rsp.data + rsp.data_len);
  }

  SIMECU* ecu_ = nullptr;
  uint8_t buf_[16] = {};
  uint32_t handle_ = OXEL_INVALID_HANDLE;
};

TEST_F(CapiTest, ServesTheBuiltInServerWithItsSettings) {
  ASSERT_EQ(SIMECU_SetInt(ecu_, "blockSize", 2), 0);
  // The ECU sends two "response pending" answers before the real one, and the tester has to wait
  // through both.
  ASSERT_EQ(SIMECU_SetInt(ecu_, "pendingCount", 2), 0);
  ASSERT_EQ(SIMECU_SetInt(ecu_, "pendingIntervalMs", 5), 0);
  // The answer repeats the identifier 2000 before its data. With 5000 bytes after it the message
  // is longer than the 4095 that a first frame's 12-bit length can express, so the long form is
  // used too.
  Bytes expected = {0x20, 0x00};
  const Bytes pattern = Pattern(5000);
  expected.insert(expected.end(), pattern.begin(), pattern.end());
  EXPECT_EQ(Request(0x22, {0x20, 0x00}), expected);

  // A multi-frame request through the ECU's own flow control (block size 2).
  Bytes write = {0xAB, 0xCD};
  // Service byte, identifier and value make 303 bytes: 6 in the first frame and 297 in 43
  // consecutive frames, with a flow control due after every second one.
  const Bytes value = Pattern(300);
  write.insert(write.end(), value.begin(), value.end());
  EXPECT_EQ(Request(0x2E, write), (Bytes{0xAB, 0xCD}));
  // Larger than the value, so that the 300 returned is seen to be the stored length and not the
  // cap.
  Bytes stored(400);
  ASSERT_EQ(SIMECU_GetDid(ecu_, 0xABCD, stored.data(), 400), 300);
  stored.resize(300);
  EXPECT_EQ(stored, value);
  EXPECT_EQ(SIMECU_GetDid(ecu_, 0x7777, nullptr, 0), -1);

  // Just the read and the write: flow control and consecutive frames are not requests. The index
  // checks below depend on no further request coming before this snapshot.
  ASSERT_EQ(SIMECU_SnapshotRequests(ecu_), 2u);
  EXPECT_EQ(SIMECU_SnapshotRequest(ecu_, 1, nullptr, 0), 303);
  EXPECT_EQ(SIMECU_SnapshotRequest(ecu_, 2, nullptr, 0), -1);
  uint8_t first[3] = {};
  EXPECT_EQ(SIMECU_SnapshotRequest(ecu_, 0, first, 3), 3);
  EXPECT_EQ(Bytes(first, first + 3), (Bytes{0x22, 0x20, 0x00}));

  // The first 0x22 is the service, the second the code it is refused with, which Request hands
  // back as its one byte.
  SIMECU_SetForcedNrc(ecu_, 0x22, 0x22);
  EXPECT_EQ(Request(0x22, {0xF1, 0x90}), Bytes{0x22});
  SIMECU_SetForcedNrc(ecu_, 0x22, 0);
  // Only the echoed session number is compared, not what may follow it; at() throws if the answer
  // is empty.
  EXPECT_EQ(Request(0x10, {0x03}).at(0), 0x03);
  int64_t session = 0;
  ASSERT_EQ(SIMECU_GetInt(ecu_, "session", &session), 0);
  EXPECT_EQ(session, 3);
}

TEST_F(CapiTest, SettingsByNameRefuseUnknownOutOfRangeAndReadOnly) {
  int64_t v = -1;
  EXPECT_EQ(SIMECU_SetInt(ecu_, "noSuchSetting", 1), -1);
  EXPECT_EQ(SIMECU_SetInt(ecu_, nullptr, 1), -1);
  // Cast to a byte, 256 would become 0, so the range has to be checked on the wide value.
  EXPECT_EQ(SIMECU_SetInt(ecu_, "blockSize", 256), -2);
  EXPECT_EQ(SIMECU_SetInt(ecu_, "blockSize", -1), -2);
  EXPECT_EQ(SIMECU_SetInt(ecu_, "silent", 2), -2);
  // 3 is also outside the setting's range, yet read only is what gets reported.
  EXPECT_EQ(SIMECU_SetInt(ecu_, "session", 3), -3);
  EXPECT_EQ(SIMECU_SetReal(ecu_, "dropProbability", 1.5), -2);
  EXPECT_EQ(SIMECU_SetReal(ecu_, "dropProbability", std::nan("")), -2);
  // The value is fine for a real, but the name belongs to an integer setting.
  EXPECT_EQ(SIMECU_SetReal(ecu_, "blockSize", 0.5), -1);
  EXPECT_EQ(SIMECU_GetInt(ecu_, "stMin", nullptr), -1);
  // In ISO-TP this byte means 500 microseconds; the setting keeps it raw and returns 0xF5.
  ASSERT_EQ(SIMECU_SetInt(ecu_, "stMin", 0xF5), 0);
  ASSERT_EQ(SIMECU_GetInt(ecu_, "stMin", &v), 0);
  EXPECT_EQ(v, 0xF5);
  EXPECT_EQ(SIMECU_SetInt(ecu_, "isoStrict", 2), -2);
  ASSERT_EQ(SIMECU_SetInt(ecu_, "isoStrict", 1), 0);
  ASSERT_EQ(SIMECU_GetInt(ecu_, "isoStrict", &v), 0);
  EXPECT_EQ(v, 1);
  // Fault settings are kept together: setting one leaves the others.
  ASSERT_EQ(SIMECU_SetInt(ecu_, "responseDelayMs", 7), 0);
  ASSERT_EQ(SIMECU_SetInt(ecu_, "pendingCount", 1), 0);
  ASSERT_EQ(SIMECU_GetInt(ecu_, "responseDelayMs", &v), 0);
  EXPECT_EQ(v, 7);
}

// Planted faults by name: the set replaces the last one, an unknown name
// changes nothing, and the faults act (3E 80 refused, the planted
// tp-suppress-refused).
TEST_F(CapiTest, PlantedFaultsByName) {
  char names[128] = {};
  EXPECT_EQ(SIMECU_GetPlantedFaults(ecu_, names, sizeof names), 0u);
  ASSERT_EQ(SIMECU_SetPlantedFaults(ecu_, "slow-p2,tp-suppress-refused"), 0);
  const uint32_t n = SIMECU_GetPlantedFaults(ecu_, names, sizeof names);
  EXPECT_EQ(std::string(names, n), "slow-p2,tp-suppress-refused");
  EXPECT_EQ(SIMECU_GetPlantedFaults(ecu_, nullptr, 0), n);
  EXPECT_EQ(SIMECU_SetPlantedFaults(ecu_, "no-s3,slow-p3"), -1);
  EXPECT_EQ(SIMECU_SetPlantedFaults(ecu_, nullptr), -1);
  EXPECT_EQ(SIMECU_GetPlantedFaults(ecu_, names, sizeof names), n);
  EXPECT_EQ(Request(0x3E, {0x80}), Bytes{0x12});
  // Planting leaves the other fault settings as they were.
  ASSERT_EQ(SIMECU_SetInt(ecu_, "responseDelayMs", 7), 0);
  ASSERT_EQ(SIMECU_SetPlantedFaults(ecu_, ""), 0);
  int64_t v = 0;
  ASSERT_EQ(SIMECU_GetInt(ecu_, "responseDelayMs", &v), 0);
  EXPECT_EQ(v, 7);
  EXPECT_EQ(SIMECU_GetPlantedFaults(ecu_, names, sizeof names), 0u);
  EXPECT_STREQ(SIMECU_PlantedFaultName(0), "accept-wrong-sn");
  EXPECT_EQ(SIMECU_PlantedFaultName(1000), nullptr);
}

// Every value outside a setting's range is refused with -2 and changes
// nothing; the values at its edges are taken.
TEST_F(CapiTest, SettingsRefuseEveryValueOutOfTheirRange) {
  struct Case {
    const char* name;
    std::vector<int64_t> refused;
    std::vector<int64_t> taken;
  };
  const Case cases[] = {
      {"maxFrameLen", {0, 7, 9, 13, 63, 65, 255, -8}, {8, 12, 16, 20, 24, 32, 48, 64}},
      {"requestId", {0x20000000, -1, 0xFFFFFFFF}, {0, 0x7FF, 0x1FFFFFFF}},
      {"responseId", {0x20000000, -1}, {0x1FFFFFFF, 0x7E8}},
      {"functionalId", {0x20000000, -2}, {-1, 0x7DF, 0x18DB33F1}},
      {"flowStatus", {-1, 16, 0x7FFFFFFF}, {0, 2, 15}},
      {"frameType", {-1, 2, 255}, {0, 1}},
      {"padding", {-1, 3}, {0, 2}},
      {"strict", {-1, 2}, {0, 1}},
      {"s3Ms", {-1, int64_t{1} << 32}, {0, 5000}},
      // Two bytes of maxNumberOfBlockLength in the answer to 34.
      {"maxBlockLength", {-1, 0x10000}, {0, 4095, 0xFFFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t before = 0;
    ASSERT_EQ(SIMECU_GetInt(ecu_, c.name, &before), 0);
    for (int64_t v : c.refused) {
      EXPECT_EQ(SIMECU_SetInt(ecu_, c.name, v), -2) << v;
      int64_t now = 0;
      ASSERT_EQ(SIMECU_GetInt(ecu_, c.name, &now), 0);
      EXPECT_EQ(now, before) << v;
    }
    for (int64_t v : c.taken) {
      EXPECT_EQ(SIMECU_SetInt(ecu_, c.name, v), 0) << v;
      int64_t now = 0;
      ASSERT_EQ(SIMECU_GetInt(ecu_, c.name, &now), 0);
      EXPECT_EQ(now, v);
    }
    ASSERT_EQ(SIMECU_SetInt(ecu_, c.name, before), 0);
  }
}

TEST_F(CapiTest, SilentEcuTimesOutAndDownloadIsStored) {
  ASSERT_EQ(SIMECU_SetInt(ecu_, "silent", 1), 0);
  // The short timeouts keep the wait for a silent ECU brief. The record starts from zeros, so the
  // option set in SetUp is not carried over.
  _OXEL_SESSION_PARAM session{};
  session.request_timeout = 30;
  session.pending_timeout = 30;
  OXEL_SetParam(handle_, OXEL_PARAM_SESSION, &session);
  // A start value that differs from the expected status, so the check fails if Request does not
  // store one.
  uint8_t status = 0xFF;
  Request(0x3E, {0x00}, &status);
  EXPECT_EQ(status, OXEL_STATUS_TIMEOUT);

  ASSERT_EQ(SIMECU_SetInt(ecu_, "silent", 0), 0);
  // 102 is 0x66, the length in the answer to 34 below. It counts the service byte and the block
  // counter, which leaves 100 bytes of data per block.
  ASSERT_EQ(SIMECU_SetInt(ecu_, "maxBlockLength", 102), 0);
  // 0x44 announces four bytes of address and four of size: address 0, 200 bytes.
  EXPECT_EQ(Request(0x34, {0x00, 0x44, 0, 0, 0, 0, 0, 0, 0, 200}), (Bytes{0x20, 0x00, 0x66}));
  const Bytes data = Pattern(200);
  EXPECT_EQ(Request(0x36,
                    [&] {
                      Bytes b{0x01};
                      b.insert(b.end(), data.begin(), data.begin() + 100);
                      return b;
                    }()),
            Bytes{0x01});
  // Only the first of two blocks was sent and the transfer was not ended, but its 100 bytes can
  // already be read.
  EXPECT_EQ(SIMECU_Downloaded(ecu_, nullptr, 0), 100u);
  Bytes got(100);
  EXPECT_EQ(SIMECU_Downloaded(ecu_, got.data(), got.size()), 100u);
  EXPECT_EQ(got, Bytes(data.begin(), data.begin() + 100));
  SIMECU_ResetServer(ecu_);
  EXPECT_EQ(SIMECU_Downloaded(ecu_, nullptr, 0), 0u);
}

// A service of the host's answers first; returning non-zero hands the request
// to the built-in server, which does not know 23 (read memory by address).
uint32_t HostService(void* ctx, const uint8_t* request, uint32_t len, SIMECU_REPLY* reply) {
  // Counted before the service decides, so requests it passes on count as well.
  ++*static_cast<int*>(ctx);
  if (len < 1 || request[0] != 0x23)
    return 1;
  // A pending answer followed by the final one, whose 0x63 is 0x23 + 0x40. The tester skips the
  // first, and Request strips the 0x63.
  const uint8_t pending[] = {0x7F, 0x23, 0x78};
  const uint8_t memory[] = {0x63, 0x01, 0x12, 0x34};
  EXPECT_EQ(SIMECU_ReplyAdd(reply, pending, sizeof pending), 0u);
  EXPECT_EQ(SIMECU_ReplyAdd(reply, memory, sizeof memory), 0u);
  // A refused call adds nothing, so the reply still holds two messages.
  EXPECT_EQ(SIMECU_ReplyAdd(reply, nullptr, 1), 1u);
  return 0;
}

TEST_F(CapiTest, HostServiceAnswersBesideTheBuiltInServer) {
  int calls = 0;
  SIMECU_SetService(ecu_, &calls, HostService);
  EXPECT_EQ(Request(0x23, {0x01}), (Bytes{0x01, 0x12, 0x34}));
  // HostService declines 0x11 and the built-in server answers, which brings calls to 2.
  EXPECT_EQ(Request(0x11, {0x01}), Bytes{0x01});
  EXPECT_EQ(calls, 2);
  // Also ends the use of the local calls, which goes out of scope before TearDown destroys the
  // ECU.
  SIMECU_SetService(ecu_, nullptr, nullptr);
  // This 0x11 is the negative code "service not supported", not the reset service used above.
  EXPECT_EQ(Request(0x23, {0x01}), Bytes{0x11});
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(SIMECU_ReplyAdd(nullptr, nullptr, 0), 1u);
}

TEST_F(CapiTest, DtcMemoryIsSetAndReadThroughTheCInterface) {
  // Removes the three DTCs present at power-on, so the answers below hold just the one added here.
  SIMECU_RemoveAllDtcs(ecu_);
  EXPECT_EQ(SIMECU_ListDtcs(ecu_, nullptr, 0), 0u);
  EXPECT_EQ(SIMECU_SetDtc(ecu_, 0xD00120, 0x09), 0);
  const uint8_t speed[] = {0x00, 0x64};
  const uint8_t counter[] = {0x04};
  EXPECT_EQ(SIMECU_SetDtcSnapshot(ecu_, 0xD00120, 0x01, 0x0101, speed, 2), 0);
  EXPECT_EQ(SIMECU_SetDtcSnapshot(ecu_, 0xD00120, 0x01, 0x0102, counter, 1), 0);
  EXPECT_EQ(SIMECU_SetDtcExtended(ecu_, 0xD00120, 0x01, counter, 1), 0);
  // A second SetDtc changes the status only.
  EXPECT_EQ(SIMECU_SetDtc(ecu_, 0xD00120, 0x08), 0);
  // The echoed 02, the availability mask FF, then the code and its status 08, which matches the
  // requested mask 08.
  EXPECT_EQ(Request(0x19, {0x02, 0x08}), (Bytes{0x02, 0xFF, 0xD0, 0x01, 0x20, 0x08}));
  // Record FF asks for all records. After code and status come record 01 and its count of 02, then
  // 0101 with 00 64 and 0102 with 04, in the order they were set.
  EXPECT_EQ(
      Request(0x19, {0x04, 0xD0, 0x01, 0x20, 0xFF}),
      (Bytes{0x04, 0xD0, 0x01, 0x20, 0x08, 0x01, 0x02, 0x01, 0x01, 0x00, 0x64, 0x01, 0x02, 0x04}));
  EXPECT_EQ(Request(0x19, {0x06, 0xD0, 0x01, 0x20, 0x01}),
            (Bytes{0x06, 0xD0, 0x01, 0x20, 0x08, 0x01, 0x04}));
  EXPECT_EQ(Request(0x14, {0xD0, 0x01, 0x20}), Bytes{});
  uint8_t status = 0;
  EXPECT_EQ(SIMECU_GetDtcStatus(ecu_, 0xD00120, &status), 0);
  // Clearing keeps this DTC but resets its status to bits 4 and 6, "test not completed" since the
  // clear and in this cycle; the extended record is gone, as the next check shows.
  EXPECT_EQ(status, 0x50);
  EXPECT_EQ(SIMECU_GetDtcExtended(ecu_, 0xD00120, 0x01, nullptr, 0), -1);

  struct Refused {
    const char* name;
    int32_t result;
    int32_t expected;
  };
  // The calls run here, while the table is filled, and the loop only compares their results.
  const Refused refused[] = {
      {"code past three bytes", SIMECU_SetDtc(ecu_, 0x1000000, 1), -2},
      {"snapshot of an unknown DTC", SIMECU_SetDtcSnapshot(ecu_, 0x000001, 1, 1, speed, 2), -1},
      {"snapshot record FF", SIMECU_SetDtcSnapshot(ecu_, 0xD00120, 0xFF, 1, speed, 2), -2},
      {"extended record 00", SIMECU_SetDtcExtended(ecu_, 0xD00120, 0x00, counter, 1), -2},
      {"extended record F0", SIMECU_SetDtcExtended(ecu_, 0xD00120, 0xF0, counter, 1), -2},
      {"null data", SIMECU_SetDtcExtended(ecu_, 0xD00120, 0x01, nullptr, 1), -2},
      {"remove unknown", SIMECU_RemoveDtc(ecu_, 0x000001), -1},
      {"status of unknown", SIMECU_GetDtcStatus(ecu_, 0x000001, &status), -1},
  };
  for (const auto& r : refused)
    EXPECT_EQ(r.result, r.expected) << r.name;
  SIMECU_ResetServer(ecu_);
  uint32_t codes[4] = {};
  ASSERT_EQ(SIMECU_ListDtcs(ecu_, codes, 4), 3u);
  EXPECT_EQ(codes[0], 0x012345u);
  EXPECT_EQ(SIMECU_GetDtcExtended(ecu_, 0x012345, 0x01, buf_, sizeof buf_), 1);
  EXPECT_EQ(buf_[0], 0x03);
  EXPECT_EQ(SIMECU_RemoveDtc(ecu_, 0x012345), 0);
  // A cap of 1 writes one code but returns both; with 012345 removed, the lowest code left comes
  // first.
  EXPECT_EQ(SIMECU_ListDtcs(ecu_, codes, 1), 2u);
  EXPECT_EQ(codes[0], 0x9A1B07u);
}

// The addressing settings by name: their ranges, then an exchange in mixed
// addressing with a segmented answer, and in extended addressing, where a
// request to another ECU's address gets no answer.
TEST_F(CapiTest, AddressingSettingsByName) {
  EXPECT_EQ(SIMECU_SetInt(ecu_, "addressing", 3), -2);
  EXPECT_EQ(SIMECU_SetInt(ecu_, "targetAddress", 256), -2);
  EXPECT_EQ(SIMECU_SetInt(ecu_, "functionalAddress", -2), -2);
  EXPECT_EQ(SIMECU_SetInt(ecu_, "functionalAddress", 256), -2);
  int64_t v = 0;
  ASSERT_EQ(SIMECU_GetInt(ecu_, "functionalAddress", &v), 0);
  EXPECT_EQ(v, -1);

  ASSERT_EQ(SIMECU_SetInt(ecu_, "addressing", OXEL_ADDRESSING_MIXED), 0);
  ASSERT_EQ(SIMECU_SetInt(ecu_, "addressExtension", 0x5A), 0);
  _OXEL_ADDRESSING_PARAM addressing{};
  addressing.mode = OXEL_ADDRESSING_MIXED;
  addressing.address_extension = 0x5A;
  OXEL_SetParam(handle_, OXEL_PARAM_ADDRESSING, &addressing);
  const Bytes vin = Request(0x22, {0xF1, 0x90});
  ASSERT_EQ(vin.size(), 19u);
  EXPECT_EQ(std::string(vin.begin() + 2, vin.end()), "OXELSIMECU0000001");

  ASSERT_EQ(SIMECU_SetInt(ecu_, "addressing", OXEL_ADDRESSING_EXTENDED), 0);
  ASSERT_EQ(SIMECU_SetInt(ecu_, "sourceAddress", 0x12), 0);
  ASSERT_EQ(SIMECU_SetInt(ecu_, "targetAddress", 0xF1), 0);
  addressing.mode = OXEL_ADDRESSING_EXTENDED;
  addressing.target_address = 0x12;
  addressing.source_address = 0xF1;
  OXEL_SetParam(handle_, OXEL_PARAM_ADDRESSING, &addressing);
  EXPECT_EQ(Request(0x22, {0xF1, 0x90}).size(), 19u);
  addressing.target_address = 0x13;
  OXEL_SetParam(handle_, OXEL_PARAM_ADDRESSING, &addressing);
  _OXEL_SESSION_PARAM session{};
  session.request_timeout = 100;
  OXEL_SetParam(handle_, OXEL_PARAM_SESSION, &session);
  uint8_t status = 0xEE;
  Request(0x22, {0xF1, 0x90}, &status);
  EXPECT_EQ(status, OXEL_STATUS_TIMEOUT);
}

TEST(CapiNullHandle, EveryFunctionIsSafe) {
  int64_t v = 0;
  uint8_t buf[4] = {};
  const _OXEL_FRAME frame{};
  SIMECU_Destroy(nullptr);
  SIMECU_SetSink(nullptr, nullptr, nullptr);
  SIMECU_SetService(nullptr, nullptr, nullptr);
  EXPECT_EQ(SIMECU_OnFrames(nullptr, &frame, 1), 1u);
  SIMECU_SendMessage(nullptr, buf, 4);
  EXPECT_EQ(SIMECU_SetInt(nullptr, "blockSize", 1), -1);
  EXPECT_EQ(SIMECU_GetInt(nullptr, "blockSize", &v), -1);
  EXPECT_EQ(SIMECU_SetReal(nullptr, "dropProbability", 0.1), -1);
  SIMECU_SetDropFrames(nullptr, nullptr, 0);
  SIMECU_SetForcedNrc(nullptr, 0x22, 0x31);
  SIMECU_SetDid(nullptr, 1, buf, 4);
  EXPECT_EQ(SIMECU_GetDid(nullptr, 1, buf, 4), -1);
  EXPECT_EQ(SIMECU_Downloaded(nullptr, buf, 4), 0u);
  SIMECU_ResetServer(nullptr);
  EXPECT_EQ(SIMECU_SnapshotRequests(nullptr), 0u);
  EXPECT_EQ(SIMECU_SnapshotRequest(nullptr, 0, buf, 4), -1);
  EXPECT_EQ(SIMECU_WaitForRequests(nullptr, 1, 1), 0u);
  EXPECT_EQ(SIMECU_WaitIdle(nullptr, 1), 0u);
  SIMECU_Clear(nullptr);
  uint32_t code = 0;
  EXPECT_EQ(SIMECU_SetDtc(nullptr, 1, 1), -1);
  EXPECT_EQ(SIMECU_RemoveDtc(nullptr, 1), -1);
  SIMECU_RemoveAllDtcs(nullptr);
  EXPECT_EQ(SIMECU_GetDtcStatus(nullptr, 1, buf), -1);
  EXPECT_EQ(SIMECU_ListDtcs(nullptr, &code, 1), 0u);
  EXPECT_EQ(SIMECU_SetDtcSnapshot(nullptr, 1, 1, 1, buf, 1), -1);
  EXPECT_EQ(SIMECU_SetDtcExtended(nullptr, 1, 1, buf, 1), -1);
  EXPECT_EQ(SIMECU_GetDtcExtended(nullptr, 1, 1, buf, 4), -1);
  EXPECT_EQ(SIMECU_SetPlantedFaults(nullptr, "no-s3"), -1);
  EXPECT_EQ(SIMECU_GetPlantedFaults(nullptr, nullptr, 0), 0u);
}

} // namespace
