// SPDX-License-Identifier: MIT
// The small UDS server behind the simulated ECU: it answers whole request
// messages with whole response messages and knows nothing about ISO-TP. The
// table of what it answers is in simecu/README.md.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "dtcmemory.h"
#include "plantedfaults.h"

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
  // ActiveDiagnosticSessionDataIdentifier (ISO 14229-1): the session, one byte.
  static constexpr uint16_t kDidActiveSession = 0xF186;
  static constexpr uint16_t kDefaultMaxBlockLength = 4090;
  // Security access: wrong keys in a row that lock requestSeed out, and for
  // how long (NRC 0x37 until then).
  static constexpr unsigned kSecurityAttempts = 3;
  static constexpr unsigned kDefaultSecurityDelayMs = 10000;
  // Routines of service 0x31 (start only).
  static constexpr uint16_t kRoutineErase = 0xFF00;       // erase memory
  static constexpr uint16_t kRoutineCheckMemory = 0x0202; // CRC-32 of a memory range
  // Never written (or erased) memory reads as this.
  static constexpr uint8_t kErasedByte = 0xFF;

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
  // The server's S3 timer ran out: back to the default session, with
  // security access locked and a download or upload ended, as on a change
  // of session.
  void ReturnToDefaultSession();
  // maxNumberOfBlockLength in the answers to 0x34 and 0x35 (sid and counter
  // included; two bytes, lengthFormatIdentifier 0x20). A TransferData of a
  // download longer than that is refused (7F 36 13).
  void SetMaxBlockLength(uint16_t length);
  // As strict as real servers: CommunicationControl (0x28) and
  // ControlDTCSetting (0x85) are not taken in the default session (NRC
  // 0x7F, serviceNotSupportedInActiveSession, before any other check), as
  // ISO 14229-1 has them. Off by default; SimEcu sets it with
  // IsoTpConfig::strict. Kept over Reset.
  void SetStrict(bool on);
  // The UDS ones of the planted faults (plantedfaults.h): answers-suppressed,
  // nrc-order, no-attempt-limit, wrong-timing-record, tp-suppress-refused.
  // Kept over Reset.
  void SetPlantedFaults(const PlantedFaults& faults);
  uint16_t MaxBlockLength() const;

  // Back to the power-on state: data identifiers, session, download, forced
  // NRCs, security access, memory, communication control and DTC setting.
  void Reset();

  // Security access (0x27) with the seed and key of seedkey.h.
  // The level unlocked (the requestSeed sub-function, 1, 3, ...); 0: locked.
  uint8_t UnlockedLevel() const;
  void SetSecurityDelayMs(unsigned ms);
  // On: RequestDownload, RequestUpload and the erase and check routines
  // answer 7F <sid> 33 until a level is unlocked. Off (the default): no
  // security needed. Kept over Reset.
  void SetDownloadNeedsSecurity(bool on);

  // The memory that downloads write (at their address), uploads read and the
  // routines erase and check: the 32-bit address space, kErasedByte where
  // nothing was written.
  std::vector<uint8_t> Memory(uint32_t address, size_t size) const;
  void WriteMemory(uint32_t address, const std::vector<uint8_t>& data);
  // dataFormatIdentifier of the last RequestDownload or RequestUpload.
  uint8_t DataFormat() const;
  // controlType of the last CommunicationControl (0x28), 0 after power-on.
  uint8_t CommunicationControlType() const;
  // ControlDTCSetting (0x85): true after power-on and 85 01, false after 85 02.
  bool DtcSettingOn() const;

  // The DTC memory that ReadDTCInformation (0x19) reports and
  // ClearDiagnosticInformation (0x14) clears; DtcMemory::Defaults() after
  // power-on and Reset. SetDtc adds a DTC or replaces the one with its code
  // and is false (nothing changed) for a code above 0xFFFFFF or a record
  // number outside the ranges of dtcmemory.h.
  bool SetDtc(const Dtc& dtc);
  bool RemoveDtc(uint32_t code); // false: no such DTC
  void RemoveAllDtcs();
  std::optional<Dtc> FindDtc(uint32_t code) const;
  std::vector<Dtc> Dtcs() const; // by code
  // Changes the DTC with this code in place (under the server's lock, so no
  // request runs in between); false when there is none or the result is not
  // a valid DTC (then nothing changed).
  bool EditDtc(uint32_t code, const std::function<void(Dtc&)>& edit);

  // The content of the pattern identifiers: byte i is (i * 7 + 3) & 0xFF.
  static std::vector<uint8_t> PatternBytes(size_t n);
  static const char* Vin() { return "OXELSIMECU0000001"; }
  static const char* Serial() { return "OXEL-SN-0001"; }

