// The relay with -dns-all: every question answered as the host's name
// servers answer it, over UDP and over TCP, with the resolver faked. What
// the answers are made of is dns_answer_test's; here, which way each
// question goes, how failures are told apart, the cache, and the TCP
// connection's framing and life.
#include <gtest/gtest.h>

#include "tcp/tcp_flows.hpp"
#include "services/dns_answer.hpp"
#include "services/dns_message.hpp"
#include "services/dns_relay.hpp"
#include "support/guest_rig.hpp"
#include "support/guest_service_frames.hpp"
#include "support/guest_stack.hpp"
#include "support/hex.hpp"
#include "support/refusing_host_network.hpp"

namespace nb {
namespace {

using namespace std::chrono_literals;
using test::dnsQuery;
using test::DnsQuery;
using test::FakeResolver;
using test::guestDNS;
using test::guestDNSPort;

// The name goes in uncompressed wire form and the class is fixed to IN. The data is taken as it
// stands, so the caller must supply bytes already laid out for the type.
DnsRecord record(std::string_view name, uint16_t type, Bytes data, uint32_t ttl = 300) {
  return {dnsWireName(name), type, dnsClassIN, ttl, std::move(data)};
}

// MX data is a big-endian preference followed by the exchange's name: preference 10 becomes 00 0a.
// The name is spelt out in full here, which is also the form the tests compare with after an
// answer has been read back.
DnsRecord mx(std::string_view name, uint16_t preference, std::string_view exchange, uint32_t ttl = 300) {
  Bytes data{uint8_t(preference >> 8), uint8_t(preference)};
  Bytes e = dnsWireName(exchange);
  data.insert(data.end(), e.begin(), e.end());
  return record(name, dnsTypeMX, data, ttl);
}

// The data is two names and then five 32-bit numbers, the last being the minimum. The record's own
// TTL is 3600, so in tests with a small minimum it is the minimum that bounds how long a negative
// answer is kept.
DnsRecord soa(std::string_view zone, uint32_t minimum) {
  Bytes data = dnsWireName("ns.test");
  Bytes mbox = dnsWireName("admin.test");
  data.insert(data.end(), mbox.begin(), mbox.end());
  for (uint32_t n : {1u, 2u, 3u, 4u, minimum}) {
    uint8_t b[4];
    put32(b, n);
    data.insert(data.end(), b, b + 4);
  }
  return record(zone, dnsTypeSOA, data, 3600);
}

// TXT data is a length byte followed by the text. There is just one such string here and its
// length is cast to a byte, so the text must stay within 255 bytes.
DnsRecord txt(std::string_view name, std::string_view text) {
  Bytes data{uint8_t(text.size())};
  data.insert(data.end(), text.begin(), text.end());
  return record(name, dnsTypeTXT, data);
}

// The name servers' answer to `name` `type`, as it comes back to the pool.
Bytes serverAnswer(std::string_view name, uint16_t type, uint8_t rcode,
                   std::vector<DnsRecord> answers, std::vector<DnsRecord> authority = {}) {
  DnsMessage m;
  // Unlike the ids the guest's queries use in these tests, so an answer passed on with its id
  // unchanged would fail the id checks.
  m.id = 0x7777;
  // The rcode is ORed into the low four bits of the flags. A value above 15 would spill into other
  // flags, so callers pass only plain header rcodes.
  m.flags = uint16_t(dnsflag::QR | dnsflag::RD | dnsflag::RA | rcode);
  m.qname = dnsWireName(name);
  m.qtype = type;
  m.qclass = dnsClassIN;
  m.answers = std::move(answers);
  m.authority = std::move(authority);
  // Each faked server answer carries an OPT record, whether or not the guest sent one. Written out
  // it is the last 11 bytes of the message, which the malformed case below counts on when it cuts
  // the end off.
  m.edns = DnsEdns{1232, 0, 0, false, {}};
  return writeDnsMessage(m);
}

// A query with an OPT record of `payload` bytes.
Bytes ednsQuery(const DnsQuery& q, uint16_t payload, bool dnssecOk = false) {
  Bytes b = dnsQuery(q);
  // Bytes 10 and 11 of the header count the additional records. Without this the appended OPT
  // would be stray bytes after the message.
  put16(&b[10], 1);
  // Root owner name, type 41, the payload size where the class would be, then extended rcode,
  // version and two flag bytes where the TTL would be, and an empty data length. That makes 11
  // bytes, with DO as the top bit of the flags and the version fifth from the end.
  Bytes opt{0, 0, 41, uint8_t(payload >> 8), uint8_t(payload), 0, 0, uint8_t(dnssecOk ? 0x80 : 0), 0, 0, 0};
  b.insert(b.end(), opt.begin(), opt.end());
  return b;
}

using Rig = test::GuestRig<test::RefusingHostNetwork>;

// Inherits the rig, so each test has its own relay, cache, clock, log and fake resolver. The
// option is set in the constructor, before the first frame is fed in.
struct DnsAll : ::testing::Test, Rig {
  DnsAll() { br.dnsAll = true; }

