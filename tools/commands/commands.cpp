// SPDX-License-Identifier: MIT
#include "commands/commands.h"

#include <algorithm>
#include <cstdint>
#include <variant>

#include "base/input.h"
#include "base/names.h"
#include "script/script.h"
#include "session/busrun.h"
#include "session/functional.h"
#include "session/report.h"
#include "transfer/transfer.h"

namespace oxeltool {

namespace {

using Bytes = std::vector<uint8_t>;

} // namespace

// --------------------------------------------------------------- request

// A functional request is one single frame answered by several ECUs.
std::string CheckFunctional(const Options& o) {
  // The caller must have tested o.functional, because it is dereferenced below without a test.
  std::vector<uint8_t> bytes;
  std::string e;
  // 0x7FF is the largest 11-bit identifier: 0x7DF passes without --ecus, 0x18DB33F1 does not.
  if (o.ecus.empty() && *o.functional > 0x7FF)
    return "--functional with a 29-bit identifier needs --ecus (no default pairing)";
  if (o.timing)
    return "--timing analyses the exchange with one ECU; not with --functional";
  // Bytes that do not parse pass here on purpose of the order: CheckRequest parses the same
  // arguments again and reports the error.
  if (ParseHexBytes(o.args, bytes, e) && bytes.size() > o.MaxSingleFrame())
    return "a functional request is one single frame: at most " +
           std::to_string(o.MaxSingleFrame()) + " bytes here, this one has " +
           std::to_string(bytes.size());
  return "";
}

namespace {

// The functional checks go first, so their error wins over one about missing or malformed bytes.
std::string CheckRequest(const Options& o) {
  if (o.functional)
    if (std::string e = CheckFunctional(o); !e.empty())
      return e;
  std::vector<uint8_t> bytes;
  std::string e;
  if (o.args.empty())
    return "request: no bytes given (e.g. 'request 22 F1 90')";
  if (!ParseHexBytes(o.args, bytes, e))
    return "request: " + e;
  // An argument list such as one empty string is not empty itself, yet it parses to no bytes.
  // Without this test RunRequest would go on with an empty message.
  if (bytes.empty())
    return "request: no bytes given (an empty argument)";
  return "";
}

int RunRequest(const Options& o, SignalWatcher& signals) {
  Bytes msg;
  std::string error;
  ParseHexBytes(o.args, msg, error); // checked by CheckRequest
  // A suppressed request is done only once P2 has passed without its
  // refusal: an ECU leaves out only its positive answer.
  if (o.functional)
    return RunOnBus(o, signals, false, [&](Bus& bus) {
      RefusalWatch refusals(bus.Log());
      const int status = RunFunctional(o, bus, signals, msg, nullptr, &refusals);
      return AwaitRefusals(refusals, signals, o.maxBytes, status);
    });
  return RunOnTester(o, signals, {}, [&](Tester& t) {
    return AwaitRefusals(t.Refusals(), signals, o.maxBytes, ExitFor(Exchange(t, msg)));
  });
}

// ---------------------------------------------------------------- script

// A script is checked whole before anything is sent, so its lines and its
// size are bounded.
constexpr size_t kMaxScriptLine = 1 << 20;
// 64 << 20 is 67108864 bytes, and the line limit above is 1048576. The newline added to each line
// counts towards the total.
constexpr size_t kMaxScriptBytes = 64u << 20;

// The text of a script, at most kMaxScriptBytes; false with the status.
bool ReadScriptText(InputFile& in, std::string& text, int& status) {
  // Next returns false at the end of the input and on a failure alike; only a non-empty error,
  // tested after the loop, tells the two apart.
  LineReader reader(in, kMaxScriptLine);
  std::string line, error;
  while (reader.Next(line, error)) {
    text += line;
    text += '\n';
    // The size is tested after each line and not at the end, so an endless standard input is
    // stopped once the text has passed the limit by no more than the line just added.
    if (text.size() > kMaxScriptBytes) {
      status = Fail(kExitNoInput, "script '" + in.Label() + "' is longer than " +
                                      std::to_string(kMaxScriptBytes) + " bytes");
      return false;
    }
  }
  if (!error.empty()) {
    status = Fail(kExitNoInput, error);
    return false;
  }
  return true;
}

// Each failure prints its own message here and leaves the exit status in status, so the caller has
// only to return it. On success status carries no result.
bool ReadScript(const std::string& name, const Options& o, std::vector<ScriptStep>& steps,
                int& status) {
  InputFile in;
  std::string error, text;
  if (!in.Open(name, error, "script")) {
    status = Fail(kExitNoInput, error);
    return false;
  }
  if (!ReadScriptText(in, text, status))
    return false;
  if (!ParseScript(text, in.Label(), o, steps, status, error)) {
    // ParseScript chooses the status. A usage error also gets the hint to --help, the others only
    // their message.
    status = status == kExitUsage ? UsageError(error) : Fail(status, error);
    return false;
  }
  return true;
}

std::string CheckScript(const Options& o) {
  return o.args.size() > 1 ? "script: one FILE (or - for standard input) at most" : "";
}

// Script lines are checked, and the files they name read, before anything
// is sent.
int RunScript(const Options& o, SignalWatcher& signals) {
  std::vector<ScriptStep> script;
  const std::string name = o.args.empty() ? "-" : o.args[0];
  {
    SignalWatcher::ExitOnSignal interruptible(signals);
    int status = 0;
    if (!ReadScript(name, o, script, status))
      return status;
  }
  const std::string label = name == "-" ? "<stdin>" : name;
  // A key program that cannot run is found now, not at its step after the
  // session has changed.
  const auto seedKey = std::find_if(script.begin(), script.end(), [](const ScriptStep& s) {
    return std::holds_alternative<SeedKeyStep>(s.body);
  });
  if (seedKey != script.end() && !o.keyCommand.empty())
    if (const std::string problem = KeyCommandProblem(o.keyCommand); !problem.empty())
      return Fail(kExitKeyCommand, label + ":" + std::to_string(seedKey->line) +
                                       ": seedkey: --key-command: " + problem);
  // The simulated ECUs take the script's functional identifier too.
  Options run = o;
  for (const ScriptStep& s : script)
    if (const auto* f = std::get_if<FunctionalStep>(&s.body); f != nullptr && !run.functional)
      run.functional = f->request->id;
  return RunOnTester(run, signals, {},
                     [&](Tester& t) { return RunScriptSteps(t, script, label, signals); });
}

// The steps as the verb rows name them.
std::string ScriptHelp() {
  // The list of steps comes from VerbSynopses, so the help follows the verbs without an edit here.
  // Its length is not fixed, hence WrapWords instead of the hand-placed line breaks of the other
  // rows.
  return WrapWords("a session from FILE or standard input (default -): one request (hex) or "
                   "step per line, # comments; steps: " +
                       VerbSynopses() + ", and 'timeout MS' before a step (tools/README.md)",
                   56);
}

// ------------------------------------------------------ download, upload

std::string CheckDownload(const Options& o) {
  if (o.args.size() > 1)
    return "download: one FILE at most";
  // Both would name a source for the data. Giving neither is accepted: the help promises generated
  // bytes then, 65536 by default.
  if (!o.args.empty() && o.size)
    return "download: give a FILE or --size, not both";
  return "";
}

int RunDownloadCommand(const Options& o, SignalWatcher& signals) {
  return RunOnTester(o, signals, {}, [&](Tester& t) { return RunDownload(t, o, signals); });
}

std::string CheckUpload(const Options& o) {
  // Unlike download, upload has no default for the file, so exactly one argument is required;
  // RunUpload gets the options as they are.
  if (o.args.size() != 1)
    return "upload: one FILE to write (e.g. 'upload out.bin --address 0x1000 --size 256')";
  // The size says how much memory to read, and no file exists yet to take it from.
  if (!o.size)
    return "upload: --size N is needed";
  return "";
}

int RunUploadCommand(const Options& o, SignalWatcher& signals) {
  return RunOnTester(o, signals, {}, [&](Tester& t) { return RunUpload(t, o, signals); });
}

} // namespace

const std::vector<CommandRow>& CommandRows() {
  static const std::vector<CommandRow> rows = {
      {"request",
       {{"request BYTES...", "send one request, e.g. 'request 22 F1 90' or 'request 22F190'"},
        {"--functional ID request BYTES...", "one single frame on ID; the answer of every ECU of\n"
                                             "--ecus, each under our flow control on its own id"}},
       CheckRequest,
       RunRequest,
       true},
      {"script", {{"script [FILE|-]", ScriptHelp()}}, CheckScript, RunScript},
      {"dtc",
       {{"dtc read [MASK]", "ReadDTCInformation 19 02: the DTCs with a status bit of\n"
                            "MASK (hex, default FF), each as its three bytes, its\n"
                            "SAE form (P0123-45) and its status bits by name"},
        {"dtc count [MASK]", "19 01: how many DTCs have a status bit of MASK"},
        {"dtc supported", "19 0A: every DTC the ECU knows, whatever its status"},
        {"dtc snapshot DTC [RECORD]", "19 04: the DTC's snapshot records (RECORD hex,\n"
                                      "default FF: all); DTC as 012345 or P0123-45"},
        {"dtc extended DTC [RECORD]", "19 06: the DTC's extended data records (FF all,\n"
                                      "FE the OBD ones)"},
        {"dtc clear [GROUP]", "ClearDiagnosticInformation 14: all DTCs (FFFFFF, the\n"
                              "default) or one DTC"},
        {"--functional ID dtc ...", "the same to every ECU of --ecus; --json FILE writes\n"
                                    "each ECU's answer decoded, for scripts"}},
       CheckDtc,
       RunDtc,
       true},
      {"download",
       {{"download [FILE] [--size N] [--address A]",
         "RequestDownload (34), TransferData (36) in the longest\n"
         "blocks up to the ECU's maxNumberOfBlockLength that fill\n"
         "their last frame (or --block-length), RequestTransferExit\n"
         "(37) of FILE (raw binary, Intel HEX or S-record, by the\n"
         "name or the first line) or of N generated bytes (default\n"
         "65536)"}},
       CheckDownload,
       RunDownloadCommand},
      {"upload",
       {{"upload FILE --size N [--address A]",
         "RequestUpload (35), TransferData (36), 37: N bytes of\n"
         "the ECU's memory into FILE"}},
       CheckUpload,
       RunUploadCommand},
      {"demo",
       {{"demo", "a short diagnostic session against the simulated ECU"}},
       CheckDemo,
       RunDemo},
      {"decode",
       {{"decode FILE|-", "the UDS exchanges of a candump log (-l or screen format) in\n"
                          "time order, per ECU pair: service and NRC names, the time\n"
                          "of each answer, broken messages with their reason, lines\n"
                          "not read with why; other identifiers counted (--all)"}},
       CheckTraceCommand,
       RunDecode,
       true},
      {"check",
       {{"check FILE|-", "the ECU's timing in a candump log against ISO 15765-2\n"
                         "(N_Bs, N_Cr, our STmin and block size) and ISO 14229-2\n"
                         "(P2, P2*): one line per violation; status 1 if any"}},
       CheckTraceCommand,
       RunCheck,
       true},
      {"report",
       {{"report FILE|- -o PAGE [--json FILE]",
         "one self-contained HTML page of a candump log: summary,\n"
         "timeline per ECU, exchanges decoded, throughput of each\n"
         "transfer (bus limit with --bitrate), timing violations"}},
       CheckReport,
       RunReport,
       true},
      {"conform",
       {{"conform [--only ID,...] [--junit FILE] [-o PAGE] [--json FILE]", ConformHelp()}},
       CheckConform,
       RunConform,
       true},
  };
  return rows;
}

// The name must match exactly, including case: "Request" or "req" gives null. The pointer leads
// into the static table, so the caller must not delete it.
const CommandRow* FindCommand(const std::string& name) {
  for (const CommandRow& row : CommandRows())
    if (name == row.name)
      return &row;
  return nullptr;
}

} // namespace oxeltool
