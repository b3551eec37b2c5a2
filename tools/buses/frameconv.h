// SPDX-License-Identifier: MIT
// Conversion between the library's frame record and the Linux SocketCAN
// frames (struct can_frame for classic CAN, struct canfd_frame for CAN FD).
// Pure functions: no socket is touched, so they are unit-tested on any
// kernel.
#pragma once

#include <cstddef>
#include <cstdint>

#include <linux/can.h>

#include "oxel.h"

namespace oxeltool {

// Identifiers above the 11-bit range travel as 29-bit extended frames.
constexpr uint32_t kMaxStandardId = 0x7FF;
constexpr uint32_t kMaxExtendedId = 0x1FFFFFFF;

// The smallest CAN FD data length (0..8, 12, 16, 20, 24, 32, 48, 64) that
// holds len bytes; 64 for anything larger.
uint8_t FdLength(size_t len);

// The identifier as SocketCAN carries it: with CAN_EFF_FLAG above 0x7FF.
canid_t ToSocketCanId(uint32_t id);

// Classic CAN frame from a library frame: false when the frame has more than
// 8 bytes or the identifier is beyond 29 bits.
bool ToCanFrame(const _OXEL_FRAME& in, struct can_frame& out);

// CAN FD frame from a library frame: the length is rounded up to the next
// valid CAN FD length with zero bytes; flags are e.g. CANFD_BRS. False when
// the frame has more than 64 bytes or the identifier is beyond 29 bits.
bool ToCanFdFrame(const _OXEL_FRAME& in, uint8_t flags, struct canfd_frame& out);

// A received classic frame as a library frame of type 0. False for remote
// and error frames. Sets *flags to 0 when given.
bool FromCanFrame(const struct can_frame& in, _OXEL_FRAME& out);

// A received CAN FD frame as a library frame of type 1; its flags byte goes
// to *flags when given. False for error frames.
bool FromCanFdFrame(const struct canfd_frame& in, _OXEL_FRAME& out, uint8_t* flags = nullptr);

// What read() returned on a raw socket: CAN_MTU bytes are a classic frame,
// CANFD_MTU bytes a CAN FD frame (only with CAN_RAW_FD_FRAMES on). isFd
// tells which it was. False for any other size and for frames the functions
// above refuse.
bool FromRawRead(const void* buffer, size_t bytes, _OXEL_FRAME& out, bool& isFd, uint8_t& flags);

} // namespace oxeltool
