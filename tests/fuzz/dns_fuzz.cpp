// The DNS question parser and response builder on arbitrary guest queries,
// and -dns-all's answer path on arbitrary answers of the name servers.
// The first input byte says how many addresses the resolver found (and
// the size limit of the guest's answer); the rest is the query, and read
// again as the servers' answer. What the relay would send must echo the
// header and the question exactly and carry one well-formed A record per
// address; a server's answer read whole must come out of the rewriter as
// a message that reads back to the same records, within the guest's size,
// cut only at a record boundary and said so with TC.
#include <cstring>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "services/dns.hpp"
#include "services/dns_answer.hpp"
#include "services/dns_message.hpp"

namespace {

using namespace nb;

size_t records(const DnsMessage& m) { return m.answers.size() + m.authority.size() + m.additional.size(); }

// The answer path: `server` as the servers' answer to a guest asking
// `server`'s own question, within `limit` bytes.
void checkAnswerPath(ByteSpan server, size_t limit) {
  uint16_t questions = 0;
  auto read = readDnsMessage(server, &questions);
  if (!read) return;
  (void)dnsRouteOf(*read, questions);
  FUZZ_CHECK(dnsAnswerLifetime(*read) <= dnsMaxAnswerLifetime);

  // Written whole, it reads back to the same records; written again, to
  // the same bytes.
  // (Names spelt out may need more room than the pointers they came as:
  // past 64 KiB the last records give way.)
  Bytes whole = writeDnsMessage(*read);
  FUZZ_CHECK(whole.size() <= dnsMaxMessageLen);
  auto back = readDnsMessage(whole);
  FUZZ_CHECK(back);
  FUZZ_CHECK(records(*back) <= records(*read));
  if (records(*back) == records(*read)) FUZZ_CHECK(writeDnsMessage(*back) == whole);

  if (read->qname.empty()) return;
  DnsMessage guest = *read;
  guest.flags = dnsflag::RD;
  guest.answers.clear();
  guest.authority.clear();
  guest.additional.clear();
  read->flags = uint16_t((read->flags | dnsflag::QR) & ~dnsflag::opcodeMask);
  auto answer = dnsRelayedAnswer(guest, *read, std::chrono::seconds(limit % 100));
  FUZZ_CHECK(answer);
  Bytes cut = writeDnsMessage(*answer, limit);
  if (cut.empty()) return;  // not even the question fits
  FUZZ_CHECK(cut.size() <= limit);
  auto shown = readDnsMessage(cut);
  FUZZ_CHECK(shown);
  FUZZ_CHECK(shown->id == guest.id && shown->qname == guest.qname && shown->qtype == guest.qtype);
  // Records are left out only from the end, and TC says when an answer
  // or authority record was.
  bool lostNeeded = shown->answers.size() < answer->answers.size() ||
                    shown->authority.size() < answer->authority.size();
  FUZZ_CHECK(lostNeeded == ((shown->flags & dnsflag::TC) != 0) || (answer->flags & dnsflag::TC));
  for (size_t i = 0; i < shown->answers.size(); ++i)
    FUZZ_CHECK(dnsLowerName(shown->answers[i].name) == dnsLowerName(answer->answers[i].name) &&
               shown->answers[i].data.size() == answer->answers[i].data.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t found = data[0] % 8;
  uint8_t rcode = data[0] >> 4;
  ByteSpan query(data + 1, size - 1);

  DnsQuestion q = dnsQuestion(query);
  size_t end = dnsQuestionEnd(query);
  checkAnswerPath(query, dnsClassicUdpLen + size_t(data[0]) * 16);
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
