// The small UDS server behind the simulated ECU: it answers whole request
// messages with whole response messages and knows nothing about ISO-TP. The
// table of what it answers is in simecu/README.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace simecu {

// What a service returns for one request: the messages to send, in order. An
// empty list sends nothing (suppressed or ignored request).
struct Reply {
  std::vector<std::vector<uint8_t>> messages;
};

// Maps one reassembled request message to its answers.
using Service = std::function<Reply(const std::vector<uint8_t>& request)>;

class UdsServer {
public:
  // Data identifiers that are there from power-on.
  static constexpr uint16_t kDidVin = 0xF190;
  static constexpr uint16_t kDidSerial = 0xF18C;
  static constexpr uint16_t kDid100 = 0x0100;   // 100 pattern bytes
  static constexpr uint16_t kDid4095 = 0x1000;  // 4095 pattern bytes
  static constexpr uint16_t kDid4092 = 0x1001;  // 4092: the response is exactly 4095 bytes
  static constexpr uint16_t kDid5000 = 0x2000;  // 5000 pattern bytes
  static constexpr uint16_t kDid65536 = 0x3000; // 65536 pattern bytes
  static constexpr uint16_t kDefaultMaxBlockLength = 4090;

  UdsServer();

  // Answers one request message. Thread-safe.
  Reply Handle(const std::vector<uint8_t>& request);
  Reply operator()(const std::vector<uint8_t>& request) { return Handle(request); }

  // Every request of this service is answered 7F <sid> <nrc> instead.
  void SetForcedNrc(uint8_t sid, uint8_t nrc);
  void ClearForcedNrc(uint8_t sid);
  void ClearForcedNrcs();

  // Data identifiers (read with 0x22, written with 0x2E).
  void SetDid(uint16_t did, std::vector<uint8_t> data);
  std::optional<std::vector<uint8_t>> Did(uint16_t did) const;

  // The bytes the last download (0x34 then 0x36 ...) has delivered so far.
  std::vector<uint8_t> Downloaded() const;
  // The session set with 0x10 (1 after power-on and after 0x11).
  uint8_t Session() const;
  // maxNumberOfBlockLength in the answer to 0x34 (sid and counter included).
  void SetMaxBlockLength(uint16_t length);

  // Back to the power-on state: data identifiers, session, download, forced NRCs.
  void Reset();

  // The content of the pattern identifiers: byte i is (i * 7 + 3) & 0xFF.
  static std::vector<uint8_t> PatternBytes(size_t n);
  static const char* Vin() { return "OXELSIMECU0000001"; }
  static const char* Serial() { return "OXEL-SN-0001"; }

private:
  void ResetLocked();
  std::vector<uint8_t> Dispatch(const std::vector<uint8_t>& req);
  std::vector<uint8_t> SessionControl(const std::vector<uint8_t>& req);
  std::vector<uint8_t> EcuReset(const std::vector<uint8_t>& req);
  std::vector<uint8_t> ReadDid(const std::vector<uint8_t>& req);
  std::vector<uint8_t> WriteDid(const std::vector<uint8_t>& req);
  std::vector<uint8_t> Routine(const std::vector<uint8_t>& req);
  std::vector<uint8_t> TesterPresent(const std::vector<uint8_t>& req);
  std::vector<uint8_t> RequestDownload(const std::vector<uint8_t>& req);
  std::vector<uint8_t> TransferData(const std::vector<uint8_t>& req);
  std::vector<uint8_t> TransferExit(const std::vector<uint8_t>& req);

  mutable std::mutex mutex_;
  std::map<uint16_t, std::vector<uint8_t>> dids_;
  std::map<uint8_t, uint8_t> forcedNrc_;
  std::vector<uint8_t> downloaded_;
  bool downloadActive_ = false;
  uint8_t nextBlock_ = 1;
  size_t blocks_ = 0; // blocks stored by the running download
  uint8_t session_ = 1;
  uint16_t maxBlockLength_ = kDefaultMaxBlockLength;
};

} // namespace simecu
