// The DNS question parser and response builder on arbitrary guest queries.
// The first input byte says how many addresses the resolver found; the
// rest is the query. What the relay would send must echo the header and
// the question exactly and carry one well-formed A record per address.
#include <cstring>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "services/dns.hpp"

namespace {

using namespace nb;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t found = data[0] % 8;
  uint8_t rcode = data[0] >> 4;
  ByteSpan query(data + 1, size - 1);

  DnsQuestion q = dnsQuestion(query);
  size_t end = dnsQuestionEnd(query);
  FUZZ_CHECK(end <= query.size());
  FUZZ_CHECK(end == 0 || end >= dnsHeaderLen + 5);
  // A question that names something can always be walked and answered.
  if (!q.name.empty()) {
    FUZZ_CHECK(end != 0);
    // Each label costs its length byte, the name a zero byte, type and
    // class four: the name's text is six bytes shorter than its wire form.
    FUZZ_CHECK(q.name.size() == end - dnsHeaderLen - 6);
    FUZZ_CHECK(q.type == be16(query.data() + end - 4));
    FUZZ_CHECK(q.klass == be16(query.data() + end - 2));
  }
  (void)dnsTypeText(q.type);
  (void)dnsWantsLookup(q);

  std::vector<IPv4> addresses;
  for (size_t i = 0; i < found; ++i) addresses.push_back({192, 0, 2, uint8_t(i)});
  Bytes r = dnsResponse(query, addresses, rcode);
  if (end == 0) {
    FUZZ_CHECK(r.empty());
    return 0;
  }
  size_t answers = std::min(found, dnsMaxAnswers);
  FUZZ_CHECK(r.size() == end + answers * dnsAnswerLen);
  FUZZ_CHECK(r[0] == query[0] && r[1] == query[1]);  // id
  FUZZ_CHECK(r[2] & 0x80);                            // a response
  FUZZ_CHECK((r[3] & 0x0f) == (rcode & 0x0f));
  FUZZ_CHECK(be16(&r[6]) == answers);
  FUZZ_CHECK(be16(&r[8]) == 0 && be16(&r[10]) == 0);
  FUZZ_CHECK(std::memcmp(r.data() + dnsHeaderLen, query.data() + dnsHeaderLen,
                         end - dnsHeaderLen) == 0);
  for (size_t i = 0; i < answers; ++i) {
    const uint8_t* rr = r.data() + end + i * dnsAnswerLen;
    FUZZ_CHECK(rr[0] == 0xC0 && rr[1] == 0x0C);
    FUZZ_CHECK(be16(rr + 2) == dnsTypeA && be16(rr + 10) == 4);
    FUZZ_CHECK(std::memcmp(rr + 12, addresses[i].data(), 4) == 0);
  }
  // The response is itself a message whose first question we can walk,
  // to the same place.
  FUZZ_CHECK(dnsQuestionEnd(r) == end);
  return 0;
}
