// SPDX-License-Identifier: MIT
// The whole tool behind main().
#pragma once

#include <string>
#include <vector>

namespace oxeltool {

// Parses the arguments (without argv[0]), runs the command and returns the
// exit status. Writes results to standard output, errors and the transfer
// progress bar to standard error.
int Run(const std::vector<std::string>& args);

} // namespace oxeltool
