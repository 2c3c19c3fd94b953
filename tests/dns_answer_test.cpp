// -dns-all's messages: reading the name servers' answers (compression
// undone, anything malformed refused whole), writing the guest's answer
// (compression again, in the guest's spelling, cut at a record boundary),
// EDNS, how long an answer is kept, and the gateway's own answers.
#include <gtest/gtest.h>

#include "services/dns.hpp"
#include "services/dns_answer.hpp"
#include "services/dns_message.hpp"
#include "support/hex.hpp"

namespace nb {
namespace {

using namespace std::chrono_literals;
using test::hexBytes;

// mail.test MX, answered by a server with compression pointers: the
// owner to the question, the exchange's name partly to the question, the
// additional record's owner into the MX data.
const char* const mailAnswer =
    "12 34 81 a0 00 01 00 01 00 00 00 01"
    "04 6d 61 69 6c 04 74 65 73 74 00 00 0f 00 01"  // mail.test MX IN, at 12
    "c0 0c 00 0f 00 01 00 00 0e 10 00 07 00 0a 02 6d 78 c0 0c"  // mx.mail.test at 41
    "c0 29 00 01 00 01 00 00 0e 10 00 04 c0 00 02 19";

// Joins hex fragments into one message, so a case can share a header and question and spell out
// only the record that is wrong.
Bytes concat(std::initializer_list<std::string_view> parts) {
  Bytes out;
  for (auto p : parts) {
    Bytes b = hexBytes(p);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

// Stands for the guest's query as already parsed. The id 0x4242 differs from the 0x1234 in the
// server's message, so expected bytes starting 42 42 show whose id was used.
DnsMessage query(std::string_view name, uint16_t type, std::optional<DnsEdns> edns = {},
                 uint16_t flags = dnsflag::RD) {
  DnsMessage q;
  q.id = 0x4242;
  q.flags = flags;
  q.qname = dnsWireName(name);
  q.qtype = type;
  q.qclass = dnsClassIN;
  q.edns = std::move(edns);
  return q;
}

// The last byte of the address serves as a mark: the truncation test numbers its records with it
// to check their order after a round trip.
DnsRecord aRecord(std::string_view name, uint8_t last, uint32_t ttl = 300) {
  return {dnsWireName(name), dnsTypeA, dnsClassIN, ttl, Bytes{192, 0, 2, last}};
}

// The record's TTL and the minimum inside its data are set separately, because the time a negative
// answer is kept depends on the smaller of the two.
DnsRecord soaRecord(std::string_view zone, uint32_t ttl, uint32_t minimum) {
  DnsRecord soa{dnsWireName(zone), dnsTypeSOA, dnsClassIN, ttl, dnsWireName("ns." + std::string(zone))};
  Bytes mbox = dnsWireName("admin.test");
  soa.data.insert(soa.data.end(), mbox.begin(), mbox.end());
  for (uint32_t n : {1u, 2u, 3u, 4u, minimum}) {
    uint8_t b[4];
    put32(b, n);
    soa.data.insert(soa.data.end(), b, b + 4);
  }
  return soa;
}

// --- Reading --------------------------------------------------------------

TEST(DnsMessageRead, compressed_names_spelt_out_in_owners_and_data) {
  // The record's owner c0 0c points to offset 12, the question's name. The additional record's c0
  // 29 points to offset 41, inside the MX data, where a label is followed by yet another pointer,
  // so reading must follow a chain of two.
  auto m = readDnsMessage(hexBytes(mailAnswer));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, 0x1234);
  EXPECT_EQ(m->qname, dnsWireName("mail.test"));
  ASSERT_EQ(m->answers.size(), 1u);
  EXPECT_EQ(m->answers[0].name, dnsWireName("mail.test"));
  // The expected data is the preference and the full 14-byte name, 16 bytes where the message had
  // 7. With the pointers resolved, the record no longer depends on offsets in the message it came
  // from.
  Bytes exchange = hexBytes("00 0a");
  Bytes mx = dnsWireName("mx.mail.test");
  exchange.insert(exchange.end(), mx.begin(), mx.end());
  EXPECT_EQ(m->answers[0].data, exchange);
  ASSERT_EQ(m->additional.size(), 1u);
  EXPECT_EQ(m->additional[0].name, mx);
  EXPECT_EQ(m->additional[0].ttl, 3600u);
  EXPECT_FALSE(m->edns);
}

TEST(DnsMessageRead, malformed_answers_refused_whole) {
  const char* header = "12 34 81 80 00 01 00 01 00 00 00 00";
  const char* question = "04 6d 61 69 6c 04 74 65 73 74 00 00 0f 00 01";
  // Five labels of 50 bytes, each legal by itself, with their length bytes and the closing zero: 5
  // x 51 + 1 = 256, one byte over what a name may have.
  Bytes longOwner;
  for (int i = 0; i < 5; ++i) {
    longOwner.push_back(50);
    longOwner.insert(longOwner.end(), 50, 'a');
  }
  longOwner.push_back(0);
  Bytes tooLong = concat({header, question});
  tooLong.insert(tooLong.end(), longOwner.begin(), longOwner.end());
  Bytes tail = hexBytes("00 01 00 01 00 00 00 3c 00 04 c0 00 02 01");
  tooLong.insert(tooLong.end(), tail.begin(), tail.end());

  // Header and question end at 27, so a record's owner starts at 0x1b and c0 1b there points at
  // itself. In the loop case the pointer at 29 goes back to the label at 27, so demanding that
  // pointers go backwards is not enough. 0x41 starts with the bits 01, neither a label nor a
  // pointer. The short SOA has two root names and four numbers, 18 bytes, with the fifth number
  // absent.
  struct Case {
    const char* what;
    Bytes message;
  } cases[] = {
      {"header cut short", hexBytes("12 34 81 80 00 01")},
      {"question cut short", concat({header, "04 6d 61 69 6c 04 74 65"})},
      {"pointer forward", concat({header, question, "c0 40 00 01 00 01 00 00 00 3c 00 04 c0 00 02 01"})},
      {"pointer to itself", concat({header, question, "c0 1b 00 01 00 01 00 00 00 3c 00 04 c0 00 02 01"})},
      {"pointer loop through a label",
       concat({header, question, "01 61 c0 1b 00 01 00 01 00 00 00 3c 00 04 c0 00 02 01"})},
      {"reserved label kind", concat({header, question, "41 61 00 00 01 00 01 00 00 00 3c 00 04 c0 00 02 01"})},
      {"name of more than 255 bytes", tooLong},
      {"record past the end", concat({header, question, "c0 0c 00 01 00 01 00 00 00 3c 00 10 c0 00 02 01"})},
      {"MX name running past its data",
       concat({header, question, "c0 0c 00 0f 00 01 00 00 00 3c 00 05 00 0a 02 6d 78 c0 0c"})},
      {"SOA short of a number",
       concat({header, question,
               "c0 0c 00 06 00 01 00 00 00 3c 00 12 00 00 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04"})},
      {"fewer records than the header says", concat({header, question})},
      {"OPT in the answer section", concat({header, question, "00 00 29 10 00 00 00 00 00 00 00"})},
      {"two OPT records",
       concat({"12 34 81 80 00 01 00 00 00 00 00 02", question, "00 00 29 10 00 00 00 00 00 00 00",
               "00 00 29 10 00 00 00 00 00 00 00"})},
      {"OPT not owned by the root",
       concat({"12 34 81 80 00 01 00 00 00 00 00 01", question, "c0 0c 00 29 10 00 00 00 00 00 00 00"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // No partial result is accepted: one bad record makes the whole message unreadable, even when
    // the question and header before it were fine.
    EXPECT_FALSE(readDnsMessage(c.message));
  }
}

// In the OPT record the class field 04 d0 is the payload size 1232, and the TTL field splits into
// extended rcode 1, version 0 and flags 80 00, whose top bit is DO.
TEST(DnsMessageRead, edns_fields_read) {
  Bytes m = concat({"12 34 01 00 00 01 00 00 00 00 00 01", "01 61 04 74 65 73 74 00 00 10 00 01",
                    "00 00 29 04 d0 01 00 80 00 00 04 00 0a 00 00"});
  auto read = readDnsMessage(m);
  ASSERT_TRUE(read);
  ASSERT_TRUE(read->edns);
  EXPECT_EQ(read->edns->payload, 1232);
  EXPECT_EQ(read->edns->extendedRcode, 1);
  EXPECT_EQ(read->edns->version, 0);
  EXPECT_TRUE(read->edns->dnssecOk);
  EXPECT_EQ(read->edns->options, hexBytes("00 0a 00 00"));
  // The extended part supplies the upper bits and the header the lower four: 1 x 16 + 0 = 16.
  // Taking the header alone would read this as success.
  EXPECT_EQ(read->rcode(), 16);
  // The OPT record is lifted out into edns and not left among the additional records, so code that
  // copies those records cannot pass it on as ordinary data.
  EXPECT_TRUE(read->additional.empty());
}

// --- The guest's answer ---------------------------------------------------

TEST(DnsRelayedAnswer, guest_id_and_spelling_with_names_compressed_to_its_question) {
  auto server = readDnsMessage(hexBytes(mailAnswer));
  ASSERT_TRUE(server);
  // The query's capitals do not stop it from matching the server's lower-case question. Only the
  // question is written as MAIL; the owner and the exchange point to it and so take on its
  // spelling without being rewritten.
  auto answer = dnsRelayedAnswer(query("MAIL.test", dnsTypeMX), *server, {});
  ASSERT_TRUE(answer);
  // AA and AD of the server are not passed on (no DNSSEC asked); RA is.
  EXPECT_EQ(writeDnsMessage(*answer),
            hexBytes("42 42 81 80 00 01 00 01 00 00 00 01"
                     "04 4d 41 49 4c 04 74 65 73 74 00 00 0f 00 01"
                     "c0 0c 00 0f 00 01 00 00 0e 10 00 07 00 0a 02 6d 78 c0 0c"
                     "c0 29 00 01 00 01 00 00 0e 10 00 04 c0 00 02 19"));
}

TEST(DnsRelayedAnswer, kept_answer_goes_out_with_its_ttls_less_its_age) {
  auto server = readDnsMessage(hexBytes(mailAnswer));
  ASSERT_TRUE(server);
  // The record's TTL is 3600 s and only whole seconds of age count: 3599.9 s takes off 3599 and
  // leaves 1.
  auto answer = dnsRelayedAnswer(query("mail.test", dnsTypeMX), *server, 3599s + 900ms);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->answers[0].ttl, 1u);
  // An age beyond the TTL must stop at 0. Plain unsigned subtraction would wrap round to a huge
  // TTL and let the guest keep a stale answer for years.
  answer = dnsRelayedAnswer(query("mail.test", dnsTypeMX), *server, 4000s);
  EXPECT_EQ(answer->answers[0].ttl, 0u);
}

// Type, name and the QR flag are each made wrong in turn while the rest still matches, so every
// one of the three checks has to be there.
TEST(DnsRelayedAnswer, answer_to_another_question_refused) {
  auto server = readDnsMessage(hexBytes(mailAnswer));
  ASSERT_TRUE(server);
  EXPECT_FALSE(dnsRelayedAnswer(query("mail.test", dnsTypeA), *server, {}));
  EXPECT_FALSE(dnsRelayedAnswer(query("mail.other", dnsTypeMX), *server, {}));
  // Changes a copy, which leaves the message as read untouched and makes the missing QR flag the
  // only difference from an answer that would be accepted.
  DnsMessage notAnswer = *server;
  notAnswer.flags &= ~dnsflag::QR;
  EXPECT_FALSE(dnsRelayedAnswer(query("mail.test", dnsTypeMX), notAnswer, {}));
}

TEST(DnsRelayedAnswer, dnssec_bits_and_extended_rcodes) {
  // The builder for queries serves as a start; setting QR then makes it a response. AD is set in
  // every case, so whether it reaches the guest depends only on what the guest asked.
  DnsMessage server = query("sec.test", dnsTypeTXT);
  server.flags = dnsflag::QR | dnsflag::RD | dnsflag::RA | dnsflag::AD;
  struct Case {
    const char* what;
    DnsMessage asked;
    uint16_t serverRcode;
    bool wantAD;
    uint16_t wantRcode;
  } cases[] = {
      {"no DNSSEC asked: AD dropped", query("sec.test", dnsTypeTXT), 0, false, 0},
      {"DO: AD kept", query("sec.test", dnsTypeTXT, DnsEdns{1232, 0, 0, true, {}}), 0, true, 0},
      {"AD asked: AD kept", query("sec.test", dnsTypeTXT, {}, dnsflag::RD | dnsflag::AD), 0, true, 0},
      {"extended rcode to a guest without EDNS: SERVFAIL", query("sec.test", dnsTypeTXT), 16, false, 2},
      {"extended rcode with EDNS kept", query("sec.test", dnsTypeTXT, DnsEdns{}), 16, false, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An rcode is split between two places: 16 leaves 0 in the header's four bits and puts 1 in
    // the OPT record. A guest without EDNS would see only the 0 and take a failure for an empty
    // success, hence the SERVFAIL expected for it.
    server.flags = uint16_t((server.flags & ~dnsflag::rcodeMask) | (c.serverRcode & 0x0F));
    server.edns = DnsEdns{1232, uint8_t(c.serverRcode >> 4), 0, false, {}};
    auto answer = dnsRelayedAnswer(c.asked, server, {});
    ASSERT_TRUE(answer);
    EXPECT_EQ((answer->flags & dnsflag::AD) != 0, c.wantAD);
    EXPECT_EQ(answer->rcode(), c.wantRcode);
    // Writes the answer and reads it again, since an rcode that is right in the structure could
    // still lose its upper bits on the way into the message.
    auto written = readDnsMessage(writeDnsMessage(*answer));
    ASSERT_TRUE(written);
    EXPECT_EQ(written->rcode(), c.wantRcode);
  }
}

// --- EDNS and truncation --------------------------------------------------

TEST(DnsEdns, udp_limit_from_the_guests_opt_record) {
  // The size is held between 512 and 4096. A guest that names 100 still gets 512, the size allowed
  // without EDNS, and one that names 65000 is held to 4096.
  struct Case {
    std::optional<DnsEdns> edns;
    size_t limit;
  } cases[] = {
      {std::nullopt, 512},
      {DnsEdns{100, 0, 0, false, {}}, 512},
      {DnsEdns{1232, 0, 0, false, {}}, 1232},
      {DnsEdns{4096, 0, 0, false, {}}, 4096},
      {DnsEdns{65000, 0, 0, false, {}}, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(dnsUdpLimit(query("a.test", dnsTypeTXT, c.edns)), c.limit);
  }
}

TEST(DnsEdns, opt_record_echoed_with_our_size_and_the_guests_do_bit) {
  // With no OPT record in the query there must be none in the reply. The flags 81 80 are QR, the
  // guest's RD and RA.
  DnsMessage plain = dnsReplyTo(query("a.test", dnsTypeTXT), dnsNoError);
  EXPECT_FALSE(plain.edns);
  EXPECT_EQ(writeDnsMessage(plain),
            hexBytes("42 42 81 80 00 01 00 00 00 00 00 00 01 61 04 74 65 73 74 00 00 10 00 01"));
  // CD is carried over from the query, giving flags 81 90. The OPT record announces 10 00, which
  // is 4096, the relay's own size and not the guest's 1232, and its flags repeat DO as 80 00.
  DnsMessage withDo =
      dnsReplyTo(query("a.test", dnsTypeTXT, DnsEdns{1232, 0, 0, true, hexBytes("00 0a 00 00")},
                       dnsflag::RD | dnsflag::CD),
                 dnsNoError);
  // The guest's options (a cookie) are the servers' business, not echoed.
  EXPECT_EQ(writeDnsMessage(withDo),
            hexBytes("42 42 81 90 00 01 00 00 00 00 00 01 01 61 04 74 65 73 74 00 00 10 00 01"
                     "00 00 29 10 00 00 00 80 00 00 00"));
  DnsMessage badVersion =
      dnsReplyTo(query("a.test", dnsTypeTXT, DnsEdns{1232, 0, 1, false, {}}), dnsBadVersion);
  Bytes written = writeDnsMessage(badVersion);
  // The rcode is 16, so the header's part is 0 and the OPT record holds the 1. The version after
  // it is 0, the one supported, and not the 1 the guest sent.
  EXPECT_EQ(written[3] & 0x0F, 0);
  EXPECT_EQ(Bytes(written.end() - 11, written.end()), hexBytes("00 00 29 10 00 01 00 00 00 00 00"));
}

// With 27 + 16n bytes, 512 holds 30 records (507 bytes). The OPT record's 11 bytes are reserved
// ahead of the records, which leaves 474 and so 29. Limits of 507 and 506 test both sides of an
// exact fit.
TEST(DnsTruncation, cut_at_a_record_boundary_with_tc) {
  struct Case {
    const char* what;
    size_t answers, additional;
    bool edns;
    size_t limit;
    uint16_t wantAnswers, wantAdditional;
    bool wantTC;
  } cases[] = {
      // 27 bytes of header and question, 16 a compressed A record.
      {"60 answers in 512 bytes", 60, 0, false, 512, 30, 0, true},
      {"60 answers in 512 bytes with OPT", 60, 0, true, 512, 29, 0, true},
      {"60 answers in 1232 bytes", 60, 0, true, 1232, 60, 0, false},
      {"exactly full", 30, 0, false, 507, 30, 0, false},
      {"one byte short", 30, 0, false, 506, 29, 0, true},
      {"additional records give way without TC", 2, 40, false, 512, 2, 28, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DnsMessage m = dnsReplyTo(query("many.test", dnsTypeTXT, c.edns ? std::optional(DnsEdns{}) : std::nullopt),
                              dnsNoError);
    for (size_t i = 0; i < c.answers; ++i) m.answers.push_back(aRecord("many.test", uint8_t(i)));
    // Additional records are only helpful extras, so leaving some out does not make the answer
    // incomplete. Here 2 answers and 28 additional records make up the 30 that fit, and TC stays
    // clear; with it set the guest would retry over TCP for nothing.
    for (size_t i = 0; i < c.additional; ++i) m.additional.push_back(aRecord("many.test", uint8_t(i)));
    Bytes out = writeDnsMessage(m, c.limit);
    ASSERT_LE(out.size(), c.limit);
    // Reading the result back also checks the header's counts: had they not been lowered to the
    // records really written, the message would be refused.
    auto back = readDnsMessage(out);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->answers.size(), c.wantAnswers);
    EXPECT_EQ(back->additional.size(), c.wantAdditional);
    EXPECT_EQ((back->flags & dnsflag::TC) != 0, c.wantTC);
    // The OPT record must survive the cut, or the guest would lose the rcode's upper bits and the
    // payload size along with the dropped records.
    EXPECT_EQ(back->edns.has_value(), c.edns);
    for (size_t i = 0; i < back->answers.size(); ++i)
      EXPECT_EQ(back->answers[i].data[3], uint8_t(i)) << "records kept in order";
  }
}

// --- Keeping answers ------------------------------------------------------

TEST(DnsAnswerLifetime, smallest_ttl_negative_by_soa_at_most_sixty_seconds) {
  // Starts from a real reply, so the flags are those of an ordinary answer, and then fills in the
  // sections the case needs.
  auto answer = [](uint16_t rcode, std::vector<DnsRecord> answers, std::vector<DnsRecord> authority) {
    DnsMessage m = dnsReplyTo(query("x.test", dnsTypeTXT), rcode);
    m.answers = std::move(answers);
    m.authority = std::move(authority);
    return m;
  };
  // Its record has a TTL of 300 and would be kept for 60 s if whole. The TC flag alone brings that
  // to zero, since a cut answer must not be served later as if it were complete.
  DnsMessage truncated = answer(0, {aRecord("x.test", 1)}, {});
  truncated.flags |= dnsflag::TC;
  // A positive answer lives as long as its shortest record: TTLs of 30 and 20 give 20 s. A
  // negative one takes the smaller of the SOA's TTL and minimum: 3600 and 15 give 15, 5 and 300
  // give 5. The cap of 60 s comes on top, and a zero means the answer is not kept at all.
  struct Case {
    const char* what;
    DnsMessage m;
    Duration lifetime;
  } cases[] = {
      {"records: the smallest TTL", answer(0, {aRecord("x.test", 1, 30), aRecord("x.test", 2, 20)}, {}), 20s},
      {"records: at most 60 s", answer(0, {aRecord("x.test", 1, 86400)}, {}), 60s},
      {"TTL 0: not kept", answer(0, {aRecord("x.test", 1, 0)}, {}), 0s},
      {"NXDOMAIN: the SOA's minimum", answer(3, {}, {soaRecord("test", 3600, 15)}), 15s},
      {"NXDOMAIN: the SOA's own TTL when smaller", answer(3, {}, {soaRecord("test", 5, 300)}), 5s},
      {"NODATA: at most 60 s", answer(0, {}, {soaRecord("test", 3600, 3600)}), 60s},
      {"NXDOMAIN without SOA: not kept", answer(3, {}, {}), 0s},
      {"SERVFAIL: not kept", answer(2, {}, {soaRecord("test", 60, 60)}), 0s},
      {"REFUSED: not kept", answer(5, {}, {}), 0s},
      {"truncated: not kept", truncated, 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(dnsAnswerLifetime(c.m), c.lifetime);
  }
}

// --- Which way, and the gateway's own answers ------------------------------

TEST(DnsRoute, each_question_goes_its_way) {
  // Takes the query by value and returns the changed copy, so a case can alter one field inside
  // the table's initialiser.
  auto with = [](DnsMessage q, auto change) {
    change(q);
    return q;
  };
  // The number of questions is passed beside the message because a DnsMessage has room for just
  // one. The caller has to hand over the count from the header for the format check to work.
  struct Case {
    const char* what;
    DnsMessage q;
    uint16_t questions;
    DnsRoute route;
  } cases[] = {
      {"A", query("a.test", dnsTypeA), 1, DnsRoute::HostResolver},
      {"AAAA", query("a.test", dnsTypeAAAA), 1, DnsRoute::NoRecords},
      {"MX", query("a.test", dnsTypeMX), 1, DnsRoute::NameServers},
      {"ANY", query("a.test", dnsTypeANY), 1, DnsRoute::NameServers},
      {"A of class CH", with(query("a.test", dnsTypeA), [](DnsMessage& q) { q.qclass = 3; }), 1,
       DnsRoute::NameServers},
      {"A of the root", query("", dnsTypeA), 1, DnsRoute::NameServers},
      {"PTR of the guest's network", query("1.0.0.10.in-addr.arpa", dnsTypePTR), 1, DnsRoute::GuestZone},
      {"the guest zone, in capitals", query("10.IN-ADDR.ARPA", dnsTypeSOA), 1, DnsRoute::GuestZone},
      {"PTR of another network", query("1.2.0.192.in-addr.arpa", dnsTypePTR), 1, DnsRoute::NameServers},
      {"a name ending like the zone", query("x110.in-addr.arpa", dnsTypePTR), 1, DnsRoute::NameServers},
      {"two questions", query("a.test", dnsTypeA), 2, DnsRoute::FormatError},
      {"no question", query("a.test", dnsTypeA), 0, DnsRoute::FormatError},
      {"OPT as the question", query("a.test", dnsTypeOPT), 1, DnsRoute::FormatError},
      {"NOTIFY", query("a.test", dnsTypeSOA, {}, 0x2000), 1, DnsRoute::NotImplemented},
      {"EDNS version 1", query("a.test", dnsTypeMX, DnsEdns{1232, 0, 1, false, {}}), 1, DnsRoute::BadVersion},
      {"AXFR", query("a.test", dnsTypeAXFR), 1, DnsRoute::Refused},
  };
  // The host resolver gets only class IN addresses of a real name, so an A question of class 3 or
  // for the root goes to the name servers. The guest zone is matched by whole labels:
  // x110.in-addr.arpa ends in the same characters but lies outside it. The flags 0x2000 are opcode
  // 4.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(dnsRouteOf(c.q, c.questions), c.route);
  }
}

// The zone's top exists and anything below it does not, so PTR at the top gives success without
// records while PTR for an address gives NXDOMAIN. Both put the SOA in the authority section;
// without it the guest could not tell how long to keep the answer.
TEST(DnsGuestZone, soa_and_ns_at_its_top_nxdomain_below) {
  struct Case {
    const char* name;
    uint16_t type;
    uint16_t rcode;
    std::vector<uint16_t> answers;
    bool soaInAuthority;
  } cases[] = {
      {"1.0.0.10.in-addr.arpa", dnsTypePTR, dnsNameError, {}, true},
      {"254.0.0.10.IN-ADDR.arpa", dnsTypePTR, dnsNameError, {}, true},
      {"10.in-addr.arpa", dnsTypeSOA, dnsNoError, {dnsTypeSOA}, false},
      {"10.in-addr.arpa", dnsTypeNS, dnsNoError, {dnsTypeNS}, false},
      {"10.in-addr.arpa", dnsTypeANY, dnsNoError, {dnsTypeSOA, dnsTypeNS}, false},
      {"10.in-addr.arpa", dnsTypePTR, dnsNoError, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + dnsTypeName(c.type));
    DnsMessage a = dnsGuestZoneAnswer(query(c.name, c.type));
    EXPECT_EQ(a.rcode(), c.rcode);
    // The gateway is the authority for this zone, so AA is set on negative answers as well as on
    // positive ones.
    EXPECT_TRUE(a.flags & dnsflag::AA);
    std::vector<uint16_t> types;
    for (const auto& rr : a.answers) types.push_back(rr.type);
    // Compares the order as well as the types: ANY at the top gives the SOA first and then the NS
    // record.
    EXPECT_EQ(types, c.answers);
    EXPECT_EQ(a.authority.size(), c.soaInAuthority ? 1u : 0u);
    // Written and read back whole; a negative answer may be kept by the
    // guest for the SOA's minimum.
    auto back = readDnsMessage(writeDnsMessage(a));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->answers.size(), a.answers.size());
    // 60 s is also the cap on keeping answers, so this shows that both the SOA's TTL and its
    // minimum are at least that long.
    if (c.soaInAuthority) EXPECT_EQ(dnsAnswerLifetime(*back), 60s);
  }
  DnsMessage chaos = query("1.0.0.10.in-addr.arpa", dnsTypePTR);
  // The zone is served for class IN only. In another class the same name gets a refusal, not an
  // NXDOMAIN that would deny a name the gateway knows nothing about.
  chaos.qclass = 3;
  EXPECT_EQ(dnsGuestZoneAnswer(chaos).rcode(), dnsRefused);
}

// A type without a name in the table still gets a readable one built from its number, as in
// TYPE1234, so a log line for an unusual question still says what was asked.
TEST(DnsTypeName, common_types_named_others_numbered) {
  EXPECT_EQ(dnsTypeName(15), "MX");
  EXPECT_EQ(dnsTypeName(33), "SRV");
  EXPECT_EQ(dnsTypeName(257), "CAA");
  EXPECT_EQ(dnsTypeName(65), "HTTPS");
  EXPECT_EQ(dnsTypeName(1234), "TYPE1234");
}

}  // namespace
}  // namespace nb
