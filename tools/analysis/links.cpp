// SPDX-License-Identifier: MIT
#include "analysis/links.h"

#include <algorithm>

#include "analysis/candump.h"

namespace oxeltool {

namespace {

constexpr uint32_t kDefaultFunctional = 0x7DF;
constexpr uint32_t kPhysical29 = 0x18DA0000;   // 18DA<target><source>
constexpr uint32_t kFunctional29 = 0x18DB0000; // 18DB<target><source>

bool IsTesterAddress(uint32_t a) {
  return a >= 0xF0 && a <= 0xFD;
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
  byId_[{request, extended}] = {Role::Request, index};
  byId_[{response, extended}] = {Role::Response, index};
  return {role, index};
}

LinkTable::Hit LinkTable::FindNormalFixed(uint32_t id) {
  const uint32_t target = (id >> 8) & 0xFF, source = id & 0xFF;
  if ((id & 0xFFFF0000) == kFunctional29 && IsTesterAddress(source))
    return {Role::Functional, 0};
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
  const bool defaults = settings_.pairs.empty();
  const uint32_t functional = settings_.functional.value_or(kDefaultFunctional);
  if ((defaults || settings_.functional || !extended) && id == functional &&
      extended == (functional > 0x7FF))
    hit = {Role::Functional, 0};
  else if (defaults && extended)
    hit = FindNormalFixed(id);
  if (hit.role == Role::Functional && !settings_.only.empty() &&
      std::find(settings_.only.begin(), settings_.only.end(), id) == settings_.only.end())
    hit = {};
  byId_[{id, extended}] = hit;
  return hit;
}

std::vector<size_t> LinkTable::Group(uint32_t functionalId, bool extended) const {
  std::vector<size_t> group;
  for (size_t i = 0; i < links_.size(); ++i) {
    const Link& l = links_[i];
    if (l.extended != extended)
      continue;
    // 18DB<target><tester>: every ECU that answers that tester.
    const bool normalFixed =
        extended && (functionalId & 0xFFFF0000) == kFunctional29 &&
        (l.response & 0xFFFFFF00) == (kPhysical29 | (functionalId & 0xFF) << 8);
    if (!extended || normalFixed || settings_.functional == functionalId)
      group.push_back(i);
  }
  return group;
}

} // namespace oxeltool
