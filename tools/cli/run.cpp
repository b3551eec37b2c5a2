// SPDX-License-Identifier: MIT
#include "cli/run.h"

#include "base/dids.h"
#include "base/output.h"
#include "cli/args.h"
#include "commands/commands.h"
#include "session/report.h"

#ifndef OXEL_VERSION
#define OXEL_VERSION "unknown"
#endif
#ifndef OXEL_SOVERSION
#define OXEL_SOVERSION "unknown"
#endif

namespace oxeltool {

int Run(const std::vector<std::string>& args) {
  const ParseResult parsed = ParseArgs(args);
  if (!parsed.error.empty())
    return UsageError(parsed.error);
  const Options& o = parsed.options;
  if (o.help) {
    Out("%s", HelpText().c_str());
    return kExitPositive;
  }
  if (o.version) {
    Out("oxeltool %s (liboxel.so.%s)\n", OXEL_VERSION, OXEL_SOVERSION);
    return kExitPositive;
  }
  SignalWatcher signals; // before any other thread starts, and before any file is read
  if (!o.dids.empty()) {
    // Read before anything is sent; the table is set before any thread reads it.
    SignalWatcher::ExitOnSignal interruptible(signals);
    DidTable dids = DidTable::BuiltIn();
    std::string error;
    if (const int status = dids.LoadFile(o.dids, error); status != 0)
      return status == kExitUsage ? UsageError(error) : Fail(status, error);
    SetActiveDids(std::move(dids));
  }
  return FindCommand(o.command)->run(o, signals);
}

} // namespace oxeltool