  void ask(ByteSpan query, uint16_t port = guestDNSPort) { feed(guestDNS(query, gatewayIP, port)); }
  void ask(const DnsQuery& q) { ask(dnsQuery(q)); }
  // The next answer sent to the guest, read back; nothing when none was.
  std::optional<DnsMessage> answer() {
    Bytes f = sent();
    // 42 bytes are the Ethernet (14), IPv4 (20) and UDP (8) headers. The UDP length sits at 14 +
    // 20 + 4 = 38 and includes its own 8 bytes; it bounds the message instead of the frame's size.
    // This fits answers sent in one frame, so the test of large answers reads its frames itself.
    if (f.size() < 42) return std::nullopt;
    return readDnsMessage(ByteSpan(f).subspan(42, be16(&f[38]) - 8));
  }
};

// Follows one MX question all the way: into the relay in mixed case, to the name servers in lower
// case, and back with the guest's id and spelling.
TEST_F(DnsAll, question_asked_in_lower_case_and_answered_in_the_guests_spelling) {
  ask({.name = "Mail.Test", .type = dnsTypeMX, .id = 7});
  // The answer depends on the resolver, so nothing may leave before the fake one is told to reply.
  EXPECT_TRUE(nothingSent());
  ASSERT_EQ(resolver.questions.size(), 1u);
  EXPECT_EQ(resolver.questions[0].name, dnsWireName("mail.test"));
  EXPECT_EQ(resolver.questions[0].type, dnsTypeMX);
  // An MX question shows up both in questions, with its details, and in asked. That is why an
  // empty asked, checked in a later test, rules out both kinds of lookup.
  EXPECT_TRUE(resolver.asked.size() == 1 && resolver.waiting.size() == 1);
  ASSERT_TRUE(resolver.answer(
      "MX mail.test",
      FakeResolver::answered(serverAnswer("mail.test", dnsTypeMX, 0,
                                          {mx("mail.test", 10, "mx1.mail.test"),
                                           mx("mail.test", 20, "mx2.mail.test")}))));
  auto a = answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->id, 7);
  EXPECT_EQ(a->qname, dnsWireName("Mail.Test"));
  ASSERT_EQ(a->answers.size(), 2u);
  // Names in the data compressed to the question take its spelling, as
  // they do in a server's own answer.
  EXPECT_EQ(a->answers[1].data, mx("x", 20, "mx2.Mail.Test").data);
  EXPECT_FALSE(a->edns);  // the guest sent none
  // The log shows the name as the guest spelt it, not the lower-case form that was asked, and the
  // address the guest sent its query to.
  EXPECT_EQ(log.lines, std::vector<std::string>{"DNS Mail.Test MX via 10.0.0.254 -> 2 record(s), rcode 0"});
}

TEST_F(DnsAll, failures_kept_apart_and_never_an_empty_noerror) {
  // Well formed, but for another name. It must be turned into a server failure, not handed to the
  // guest as the answer to x.test.
  Bytes otherQuestion = serverAnswer("other.test", dnsTypeTXT, 0, {txt("other.test", "x")});
  Bytes malformed = serverAnswer("x.test", dnsTypeTXT, 0, {txt("x.test", "hello")});
  // The OPT record takes 11 of the 15 bytes, the other 4 come off the text. The TXT record still
  // promises 6 bytes of data but only 2 are left, so reading has to fail.
  malformed.resize(malformed.size() - 15);  // the OPT record and some of the TXT
  struct Case {
    const char* what;
    LookupResult result;
    uint8_t rcode;
    size_t answers, authority;
    const char* logged;
  } cases[] = {
      {"NXDOMAIN", FakeResolver::answered(serverAnswer("x.test", dnsTypeTXT, 3, {}, {soa("test", 30)})), 3,
       0, 1, "-> 0 record(s), rcode 3"},
      {"NODATA", FakeResolver::answered(serverAnswer("x.test", dnsTypeTXT, 0, {}, {soa("test", 30)})), 0, 0,
       1, "-> 0 record(s), rcode 0"},
      {"the servers' SERVFAIL", FakeResolver::answered(serverAnswer("x.test", dnsTypeTXT, 2, {})), 2, 0, 0,
       "-> 0 record(s), rcode 2"},
      {"no server answered", FakeResolver::failed(), 2, 0, 0, "-> 0 record(s), rcode 2"},
      {"a malformed answer", FakeResolver::answered(malformed), 2, 0, 0, "-> 0 record(s), rcode 2"},
      {"an answer to another question", FakeResolver::answered(otherQuestion), 2, 0, 0,
       "-> 0 record(s), rcode 2"},
  };
  // Every case asks the same question, so the asserted resolver.answer also proves that a new
  // lookup was waiting and that the reply did not come from the cache.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log.lines.clear();
    clock.advance(dnsCacheLifetime);  // nothing kept from the case before
    ask({.name = "x.test", .type = dnsTypeTXT});
    ASSERT_TRUE(resolver.answer("TXT x.test", c.result));
    auto a = answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->rcode(), c.rcode);
    EXPECT_EQ(a->answers.size(), c.answers);
    EXPECT_EQ(a->authority.size(), c.authority);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], std::string("DNS x.test TXT via 10.0.0.254 ") + c.logged);
  }
  // The time limit too gives a server failure, and the late answer is not sent.
  ask({.name = "slow.test", .type = dnsTypeSRV});
  // Moving the clock to the limit is enough to produce the answer, with no reply from the
  // resolver. The lookup stays open in the fake, which lets the late reply be delivered
  // afterwards.
  clock.advance(dnsLookupTimeout);
  auto late = answer();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->rcode(), dnsServerFailure);
  EXPECT_TRUE(resolver.answer("SRV slow.test",
                              FakeResolver::answered(serverAnswer("slow.test", dnsTypeSRV, 0, {}))));
  EXPECT_TRUE(nothingSent());
  // NXDOMAIN is the one NotFound. The four Failed are the servers' SERVFAIL, no server answering,
  // the malformed answer and the answer to another question. NODATA adds to none of the three
  // counters checked, and slow.test is the one TimedOut.
  const DnsCounters& n = br.dnsRelay().counters();
  EXPECT_EQ(n.failures[size_t(DnsFailure::NotFound)], 1u);
  EXPECT_EQ(n.failures[size_t(DnsFailure::Failed)], 4u);
  EXPECT_EQ(n.failures[size_t(DnsFailure::TimedOut)], 1u);
}

