// SPDX-License-Identifier: MIT
// Prints the tool's UDS facts for every byte value, one a line, for
// uds_names_check.py to compare with the Python package's:
//   nrc 31 requestOutOfRange
//   service 22 ReadDataByIdentifier 0   (the last field: has a sub-function)
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/names.h"

int main() {
  for (unsigned v = 0; v <= 0xFF; ++v) {
    const auto code = static_cast<uint8_t>(v);
    std::printf("nrc %02X %s\n", v, oxeltool::NrcName(code).c_str());
    const std::string name = oxeltool::ServiceName(code);
    const std::string kResponse = " response"; // the name of a positive answer's SID
    const bool response =
        name.size() > kResponse.size() &&
        name.compare(name.size() - kResponse.size(), kResponse.size(), kResponse) == 0;
    if (!name.empty() && !response)
      std::printf("service %02X %s %d\n", v, name.c_str(), oxeltool::HasSubFunction(code) ? 1 : 0);
    else if (oxeltool::HasSubFunction(code))
      std::printf("service %02X ? 1\n", v);
  }
  return 0;
}
