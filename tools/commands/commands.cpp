#include "commands/commands.h"

#include <cstdint>
#include <sstream>

#include "base/input.h"
#include "script/script.h"
#include "session/busrun.h"
#include "session/functional.h"
#include "session/report.h"
#include "transfer/transfer.h"

namespace oxeltool {

namespace {

using Bytes = std::vector<uint8_t>;

// --------------------------------------------------------------- request

// A functional request is one single frame answered by several ECUs.
std::string CheckFunctional(const Options& o) {
  std::vector<uint8_t> bytes;
  std::string e;
  if (o.ecus.empty() && *o.functional > 0x7FF)
    return "--functional with a 29-bit identifier needs --ecus (no default pairing)";
  if (o.timing)
    return "--timing analyses the exchange with one ECU; not with --functional";
  if (ParseHexBytes(o.args, bytes, e) && bytes.size() > o.MaxSingleFrame())
    return "a functional request is one single frame: at most " +
           std::to_string(o.MaxSingleFrame()) + " bytes here, this one has " +
           std::to_string(bytes.size());
  return "";
}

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
  if (bytes.empty())
    return "request: no bytes given (an empty argument)";
  return "";
}

int RunRequest(const Options& o, SignalWatcher& signals) {
  Bytes msg;
  std::string error;
  ParseHexBytes(o.args, msg, error); // checked by CheckRequest
  if (o.functional)
    return RunOnBus(o, signals, false,
                    [&](Bus& bus) { return RunFunctional(o, bus, signals, msg); });
  return RunOnTester(o, signals, {}, [&](Tester& t) { return ExitFor(Exchange(t, msg)); });
}

// ---------------------------------------------------------------- script

// A script is checked whole before anything is sent, so its lines and its
// size are bounded.
constexpr size_t kMaxScriptLine = 1 << 20;
constexpr size_t kMaxScriptBytes = 64u << 20;

// The text of a script, at most kMaxScriptBytes; false with the status.
bool ReadScriptText(InputFile& in, std::string& text, int& status) {
  LineReader reader(in, kMaxScriptLine);
  std::string line, error;
  while (reader.Next(line, error)) {
    text += line;
    text += '\n';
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
  std::istringstream lines(text);
  if (!ParseScript(lines, in.Label(), o, steps, status, error)) {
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
  return RunOnTester(o, signals, {}, [&](Tester& t) {
    return RunScriptSteps(t, script, name == "-" ? "<stdin>" : name, signals);
  });
}

// ------------------------------------------------------ download, upload

std::string CheckDownload(const Options& o) {
  if (o.args.size() > 1)
    return "download: one FILE at most";
  if (!o.args.empty() && o.size)
    return "download: give a FILE or --size, not both";
  return "";
}

int RunDownloadCommand(const Options& o, SignalWatcher& signals) {
  return RunOnTester(o, signals, {}, [&](Tester& t) { return RunDownload(t, o, signals); });
}

std::string CheckUpload(const Options& o) {
  if (o.args.size() != 1)
    return "upload: one FILE to write (e.g. 'upload out.bin --address 0x1000 --size 256')";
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
      {"script",
       {{"script [FILE|-]", "a session from FILE or standard input (default -): one\n"
                            "request (hex) or step per line, # comments; steps:\n"
                            "expect PATTERN, delay MS, seedkey LEVEL, erase, check,\n"
                            "download, upload, and 'timeout MS' before a step\n"
                            "(tools/README.md)"}},
       CheckScript,
       RunScript},
      {"download",
       {{"download [FILE] [--size N] [--address A]",
         "RequestDownload (34), TransferData (36) in blocks of the\n"
         "ECU's maxNumberOfBlockLength, RequestTransferExit (37) of\n"
         "FILE (raw binary, Intel HEX or S-record, by the name or\n"
         "the first line) or of N generated bytes (default 65536)"}},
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
       {{"decode FILE|-", "the UDS exchanges of a candump log (ours or can-utils'):\n"
                          "ISO-TP reassembled in both directions, service and NRC\n"
                          "names, the time of each answer"}},
       CheckDecode,
       RunDecode},
  };
  return rows;
}

const CommandRow* FindCommand(const std::string& name) {
  for (const CommandRow& row : CommandRows())
    if (name == row.name)
      return &row;
  return nullptr;
}

} // namespace oxeltool
