// The ARP message of IPv4 over Ethernet: its layout, and whole frames of it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "packet/builders.hpp"
#include "packet/bytes.hpp"

namespace nb {

// An ARP message for IPv4 over Ethernet, after the 14-byte Ethernet header.
inline constexpr size_t arpMessageLen = 28;
inline constexpr size_t arpFrameLen = ethernetHeaderLen + arpMessageLen;
inline constexpr uint16_t arpOpRequest = 1;
inline constexpr uint16_t arpOpReply = 2;

// Offsets in the frame.
inline constexpr size_t arpOperationAt = 20;
inline constexpr size_t arpSenderIPAt = 28;
inline constexpr size_t arpTargetIPAt = 38;

// Writes a whole ARP frame (padded to Ethernet's minimum) from `senderMAC`
// to `dstMAC` into `room`, which holds at least frameLen(arpMessageLen)
// bytes; its length.
size_t writeArpFrame(MutableByteSpan room, const MAC& dstMAC, uint16_t operation,
                     const MAC& senderMAC, const IPv4& senderIP, const MAC& targetMAC,
                     const IPv4& targetIP);

}  // namespace nb