private:
  void ResetLocked();
  // Session 1, security access locked, no download or upload going on.
  void EnterDefaultSessionLocked();
  std::vector<uint8_t> Dispatch(const std::vector<uint8_t>& req);
  bool NotInThisSession(uint8_t sid) const;
  std::vector<uint8_t> SessionControl(const std::vector<uint8_t>& req);
  std::vector<uint8_t> EcuReset(const std::vector<uint8_t>& req);
  std::vector<uint8_t> ReadDid(const std::vector<uint8_t>& req);
  std::vector<uint8_t> WriteDid(const std::vector<uint8_t>& req);
  std::vector<uint8_t> Routine(const std::vector<uint8_t>& req);
  std::vector<uint8_t> TesterPresent(const std::vector<uint8_t>& req);
  std::vector<uint8_t> RequestDownload(const std::vector<uint8_t>& req);
  std::vector<uint8_t> TransferData(const std::vector<uint8_t>& req);
  std::vector<uint8_t> TransferExit(const std::vector<uint8_t>& req);
  std::vector<uint8_t> SecurityAccess(const std::vector<uint8_t>& req);
  std::vector<uint8_t> CommunicationControl(const std::vector<uint8_t>& req);
  std::vector<uint8_t> ControlDtcSetting(const std::vector<uint8_t>& req);
  std::vector<uint8_t> RequestUpload(const std::vector<uint8_t>& req);
  std::vector<uint8_t> UploadBlock(const std::vector<uint8_t>& req);
  std::vector<uint8_t> EraseMemory(const std::vector<uint8_t>& req);
  std::vector<uint8_t> CheckMemory(const std::vector<uint8_t>& req);
  bool Locked() const { return downloadNeedsSecurity_ && unlocked_ == 0; }
  void WriteMemoryLocked(uint64_t address, const uint8_t* data, size_t n);
  size_t ReadMemoryLocked(uint64_t address, size_t size, std::vector<uint8_t>& out) const;
  uint32_t MemoryCrcLocked(uint64_t address, uint64_t size) const;

  mutable std::mutex mutex_;
  std::map<uint16_t, std::vector<uint8_t>> dids_;
  std::map<uint8_t, uint8_t> forcedNrc_;
  std::vector<uint8_t> downloaded_;
  // The most a RequestDownload reserves ahead for downloaded_.
  static constexpr uint64_t kDownloadReserve = 16u << 20;
  bool downloadActive_ = false;
  uint8_t nextBlock_ = 1;
  size_t blocks_ = 0; // blocks stored by the running download
  uint8_t session_ = 1;
  uint16_t maxBlockLength_ = kDefaultMaxBlockLength;

  // Memory in pages of kPageSize bytes, created when first written.
  static constexpr size_t kPageSize = 4096;
  std::map<uint64_t, std::vector<uint8_t>> pages_; // page number -> kPageSize bytes
  uint64_t downloadAddress_ = 0;                   // where the next 0x36 block goes
  uint64_t downloadLeft_ = 0;                      // bytes the download may still carry
  uint8_t dataFormat_ = 0;
  // Upload (0x35): what is left to read, and the last block for a repeat.
  bool uploadActive_ = false;
  uint64_t uploadAddress_ = 0;
  uint64_t uploadLeft_ = 0;
  std::vector<uint8_t> lastUploadBlock_;

  // Security access.
  uint8_t unlocked_ = 0;
  uint8_t seedLevel_ = 0; // level of the seed handed out and not yet answered; 0: none
  std::vector<uint8_t> seed_;
  uint32_t seedState_ = 0x5EED0001; // generator of the seeds: reproducible runs
  unsigned failedKeys_ = 0;
  std::chrono::steady_clock::time_point lockedUntil_{};
  unsigned securityDelayMs_ = kDefaultSecurityDelayMs;
  bool downloadNeedsSecurity_ = false;
  bool strict_ = false;
  PlantedFaults planted_;

  uint8_t communicationControl_ = 0;
  bool dtcSettingOn_ = true;
  DtcMemory dtcMemory_;
};

} // namespace simecu
