// IPv4 fragmentation of datagrams we send to the guest.
//
// A reply from the host can be as large as IPv4 allows, but the guest's
// wire carries packets of at most linkMTU bytes. Larger datagrams are cut
// into standard fragments: every fragment but the last carries a multiple
// of 8 payload bytes and has More Fragments set, offsets count in 8-byte
// units, and all fragments share one identification. The transport header
// (with its checksum over the whole datagram) travels in the first one.
#pragma once

#include "packet/addressing.hpp"
#include "packet/bytes.hpp"

namespace nb {

// IPv4 payload bytes in each fragment but the last: what fits the link MTU
// after the header, rounded down to the 8-byte unit of fragment offsets.
inline constexpr size_t fragmentPayloadLen = (linkMTU - ipv4HeaderLen) / 8 * 8;
// The largest IPv4 datagram and the most UDP data it can carry.
inline constexpr size_t maxIPv4PacketLen = 65535;
inline constexpr size_t maxUdpDataLen = maxIPv4PacketLen - ipv4HeaderLen - udpHeaderLen;

// The same for fragments whose frames are at most `maxFrameLen` bytes; at
// least one 8-byte unit, so that a datagram always gets through.
size_t fragmentPayloadLenFor(size_t maxFrameLen);

// Number of fragments an IPv4 payload of `payloadLen` bytes is cut into,
// each but the last carrying `unit` bytes.
size_t fragmentCount(size_t payloadLen, size_t unit = fragmentPayloadLen);
// Length of the Ethernet frame of fragment `index`.
size_t fragmentFrameLen(size_t payloadLen, size_t index, size_t unit = fragmentPayloadLen);

// Writes the 8-byte UDP header of a datagram, its checksum computed over
// the header and all of `data`.
void writeUdpHeader(uint8_t* out, const IPv4& src, const IPv4& dst, uint16_t srcPort,
                    uint16_t dstPort, ByteSpan data);

// Writes fragment `index` of the IPv4 payload formed by `head` followed by
// `body` (a transport header and its data, kept apart so the data is copied
// only once, straight into the frame) as one whole Ethernet frame to
// `dstMAC`. `out` holds at least fragmentFrameLen() bytes; returns the
// frame's length.
size_t writeFragmentFrame(MutableByteSpan out, const MAC& dstMAC, const IPv4& src, const IPv4& dst,
                          uint8_t proto, uint16_t id, ByteSpan head, ByteSpan body, size_t index,
                          size_t unit = fragmentPayloadLen);

}  // namespace nb
