// SPDX-License-Identifier: MIT
// The dtc command: ReadDTCInformation (19) and ClearDiagnosticInformation
// (14) with their arguments written as people write them (base/dtcrequest.h);
// the answer is decoded by the report (session/report.cpp) like any 59 or 54
// answer, to one ECU or with --functional to every ECU of --ecus, and with
// --json written for scripts.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/dids.h"
#include "base/dtcrequest.h"
#include "base/names.h"
#include "base/output.h"
#include "commands/commands.h"
#include "session/busrun.h"
#include "session/functional.h"
#include "session/report.h"

namespace oxeltool {

namespace {

using Bytes = std::vector<uint8_t>;

// "positive", "negative", "timeout", ...: the outcome in the JSON file.
std::string OutcomeWord(const Outcome& o) {
  if (o.status == OXEL_STATUS_OK)
    return o.positive ? "positive" : "negative";
  return OutcomeName(o.status);
}

std::string HexId(uint32_t id) {
  char b[12];
  std::snprintf(b, sizeof b, "%X", id);
  return b;
}

// --json FILE: the request and each ECU's answer, decoded. Opened before
// anything is sent, so that a file that cannot be created stops the command
// first.
class DtcJson {
public:
  explicit DtcJson(const Bytes& request) : request_(request) {}
  bool Open(const std::string& path, std::string& error) {
    if (path.empty() || file_.Open(path))
      return true;
    error = "dtc: cannot create '" + path + "': " + std::strerror(errno);
    return false;
  }
  void Add(const EcuIds& ecu, const Outcome& o) {
    std::string a = "{\"ecu\":" + JsonString(HexId(ecu.request)) +
                    ",\"answerId\":" + JsonString(HexId(ecu.response)) +
                    ",\"outcome\":" + JsonString(OutcomeWord(o));
    if (!o.response.empty())
      a += ",\"hex\":" + JsonString(Hex(o.response));
    if (o.status == OXEL_STATUS_OK && !o.positive)
      a += ",\"nrc\":" + JsonString(NrcName(o.nrc));
    if (o.positive && o.status == OXEL_STATUS_OK)
      a += ",\"report\":" + DtcAnswerJson(o.response, ActiveDids());
    answers_ += (answers_.empty() ? "" : ",\n") + a + "}";
  }
  // The file written and closed: status, or 74 when it could not be.
  int Close(int status) {
    if (!file_.IsOpen())
      return status;
    file_.Write("{\"format\":\"oxeltool dtc 1\",\"request\":" + JsonString(Hex(request_)) +
                ",\"answers\":[\n" + answers_ + "\n]}\n");
    if (const std::string e = file_.Close(); !e.empty())
      return Fail(kExitIoError, "dtc: " + e);
    return status;
  }

private:
  const Bytes& request_;
  CheckedFile file_;
  std::string answers_;
};

// The simulated ECU lives as long as the command: a clear is forgotten by
// the next one, which would look like a clear that failed.
void SayTheSimulatedEcuForgets(Tester& t, const Bytes& req, const Outcome& r) {
  if (req[0] == 0x14 && r.positive && r.status == OXEL_STATUS_OK && t.GetBus().Peer() != nullptr)
    Out("   note: the simulated ECU lives as long as this command; the next one starts with its "
        "DTCs again (clear, then read, in one script: 'dtc clear' and 'dtc read' steps)\n");
}

} // namespace

std::string CheckDtc(const Options& o) {
  Bytes req;
  if (std::string e = DtcRequestOf(o.args, req); !e.empty())
    return e;
  return o.functional ? CheckFunctional(o) : "";
}

int RunDtc(const Options& o, SignalWatcher& signals) {
  Bytes req;
  DtcRequestOf(o.args, req); // checked by CheckDtc
  DtcJson json(req);
  if (std::string error; !json.Open(o.jsonOut, error))
    return Fail(kExitCantCreate, error);
  if (o.functional)
    return RunOnBus(o, signals, false, [&](Bus& bus) {
      FunctionalAnswers answers;
      const int status = RunFunctional(o, bus, signals, req, &answers);
      for (const auto& [ecu, outcome] : answers.answers)
        json.Add(ecu, outcome);
      return json.Close(status);
    });
  return RunOnTester(o, signals, {}, [&](Tester& t) {
    const Outcome r = Exchange(t, req);
    SayTheSimulatedEcuForgets(t, req, r);
    json.Add({o.txId, o.rxId}, r);
    return json.Close(ExitFor(r));
  });
}

} // namespace oxeltool
