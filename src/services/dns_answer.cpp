/*
 * Decides how a parsed DNS query is answered and builds the reply without sending or storing
 * anything itself. The route is chosen first; replies made here, whether errors, relayed answers
 * or the guest's reverse zone, then start from the same skeleton, which copies the question and
 * sets the flags. A servers' answer is judged separately for how long it may be kept, and when it
 * is relayed its age is taken off the TTLs. Names are in wire form and are lowered before they are
 * compared or used as a key.
 */
#include "services/dns_answer.hpp"

#include <algorithm>
#include <utility>

#include "services/dns.hpp"

namespace nb {
namespace {

constexpr uint16_t dnsTypeTSIG = 250;
constexpr uint16_t dnsClassANY = 255;

// The guest's reverse zone as the gateway serves it (the shape RFC 6303
// gives locally served zones): its own SOA and NS, with a minimum that
// keeps negative answers no longer than the servers' own are kept.
constexpr uint32_t guestZoneTTL = 60;
constexpr uint32_t guestZoneSoaNumbers[5] = {1, 3600, 1200, 604800, guestZoneTTL};

uint32_t seconds(Duration d) {
  // Rounds down to whole seconds and turns a negative duration into 0, which would otherwise
  // become a huge unsigned number.
  return uint32_t(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(d).count()));
}

bool isNegative(const DnsMessage& m) {
  // The rcode is tested as well because an NXDOMAIN may still carry answers, such as the CNAME
  // that led to the missing name.
  return m.answers.empty() || (m.flags & dnsflag::rcodeMask) == dnsNameError;
}

// The record in `records` whose data is `type`'s, or nullptr.
const DnsRecord* findType(const std::vector<DnsRecord>& records, uint16_t type) {
  auto it = std::find_if(records.begin(), records.end(),
                         [&](const DnsRecord& rr) { return rr.type == type; });
  return it == records.end() ? nullptr : &*it;
}

Bytes guestZoneName() { return dnsWireName(dnsGuestReverseZone); }

DnsRecord guestZoneSoa() {
  Bytes zone = guestZoneName();
  // SOA data is two names followed by five 32-bit numbers. The zone's own name stands as the
  // primary server, the mailbox follows, and the minimum comes last, where dnsAnswerLifetime looks
  // for it in the servers' SOA records.
  DnsRecord soa{zone, dnsTypeSOA, dnsClassIN, guestZoneTTL, zone};
  Bytes mailbox = dnsWireName("nobody.invalid");
  soa.data.insert(soa.data.end(), mailbox.begin(), mailbox.end());
  for (uint32_t n : guestZoneSoaNumbers) {
    uint8_t b[4];
    put32(b, n);
    soa.data.insert(soa.data.end(), b, b + 4);
  }
  return soa;
}

}  // namespace

DnsRoute dnsRouteOf(const DnsMessage& query, uint16_t questions) {
  // The order decides which error wins: a query with a foreign opcode and two questions is
  // NotImplemented, not FormatError.
  if ((query.flags & dnsflag::opcodeMask) != 0) return DnsRoute::NotImplemented;
  if (questions != 1 || query.qtype == dnsTypeOPT) return DnsRoute::FormatError;
  if (query.edns && query.edns->version > 0) return DnsRoute::BadVersion;
  if (query.qtype == dnsTypeAXFR || query.qtype == dnsTypeIXFR) return DnsRoute::Refused;
  // Tested before the type-based routes, so that an A, AAAA or PTR question for a name in the
  // guest's zone goes neither to the host's resolver nor to its name servers.
  if (dnsNameWithin(query.qname, guestZoneName())) return DnsRoute::GuestZone;
  // A wire name of one byte is just the terminating zero. An A question for the root goes to the
  // name servers instead of the host's resolver.
  bool root = query.qname.size() == 1;
  if (query.qclass == dnsClassIN && query.qtype == dnsTypeA && !root) return DnsRoute::HostResolver;
  if (query.qclass == dnsClassIN && query.qtype == dnsTypeAAAA) return DnsRoute::NoRecords;
  return DnsRoute::NameServers;
}

