// ICMP messages (RFC 792) as the gateway builds them for the guest: echo
// replies that the host's echo sockets received with an identifier of the
// host's, and errors about the guest's own datagrams.
//
// An error quotes the datagram it is about, its IPv4 header and the first
// 8 bytes of its payload, so that the guest's stack can find the socket it
// concerns (by addresses and ports, or by the echo identifier). We quote
// the guest's header as it sent it, but without options.
#pragma once

#include <array>

#include "packet/addressing.hpp"
#include "packet/bytes.hpp"
#include "packet/ipv4.hpp"

namespace nb {

inline constexpr size_t icmpHeaderLen = 8;

namespace icmp {
inline constexpr uint8_t echoReply = 0;
inline constexpr uint8_t unreachable = 3;
inline constexpr uint8_t echoRequest = 8;
inline constexpr uint8_t timeExceeded = 11;
inline constexpr uint8_t parameterProblem = 12;
// Codes of `unreachable`.
inline constexpr uint8_t netUnreachable = 0;
inline constexpr uint8_t hostUnreachable = 1;
inline constexpr uint8_t portUnreachable = 3;
inline constexpr uint8_t fragmentationNeeded = 4;
// Code of `timeExceeded`.
inline constexpr uint8_t ttlExpiredInTransit = 0;
}  // namespace icmp

// The gateway is one router hop: a datagram that arrives with no hop left
// goes no further, and is answered with "time exceeded" from the gateway.
inline bool expiresAtGateway(uint8_t ttl) { return ttl <= 1; }

// What an error quotes of a datagram: its 20-byte header and 8 bytes.
inline constexpr size_t icmpQuoteLen = ipv4HeaderLen + 8;
using DatagramQuote = std::array<uint8_t, icmpQuoteLen>;
inline constexpr size_t icmpErrorLen = icmpHeaderLen + icmpQuoteLen;
using IcmpError = std::array<uint8_t, icmpErrorLen>;

// The quote of a guest datagram: its header (length, identification, time
// to live, protocol, addresses; no options) and the first 8 bytes of its
// payload, zeros where it has fewer.
DatagramQuote quoteOf(const Ipv4Packet& datagram);
// The same quote with other first 8 payload bytes.
DatagramQuote withPayloadStart(DatagramQuote quote, ByteSpan first8);

// An error of `type` and `code` about the quoted datagram. `info` fills the
// second word of the header where the type has a use for it: the next-hop
// MTU of "fragmentation needed", the pointer of a parameter problem.
IcmpError icmpErrorMessage(uint8_t type, uint8_t code, uint32_t info, const DatagramQuote& quote);

// The Internet checksum after one 16-bit word it covers changed from `was`
// to `now` (RFC 1624), so that a message need not be summed again, nor be
// whole: a quote may hold only the start of one.
uint16_t checksumWithWord(uint16_t checksum, uint16_t was, uint16_t now);
// Puts `id` into an echo message's identifier and mends its checksum.
// The message holds at least icmpHeaderLen bytes.
void setEchoIdentifier(MutableByteSpan message, uint16_t id);

}  // namespace nb