// Traces one record with a TTL of 30 s: fetched at 0 s, given again at 10 s with 20 s left, and
// asked for anew at 30 s. The resolver's count of questions tells a cache hit from a new lookup.
TEST_F(DnsAll, answers_kept_for_their_ttl_and_given_with_the_ttl_left) {
  ask({.name = "kept.test", .type = dnsTypeTXT, .id = 1});
  ASSERT_TRUE(resolver.answer(
      "TXT kept.test",
      FakeResolver::answered(serverAnswer("kept.test", dnsTypeTXT, 0,
                                          {record("kept.test", dnsTypeTXT, {2, 'h', 'i'}, 30)}))));
  ASSERT_TRUE(answer());
  clock.advance(10s);
  // Another spelling and another id must still find the kept answer. Both belong to the single
  // query, so they are put in when the answer goes out and are not part of what is looked up.
  ask({.name = "KEPT.test", .type = dnsTypeTXT, .id = 2});
  auto again = answer();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, 2);
  EXPECT_EQ(again->qname, dnsWireName("KEPT.test"));
  EXPECT_EQ(again->answers.at(0).ttl, 20u);
  EXPECT_EQ(resolver.questions.size(), 1u);
  EXPECT_EQ(br.dnsRelay().counters().cacheHits, 1u);
  // The same question with DO is another question: DNSSEC records differ.
  ask(ednsQuery({.name = "kept.test", .type = dnsTypeTXT}, 1232, true));
  // This second question is left unanswered. Only the count and the DO bit passed on to the name
  // servers matter here.
  EXPECT_EQ(resolver.questions.size(), 2u);
  EXPECT_TRUE(resolver.questions.back().dnssecOk);
  // The first answer is now exactly 30 s old, which equals its TTL. At that age it no longer
  // counts as kept, so the next query makes the third question.
  clock.advance(20s);
  ask({.name = "kept.test", .type = dnsTypeTXT});
  EXPECT_EQ(resolver.questions.size(), 3u);

  // NXDOMAIN is kept for the SOA's minimum, then asked again.
  ask({.name = "gone.test", .type = dnsTypeMX});
  ASSERT_TRUE(resolver.answer(
      "MX gone.test", FakeResolver::answered(serverAnswer("gone.test", dnsTypeMX, 3, {}, {soa("test", 5)}))));
  // The SOA's minimum is 5 s and its own TTL 3600 s, so the smaller decides. At 4 s the fourth
  // question still serves; at 5 s a fifth is made.
  clock.advance(4s);
  ask({.name = "gone.test", .type = dnsTypeMX});
  EXPECT_EQ(resolver.questions.size(), 4u);
  clock.advance(1s);
  ask({.name = "gone.test", .type = dnsTypeMX});
  EXPECT_EQ(resolver.questions.size(), 5u);
}

