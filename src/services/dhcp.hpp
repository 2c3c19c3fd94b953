// The DHCP server's message handling: reading a guest's BOOTP/DHCP message
// and building the one reply it gets. The server is stateless: every
// acceptable message is answered with the same configuration, so these are
// pure functions and DhcpServer only adds sending and logging. A RELEASE or
// a DECLINE asks for no answer (RFC 2131, 4.3.3 and 4.3.4): a client that
// gives its address back, or found it in use, and got an OFFER instead
// would take it for a server that does not listen. They are logged, at
// most once a second each, and counted.
#pragma once

#include <string>

#include "packet/bytes.hpp"
#include "packet/ipv4.hpp"

namespace nb {

inline constexpr uint16_t dhcpServerPort = 67;
inline constexpr uint16_t dhcpClientPort = 68;

// The fixed BOOTP part, up to and including the magic cookie; options follow.
inline constexpr size_t dhcpFixedLen = 240;
// Fixed part plus our fixed option list and its end byte.
inline constexpr size_t dhcpReplyLen = 303;

inline constexpr uint8_t dhcpDiscover = 1;
inline constexpr uint8_t dhcpOffer = 2;
inline constexpr uint8_t dhcpRequest = 3;
inline constexpr uint8_t dhcpDecline = 4;
inline constexpr uint8_t dhcpAck = 5;
inline constexpr uint8_t dhcpRelease = 7;

inline constexpr uint8_t dhcpOptMessageType = 53;
inline constexpr uint8_t dhcpOptRequestedIP = 50;
inline constexpr uint8_t dhcpOptServerID = 54;
inline constexpr uint8_t dhcpOptParameterList = 55;

// Advertised only; nothing is tracked.
inline constexpr uint32_t dhcpLeaseSeconds = 86400;

// The value of the first option `code` in the options area, or empty when
// it is absent, has length 0, or the walk stops at a malformed option first.
ByteSpan dhcpOption(ByteSpan message, uint8_t code);
// First value byte of option 53; 0 when absent or empty.
uint8_t dhcpType(ByteSpan message);
uint16_t dhcpFlags(ByteSpan message);
bool dhcpBroadcast(ByteSpan message);
// Where a reply to `message` goes.
IPv4 dhcpReplyIP(ByteSpan message);
MAC dhcpReplyMAC(const Ipv4Packet& packet, ByteSpan message);
// Log texts of option values: an address, or "-" when not exactly 4 bytes;
// a list of decimal codes joined by ",", or "-" when empty.
std::string dhcpOptionIPText(ByteSpan value);
std::string dhcpOptionListText(ByteSpan value);
// The reply of `type` (offer or ack) to a request of at least
// dhcpFixedLen bytes: dhcpReplyLen bytes of UDP data.
Bytes dhcpReply(ByteSpan request, uint8_t type);

class GuestPort;

// The gateway's DHCP server: every DISCOVER and REQUEST gets the one lease
// there is; a RELEASE or DECLINE, which no server answers, is counted and
// logged.
class DhcpServer {
 public:
  explicit DhcpServer(GuestPort& guest) : guest_(guest) {}
  // A message from the guest's client port to the server's.
  void handle(const Ipv4Packet& packet, ByteSpan data);

 private:
  void noteUnanswered(const Ipv4Packet& packet, ByteSpan message);

  GuestPort& guest_;
};

}  // namespace nb
