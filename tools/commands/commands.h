// SPDX-License-Identifier: MIT
// oxeltool's commands, one row each: the name on the command line, the lines
// of the help, the checks of the command line made before anything is read
// or sent, and the function that runs it. The help, the "unknown command"
// and "no command given" errors and the dispatch all follow from the rows.
#pragma once

#include <string>
#include <vector>

#include "base/options.h"
#include "session/tester.h"

namespace oxeltool {

// One line of the usage: what follows "oxeltool [options] " and its
// explanation, lines separated by '\n'.
struct CommandUsage {
  const char* synopsis;
  std::string help;
};

struct CommandRow {
  const char* name;
  std::vector<CommandUsage> usages;
  // The command line's checks for this command: "" or the error.
  std::string (*check)(const Options& o);
  // Runs the command; returns the exit status.
  int (*run)(const Options& o, SignalWatcher& signals);
  // The command takes --functional (a trace command: as the functional
  // identifier of the pairs of --ecus).
  bool functional = false;
};

// In the order of the help.
const std::vector<CommandRow>& CommandRows();
// The row of a command name; null for an unknown name.
const CommandRow* FindCommand(const std::string& name);

// The checks of --functional for a command that takes it: "" or the error.
std::string CheckFunctional(const Options& o);

// The commands' functions (their own files).
std::string CheckDemo(const Options& o);
int RunDemo(const Options& o, SignalWatcher& signals);
std::string CheckTraceCommand(const Options& o);
std::string CheckReport(const Options& o);
std::string CheckDtc(const Options& o);
int RunDtc(const Options& o, SignalWatcher& signals);
int RunDecode(const Options& o, SignalWatcher& signals);
int RunCheck(const Options& o, SignalWatcher& signals);
int RunReport(const Options& o, SignalWatcher& signals);
std::string CheckConform(const Options& o);
int RunConform(const Options& o, SignalWatcher& signals);
std::string ConformHelp();

} // namespace oxeltool
