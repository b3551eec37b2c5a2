// SPDX-License-Identifier: MIT
// oxeltool: the command-line tester on top of liboxel. Everything but the
// entry point is in oxeltool_core, which the tests link too.
#include <string>
#include <vector>

#include "base/output.h"
#include "cli/run.h"

int main(int argc, char** argv) {
  // First of all: no file opened later may become standard output.
  oxeltool::EnsureStandardDescriptors();
  std::vector<std::string> args(argv + 1, argv + argc);
  return oxeltool::FinishStandardOutput(oxeltool::Run(args));
}
