// SPDX-License-Identifier: MIT
#include "buses/frameconv.h"

#include <cstring>

namespace oxeltool {

uint8_t FdLength(size_t len) {
  static constexpr uint8_t kSteps[] = {12, 16, 20, 24, 32, 48, 64};
  if (len <= 8)
    return static_cast<uint8_t>(len);
  for (uint8_t step : kSteps)
    if (len <= step)
      return step;
  return 64;
}

canid_t ToSocketCanId(uint32_t id) {
  return id > kMaxStandardId ? (id & CAN_EFF_MASK) | CAN_EFF_FLAG : id;
}

namespace {

uint32_t FromSocketCanId(canid_t id) {
  return (id & CAN_EFF_FLAG) ? (id & CAN_EFF_MASK) : (id & CAN_SFF_MASK);
}

} // namespace

bool ToCanFrame(const _OXEL_FRAME& in, struct can_frame& out) {
  if (in.len > CAN_MAX_DLEN || in.id > kMaxExtendedId)
    return false;
  std::memset(&out, 0, sizeof out);
  out.can_id = ToSocketCanId(in.id);
  out.can_dlc = in.len;
  std::memcpy(out.data, in.data, in.len);
  return true;
}

bool ToCanFdFrame(const _OXEL_FRAME& in, uint8_t flags, struct canfd_frame& out) {
  if (in.len > CANFD_MAX_DLEN || in.id > kMaxExtendedId)
    return false;
  std::memset(&out, 0, sizeof out);
  out.can_id = ToSocketCanId(in.id);
  out.len = FdLength(in.len);
  out.flags = flags;
  std::memcpy(out.data, in.data, in.len); // the rounding bytes stay 0
  return true;
}

bool FromCanFrame(const struct can_frame& in, _OXEL_FRAME& out) {
  if (in.can_id & (CAN_RTR_FLAG | CAN_ERR_FLAG))
    return false;
  std::memset(&out, 0, sizeof out);
  out.id = FromSocketCanId(in.can_id);
  out.type = 0;
  // A DLC of 9..15 on classic CAN still carries 8 bytes.
  out.len = in.can_dlc > CAN_MAX_DLEN ? CAN_MAX_DLEN : in.can_dlc;
  std::memcpy(out.data, in.data, out.len);
  return true;
}

bool FromCanFdFrame(const struct canfd_frame& in, _OXEL_FRAME& out, uint8_t* flags) {
  if (in.can_id & CAN_ERR_FLAG)
    return false;
  std::memset(&out, 0, sizeof out);
  out.id = FromSocketCanId(in.can_id);
  out.type = 1;
  out.len = in.len > CANFD_MAX_DLEN ? CANFD_MAX_DLEN : in.len;
  std::memcpy(out.data, in.data, out.len);
  if (flags != nullptr)
    *flags = in.flags;
  return true;
}

bool FromRawRead(const void* buffer, size_t bytes, _OXEL_FRAME& out, bool& isFd, uint8_t& flags) {
  flags = 0;
  if (bytes == CAN_MTU) {
    struct can_frame f;
    std::memcpy(&f, buffer, sizeof f);
    isFd = false;
    return FromCanFrame(f, out);
  }
  if (bytes == CANFD_MTU) {
    struct canfd_frame f;
    std::memcpy(&f, buffer, sizeof f);
    isFd = true;
    return FromCanFdFrame(f, out, &flags);
  }
  return false;
}

} // namespace oxeltool
