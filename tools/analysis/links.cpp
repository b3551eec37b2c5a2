// SPDX-License-Identifier: MIT
#include "analysis/links.h"

#include <algorithm>
#include <optional>

#include "analysis/candump.h"

namespace oxeltool {

namespace {

constexpr uint32_t kDefaultFunctional = 0x7DF;
constexpr uint32_t kPhysical29 = 0x18DA0000;   // 18DA<target><source>
constexpr uint32_t kFunctional29 = 0x18DB0000; // 18DB<target><source>

bool IsTesterAddress(uint32_t a) {
  return a >= 0xF0 && a <= 0xFD;
}

// The tester address of 18DA<ecu><tester>, or nothing for another identifier.
std::optional<uint32_t> NormalFixedTester(uint32_t request) {
  if ((request & 0xFFFF0000) != kPhysical29 || !IsTesterAddress(request & 0xFF))
    return std::nullopt;
  return request & 0xFF;
}

} // namespace

std::string Link::Name() const {
  return IdText(request, extended) + "/" + IdText(response, extended);
}

LinkTable::LinkTable(const LinkSettings& settings) : settings_(settings) {
  if (!settings_.pairs.empty()) {
    for (const auto& [request, response] : settings_.pairs)
      AddLink(request, response, request > 0x7FF || response > 0x7FF, Role::None);
    return;
  }
  for (uint32_t k = 0; k < 8; ++k)
    AddLink(0x7E0 + k, 0x7E8 + k, false, Role::None);
  for (const auto& [request, response] : settings_.extra)
    if (byId_.count({request, request > 0x7FF}) == 0)
      AddLink(request, response, request > 0x7FF || response > 0x7FF, Role::None);
}

bool LinkTable::Kept(uint32_t request, uint32_t response) const {
  const auto& only = settings_.only;
  return only.empty() || std::find(only.begin(), only.end(), request) != only.end() ||
         std::find(only.begin(), only.end(), response) != only.end();
}

LinkTable::Hit LinkTable::AddLink(uint32_t request, uint32_t response, bool extended, Role role) {
  if (!Kept(request, response) || links_.size() >= kMaxLinks)
    return {};
  links_.push_back({request, response, extended});
  const size_t index = links_.size() - 1;
  // A shared id names its first link.
  anyShared_ |= !byId_.try_emplace({request, extended}, Hit{Role::Request, index}).second;
  byId_[{response, extended}] = {Role::Response, index};
  return {role, index};
}

// A functional identifier: --functional, 7DF for 11-bit links, and
// 18DB<any><tester> of a tester that talks by normal fixed addressing (any
// such tester with the default links; one of the pairs' testers with --ecus).
bool LinkTable::IsFunctional(uint32_t id, bool extended) const {
  if (settings_.functional && id == *settings_.functional && extended == (id > 0x7FF))
    return true;
  if (!extended)
    return !settings_.functional && id == kDefaultFunctional;
  if ((id & 0xFFFF0000) != kFunctional29 || !IsTesterAddress(id & 0xFF))
    return false;
  return settings_.pairs.empty() || std::any_of(links_.begin(), links_.end(), [id](const Link& l) {
           return NormalFixedTester(l.request) == (id & 0xFF);
         });
}

// With --ids, a functional request stays when it is named or when it may
// reach a link that stays: its answers must not stand without it.
bool LinkTable::FunctionalKept(uint32_t id, bool extended) const {
  const auto& only = settings_.only;
  if (only.empty() || std::find(only.begin(), only.end(), id) != only.end())
    return true;
  if (!extended || (id & 0xFFFF0000) != kFunctional29)
    return std::any_of(links_.begin(), links_.end(),
                       [extended](const Link& l) { return l.extended == extended; });
  // 18DB<any><tester>: a kept link of that tester, made or still to be met.
  const uint32_t tester = id & 0xFF;
  return std::any_of(only.begin(), only.end(), [tester](uint32_t kept) {
    return (kept & 0xFFFF0000) == kPhysical29 &&
           ((kept & 0xFF) == tester || ((kept >> 8) & 0xFF) == tester);
  });
}

LinkTable::Hit LinkTable::FindNormalFixed(uint32_t id) {
  const uint32_t target = (id >> 8) & 0xFF, source = id & 0xFF;
  if ((id & 0xFFFF0000) != kPhysical29 || IsTesterAddress(source) == IsTesterAddress(target))
    return {};
  if (IsTesterAddress(source))
    return AddLink(id, kPhysical29 | source << 8 | target, true, Role::Request);
  return AddLink(kPhysical29 | source << 8 | target, id, true, Role::Response);
}

LinkTable::Hit LinkTable::Find(uint32_t id, bool extended) {
  if (const auto it = byId_.find({id, extended}); it != byId_.end())
    return it->second;
  Hit hit;
  if (IsFunctional(id, extended))
    hit = FunctionalKept(id, extended) ? Hit{Role::Functional, 0} : Hit{};
  else if (settings_.pairs.empty() && extended)
    hit = FindNormalFixed(id);
  byId_[{id, extended}] = hit;
  return hit;
}

bool LinkTable::Reaches(uint32_t functionalId, bool extended, size_t link) const {
  const Link& l = links_[link];
  if (l.extended != extended)
    return false;
  // 18DB<target><tester>: every ECU that answers that tester.
  const bool normalFixed = extended && (functionalId & 0xFFFF0000) == kFunctional29 &&
                           (l.response & 0xFFFFFF00) == (kPhysical29 | (functionalId & 0xFF) << 8);
  return !extended || normalFixed || settings_.functional == functionalId;
}

std::vector<size_t> LinkTable::Group(uint32_t functionalId, bool extended) const {
  std::vector<size_t> group;
  for (size_t i = 0; i < links_.size(); ++i)
    if (Reaches(functionalId, extended, i))
      group.push_back(i);
  return group;
}

std::vector<size_t> LinkTable::SharingRequest(uint32_t requestId, bool extended) const {
  std::vector<size_t> sharing;
  for (size_t i = 0; i < links_.size(); ++i)
    if (links_[i].request == requestId && links_[i].extended == extended)
      sharing.push_back(i);
  return sharing;
}

} // namespace oxeltool
