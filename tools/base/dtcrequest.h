// SPDX-License-Identifier: MIT
// The dtc command's words as requests (ReadDTCInformation 19 and
// ClearDiagnosticInformation 14: "read 09", "snapshot P0123-45 01", "clear
// all"), shared by the command and the script's dtc step, and a decoded DTC
// answer as JSON for scripts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/dids.h"
#include "base/dtc.h"

namespace oxeltool {

// The request of the words after "dtc" (e.g. {"read", "09"}); "" or the
// usage error.
std::string DtcRequestOf(const std::vector<std::string>& words, std::vector<uint8_t>& req);

// The report of a positive 59 or 54 answer as a JSON object: the DTCs with
// their SAE form and status bits by name, snapshot identifiers and extended
// records with names and values from dids, what could not be read; "null"
// for any other message.
std::string DtcAnswerJson(const std::vector<uint8_t>& answer, const DidTable& dids);

} // namespace oxeltool
