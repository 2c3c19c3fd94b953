// The synthetic guest's packets: the frames it sends, built with the
// gateway's own builders (the checksums a real guest would compute), and a
// quick reading of the frames the gateway sends back.
#pragma once

#include <optional>

#include "packet/addressing.hpp"
#include "packet/builders.hpp"

namespace nbguest {

inline constexpr nb::MAC guestMAC{0x02, 0x62, 0x65, 0x6e, 0x63, 0x68};
inline constexpr nb::IPv4 guestIP = nb::leaseIP;
// Largest TCP payload a guest on a 1500-byte link sends in one segment.
inline constexpr size_t guestMSS = 1460;
// The window the guest offers; no window scaling is ever agreed.
inline constexpr uint16_t guestWindow = 65535;

struct GuestSegment {
  nb::IPv4 dst;
  uint16_t srcPort;
  uint16_t dstPort;
  uint32_t seq;
  uint32_t ack;
  uint8_t flags;
};

// Builds a guest TCP frame into `room` (at least tcpFrameLen(data) bytes).
size_t writeGuestTcp(nb::MutableByteSpan room, const GuestSegment& s, nb::ByteSpan data);
// Builds a guest UDP frame into `room`.
size_t writeGuestUdp(nb::MutableByteSpan room, const nb::IPv4& dst, uint16_t srcPort,
                     uint16_t dstPort, nb::ByteSpan data);

// What the guest reads from a frame of the gateway.
struct SeenSegment {
  uint16_t guestPort;  // destination port: the guest's own
  uint32_t seq;
  uint32_t ack;
  uint8_t flags;
  uint16_t window;
  nb::ByteSpan data;
};
std::optional<SeenSegment> readTcp(nb::ByteSpan frame);

struct SeenDatagram {
  uint16_t guestPort;
  nb::ByteSpan data;
};
std::optional<SeenDatagram> readUdp(nb::ByteSpan frame);

}  // namespace nbguest
