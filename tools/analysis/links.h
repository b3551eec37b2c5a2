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
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace oxeltool {

struct Link {
  uint32_t request = 0;  // the tester's physical request identifier
  uint32_t response = 0; // the ECU's answer identifier
  bool extended = false;
  std::string Name() const; // "7E0/7E8"
};

struct LinkSettings {
  std::vector<std::pair<uint32_t, uint32_t>> pairs; // empty: the defaults
  std::vector<std::pair<uint32_t, uint32_t>> extra; // beside the defaults (--tx-id/--rx-id)
  std::optional<uint32_t> functional;               // with pairs: their functional id
  std::vector<uint32_t> only;                       // --ids: keep links touching these
};

class LinkTable {
public:
  enum class Role { None, Request, Response, Functional };
  struct Hit {
    Role role = Role::None;
    size_t link = 0; // Request/Response: the link; Functional: unused
  };

  explicit LinkTable(const LinkSettings& settings);
  // What the identifier is; 29-bit normal fixed links are made as they are
  // met. A request identifier that several links share (one tester id for
  // several ECUs, as behind a gateway) names the first of them.
  Hit Find(uint32_t id, bool extended);
  const Link& At(size_t index) const { return links_[index]; }
  size_t Size() const { return links_.size(); }
  // Whether a functional request on functionalId reaches the link; a link
  // made after the request was seen is asked too.
  bool Reaches(uint32_t functionalId, bool extended, size_t link) const;
  // The links a functional request on id reaches.
  std::vector<size_t> Group(uint32_t functionalId, bool extended) const;
  // The links whose tester sends on this request identifier: one, or each
  // ECU behind a shared tester id, every one of which hears the request.
  std::vector<size_t> SharingRequest(uint32_t requestId, bool extended) const;
  // Some request identifier serves several links (else each link's request
  // id is its own, and SharingRequest gives the one link).
  bool AnyShared() const { return anyShared_; }

private:
  bool Kept(uint32_t request, uint32_t response) const;
  bool FunctionalKept(uint32_t id, bool extended) const;
  bool IsFunctional(uint32_t id, bool extended) const;
  Hit AddLink(uint32_t request, uint32_t response, bool extended, Role role);
  Hit FindNormalFixed(uint32_t id);

  LinkSettings settings_;
  std::vector<Link> links_;
  // (id, extended) -> hit; also the identifiers found to be none, so a noisy
  // trace asks each identifier once.
  std::map<std::pair<uint32_t, bool>, Hit> byId_;
  bool anyShared_ = false;
  // Bounded: a trace with every 29-bit identifier makes at most this many links.
  static constexpr size_t kMaxLinks = 4096;
};

} // namespace oxeltool