size_t dnsUdpLimit(const DnsMessage& query) {
  if (!query.edns) return dnsClassicUdpLen;
  // An offer of 100 counts as 512, 1232 stays as it is, and 65535 is cut to 4096.
  return std::clamp<size_t>(query.edns->payload, dnsClassicUdpLen, dnsMaxUdpPayload);
}

DnsMessage dnsReplyTo(const DnsMessage& query, uint16_t rcode) {
  DnsMessage r;
  r.id = query.id;
  r.flags = uint16_t(dnsflag::QR | (query.flags & (dnsflag::opcodeMask | dnsflag::RD | dnsflag::CD)) |
                     dnsflag::RA | (rcode & dnsflag::rcodeMask));
  r.qname = query.qname;
  r.qtype = query.qtype;
  r.qclass = query.qclass;
  // The header holds only the low four bits of an rcode; the rest goes into the OPT record. Rcode
  // 16 is 0 in the header and 1 here, so without EDNS it would read as success.
  if (query.edns) r.edns = DnsEdns{dnsMaxUdpPayload, uint8_t(rcode >> 4), 0, query.edns->dnssecOk, {}};
  return r;
}

std::optional<DnsMessage> dnsRelayedAnswer(const DnsMessage& query, const DnsMessage& server,
                                           Duration age) {
  // Only a response to an ordinary query with the same type, class and name is relayed. Names are
  // compared in lower case because the guest may have mixed the case; the reply keeps the guest's
  // spelling.
  if (!(server.flags & dnsflag::QR) || (server.flags & dnsflag::opcodeMask) != 0) return std::nullopt;
  if (server.qtype != query.qtype || server.qclass != query.qclass ||
      dnsLowerName(server.qname) != dnsLowerName(query.qname))
    return std::nullopt;
  uint16_t rcode = server.rcode();
  // An extended rcode cannot be said to a guest without EDNS.
  if (!query.edns && rcode > dnsflag::rcodeMask) rcode = dnsServerFailure;
  DnsMessage r = dnsReplyTo(query, rcode);
  // RA stays: the gateway recurses for the guest, through whichever
  // servers the host has, recursive or not.
  r.flags |= server.flags & dnsflag::TC;
  bool asksDnssec = (query.edns && query.edns->dnssecOk) || (query.flags & dnsflag::AD);
  if (asksDnssec) r.flags |= server.flags & dnsflag::AD;

  uint32_t kept = seconds(age);
  auto copy = [&](const std::vector<DnsRecord>& from, std::vector<DnsRecord>& to) {
    to.reserve(from.size());
    for (const DnsRecord& rr : from) {
      // A transaction signature signs the servers' message to us, not ours.
      if (rr.type == dnsTypeTSIG) continue;
      to.push_back(rr);
      // A TTL of 60 kept for 45 seconds goes out as 15, and one of 30 as 0; a bare subtraction
      // would wrap round.
      to.back().ttl = rr.ttl > kept ? rr.ttl - kept : 0;
    }
  };
  copy(server.answers, r.answers);
  copy(server.authority, r.authority);
  copy(server.additional, r.additional);
  return r;
}

Duration dnsAnswerLifetime(const DnsMessage& server) {
  uint8_t rcode = uint8_t(server.rcode());
  if ((rcode != dnsNoError && rcode != dnsNameError) || (server.flags & dnsflag::TC)) return {};
  // Starts at the 60-second cap and only ever goes down. Additional records do not shorten the
  // time; when relayed late, their TTLs stop at 0.
  uint32_t ttl = seconds(dnsMaxAnswerLifetime);
  for (const auto* section : {&server.answers, &server.authority})
    for (const DnsRecord& rr : *section) ttl = std::min(ttl, rr.ttl);
  if (isNegative(server)) {
    const DnsRecord* soa = findType(server.authority, dnsTypeSOA);
    // Without an SOA nothing says how long the absence holds. The size test also keeps the read of
    // the last four bytes inside the data.
    if (!soa || soa->data.size() < 4) return {};
    uint32_t minimum = be32(soa->data.data() + soa->data.size() - 4);
    // The SOA's own TTL was already counted with the authority section. With a TTL of 300 and a
    // minimum of 30, the answer is kept for 30 seconds.
    ttl = std::min(ttl, minimum);
  }
  return std::chrono::seconds(ttl);
}

