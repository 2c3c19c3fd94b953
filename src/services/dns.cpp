/*
 * Parses the first question of a DNS query and builds an A-record response out of the query's own
 * bytes. One bounds-checked name walk serves both sides: the reader takes name, type and class
 * from it, the writer only the offset where the question ends, at which the answers are appended.
 * The remaining helpers decide whether a question is looked up, which addresses fit an answer and
 * which source address the response bears. The functions share no state.
 */
#include "services/dns.hpp"

#include <cstring>
#include <optional>

#include "packet/addressing.hpp"

namespace nb {
namespace {

constexpr size_t flagsAt = 2;
constexpr size_t rcodeAt = 3;
constexpr size_t ancountAt = 6;
constexpr size_t nscountAt = 8;
constexpr size_t arcountAt = 10;
constexpr size_t typeAndClassLen = 4;
// Opcode and RD survive; AA and TC would be lies from a resolver that
// answers from elsewhere and never truncates.
constexpr uint8_t keptFlags = 0x79;
constexpr uint8_t responseFlag = 0x80;    // QR
constexpr uint8_t recursionAvailable = 0x80;  // RA
constexpr uint8_t labelKindBits = 0xC0;
constexpr uint8_t pointerToQuestion[2] = {0xC0, 0x0C};

struct NameWalk {
  size_t end = 0;  // just past the terminating zero byte
  size_t labels = 0;
};

// Walks the first name. Compression pointers and the reserved label kinds
// are refused: a query's first name has nothing earlier to point to.
std::optional<NameWalk> walkName(ByteSpan query, std::string* name) {
  // Each step reads a length byte and then that many bytes. For 3, "www", 0 at offset 12 the label
  // is 13 to 15, the zero byte is at 16, and the walk ends at 17 with one label. Every round moves
  // forward, so the walk stops at the latest where the query ends.
  Reader r(query);
  NameWalk walk;
  size_t at = dnsHeaderLen;
  for (;;) {
    auto len = r.u8(at);
    if (!len) return std::nullopt;
    if (*len == 0) {
      walk.end = at + 1;
      return walk;
    }
    // With the top two bits clear, a label is at most 63 bytes long.
    if (*len & labelKindBits) return std::nullopt;
    auto label = r.slice(at + 1, *len);
    if (!label) return std::nullopt;
    if (name) {
      if (walk.labels) name->push_back('.');
      name->append(label->begin(), label->end());
    }
    ++walk.labels;
    at += 1 + *len;
  }
}

}  // namespace

DnsQuestion dnsQuestion(ByteSpan query) {
  DnsQuestion q;
  auto walk = walkName(query, &q.name);
  Reader r(query);
  // A failed walk may have left some labels in q.name, so a fresh empty question is returned
  // instead of `q`.
  if (!walk || walk->labels == 0 || !r.has(walk->end, typeAndClassLen)) return {};
  q.type = *r.u16(walk->end);
  q.klass = *r.u16(walk->end + 2);
  return q;
}

size_t dnsQuestionEnd(ByteSpan query) {
  auto walk = walkName(query, nullptr);
  // Zero cannot be mistaken for an offset: the shortest question, the root name, ends at 12 + 1 +
  // 4 = 17.
  if (!walk || !Reader(query).has(walk->end, typeAndClassLen)) return 0;
  return walk->end + typeAndClassLen;
}

Bytes dnsResponse(ByteSpan query, std::span<const IPv4> addresses, uint8_t rcode) {
  size_t end = dnsQuestionEnd(query);
  if (end == 0) return {};
  if (addresses.size() > dnsMaxAnswers) addresses = addresses.first(dnsMaxAnswers);

  // Only the header and the first question are echoed: further questions,
  // authority and additional records (EDNS included) are left behind.
  Bytes response(query.begin(), query.begin() + ptrdiff_t(end));
  // A question ending at 21 with two addresses gives 21 + 2 * 16 = 53 bytes. The records are
  // written through a raw pointer below, so this size must match the loop.
  response.resize(end + dnsAnswerLen * addresses.size());
  response[flagsAt] = uint8_t((query[flagsAt] & keptFlags) | responseFlag);
  // The whole byte is replaced, so the query's AD and CD bits do not come back; a name error gives
  // 0x83.
  response[rcodeAt] = uint8_t(recursionAvailable | (rcode & 0x0F));
  put16(response.data() + ancountAt, uint16_t(addresses.size()));
  put16(response.data() + nscountAt, 0);
  put16(response.data() + arcountAt, 0);

  uint8_t* rr = response.data() + end;
  for (const IPv4& ip : addresses) {
    // The pointer refers to offset 12, where the echoed question's name starts, so the name is not
    // repeated in each record.
    std::memcpy(rr, pointerToQuestion, 2);
    put16(rr + 2, dnsTypeA);
    put16(rr + 4, dnsClassIN);
    put32(rr + 6, dnsAnswerTTLSeconds);
    put16(rr + 10, sizeof(IPv4));
    std::memcpy(rr + 12, ip.data(), sizeof(IPv4));
    rr += dnsAnswerLen;
  }
  return response;
}

std::string dnsNameKey(std::string_view name) {
  std::string key(name);
  // Folds only A to Z, by hand, so the key does not depend on the process's locale.
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return key;
}

std::string dnsTypeText(uint16_t type) {
  switch (type) {
    case dnsTypeA: return "A";
    case dnsTypeAAAA: return "AAAA";
    case dnsTypeANY: return "ANY";
    default: return "TYPE" + std::to_string(type);
  }
}

bool dnsNameNotFound(LookupResult::Status status) {
  return status == LookupResult::Status::NotFound;
}

IPv4 dnsResponseSource(const IPv4& queryDst) {
  return queryDst == zeroIP || queryDst == broadcastIP ? gatewayIP : queryDst;
}

bool dnsWantsLookup(const DnsQuestion& q) {
  return !q.name.empty() && q.klass == dnsClassIN && (q.type == dnsTypeA || q.type == dnsTypeANY);
}

std::vector<IPv4> dnsAnswerAddresses(const std::vector<boost::asio::ip::address>& addresses) {
  std::vector<IPv4> out;
  for (const auto& a : addresses) {
    // Counts the addresses taken, not those seen: plain IPv6 addresses are skipped and use up none
    // of the four places.
    if (out.size() == dnsMaxAnswers) break;
    if (a.is_v4()) {
      out.push_back(a.to_v4().to_bytes());
    } else if (a.to_v6().is_v4_mapped()) {
      out.push_back(
          boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).to_bytes());
    }
  }
  return out;
}

}  // namespace nb
