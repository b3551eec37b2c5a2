// SPDX-License-Identifier: MIT
#include "analysis/links.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <optional>
#include <set>

#include "analysis/candump.h"

namespace oxeltool {

namespace {

constexpr uint32_t kDefaultFunctional = 0x7DF;
// 29-bit identifiers <prefix><target><source> whose links are made as met.
constexpr uint32_t kNormalFixedPhysical = 0x18DA0000;
constexpr uint32_t kNormalFixedFunctional = 0x18DB0000;
constexpr uint32_t kMixedPhysical = 0x18CE0000;
constexpr uint32_t kMixedFunctional = 0x18CD0000;
// The address of byId_ entries that stand for every address byte.
constexpr int kUnlisted = INT_MIN;

bool IsTesterAddress(uint32_t a) {
  return a >= 0xF0 && a <= 0xFD;
}

// The tester address of <physical prefix><ecu><tester>, or nothing for
// another identifier.
std::optional<uint32_t> FixedTester(uint32_t request, uint32_t physicalPrefix) {
  if ((request & 0xFFFF0000) != physicalPrefix || !IsTesterAddress(request & 0xFF))
    return std::nullopt;
  return request & 0xFF;
}

} // namespace

std::string AddressedIdText(uint32_t id, bool extended, int address) {
  return IdText(id, extended) + AddressSuffix(address);
}

std::string Link::Name() const {
  return AddressedIdText(request, extended, requestAddress) + "/" +
         AddressedIdText(response, extended, responseAddress);
}

LinkSettings LinkSettingsOf(const Options& o) {
  LinkSettings links;
  for (const EcuIds& e : o.ecus)
    links.pairs.push_back({e.request, e.response, AddressOf(o, e)});
  if (o.ecus.empty())
    links.extra.push_back({o.txId, o.rxId, AddressOf(o, {o.txId, o.rxId})});
  links.functional = o.functional;
  links.only = o.traceIds;
  links.addressing = o.addressing;
  links.functionalAddress = FunctionalAddress(o);
  links.extension = o.ae.value_or(0);
  return links;
}

LinkTable::LinkTable(const LinkSettings& settings) : settings_(settings) {
  const bool mixed = settings_.addressing == Addressing::Mixed;
  fixed29_ = settings_.addressing != Addressing::Extended;
  physical29_ = mixed ? kMixedPhysical : kNormalFixedPhysical;
  functional29_ = mixed ? kMixedFunctional : kNormalFixedFunctional;
  const auto extendedIds = [](const LinkPair& p) {
    return p.request > 0x7FF || p.response > 0x7FF;
  };
  if (!settings_.pairs.empty()) {
    for (const LinkPair& pair : settings_.pairs)
      AddLink(pair, extendedIds(pair), Role::None);
    return;
  }
  if (!Addressed())
    for (uint32_t k = 0; k < 8; ++k)
      AddLink({0x7E0 + k, 0x7E8 + k, {}}, false, Role::None);
  for (const LinkPair& pair : settings_.extra) {
    const int address = Addressed() ? pair.address.sent : kNoAddress;
    if (byId_.count({pair.request, pair.request > 0x7FF, address}) == 0)
      AddLink(pair, extendedIds(pair), Role::None);
  }
}

bool LinkTable::Kept(uint32_t request, uint32_t response) const {
  const auto& only = settings_.only;
  return only.empty() || std::find(only.begin(), only.end(), request) != only.end() ||
         std::find(only.begin(), only.end(), response) != only.end();
}

LinkTable::Hit LinkTable::AddLink(const LinkPair& pair, bool extended, Role role) {
  if (!Kept(pair.request, pair.response) || links_.size() >= kMaxLinks)
    return {};
  Link link{pair.request, pair.response, extended};
  if (Addressed()) {
    link.requestAddress = pair.address.sent;
    link.responseAddress = pair.address.received;
  }
  links_.push_back(link);
  const size_t index = links_.size() - 1;
  // A shared id names its first link.
  anyShared_ |=
      !byId_.try_emplace({link.request, extended, link.requestAddress}, Hit{Role::Request, index})
           .second;
  byId_[{link.response, extended, link.responseAddress}] = {Role::Response, index};
  return {role, index};
}

// A functional identifier: --functional, 7DF for 11-bit links in normal
// addressing, and 18DB<any><tester> (mixed: 18CD) of a tester that talks
// by normal fixed (mixed) addressing (any such tester with the default
// links; one of the pairs' testers with --ecus).
bool LinkTable::IsFunctional(uint32_t id, bool extended) const {
  if (settings_.functional && id == *settings_.functional && extended == (id > 0x7FF))
    return true;
  if (!extended)
    return !Addressed() && !settings_.functional && id == kDefaultFunctional;
  if (!fixed29_ || (id & 0xFFFF0000) != functional29_ || !IsTesterAddress(id & 0xFF))
    return false;
  return settings_.pairs.empty() ||
         std::any_of(links_.begin(), links_.end(), [this, id](const Link& l) {
           return FixedTester(l.request, physical29_) == (id & 0xFF);
         });
}

// With --ids, a functional request stays when it is named or when it may
// reach a link that stays: its answers must not stand without it.
bool LinkTable::FunctionalKept(uint32_t id, bool extended) const {
  const auto& only = settings_.only;
  if (only.empty() || std::find(only.begin(), only.end(), id) != only.end())
    return true;
  if (!extended || !fixed29_ || (id & 0xFFFF0000) != functional29_)
    return std::any_of(links_.begin(), links_.end(),
                       [extended](const Link& l) { return l.extended == extended; });
  // 18DB<any><tester>: a kept link of that tester, made or still to be met.
  const uint32_t tester = id & 0xFF;
  return std::any_of(only.begin(), only.end(), [this, tester](uint32_t kept) {
    return (kept & 0xFFFF0000) == physical29_ &&
           ((kept & 0xFF) == tester || ((kept >> 8) & 0xFF) == tester);
  });
}

LinkTable::Hit LinkTable::FindNormalFixed(uint32_t id) {
  const uint32_t target = (id >> 8) & 0xFF, source = id & 0xFF;
  if ((id & 0xFFFF0000) != physical29_ || IsTesterAddress(source) == IsTesterAddress(target))
    return {};
  const ConnectionAddress both{settings_.extension, settings_.extension};
  if (IsTesterAddress(source))
    return AddLink({id, physical29_ | source << 8 | target, both}, true, Role::Request);
  return AddLink({physical29_ | source << 8 | target, id, both}, true, Role::Response);
}

bool LinkTable::Listed(uint32_t id, bool extended) const {
  const auto it = byId_.lower_bound({id, extended, INT_MIN + 1});
  return (it != byId_.end() && std::get<0>(it->first) == id && std::get<1>(it->first) == extended &&
          it->second.role != Role::None) ||
         IsFunctional(id, extended);
}

// Extended and mixed addressing: the identifier with byte 0 of the frame.
LinkTable::Hit LinkTable::FindAddressed(uint32_t id, bool extended, int address) {
  if (const auto it = byId_.find({id, extended, kUnlisted}); it != byId_.end())
    return it->second;
  if (IsFunctional(id, extended)) {
    const bool own = settings_.functional && id == *settings_.functional;
    const int functional = own ? settings_.functionalAddress : settings_.extension;
    if (address == functional) {
      const Hit hit = FunctionalKept(id, extended) ? Hit{Role::Functional, 0} : Hit{};
      byId_[{id, extended, address}] = hit;
      return hit;
    }
  }
  const bool fixedForm = fixed29_ && extended && settings_.pairs.empty() &&
                         ((id & 0xFFFF0000) == physical29_ || (id & 0xFFFF0000) == functional29_);
  if (fixedForm && address == settings_.extension)
    if (const Hit hit = FindNormalFixed(id); hit.role != Role::None)
      return hit;
  // Not cached: at most 256 address bytes per identifier of a connection.
  if (Listed(id, extended))
    return {Role::Misaddressed, 0};
  // An identifier of the fixed form may still become a link at its own
  // address; any other is none whatever its frames carry.
  if (!fixedForm)
    byId_[{id, extended, kUnlisted}] = {};
  return {};
}

LinkTable::Hit LinkTable::Find(uint32_t id, bool extended, int address) {
  if (!Addressed())
    address = kNoAddress;
  if (const auto it = byId_.find({id, extended, address}); it != byId_.end())
    return it->second;
  if (Addressed())
    return FindAddressed(id, extended, address);
  Hit hit;
  if (IsFunctional(id, extended))
    hit = FunctionalKept(id, extended) ? Hit{Role::Functional, 0} : Hit{};
  else if (settings_.pairs.empty() && extended)
    hit = FindNormalFixed(id);
  byId_[{id, extended, address}] = hit;
  return hit;
}

std::string LinkTable::AddressesOn(uint32_t id, bool extended) const {
  std::set<int> addresses;
  for (auto it = byId_.lower_bound({id, extended, INT_MIN + 1});
       it != byId_.end() && std::get<0>(it->first) == id && std::get<1>(it->first) == extended;
       ++it)
    if (it->second.role != Role::None && std::get<2>(it->first) >= 0)
      addresses.insert(std::get<2>(it->first));
  if (settings_.functional && id == *settings_.functional)
    addresses.insert(settings_.functionalAddress);
  std::string text;
  size_t k = 0;
  for (int a : addresses) {
    char b[16];
    std::snprintf(b, sizeof b, "%02X", static_cast<unsigned>(a & 0xFF));
    text += (k == 0 ? "" : k + 1 == addresses.size() ? " or " : ", ") + std::string(b);
    ++k;
  }
  return text;
}

bool LinkTable::Reaches(uint32_t functionalId, bool extended, size_t link) const {
  const Link& l = links_[link];
  if (l.extended != extended)
    return false;
  // 18DB<target><tester>: every ECU that answers that tester.
  const bool normalFixed = extended && fixed29_ && (functionalId & 0xFFFF0000) == functional29_ &&
                           (l.response & 0xFFFFFF00) == (physical29_ | (functionalId & 0xFF) << 8);
  return !extended || normalFixed || settings_.functional == functionalId;
}

std::vector<size_t> LinkTable::Group(uint32_t functionalId, bool extended) const {
  std::vector<size_t> group;
  for (size_t i = 0; i < links_.size(); ++i)
    if (Reaches(functionalId, extended, i))
      group.push_back(i);
  return group;
}

std::vector<size_t> LinkTable::SharingRequest(uint32_t requestId, bool extended,
                                              int address) const {
  std::vector<size_t> sharing;
  ForEachSharing(requestId, extended, address, [&sharing](size_t i) { sharing.push_back(i); });
  return sharing;
}

} // namespace oxeltool