// A questions keep using the host's address lookup even with the option on. They appear in asked
// under the bare name and leave questions empty.
TEST_F(DnsAll, addresses_through_the_host_resolver_as_without_the_option) {
  // The same bytes as without -dns-all.
  Rig plain;
  // Both rigs get the same query and the same lookup result, so the frames they send can be
  // compared byte for byte, headers included.
  for (Rig* f : {static_cast<Rig*>(this), &plain}) {
    f->feed(guestDNS(dnsQuery({.name = "web.test"})));
    ASSERT_EQ(f->resolver.asked, std::vector<std::string>{"web.test"});
    ASSERT_TRUE(f->resolver.answer("web.test", FakeResolver::found({"192.0.2.7", "192.0.2.8"})));
  }
  EXPECT_EQ(sent(), plain.sent());
  EXPECT_TRUE(resolver.questions.empty());
  EXPECT_EQ(log.lines, std::vector<std::string>{"DNS web.test A via 10.0.0.254 -> 2 record(s), rcode 0"});

  // With EDNS the answer carries our OPT record; from the cache as well.
  ask(ednsQuery({.name = "web.test"}, 1232));
  // No resolver reply is given for this second query, so the two addresses can only come from the
  // cache. The OPT record therefore has to be added per query and not kept with the answer.
  auto a = answer();
  ASSERT_TRUE(a && a->edns);
  EXPECT_EQ(a->edns->payload, dnsMaxUdpPayload);
  EXPECT_EQ(a->answers.size(), 2u);
  ask({.name = "nosuch.test"});
  ASSERT_TRUE(resolver.answer("nosuch.test", FakeResolver::notFound()));
  EXPECT_EQ(answer()->rcode(), dnsNameError);
}

