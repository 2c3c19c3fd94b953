// The synthetic guest's packets: the frames it sends, built with the
// gateway's own builders (the checksums a real guest would compute), and a
// quick reading of the frames the gateway sends back.
#pragma once

#include <optional>

#include "packet/addressing.hpp"
#include "packet/builders.hpp"
#include "packet/tcp_options.hpp"

namespace nbguest {

inline constexpr nb::MAC guestMAC{0x02, 0x62, 0x65, 0x6e, 0x63, 0x68};
inline constexpr nb::IPv4 guestIP = nb::leaseIP;
// Largest TCP payload a guest on a 1500-byte link sends in one segment.
inline constexpr size_t guestMSS = 1460;
// The window the guest offers without window scaling, and in its SYN.
inline constexpr uint16_t guestWindow = 65535;
// With TCP options: the SYN offers this shift, and once the gateway's
// SYN-ACK agrees the guest offers a window of guestScaledWindow bytes, so
// that the gateway's window, not ours, bounds a download.
inline constexpr uint8_t guestWindowShift = 7;
inline constexpr uint32_t guestScaledWindow = 4u << 20;
// The gateway's segment size when its SYN-ACK carries no MSS option while
// ours did (RFC 9293's default).
inline constexpr size_t defaultMSS = 536;

struct GuestSegment {
  nb::IPv4 dst;
  uint16_t srcPort;
  uint16_t dstPort;
  uint32_t seq;
  uint32_t ack;
  uint8_t flags;
  uint16_t window = guestWindow;  // the field as sent (scaled, when agreed)
};

// Builds a guest TCP frame into `room` (at least tcpFrameLen(data,
// options) bytes).
size_t writeGuestTcp(nb::MutableByteSpan room, const GuestSegment& s, nb::ByteSpan data,
                     nb::ByteSpan options = {});
// Room a SYN with options takes, and the SYN itself: MSS 1460 and window
// scale guestWindowShift.
inline constexpr size_t synWithOptionsLen = nb::tcpFrameLen(0, nb::maxTcpSynOptionsLen);
size_t writeGuestSynWithOptions(nb::MutableByteSpan room, const GuestSegment& s);
// An ICMP echo request to the gateway with `data` as its payload.
size_t writeGuestPing(nb::MutableByteSpan room, uint16_t id, uint16_t seq, nb::ByteSpan data);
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
  nb::TcpSynOptions options;  // read from a SYN only
};
std::optional<SeenSegment> readTcp(nb::ByteSpan frame);

// An ICMP echo reply's identifier and sequence number.
struct SeenPingReply {
  uint16_t id;
  uint16_t seq;
};
std::optional<SeenPingReply> readPingReply(nb::ByteSpan frame);

struct SeenDatagram {
  uint16_t guestPort;
  nb::ByteSpan data;
};
std::optional<SeenDatagram> readUdp(nb::ByteSpan frame);

}  // namespace nbguest
