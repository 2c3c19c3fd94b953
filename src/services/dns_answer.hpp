// What -dns-all answers, as pure functions of the guest's query: which
// way a question goes, the answer made of the name servers' answer, how
// long that answer may be kept, and the gateway's own answers (errors, and
// the reverse zone of the guest's network).
//
// The name servers are asked under the gateway's own id and in lower
// case; the answer the guest gets carries its own id, question and flags
// (RD, CD), the servers' rcode and records, RA (the gateway recurses for
// the guest whatever the host's servers are), and AD only when the guest
// asked for DNSSEC (DO or AD, RFC 6840 5.8). Records kept for a while go
// out with their TTLs less the time they were kept. AA is never set on a
// relayed answer: the gateway answers for nobody's zone but its own.
#pragma once

#include <optional>
#include <string>

#include "base/clock.hpp"
#include "services/dns_message.hpp"

namespace nb {

// The largest UDP answer the gateway sends, whatever a guest's OPT record
// offers, and what its own OPT record says it takes (RFC 6891 6.2.5).
inline constexpr uint16_t dnsMaxUdpPayload = 4096;
// Without EDNS a UDP answer ends at 512 bytes (RFC 1035 4.2.1).
inline constexpr size_t dnsClassicUdpLen = 512;
// The longest an answer of the servers is kept: the TTL the host
// resolver's addresses carry.
inline constexpr Duration dnsMaxAnswerLifetime = 60s;
// The zone of the guest's own network, answered by the gateway alone.
inline constexpr std::string_view dnsGuestReverseZone = "10.in-addr.arpa";

enum class DnsRoute {
  HostResolver,   // A: the host's resolver (hosts file, nsswitch)
  NoRecords,      // AAAA while the guest has no IPv6: an empty NOERROR
  GuestZone,      // the reverse zone of 10.0.0.0/8
  NameServers,    // everything else: the host's name servers
  FormatError,    // not one question, or a malformed message
  NotImplemented, // an opcode other than QUERY
  BadVersion,     // an EDNS version above 0
  Refused,        // zone transfers
};

// Which way `query` goes; `questions` is the count its header gave.
DnsRoute dnsRouteOf(const DnsMessage& query, uint16_t questions);

// The size of the largest UDP answer the guest takes.
size_t dnsUdpLimit(const DnsMessage& query);

// A response to `query` with no records: its id, opcode, RD and CD, its
// question, RA, `rcode` (extended ones in the OPT record), and an OPT
// record of ours when the query had one, with its DO bit.
DnsMessage dnsReplyTo(const DnsMessage& query, uint16_t rcode);

// The guest's answer made of the name servers' `server` answer, its TTLs
// less `age`; nothing when `server` is no answer to `query`'s question.
std::optional<DnsMessage> dnsRelayedAnswer(const DnsMessage& query, const DnsMessage& server,
                                           Duration age);

// How long `server` may be answered from memory: its smallest TTL, a
// negative answer the time its SOA allows (RFC 2308 5), never more than
// dnsMaxAnswerLifetime; zero for an answer not to keep (a failure, a
// truncated answer, a negative answer without SOA).
Duration dnsAnswerLifetime(const DnsMessage& server);

// The gateway's answer for a name in the guest's reverse zone: the zone's
// SOA and NS at its top, NXDOMAIN below it.
DnsMessage dnsGuestZoneAnswer(const DnsMessage& query);

// The cache's and the resolver's key for a question to the servers: its
// name in lower case, type, class and the DO and CD bits, which change
// the answer.
std::string dnsQuestionKey(ByteSpan wireName, uint16_t type, uint16_t klass, bool dnssecOk,
                           bool checkingDisabled);

// "MX", "TXT", ...; "TYPE<n>" for types without a name.
std::string dnsTypeName(uint16_t type);

}  // namespace nb