// Each of these must be settled from the query alone. The rcodes tell the reasons apart: 1 format
// error, 3 no such name, 4 not implemented, 5 refused, 16 unsupported EDNS version.
TEST_F(DnsAll, answered_by_the_gateway_without_asking_anyone) {
  struct Case {
    const char* what;
    Bytes query;
    uint16_t rcode;
    size_t answers;
  } cases[] = {
      {"AAAA: no IPv6 for the guest", dnsQuery({.name = "web.test", .type = dnsTypeAAAA}), 0, 0},
      {"reverse of the guest", dnsQuery({.name = "1.0.0.10.in-addr.arpa", .type = dnsTypePTR}), 3, 0},
      {"reverse of the gateway", dnsQuery({.name = "254.0.0.10.in-addr.arpa", .type = dnsTypePTR}), 3, 0},
      {"the guest zone's SOA", dnsQuery({.name = "10.in-addr.arpa", .type = dnsTypeSOA}), 0, 1},
      {"two questions", dnsQuery({.name = "a.test", .type = dnsTypeMX, .qdcount = 2}), 1, 0},
      {"an opcode other than QUERY", dnsQuery({.name = "a.test", .type = dnsTypeMX, .flags = 0x21}), 4, 0},
      {"EDNS version 1",
       [] {
         Bytes q = ednsQuery({.name = "a.test", .type = dnsTypeMX}, 1232);
         // The version is the fifth byte from the end of the 11-byte OPT record. The rcode
         // expected in return, 16, does not fit the header's four bits, so the answer needs an OPT
         // record to carry its upper part.
         q[q.size() - 5] = 1;
         return q;
       }(),
       16, 0},
      {"a zone transfer", dnsQuery({.name = "a.test", .type = dnsTypeAXFR}), 5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ask(c.query);
    auto a = answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->rcode(), c.rcode);
    EXPECT_EQ(a->answers.size(), c.answers);
  }
  // Checked after the whole table, so a lookup started by any one of the cases would show here.
  EXPECT_TRUE(resolver.asked.empty());
  // A response is answered by nobody.
  ask({.name = "a.test", .type = dnsTypeMX, .flags = 0x81});
  // Replying to a message that is itself a response could set two hosts answering each other
  // without end, so it is dropped and counted.
  EXPECT_TRUE(nothingSent());
  EXPECT_EQ(br.drops[Drop::DnsNotAQuery], 1u);
}

