#include "cli/run.h"

#include "base/output.h"
#include "cli/args.h"
#include "commands/commands.h"
#include "session/report.h"

#ifndef OXEL_VERSION
#define OXEL_VERSION "unknown"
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
    Out("oxeltool (liboxel %s)\n", OXEL_VERSION);
    return kExitPositive;
  }
  SignalWatcher signals; // before any other thread starts, and before any file is read
  return FindCommand(o.command)->run(o, signals);
}

} // namespace oxeltool
