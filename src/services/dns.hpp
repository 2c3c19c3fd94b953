// DNS messages as the relay reads and writes them: the first question of a
// guest's query, and a response carrying up to four A records. The relay
// never forwards a query; it answers from the host's resolver itself.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "packet/bytes.hpp"
#include "services/resolver.hpp"

namespace nb {

inline constexpr uint16_t dnsPort = 53;
inline constexpr size_t dnsHeaderLen = 12;

inline constexpr uint16_t dnsTypeA = 1;
inline constexpr uint16_t dnsTypeAAAA = 28;
inline constexpr uint16_t dnsTypeANY = 255;
inline constexpr uint16_t dnsClassIN = 1;

inline constexpr uint8_t dnsNoError = 0;
inline constexpr uint8_t dnsServerFailure = 2;
inline constexpr uint8_t dnsNameError = 3;

// Answer records per response, and the time to live they all carry: the
// host resolver's own TTLs are not known to us.
inline constexpr size_t dnsMaxAnswers = 4;
inline constexpr uint32_t dnsAnswerTTLSeconds = 60;
inline constexpr size_t dnsAnswerLen = 16;

struct DnsQuestion {
  std::string name;  // labels joined by "."; empty when unparsable or root
  uint16_t type = 0;
  uint16_t klass = 0;
};

// The first question, which always starts right after the header.
DnsQuestion dnsQuestion(ByteSpan query);
// The offset just past the first question, or 0 when it cannot be walked.
// Unlike dnsQuestion, accepts the root name.
size_t dnsQuestionEnd(ByteSpan query);
// The response to `query` with one A record per address (at most
// dnsMaxAnswers), or empty when the first question cannot be walked.
Bytes dnsResponse(ByteSpan query, std::span<const IPv4> addresses, uint8_t rcode);
// `name` in lower case: DNS names compare without regard to ASCII letter
// case.
std::string dnsNameKey(std::string_view name);

// "A", "AAAA", "ANY" or "TYPE<n>".
std::string dnsTypeText(uint16_t type);
bool dnsNameNotFound(LookupResult::Status status);
// The address a response comes from: the server the guest asked, unless it
// asked no particular one (a broadcast or the zero address).
IPv4 dnsResponseSource(const IPv4& queryDst);
// Whether a question is answered from the resolver at all.
bool dnsWantsLookup(const DnsQuestion& q);
// The addresses with a 4-byte form, in order, at most dnsMaxAnswers.
std::vector<IPv4> dnsAnswerAddresses(const std::vector<boost::asio::ip::address>& addresses);

}  // namespace nb