// The records take 28 or 29 bytes each, 1730 in all. With 27 bytes of header and question that is
// 1757, or 1768 with OPT: too much for 512 and 1232, but within the 4096 to which a guest's 8192
// is held.
TEST_F(DnsAll, large_answer_cut_to_the_guests_udp_size) {
  std::vector<DnsRecord> many;
  for (int i = 0; i < 60; ++i) many.push_back(txt("many.test", "record number " + std::to_string(i)));
  struct Case {
    uint16_t payload;  // 0: no EDNS
    size_t limit;
    bool truncated;
  } cases[] = {{0, 512, true}, {1232, 1232, true}, {8192, 4096, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    // Lets the previous case's answer lapse, so each size is tried on an answer that has just come
    // from the servers.
    clock.advance(dnsCacheLifetime);
    DnsQuery q{.name = "many.test", .type = dnsTypeTXT};
    ask(c.payload ? ednsQuery(q, c.payload) : dnsQuery(q));
    resolver.answer("TXT many.test", FakeResolver::answered(serverAnswer("many.test", dnsTypeTXT, 0, many)));
    // The first frame's UDP header gives the whole datagram's length; the
    // rest of a large answer follows in fragments.
    Bytes f = sent();
    // Even when the datagram is fragmented, its first frame holds the UDP header with the full
    // length. The loop after this discards the remaining fragments so the next case starts with
    // nothing left to read.
    size_t len = be16(&f[38]) - 8;
    while (!nothingSent()) sent();
    EXPECT_LE(len, c.limit);
    // The DNS flags are at 42 + 2 = 44 in the frame. A cut answer leaves less than one record's 29
    // bytes unused: without EDNS, 17 records fit and make 27 + 280 + 203 = 510 of 512 bytes.
    EXPECT_EQ((be16(&f[44]) & dnsflag::TC) != 0, c.truncated);
    // Cut at the last whole record that fits.
    if (c.truncated) EXPECT_GT(len, c.limit - 31);
    EXPECT_EQ(log.lines.back().find(", truncated") != std::string::npos, c.truncated);
  }
}

// --- Over TCP -------------------------------------------------------------

// A scripted guest's TCP connections to port 53.
struct DnsTcp : ::testing::Test, test::GuestRig<test::RefusingHostNetwork, test::CaptureLog, test::GuestStack> {
  // Over TCP each DNS message is preceded by its length as two big-endian bytes, which do not
  // count themselves.
  static Bytes framed(ByteSpan message) {
    Bytes b{uint8_t(message.size() >> 8), uint8_t(message.size())};
    b.insert(b.end(), message.begin(), message.end());
    return b;
  }
  // The whole messages the guest has read so far.
  std::vector<DnsMessage> answers() const {
    // Parses the stream again from its start on every call, so it can be called at any time and
    // yields all messages so far, not just new ones.
    std::vector<DnsMessage> out;
    size_t at = 0;
    // The second test reads the length only once both of its bytes are known to be there. A
    // message that has only partly arrived ends the loop and is picked up by a later call.
    while (at + 2 <= received.size() && at + 2 + be16(&received[at]) <= received.size()) {
      size_t len = be16(&received[at]);
      auto m = readDnsMessage(ByteSpan(received).subspan(at + 2, len));
      EXPECT_TRUE(m);
      if (m) out.push_back(*m);
      at += 2 + len;
    }
    return out;
  }
  // Expects the connection to be accepted, so tests where it should be refused call guest.connect
  // directly. Everything read goes into the one received buffer, which suits a single connection
  // per test.
  test::GuestTcp& connect(const IPv4& server = gatewayIP) {
    test::GuestTcp& c = guest.connect(server, dnsPort);
    c.onData = [this](ByteSpan d) { received.insert(received.end(), d.begin(), d.end()); };
    settle();
    EXPECT_TRUE(c.established());
    return c;
  }

  // Another name for the rig's own link, not a second stack. What the guest sends here passes
  // through the same relay the rest of the rig looks at.
  test::GuestStack& guest = link;
  Bytes received;
};

// Kept apart from DnsTcp so that the last test can use the same connections with the option off.
struct DnsAllTcp : DnsTcp {
  DnsAllTcp() { br.dnsAll = true; }
};

// Both queries arrive in a single send, so the relay has to split the stream by the length
// prefixes and run the two lookups side by side, one by address and one through the name servers.
TEST_F(DnsAllTcp, two_queries_on_one_connection_answered_by_the_gateway_itself) {
  test::GuestTcp& c = connect();
  Bytes both = framed(dnsQuery({.name = "web.test", .id = 1}));
  Bytes second = framed(dnsQuery({.name = "mail.test", .type = dnsTypeMX, .id = 2}));
  both.insert(both.end(), second.begin(), second.end());
  c.send(both);
  settle();
  // Answered in the reverse of the order asked. A relay that held answers back to keep the
  // queries' order would deliver id 1 first and fail below.
  ASSERT_TRUE(resolver.answer("MX mail.test", FakeResolver::answered(serverAnswer(
                                                  "mail.test", dnsTypeMX, 0, {mx("mail.test", 1, "mx.test")}))));
  ASSERT_TRUE(resolver.answer("web.test", FakeResolver::found({"192.0.2.7"})));
  settle();
  auto got = answers();
  ASSERT_EQ(got.size(), 2u);
  // In the order they were ready.
  EXPECT_EQ(got[0].id, 2);
  EXPECT_EQ(got[0].answers.size(), 1u);
  EXPECT_EQ(got[1].id, 1);
  EXPECT_EQ(got[1].answers.size(), 1u);
  EXPECT_EQ(net.refused, 0);  // nothing dialled
  EXPECT_EQ(log.lines.back(), "DNS web.test A via 10.0.0.254 over TCP -> 1 record(s), rcode 0");
}

TEST_F(DnsAllTcp, length_split_across_segments_and_a_large_answer_whole) {
  std::vector<DnsRecord> many;
  for (int i = 0; i < 60; ++i) many.push_back(txt("many.test", "record number " + std::to_string(i)));
  // To any address's port 53, as over UDP.
  test::GuestTcp& c = connect(IPv4{192, 0, 2, 53});
  Bytes q = framed(dnsQuery({.name = "many.test", .type = dnsTypeTXT, .id = 9}));
  // The first send holds only the upper byte of the length, the second its lower byte and four
  // bytes of the message, the third the rest. Nothing can be parsed before the third, so the relay
  // must hold partial input across segments.
  c.send(ByteSpan(q).first(1));
  settle();
  c.send(ByteSpan(q).subspan(1, 5));
  settle();
  c.send(ByteSpan(q).subspan(6));
  settle();
  ASSERT_TRUE(resolver.answer("TXT many.test",
                              FakeResolver::answered(serverAnswer("many.test", dnsTypeTXT, 0, many))));
  settle();
  auto got = answers();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, 9);
  EXPECT_EQ(got[0].answers.size(), 60u);
  // The same 60 records are cut over UDP without EDNS. Over TCP the 512-byte limit does not apply,
  // so all of them come and TC stays clear.
  EXPECT_FALSE(got[0].flags & dnsflag::TC);
  EXPECT_EQ(net.refused, 0);
}

