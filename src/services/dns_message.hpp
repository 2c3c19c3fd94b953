// Whole DNS messages (RFC 1035 section 4, EDNS of RFC 6891), read and
// written by -dns-all, which answers every question as the host's name
// servers do instead of only the addresses of a name.
//
// Reading undoes compression: every name, also the names inside the data
// of the types that may be compressed there, is kept spelt out in wire form
// (labels and the zero byte), so that records can be written again in any
// order and cut anywhere. A message that breaks the format anywhere (a
// pointer forward or into itself, a name longer than 255 bytes, a record
// past the end, a second OPT record) is refused whole: a record half read
// would be a wrong answer.
//
// Writing compresses names again (RFC 1035 4.1.4), owner names and the
// names in the data of the RFC 1035 types, never the data of other types
// (RFC 3597 section 4), and stops at a record boundary when the next
// record would pass the size limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "packet/bytes.hpp"

namespace nb {

inline constexpr uint16_t dnsTypeNS = 2;
inline constexpr uint16_t dnsTypeCNAME = 5;
inline constexpr uint16_t dnsTypeSOA = 6;
inline constexpr uint16_t dnsTypePTR = 12;
inline constexpr uint16_t dnsTypeMX = 15;
inline constexpr uint16_t dnsTypeTXT = 16;
inline constexpr uint16_t dnsTypeSRV = 33;
inline constexpr uint16_t dnsTypeOPT = 41;
inline constexpr uint16_t dnsTypeIXFR = 251;
inline constexpr uint16_t dnsTypeAXFR = 252;

inline constexpr uint8_t dnsFormatError = 1;
inline constexpr uint8_t dnsNotImplemented = 4;
inline constexpr uint8_t dnsRefused = 5;
// An extended rcode (RFC 6891 6.1.3): the OPT record carries its upper
// eight bits.
inline constexpr uint16_t dnsBadVersion = 16;

// The largest name in wire form (RFC 1035 2.3.4).
inline constexpr size_t dnsMaxNameLen = 255;
// The largest message: what a TCP length prefix can say.
inline constexpr size_t dnsMaxMessageLen = 65535;

struct DnsRecord {
  Bytes name;  // wire form, uncompressed
  uint16_t type = 0;
  uint16_t klass = 0;
  uint32_t ttl = 0;
  Bytes data;  // names inside, for the types that may compress them, uncompressed
};

// The OPT pseudo-record, as its fields mean something.
struct DnsEdns {
  uint16_t payload = 512;  // the largest UDP message the sender takes
  uint8_t extendedRcode = 0;
  uint8_t version = 0;
  bool dnssecOk = false;  // DO
  Bytes options;
};

struct DnsMessage {
  uint16_t id = 0;
  uint16_t flags = 0;  // the header's second field: QR, opcode, AA, TC, RD, RA, Z, AD, CD, rcode
  Bytes qname;         // wire form; empty when the message has no question
  uint16_t qtype = 0;
  uint16_t qclass = 0;
  std::vector<DnsRecord> answers, authority, additional;  // additional without the OPT record
  std::optional<DnsEdns> edns;

  // The rcode with the OPT record's upper bits.
  uint16_t rcode() const {
    return uint16_t((flags & 0x0F) | (edns ? edns->extendedRcode << 4 : 0));
  }
};

namespace dnsflag {
inline constexpr uint16_t QR = 0x8000;
inline constexpr uint16_t opcodeMask = 0x7800;
inline constexpr uint16_t AA = 0x0400;
inline constexpr uint16_t TC = 0x0200;
inline constexpr uint16_t RD = 0x0100;
inline constexpr uint16_t RA = 0x0080;
inline constexpr uint16_t AD = 0x0020;
inline constexpr uint16_t CD = 0x0010;
inline constexpr uint16_t rcodeMask = 0x000F;
}  // namespace dnsflag

// Reads a message with at most one question; nothing when any part of it
// breaks the format. `questions` says how many the header claimed (only
// one is ever kept); bytes after the last record are ignored.
std::optional<DnsMessage> readDnsMessage(ByteSpan message, uint16_t* questions = nullptr);

// Writes `m`, leaving out the records from the first one that would take
// it past `limit` bytes (the OPT record is always kept room for). When an
// answer or authority record is left out the message says so with TC;
// additional records give way silently (RFC 2181 9). Nothing when not even
// the header and question fit.
Bytes writeDnsMessage(const DnsMessage& m, size_t limit = dnsMaxMessageLen);

// A name's wire form in lower case: names compare without regard to ASCII
// letter case.
Bytes dnsLowerName(ByteSpan wireName);
// Whether `name` lies at or below `zone` (both wire forms), in any case.
bool dnsNameWithin(ByteSpan name, ByteSpan zone);
// "example.com" for the wire form of example.com; "." for the root.
std::string dnsNameText(ByteSpan wireName);
// The wire form of a dotted name ("10.in-addr.arpa").
Bytes dnsWireName(std::string_view dotted);

}  // namespace nb
