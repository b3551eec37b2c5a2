// oxeltool's commands: request, script, download and demo.
#pragma once

#include <string>
#include <vector>

namespace oxeltool {

// The whole tool: parses the arguments (without argv[0]), runs the command
// and returns the exit status. Writes results to standard output, errors and
// the download progress bar to standard error.
int Run(const std::vector<std::string>& args);

} // namespace oxeltool