// The answer comes 4 s after the query. At 4 s plus the limit less 1 ms the connection must still
// be open, which it would not be if the time ran from the query; 1 ms later the relay closes it.
TEST_F(DnsAllTcp, connection_ended_after_ten_idle_seconds) {
  test::GuestTcp& c = connect();
  c.send(framed(dnsQuery({.name = "slow.test", .type = dnsTypeTXT})));
  settle();
  // The idle time counts from the last answer.
  clock.advance(4s);
  ASSERT_TRUE(resolver.answer("TXT slow.test",
                              FakeResolver::answered(serverAnswer("slow.test", dnsTypeTXT, 0, {}))));
  settle();
  ASSERT_EQ(answers().size(), 1u);
  clock.advance(dnsTcpIdleLimit - 1ms);
  settle();
  EXPECT_FALSE(c.peerFinished());
  clock.advance(1ms);
  settle();
  EXPECT_TRUE(c.peerFinished());
}

TEST_F(DnsAllTcp, guests_half_close_ends_the_connection_once_answered) {
  test::GuestTcp& c = connect();
  c.send(framed(dnsQuery({.name = "web.test"})));
  // Ends only the guest's sending side. The query before it is still unanswered, so the relay must
  // not take this as the end of the whole connection.
  c.shutdown();
  settle();
  EXPECT_FALSE(c.peerFinished());
  ASSERT_TRUE(resolver.answer("web.test", FakeResolver::found({"192.0.2.7"})));
  settle();
  EXPECT_EQ(answers().size(), 1u);
  EXPECT_TRUE(c.done());
  // Once both sides have finished, the flow itself must be gone too, or closed DNS connections
  // would pile up in the table.
  EXPECT_EQ(br.tcpFlows().size(), 0u);
}

TEST_F(DnsAllTcp, queries_beyond_the_bound_wait_in_the_flow) {
  test::GuestTcp& c = connect();
  Bytes all;
  for (int i = 0; i < 20; ++i) {
    Bytes q = framed(dnsQuery({.name = "q" + std::to_string(i) + ".test", .type = dnsTypeTXT}));
    all.insert(all.end(), q.begin(), q.end());
  }
  c.send(all);
  settle();
  // All 20 queries have been sent, but only as many as the bound allows become lookups. The rest
  // wait unparsed or unasked, which keeps one connection from starting lookups without limit.
  EXPECT_EQ(resolver.questions.size(), dnsTcpMaxQueries);
  // One answer read makes room for one more query.
  ASSERT_TRUE(resolver.answer("TXT q0.test",
                              FakeResolver::answered(serverAnswer("q0.test", dnsTypeTXT, 0, {}))));
  settle();
  EXPECT_EQ(answers().size(), 1u);
  EXPECT_EQ(resolver.questions.size(), dnsTcpMaxQueries + 1);
  // The new question is q16, the seventeenth, so q0 to q15 were asked first. The waiting queries
  // are taken in the order they were sent.
  EXPECT_EQ(FakeResolver::questionText(resolver.questions.back()), "TXT q16.test");
}

TEST_F(DnsAllTcp, garbage_ends_the_connection) {
  test::GuestTcp& c = connect();
  // The length prefix is right, but three bytes cannot hold the 12-byte DNS header. The connection
  // is ended with an ordinary close and the message counted, with no DNS answer sent.
  c.send(framed(test::hexBytes("00 01 02")));
  settle();
  EXPECT_TRUE(c.peerFinished());
  EXPECT_EQ(br.drops[Drop::DnsUnparsable], 1u);
}

// Uses the fixture without the option. Both connections end in a reset, so the counters tell them
// apart: the gateway's is dropped inside the relay, while the other one reaches the host network
// and is refused there.
TEST_F(DnsTcp, without_the_option_gateway_port_53_refused_and_other_addresses_relayed) {
  test::GuestTcp& toGateway = guest.connect(gatewayIP, dnsPort);
  test::GuestTcp& elsewhere = guest.connect(IPv4{192, 0, 2, 53}, dnsPort);
  settle();
  EXPECT_TRUE(toGateway.wasReset());
  EXPECT_EQ(br.drops[Drop::TcpToGateway], 1u);
  EXPECT_TRUE(elsewhere.wasReset());
  EXPECT_EQ(net.refused, 1);  // dialled, and refused by the fake host
}

}  // namespace
}  // namespace nb
