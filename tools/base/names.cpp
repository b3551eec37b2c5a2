// SPDX-License-Identifier: MIT
#include "base/names.h"

#include <map>

#include "base/options.h"
#include "oxel.h"

namespace oxeltool {

std::string NrcName(uint8_t nrc) {
  static const std::map<uint8_t, const char*> kNames = {
      {0x00, "positiveResponse"},
      {0x10, "generalReject"},
      {0x11, "serviceNotSupported"},
      {0x12, "subFunctionNotSupported"},
      {0x13, "incorrectMessageLengthOrInvalidFormat"},
      {0x14, "responseTooLong"},
      {0x21, "busyRepeatRequest"},
      {0x22, "conditionsNotCorrect"},
      {0x24, "requestSequenceError"},
      {0x25, "noResponseFromSubnetComponent"},
      {0x26, "failurePreventsExecutionOfRequestedAction"},
      {0x31, "requestOutOfRange"},
      {0x33, "securityAccessDenied"},
      {0x34, "authenticationRequired"},
      {0x35, "invalidKey"},
      {0x36, "exceedNumberOfAttempts"},
      {0x37, "requiredTimeDelayNotExpired"},
      {0x50, "certificateVerificationFailedInvalidTimePeriod"},
      {0x51, "certificateVerificationFailedInvalidSignature"},
      {0x52, "certificateVerificationFailedInvalidChainOfTrust"},
      {0x53, "certificateVerificationFailedInvalidType"},
      {0x54, "certificateVerificationFailedInvalidFormat"},
      {0x55, "certificateVerificationFailedInvalidContent"},
      {0x56, "certificateVerificationFailedInvalidScope"},
      {0x57, "certificateVerificationFailedInvalidCertificate"},
      {0x58, "ownershipVerificationFailed"},
      {0x59, "challengeCalculationFailed"},
      {0x5A, "settingAccessRightsFailed"},
      {0x5B, "sessionKeyCreationOrDerivationFailed"},
      {0x5C, "configurationDataUsageFailed"},
      {0x5D, "deAuthenticationFailed"},
      {0x70, "uploadDownloadNotAccepted"},
      {0x71, "transferDataSuspended"},
      {0x72, "generalProgrammingFailure"},
      {0x73, "wrongBlockSequenceCounter"},
      {0x78, "requestCorrectlyReceivedResponsePending"},
      {0x7E, "subFunctionNotSupportedInActiveSession"},
      {0x7F, "serviceNotSupportedInActiveSession"},
      {0x81, "rpmTooHigh"},
      {0x82, "rpmTooLow"},
      {0x83, "engineIsRunning"},
      {0x84, "engineIsNotRunning"},
      {0x85, "engineRunTimeTooLow"},
      {0x86, "temperatureTooHigh"},
      {0x87, "temperatureTooLow"},
      {0x88, "vehicleSpeedTooHigh"},
      {0x89, "vehicleSpeedTooLow"},
      {0x8A, "throttlePedalTooHigh"},
      {0x8B, "throttlePedalTooLow"},
      {0x8C, "transmissionRangeNotInNeutral"},
      {0x8D, "transmissionRangeNotInGear"},
      {0x8F, "brakeSwitchesNotClosed"},
      {0x90, "shifterLeverNotInPark"},
      {0x91, "torqueConverterClutchLocked"},
      {0x92, "voltageTooHigh"},
      {0x93, "voltageTooLow"},
      {0x94, "resourceTemporarilyNotAvailable"},
  };
  // The ranges of codes named as a whole.
  struct Range {
    uint8_t first, last;
    const char* name;
  };
  static constexpr Range kRanges[] = {
      {0x38, 0x4F, "reservedByExtendedDataLinkSecurity"},
      {0xF0, 0xFE, "vehicleManufacturerSpecificConditionsNotCorrect"},
  };
  if (auto it = kNames.find(nrc); it != kNames.end())
    return it->second;
  for (const Range& r : kRanges)
    if (nrc >= r.first && nrc <= r.last)
      return r.name;
  return "ISOSAEReserved";
}

namespace {

// The services of ISO 14229-1: name, and whether the first request byte is a
// sub-function (whose bit 7 is the suppressPosRspMsgIndicationBit).
struct Service {
  const char* name;
  bool subFunction;
};

const Service* FindService(uint8_t sid) {
  static const std::map<uint8_t, Service> kServices = {
      {0x10, {"DiagnosticSessionControl", true}},
      {0x11, {"ECUReset", true}},
      {0x14, {"ClearDiagnosticInformation", false}},
      {0x19, {"ReadDTCInformation", true}},
      {0x22, {"ReadDataByIdentifier", false}},
      {0x23, {"ReadMemoryByAddress", false}},
      {0x24, {"ReadScalingDataByIdentifier", false}},
      {0x27, {"SecurityAccess", true}},
      {0x28, {"CommunicationControl", true}},
      {0x29, {"Authentication", true}},
      {0x2A, {"ReadDataByPeriodicIdentifier", false}},
      {0x2C, {"DynamicallyDefineDataIdentifier", true}},
      {0x2E, {"WriteDataByIdentifier", false}},
      {0x2F, {"InputOutputControlByIdentifier", false}},
      {0x31, {"RoutineControl", true}},
      {0x34, {"RequestDownload", false}},
      {0x35, {"RequestUpload", false}},
      {0x36, {"TransferData", false}},
      {0x37, {"RequestTransferExit", false}},
      {0x38, {"RequestFileTransfer", false}},
      {0x3D, {"WriteMemoryByAddress", false}},
      {0x3E, {"TesterPresent", true}},
      {0x83, {"AccessTimingParameter", true}},
      {0x84, {"SecuredDataTransmission", false}},
      {0x85, {"ControlDTCSetting", true}},
      {0x86, {"ResponseOnEvent", true}},
      {0x87, {"LinkControl", true}},
  };
  auto it = kServices.find(sid);
  return it == kServices.end() ? nullptr : &it->second;
}

} // namespace

std::string ServiceName(uint8_t sid) {
  if (const Service* s = FindService(sid))
    return s->name;
  if (sid >= 0x50) // a positive response: sid + 0x40
    if (const Service* s = FindService(static_cast<uint8_t>(sid - 0x40)))
      return std::string(s->name) + " response";
  return "";
}

bool HasSubFunction(uint8_t sid) {
  const Service* s = FindService(sid);
  return s != nullptr && s->subFunction;
}

bool SuppressBitSet(const std::vector<uint8_t>& request) {
  // The size test has to stay first, as it guards both byte accesses. The service test keeps data
  // from being taken for the flag: in 22 F1 90 the byte F1 has bit 7 set, but it is half of an
  // identifier, so the result is false.
  return request.size() >= 2 && HasSubFunction(request[0]) && (request[1] & 0x80) != 0;
}

std::string OutcomeName(uint8_t status) {
  struct Word {
    uint8_t status;
    const char* word;
  };
#define OXEL_WORD_ROW(code, word) {code, word},
  // OXEL_STATUS_WORDS applies the row macro to its code and word pairs, so the words are kept in
  // that list and not repeated here.
  static constexpr Word kWords[] = {OXEL_STATUS_WORDS(OXEL_WORD_ROW)};
#undef OXEL_WORD_ROW
  for (const Word& w : kWords)
    if (w.status == status)
      return w.word;
  // A status without a row is still shown, by its decimal number.
  return "status " + std::to_string(status);
}

std::string Hex(const uint8_t* data, size_t len) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  // Two digits and a blank for each byte, one character more than needed as no blank leads: three
  // bytes make 8 characters, 9 are reserved.
  s.reserve(len * 3);
  for (size_t i = 0; i < len; ++i) {
    if (i != 0)
      s += ' ';
    s += kDigits[data[i] >> 4];
    s += kDigits[data[i] & 0x0F];
  }
  return s;
}

std::string Printable(const uint8_t* data, size_t len) {
  std::string s;
  // Compared by value and not with isprint, so the result does not depend on the locale; 0x7F
  // (DEL) becomes '.' too.
  for (size_t i = 0; i < len; ++i)
    s += (data[i] >= 0x20 && data[i] < 0x7F) ? static_cast<char>(data[i]) : '.';
  return s;
}

std::string WrapWords(const std::string& text, size_t width) {
  std::string out, line;
  for (const std::string& word : Words(text)) {
    // The 1 is the blank before the word. At width 10 "alpha beta" fits exactly (5 + 1 + 4) and a
    // following "gamma" starts a new line. The test for an empty line keeps an overlong word from
    // leaving a blank line before it.
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      out += line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  // The last line gets no newline; text without words gives "".
  return out + line;
}

} // namespace oxeltool
