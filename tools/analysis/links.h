// SPDX-License-Identifier: MIT
// Which identifiers of a trace are diagnostic traffic, and who talks on
// them: a link is one ECU's pair (the tester's physical request identifier
// and the ECU's response identifier); a functional identifier reaches a group
// of links. The pairs come from the command line, or are the defaults of
// ISO 15765-4: 7E0-7E7 answered on 7E8-7EF with 7DF as the functional
// identifier, and the 29-bit normal fixed addressing, 18DA<target><source>
// physical and 18DB<target><source> functional, where the source address of
// the tester is one of external test equipment (taken as F0 to FD; F1 is the
// usual one) and the ECU answers on 18DA<tester><ecu>. Every other
// identifier is left out of the analysis.
//
// In extended and mixed addressing byte 0 of every frame addresses too: a
// connection is an identifier and that byte, so one tester identifier may
// serve several ECUs, each told apart by its target address (extended: the
// tester sends the ECU's address, the ECU answers with the tester's), or
// share an identifier with other address extensions (mixed: the same byte
// both ways; 29-bit links 18CE<target><source> are made as they are met,
// reached by 18CD<target><source>). The defaults of normal addressing (7E0
// to 7E7, 7DF, 18DA/18DB) do not apply there: the links are the pairs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/options.h"

namespace oxeltool {

// Byte 0 of a connection's frames: kNoAddress in normal addressing.
constexpr int kNoAddress = -1;

struct Link {
  uint32_t request = 0;  // the tester's physical request identifier
  uint32_t response = 0; // the ECU's answer identifier
  bool extended = false;
  int requestAddress = kNoAddress;  // byte 0 of the tester's frames to it
  int responseAddress = kNoAddress; // byte 0 of its frames
  std::string Name() const;         // "7E0/7E8", "6F1[12]/612[F1]"
};

// "6F1[12]": the identifier and the address byte of its connection, or the
// identifier alone ("6F1") without one.
std::string AddressedIdText(uint32_t id, bool extended, int address);

struct LinkPair {
  uint32_t request = 0, response = 0;
  ConnectionAddress address; // extended and mixed addressing: byte 0 each way
};

struct LinkSettings {
  std::vector<LinkPair> pairs;        // empty: the defaults
  std::vector<LinkPair> extra;        // beside the defaults (--tx-id/--rx-id)
  std::optional<uint32_t> functional; // with pairs: their functional id
  std::vector<uint32_t> only;         // --ids: keep links touching these
  Addressing addressing = Addressing::Normal;
  uint8_t functionalAddress = 0; // extended and mixed: byte 0 of a functional request
  uint8_t extension = 0;         // mixed: byte 0 of the 29-bit links made as met
};

// The links the options name: --ecus (each ECU's address bytes as the live
// commands use them), else --tx-id/--rx-id beside the defaults; --functional,
// --ids and the addressing.
LinkSettings LinkSettingsOf(const Options& o);

class LinkTable {
public:
  // Misaddressed: a frame on an identifier of a connection whose byte 0 is
  // not the address of any connection there (extended and mixed only).
  enum class Role { None, Request, Response, Functional, Misaddressed };
  struct Hit {
    Role role = Role::None;
    size_t link = 0; // Request/Response: the link; Functional, Misaddressed: unused
  };

  explicit LinkTable(const LinkSettings& settings);
  // What the identifier is, with byte 0 of the frame in extended and mixed
  // addressing (kNoAddress: normal, or a frame without data); 29-bit normal
  // fixed links are made as they are met. A request identifier that several
  // links share (one tester id for several ECUs, as behind a gateway, with
  // one address) names the first of them.
  Hit Find(uint32_t id, bool extended, int address = kNoAddress);
  const Link& At(size_t index) const { return links_[index]; }
  size_t Size() const { return links_.size(); }
  bool Addressed() const { return settings_.addressing != Addressing::Normal; }
  // The address bytes a frame on id may carry, "12 or 40" ("" for none).
  std::string AddressesOn(uint32_t id, bool extended) const;
  // Whether a functional request on functionalId reaches the link; a link
  // made after the request was seen is asked too.
  bool Reaches(uint32_t functionalId, bool extended, size_t link) const;
  // The links a functional request on id reaches.
  std::vector<size_t> Group(uint32_t functionalId, bool extended) const;
  // The links whose tester sends on this request identifier (and address
  // byte): one, or each ECU behind a shared tester id, every one of which
  // hears the request.
  std::vector<size_t> SharingRequest(uint32_t requestId, bool extended,
                                     int address = kNoAddress) const;
  // The same as each(link index) calls, without a list: for every frame.
  template <typename F>
  void ForEachSharing(uint32_t requestId, bool extended, int address, F each) const {
    for (size_t i = 0; i < links_.size(); ++i)
      if (links_[i].request == requestId && links_[i].extended == extended &&
          links_[i].requestAddress == address)
        each(i);
  }
  // Some request identifier serves several links (else each link's request
  // id is its own, and SharingRequest gives the one link).
  bool AnyShared() const { return anyShared_; }

private:
  using Key = std::tuple<uint32_t, bool, int>; // identifier, extended, address byte
  bool Kept(uint32_t request, uint32_t response) const;
  bool FunctionalKept(uint32_t id, bool extended) const;
  bool IsFunctional(uint32_t id, bool extended) const;
  Hit AddLink(const LinkPair& pair, bool extended, Role role);
  Hit FindNormalFixed(uint32_t id);
  Hit FindAddressed(uint32_t id, bool extended, int address);
  bool Listed(uint32_t id, bool extended) const;

  LinkSettings settings_;
  // The 29-bit identifiers whose links are made as met: 18DA/18DB in
  // normal addressing, 18CE/18CD in mixed; none in extended.
  uint32_t physical29_ = 0, functional29_ = 0;
  bool fixed29_ = false;
  std::vector<Link> links_;
  // (id, extended, address) -> hit; also the identifiers found to be none,
  // so a noisy trace asks each identifier once (in extended and mixed
  // addressing: with the address kUnlisted, for an identifier of no link
  // under any address).
  std::map<Key, Hit> byId_;
  bool anyShared_ = false;
  // Bounded: a trace with every 29-bit identifier makes at most this many links.
  static constexpr size_t kMaxLinks = 4096;
};

} // namespace oxeltool