// The caller must have routed the query here: the name is compared with the zone's top only, and
// any other name gets NXDOMAIN.
DnsMessage dnsGuestZoneAnswer(const DnsMessage& query) {
  if (query.qclass != dnsClassIN && query.qclass != dnsClassANY) return dnsReplyTo(query, dnsRefused);
  Bytes zone = guestZoneName();
  bool top = dnsLowerName(query.qname) == zone;
  DnsMessage r = dnsReplyTo(query, top ? dnsNoError : dnsNameError);
  r.flags |= dnsflag::AA;
  bool any = query.qtype == dnsTypeANY;
  if (top && (any || query.qtype == dnsTypeSOA)) r.answers.push_back(guestZoneSoa());
  if (top && (any || query.qtype == dnsTypeNS))
    r.answers.push_back(DnsRecord{zone, dnsTypeNS, dnsClassIN, guestZoneTTL, zone});
  // Covers both negative cases, a name below the top and a type the top does not have, such as MX
  // with NOERROR. The SOA tells the guest how long it may remember the absence.
  if (r.answers.empty()) r.authority.push_back(guestZoneSoa());
  return r;
}

std::string dnsQuestionKey(ByteSpan wireName, uint16_t type, uint16_t klass, bool dnssecOk,
                           bool checkingDisabled) {
  Bytes name = dnsLowerName(wireName);
  // The key is binary. For the name "a", type MX, class IN and DO set it is "q", 1, "a", 0, then
  // 0, 15, 0, 1, 1. The name ends itself and the tail has a fixed length, so different questions
  // cannot run together.
  std::string key = "q";
  key.append(name.begin(), name.end());
  char fixed[5] = {char(type >> 8), char(type), char(klass >> 8), char(klass),
                   char((dnssecOk ? 1 : 0) | (checkingDisabled ? 2 : 0))};
  // Appended by length, since the tail usually contains zero bytes at which a C string would end.
  key.append(fixed, sizeof fixed);
  return key;
}

std::string dnsTypeName(uint16_t type) {
  static constexpr std::pair<uint16_t, std::string_view> names[] = {
      {1, "A"},         {2, "NS"},        {5, "CNAME"},      {6, "SOA"},     {12, "PTR"},
      {13, "HINFO"},    {15, "MX"},       {16, "TXT"},       {17, "RP"},     {18, "AFSDB"},
      {24, "SIG"},      {25, "KEY"},      {28, "AAAA"},      {29, "LOC"},    {33, "SRV"},
      {35, "NAPTR"},    {36, "KX"},       {37, "CERT"},      {39, "DNAME"},  {41, "OPT"},
      {43, "DS"},       {44, "SSHFP"},    {46, "RRSIG"},     {47, "NSEC"},   {48, "DNSKEY"},
      {50, "NSEC3"},    {51, "NSEC3PARAM"}, {52, "TLSA"},    {53, "SMIMEA"}, {59, "CDS"},
      {60, "CDNSKEY"},  {61, "OPENPGPKEY"}, {64, "SVCB"},    {65, "HTTPS"},  {99, "SPF"},
      {108, "EUI48"},   {109, "EUI64"},   {249, "TKEY"},     {250, "TSIG"},  {251, "IXFR"},
      {252, "AXFR"},    {255, "ANY"},     {256, "URI"},      {257, "CAA"},
  };
  for (const auto& [number, name] : names)
    if (number == type) return std::string(name);
  return "TYPE" + std::to_string(type);
}

}  // namespace nb
