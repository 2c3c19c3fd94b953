/*
 * Checks the DNS message functions on raw bytes, then the relay from the guest's side, frame in
 * and frame out. A query is fed as an Ethernet frame, the relay answers it at once or hands the
 * name to a fake resolver, and the test later supplies the result or moves a manual clock to the
 * time limit. Responses queue on a fake link and are taken off in order, so a test has to take
 * each one before it can read the next. Log lines, drop counts and the list of names asked show
 * which path a query took.
 */
#include <gtest/gtest.h>

#include "packet/checksum.hpp"
#include "services/dns.hpp"
#include "services/dns_relay.hpp"
#include "support/fragments.hpp"
#include "support/guest_rig.hpp"
#include "support/guest_service_frames.hpp"
#include "support/hex.hpp"
#include "support/refusing_host_network.hpp"

namespace nb {
namespace {

using test::dnsQuery;
using test::DnsQuery;
using test::FakeResolver;
using test::guestDNS;
using test::guestDNSPort;
using test::hexBytes;

// The question for multi.test in wire form: each label after its length, a zero byte, then type 1
// (A) and class 1 (IN).
const char* const multiTestQuestion = "05 6d 75 6c 74 69 04 74 65 73 74 00 00 01 00 01";

// --- Messages ---------------------------------------------------------------

TEST(DnsQuestion, first_question_read_with_case_kept) {
  Bytes q = dnsQuery({.name = "WWW.Example.test", .type = 255, .klass = 1});
  DnsQuestion parsed = dnsQuestion(q);
  EXPECT_EQ(parsed.name, "WWW.Example.test");
  EXPECT_EQ(parsed.type, 255);
  EXPECT_EQ(parsed.klass, 1);
  // The end is an offset into the whole message: 12 header bytes, 18 for the name (4 + 8 + 5 + 1)
  // and 4 for type and class make 34.
  EXPECT_EQ(dnsQuestionEnd(q), q.size());
  // Whatever follows the first question does not move its end.
  Bytes more = q;
  // An EDNS OPT record of 11 bytes: root name, type 41, a payload size of 4096, four zero bytes
  // and an empty data length.
  more.insert(more.end(), {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(dnsQuestionEnd(more), q.size());
}

// An end of 0 is the sign that the question can't be walked. A real end is at least 17, so the two
// can't be confused, and dnsResponse gives an empty message because it has no question to echo.
TEST(DnsQuestion, unwalkable_questions_rejected) {
  const Bytes header = hexBytes("be ef 01 00 00 01 00 00 00 00 00 00");
  auto after = [&](const char* h) {
    Bytes b = header;
    Bytes tail = hexBytes(h);
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  // Each tail breaks one step of the walk. A length byte above 63 is no plain label, which also
  // rules out compression pointers (0xc0 and up), and after the zero byte four more bytes must
  // follow for type and class.
  struct Case {
    const char* what;
    Bytes query;
  } cases[] = {
      {"header only", header},
      {"16 bytes", after("01 61 00 00")},
      {"compression pointer", after("c0 0c 00 01 00 01")},
      {"label length 64", after("40 61 61 00 00 01 00 01")},
      {"label length 128", after("80 61 61 00 00 01 00 01")},
      {"label past the end", after("05 61 62")},
      {"no zero byte ending the name", after("01 61 01 62")},
      {"three bytes of type and class", after("01 61 00 00 01 00")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DnsQuestion q = dnsQuestion(c.query);
    // Nothing partial is reported: in the last case the name "a" is readable, yet it comes back
    // empty because the class is cut short.
    EXPECT_EQ(q.name, "");
    EXPECT_EQ(q.type, 0);
    EXPECT_EQ(q.klass, 0);
    EXPECT_EQ(dnsQuestionEnd(c.query), 0u);
    EXPECT_TRUE(dnsResponse(c.query, {}, dnsNoError).empty());
  }
}

// The root name reads as empty just like a rejected question, so callers have to tell them apart
// by the end: 12 + 1 + 4 = 17 here, 0 there.
TEST(DnsQuestion, root_name_has_an_end_but_no_name) {
  Bytes q = hexBytes("be ef 01 00 00 01 00 00 00 00 00 00 00 00 01 00 01");
  EXPECT_EQ(dnsQuestion(q).name, "");
  EXPECT_EQ(dnsQuestionEnd(q), 17u);
  Bytes r = dnsResponse(q, {}, dnsNoError);
  EXPECT_EQ(r, hexBytes("be ef 81 80 00 01 00 00 00 00 00 00 00 00 01 00 01"));
}

// Byte 2 keeps the opcode and RD, gains QR and loses AA and TC: 0xff becomes 0x80 | 0x78 | 0x01 =
// 0xf9. Byte 3 is built afresh as RA plus the response code, so 0xff with code 3 becomes 0x83.
TEST(DnsResponse, header_bits_rewritten) {
  struct Case {
    const char* what;
    uint8_t flags;
    uint8_t byte3;
    uint8_t rcode;
    uint8_t wantFlags;
    uint8_t wantByte3;
  } cases[] = {
      {"RD kept", 0x01, 0x00, 0, 0x81, 0x80},
      {"AA and TC cleared", 0x06, 0x00, 0, 0x80, 0x80},
      {"opcode 2 kept", 0x10, 0x00, 0, 0x90, 0x80},
      {"QR already set", 0x80, 0x00, 0, 0x80, 0x80},
      {"everything set", 0xff, 0xff, 3, 0xf9, 0x83},
      {"server failure", 0x01, 0x30, 2, 0x81, 0x82},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes q = dnsQuery({.name = "a.test", .flags = c.flags});
    q[3] = c.byte3;
    Bytes r = dnsResponse(q, {}, c.rcode);
    ASSERT_EQ(r.size(), q.size());
    EXPECT_EQ(r[2], c.wantFlags);
    EXPECT_EQ(r[3], c.wantByte3);
  }
}

TEST(DnsResponse, counts_and_sections) {
  // Two questions, an authority and an EDNS record: only the first
  // question comes back, the counts say so, QDCOUNT is copied as it was.
  Bytes q = dnsQuery({.name = "a.test", .qdcount = 2});
  // Taken before anything is appended, so it marks the end of the first question, where the answer
  // records must start.
  size_t end = q.size();
  put16(&q[8], 1);
  put16(&q[10], 1);
  // A second question for "b" (7 bytes) and an OPT record (11 bytes), none of which may appear in
  // the response.
  Bytes rest = hexBytes("01 62 00 00 01 00 01  00 00 29 10 00 00 00 00 00 00 00");
  q.insert(q.end(), rest.begin(), rest.end());
  const IPv4 one[] = {{192, 0, 2, 7}};
  Bytes r = dnsResponse(q, one, dnsNoError);
  // One A record takes 16 bytes: a pointer to the name at offset 12 (c0 0c), type, class, a TTL of
  // 0x3c = 60 seconds, a length of 4 and the address.
  ASSERT_EQ(r.size(), end + 16);
  EXPECT_EQ(be16(&r[4]), 2);
  EXPECT_EQ(be16(&r[6]), 1);
  EXPECT_EQ(be16(&r[8]), 0);
  EXPECT_EQ(be16(&r[10]), 0);
  EXPECT_EQ(Bytes(r.begin() + end, r.end()),
            hexBytes("c0 0c 00 01 00 01 00 00 00 3c 00 04 c0 00 02 07"));

  // The question is walked whatever QDCOUNT says, so a count of 0 still gets a response, with the
  // 0 echoed.
  Bytes zeroQd = dnsQuery({.name = "a.test", .qdcount = 0});
  EXPECT_EQ(be16(&dnsResponse(zeroQd, one, dnsNoError)[4]), 0);
}

TEST(DnsAnswers, first_four_addresses_with_an_ipv4_form) {
  namespace ip = boost::asio::ip;
  std::vector<ip::address> six;
  for (int i = 1; i <= 6; ++i) six.push_back(ip::make_address("192.0.2." + std::to_string(i)));
  EXPECT_EQ(dnsAnswerAddresses(six),
            (std::vector<IPv4>{{192, 0, 2, 1}, {192, 0, 2, 2}, {192, 0, 2, 3}, {192, 0, 2, 4}}));

  // An IPv4-mapped IPv6 address counts as IPv4 and is unwrapped; other IPv6 addresses are skipped
  // without using up one of the four places. Loopback is not filtered out.
  std::vector<ip::address> mixed{ip::make_address("2001:db8::1"), ip::make_address("192.0.2.9"),
                                 ip::make_address("::ffff:198.51.100.1"),
                                 ip::make_address("::1"), ip::make_address("127.0.0.1")};
  EXPECT_EQ(dnsAnswerAddresses(mixed),
            (std::vector<IPv4>{{192, 0, 2, 9}, {198, 51, 100, 1}, {127, 0, 0, 1}}));
}

TEST(DnsTypeText, names_and_numbers) {
  EXPECT_EQ(dnsTypeText(1), "A");
  EXPECT_EQ(dnsTypeText(28), "AAAA");
  EXPECT_EQ(dnsTypeText(255), "ANY");
  EXPECT_EQ(dnsTypeText(15), "TYPE15");
  EXPECT_EQ(dnsTypeText(0), "TYPE0");
  EXPECT_EQ(dnsTypeText(65535), "TYPE65535");
}

// --- The relay --------------------------------------------------------------

struct Dns : ::testing::Test, test::GuestRig<test::RefusingHostNetwork> {
  // The query is handled before feed returns, so a test can look at the link and the resolver
  // straight afterwards.
  void ask(const DnsQuery& q, const IPv4& server = gatewayIP, uint16_t port = guestDNSPort) {
    feed(guestDNS(dnsQuery(q), server, port));
  }
  // The UDP data of the next frame sent, after checking it is a response
  // from `from`:53 to the guest.
  Bytes response(const IPv4& from = gatewayIP, uint16_t port = guestDNSPort) {
    Bytes f = sent();
    // 42 bytes are the Ethernet (14), IPv4 (20) and UDP (8) headers. A fatal assertion can't be
    // used in a function that returns a value, so the failure is recorded and an empty message
    // returned.
    if (f.size() < 42) {
      ADD_FAILURE() << "no response sent";
      return {};
    }
    EXPECT_EQ(MAC(*Reader(f).array<6>(0)), test::guestMAC);
    // The IPv4 header starts at 14, so its source is at 26 and its destination at 30; the UDP
    // header starts at 34.
    EXPECT_EQ(IPv4(*Reader(f).array<4>(26)), from);
    EXPECT_EQ(IPv4(*Reader(f).array<4>(30)), leaseIP);
    EXPECT_EQ(be16(&f[34]), 53);
    EXPECT_EQ(be16(&f[36]), port);
    // The UDP length, not the frame's size, sets where the data ends, because a short Ethernet
    // frame is padded to 60 bytes.
    size_t udpLen = be16(&f[38]);
    // Summed over a datagram that includes its own checksum field, a correct checksum comes out as
    // 0.
    EXPECT_EQ(transportChecksum(protoUDP, from, leaseIP, ByteSpan(f).subspan(34, udpLen)), 0);
    return Bytes(f.begin() + 42, f.begin() + 34 + udpLen);
  }
};

TEST_F(Dns, found_name_answered_with_its_ipv4_addresses_only) {
  ask({.name = "multi.test"});
  EXPECT_TRUE(nothingSent());
  // The IPv6 address sits between the two IPv4 ones, so the expected records also show that
  // dropping it leaves the order of the others alone.
  ASSERT_TRUE(resolver.answer("multi.test",
                              FakeResolver::found({"192.0.2.7", "2001:db8::7", "192.0.2.8"})));
  EXPECT_EQ(response(), hexBytes(std::string("be ef 81 80 00 01 00 02 00 00 00 00 ") +
                                 multiTestQuestion +
                                 "c0 0c 00 01 00 01 00 00 00 3c 00 04 c0 00 02 07"
                                 "c0 0c 00 01 00 01 00 00 00 3c 00 04 c0 00 02 08"));
  EXPECT_TRUE(nothingSent());
  EXPECT_EQ(log.lines,
            std::vector<std::string>{"DNS multi.test A via 10.0.0.254 -> 2 A record(s), rcode 0"});
  EXPECT_EQ(br.drops.total(), 0u);
}

// A name with only IPv6 addresses gets code 0 and no records: it exists but has no A record. Code
// 3 would tell the guest that there is no such name, and code 2 that the lookup itself went wrong.
TEST_F(Dns, lookup_outcome_sets_records_and_response_code) {
  struct Case {
    const char* what;
    LookupResult result;
    uint16_t answers;
    uint8_t rcode;
  } cases[] = {
      {"not found", FakeResolver::notFound(), 0, 3},
      {"failed", FakeResolver::failed(), 0, 2},
      {"only ipv6", FakeResolver::found({"2001:db8::1"}), 0, 0},
      {"six addresses",
       FakeResolver::found({"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.5",
                            "192.0.2.6"}),
       4, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log.lines.clear();
    clock.advance(dnsCacheLifetime);  // each case asks the resolver afresh
    ask({.name = "x.test"});
    ASSERT_TRUE(resolver.answer("x.test", c.result));
    Bytes r = response();
    // 12 bytes of header, 12 of question (8 for x.test, 4 for type and class) and 16 for each
    // record.
    ASSERT_EQ(r.size(), 12 + 12 + 16u * c.answers);
    EXPECT_EQ(be16(&r[6]), c.answers);
    EXPECT_EQ(r[3] & 0x0f, c.rcode);
    if (c.answers == 4) {
      EXPECT_EQ(Bytes(r.end() - 4, r.end()), hexBytes("c0 00 02 04"));  // in resolver order
    }
    EXPECT_EQ(log.lines, std::vector<std::string>{"DNS x.test A via 10.0.0.254 -> " +
                                                  std::to_string(c.answers) +
                                                  " A record(s), rcode " +
                                                  std::to_string(c.rcode)});
  }
}

TEST_F(Dns, found_name_answered_from_cache_until_its_ttl_passes) {
  ask({.name = "multi.test", .id = 1});
  ASSERT_TRUE(resolver.answer("multi.test", FakeResolver::found({"192.0.2.7", "192.0.2.8"})));
  Bytes first = response();

  // Asked again, in other letters, just before the TTL we handed out ends:
  // the same records at once, under the new query's id and spelling.
  clock.advance(dnsCacheLifetime - 1ms);
  ask({.name = "MULTI.test", .id = 2});
  Bytes again = response();
  EXPECT_EQ(resolver.asked.size(), 1u);
  // The records refer to the name by a pointer into the echoed question, so a hit under another
  // spelling differs from the first response just in the id and the question's letters.
  Bytes expected = first;
  put16(expected.data(), 2);
  std::copy_n("MULTI", 5, expected.begin() + 13);  // the first label, after its length
  EXPECT_EQ(again, expected);
  EXPECT_EQ(log.lines.back(), "DNS MULTI.test A via 10.0.0.254 -> 2 A record(s), rcode 0");

  // The entry is already gone at exactly dnsCacheLifetime, not one step later, so no guest is
  // given a record whose TTL has run out.
  clock.advance(1ms);
  ask({.name = "multi.test", .id = 3});
  EXPECT_TRUE(nothingSent());
  EXPECT_EQ(resolver.asked.size(), 2u);
}

// Failures are not cached, neither "no such name" nor a resolver error, so a name that starts to
// work is found at the next query.
TEST_F(Dns, failed_lookups_are_asked_again) {
  for (LookupResult failure : {FakeResolver::notFound(), FakeResolver::failed()}) {
    resolver.asked.clear();
    ask({.name = "gone.test"});
    ASSERT_TRUE(resolver.answer("gone.test", failure));
    // Takes the response off the link, so that the next one read belongs to the next query.
    response();
    ask({.name = "gone.test"});
    EXPECT_EQ(resolver.asked.size(), 2u);
    ASSERT_TRUE(resolver.answer("gone.test", failure));
    response();
  }
  EXPECT_EQ(br.dnsRelay().cachedNames(), 0u);
}

TEST_F(Dns, slow_lookup_fails_after_time_limit_and_late_result_ignored) {
  ask({.name = "slow.test"});
  clock.advance(dnsLookupTimeout - 1ms);
  EXPECT_TRUE(nothingSent());
  clock.advance(1ms);
  Bytes r = response();
  // 12 bytes of header, 11 for the name (6 + 4 + 1 for slow.test) and 4 for type and class, with
  // no record after them.
  ASSERT_EQ(r.size(), 12 + 11 + 4u);
  EXPECT_EQ(r[3], 0x82);
  EXPECT_EQ(be16(&r[6]), 0);
  EXPECT_EQ(log.lines,
            std::vector<std::string>{"DNS slow.test A via 10.0.0.254 -> 0 A record(s), rcode 2"});

  // The resolver still has the lookup waiting and delivers its result, but the guest has had its
  // failure by then: a second response or log line for one query would be wrong.
  EXPECT_TRUE(resolver.answer("slow.test", FakeResolver::found({"192.0.2.7"})));
  EXPECT_TRUE(nothingSent());
  EXPECT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(br.dnsRelay().pendingLookups(), 0u);
}

TEST_F(Dns, timed_out_lookup_is_abandoned_and_frees_the_guests_share) {
  // With room for a single lookup, the second query is refused while the first still waits, which
  // is why the response to id 2 comes first.
  br.budget.pendingLookups = 1;
  ask({.name = "slow.test", .id = 1});
  ask({.name = "refused.test", .id = 2});
  EXPECT_EQ(be16(&response()[0]), 2);
  EXPECT_EQ(br.drops[Drop::DnsTooManyLookups], 1u);

  clock.advance(dnsLookupTimeout);
  EXPECT_EQ(response()[3], 0x82);
  // At the time limit the relay also tells the resolver to give the lookup up, so a lookup nobody
  // waits for need not keep its place there.
  EXPECT_EQ(resolver.abandoned, std::vector<std::string>{"slow.test"});
  // The slow lookup still runs in the resolver, but the guest's next
  // lookup has its place.
  ask({.name = "next.test", .id = 3});
  ASSERT_TRUE(resolver.answer("next.test", FakeResolver::found({"192.0.2.9"})));
  Bytes next = response();
  EXPECT_EQ(be16(&next[0]), 3);
  EXPECT_EQ(Bytes(next.end() - 4, next.end()), hexBytes("c0 00 02 09"));
  EXPECT_EQ(br.drops[Drop::DnsTooManyLookups], 1u);
}

TEST_F(Dns, answered_lookup_not_answered_again_at_time_limit) {
  ask({.name = "quick.test"});
  ASSERT_TRUE(resolver.answer("quick.test", FakeResolver::found({"192.0.2.7"})));
  response();
  EXPECT_EQ(br.dnsRelay().pendingLookups(), 0u);
  // Well past the limit, so a time-out left armed after the answer would show up as a second
  // response.
  clock.advance(dnsLookupTimeout * 2);
  EXPECT_TRUE(nothingSent());
  EXPECT_EQ(log.lines.size(), 1u);
}

TEST_F(Dns, other_frames_answered_while_a_lookup_waits) {
  // The two queries come from different guest ports, so a response sent to the wrong asker fails
  // the port check in response().
  ask({.name = "slow.test", .id = 1}, gatewayIP, 1001);
  ask({.name = "quick.test", .id = 2}, gatewayIP, 1002);
  feed(test::guestARP({.target = gatewayIP}));
  Bytes arp = sent();
  // The ARP reply is the first frame on the link although both lookups were asked earlier: a
  // waiting lookup holds up nothing else. 60 bytes is the shortest Ethernet frame.
  ASSERT_EQ(arp.size(), 60u);
  EXPECT_EQ(be16(&arp[12]), etherTypeARP);

  // Answers go to their own askers, in the order the resolver finishes.
  ASSERT_TRUE(resolver.answer("quick.test", FakeResolver::found({"192.0.2.2"})));
  ASSERT_TRUE(resolver.answer("slow.test", FakeResolver::found({"192.0.2.1"})));
  Bytes quick = response(gatewayIP, 1002);
  Bytes slow = response(gatewayIP, 1001);
  EXPECT_EQ(be16(&quick[0]), 2);
  EXPECT_EQ(Bytes(quick.end() - 4, quick.end()), hexBytes("c0 00 02 02"));
  EXPECT_EQ(be16(&slow[0]), 1);
  EXPECT_EQ(Bytes(slow.end() - 4, slow.end()), hexBytes("c0 00 02 01"));
}

// A refusal by the resolver is counted apart from a guest going over its own share. It must leave
// no pending entry, or the time limit would send a second failure.
TEST_F(Dns, lookup_refused_by_a_busy_resolver_fails_at_once) {
  resolver.refuse = true;
  ask({.name = "busy.test"});
  Bytes r = response();
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r[3], 0x82);
  EXPECT_EQ(br.drops[Drop::DnsResolverBusy], 1u);
  EXPECT_EQ(br.dnsRelay().pendingLookups(), 0u);
  clock.advance(dnsLookupTimeout);
  EXPECT_TRUE(nothingSent());
}

TEST_F(Dns, full_pending_table_fails_new_queries_at_once) {
  // Queries for the same name are not merged: each one takes a place in the table and a lookup of
  // its own, and so gets its own response.
  for (size_t i = 0; i < dnsMaxPendingLookups; ++i) ask({.name = "slow.test"});
  EXPECT_TRUE(nothingSent());
  ask({.name = "one-too-many.test"});
  Bytes r = response();
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r[3], 0x82);
  EXPECT_EQ(resolver.asked.size(), dnsMaxPendingLookups);
  EXPECT_EQ(br.drops[Drop::DnsTooManyLookups], 1u);
  // Once the waiting ones time out, new queries are looked up again.
  clock.advance(dnsLookupTimeout);
  // Nothing was taken off the link meanwhile, so the frames waiting there are the failures of all
  // the lookups that timed out together.
  EXPECT_EQ(link.frames.size(), dnsMaxPendingLookups);
  ask({.name = "next.test"});
  EXPECT_EQ(resolver.asked.back(), "next.test");
}

TEST_F(Dns, counters_tell_queries_cache_hits_lookups_and_each_way_a_lookup_fails) {
  ask({.name = "quick.test"});
  clock.advance(30ms);
  ASSERT_TRUE(resolver.answer("quick.test", FakeResolver::found({"192.0.2.7"})));
  ask({.name = "quick.test"});  // from the cache
  ask({.name = "missing.test"});
  ASSERT_TRUE(resolver.answer("missing.test", FakeResolver::notFound()));
  ask({.name = "broken.test"});
  ASSERT_TRUE(resolver.answer("broken.test", FakeResolver::failed()));
  ask({.name = "slow.test"});
  clock.advance(dnsLookupTimeout);
  // Set only after slow.test has timed out; set earlier, that lookup would be refused too and no
  // time-out counted.
  resolver.refuse = true;
  ask({.name = "busy.test"});

  const DnsCounters& c = br.dnsRelay().counters();
  // Six queries: one is a cache hit and the other five count as lookups, including the one the
  // resolver refused. Four of those five fail, each in a different way.
  EXPECT_EQ(c.queries, 6u);
  EXPECT_EQ(c.cacheHits, 1u);
  EXPECT_EQ(c.lookups, 5u);
  EXPECT_EQ(c.failures, (std::array<uint64_t, size_t(DnsFailure::Count)>{1, 1, 1, 1}));
  // Only answers the resolver gave are timed: 30 ms, then two at once.
  EXPECT_EQ(c.latency.count(), 3u);
  EXPECT_EQ(c.latency.bucket(0), 2u);  // up to 1 ms
  EXPECT_EQ(c.latency.bucket(5), 1u);  // 25 to 50 ms
  EXPECT_DOUBLE_EQ(c.latency.sum(), 0.030);
}

// Questions that aren't looked up get code 0 with no records, not an error, so a guest that asks
// for AAAA first can still go on to ask for A. ANY is looked up but brings back A records alone.
TEST_F(Dns, only_address_questions_of_class_in_are_looked_up) {
  struct Case {
    DnsQuery query;
    bool lookedUp;
    const char* logged;
  } cases[] = {
      {{.name = "a.test", .type = 28}, false, "DNS a.test AAAA via 10.0.0.254 -> 0 A record(s), rcode 0"},
      {{.name = "a.test", .type = 15}, false, "DNS a.test TYPE15 via 10.0.0.254 -> 0 A record(s), rcode 0"},
      {{.name = "a.test", .type = 1, .klass = 3}, false, "DNS a.test A via 10.0.0.254 -> 0 A record(s), rcode 0"},
      {{.name = "a.test", .type = 255}, true, "DNS a.test ANY via 10.0.0.254 -> 1 A record(s), rcode 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    log.lines.clear();
    resolver.asked.clear();
    ask(c.query);
    EXPECT_EQ(resolver.asked.size(), c.lookedUp ? 1u : 0u);
    if (c.lookedUp) resolver.answer("a.test", FakeResolver::found({"192.0.2.7", "2001:db8::7"}));
    Bytes r = response();
    EXPECT_EQ(r[3], 0x80);
    EXPECT_EQ(log.lines, std::vector<std::string>{c.logged});
  }
}

// There is no name to resolve, but the question is well formed, so it gets an empty response
// rather than being dropped.
TEST_F(Dns, root_query_answered_without_lookup_or_log) {
  feed(guestDNS(hexBytes("00 07 01 00 00 01 00 00 00 00 00 00 00 00 01 00 01")));
  EXPECT_EQ(response(), hexBytes("00 07 81 80 00 01 00 00 00 00 00 00 00 00 01 00 01"));
  EXPECT_TRUE(resolver.asked.empty());
  EXPECT_TRUE(log.lines.empty());
}

// A resolver takes a response only from the address it asked, so the relay answers as whichever
// server the query was sent to. Broadcast and the zero address can't be a source, so the gateway's
// own address stands in.
TEST_F(Dns, response_comes_from_the_server_asked) {
  struct Case {
    IPv4 server;
    IPv4 from;
    const char* via;
  } cases[] = {
      {{192, 0, 2, 53}, {192, 0, 2, 53}, "via 192.0.2.53 "},
      {gatewayIP, gatewayIP, "via 10.0.0.254 "},
      {broadcastIP, gatewayIP, "via 10.0.0.254 "},
      {zeroIP, gatewayIP, "via 10.0.0.254 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.via);
    log.lines.clear();
    // An AAAA question needs no lookup, so the response is there at once.
    ask({.name = "a.test", .type = 28}, c.server, 5353);
    EXPECT_FALSE(response(c.from, 5353).empty());
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_NE(log.lines[0].find(c.via), std::string::npos) << log.lines[0];
  }
  // The source is chosen when the query arrives, also for a lookup.
  ask({.name = "b.test"}, IPv4{192, 0, 2, 53}, 5353);
  resolver.answer("b.test", FakeResolver::notFound());
  EXPECT_EQ(response(IPv4{192, 0, 2, 53}, 5353)[3], 0x83);
}

// Without a question that can be walked there is nothing to echo, so even a failure response can't
// be built. The query is dropped and counted, and leaves no log line.
TEST_F(Dns, unparsable_query_gets_no_answer) {
  const char* queries[] = {
      "be ef 01 00 00 01 00 00 00 00 00 00",
      "be ef 01 00 00 01 00 00 00 00 00 00 01 61 00 00",
      "be ef 01 00 00 01 00 00 00 00 00 00 c0 0c 00 01 00 01",
      "be ef 01 00 00 01 00 00 00 00 00 00 40 61 00 00 01 00 01",
      "",
  };
  for (const char* q : queries) feed(guestDNS(hexBytes(q)));
  EXPECT_TRUE(nothingSent());
  EXPECT_TRUE(log.lines.empty());
  EXPECT_TRUE(resolver.asked.empty());
  EXPECT_EQ(br.drops[Drop::DnsUnparsable], std::size(queries));
}

TEST_F(Dns, echo_of_huge_question_sent_in_fragments) {
  std::string name;
  // 24 labels of 63 bytes take 24 * 64 + 1 = 1537 bytes on the wire, so the query is 1553 bytes
  // long. That is more than the 1472 that fit one packet of 1500 after the IPv4 and UDP headers.
  for (int i = 0; i < 24; ++i) {
    if (i) name.push_back('.');
    name.append(63, char('a' + i));
  }
  Bytes query = dnsQuery({.name = name, .type = 28});
  ASSERT_GT(query.size(), 1472u);
  feed(guestDNS(query));

  Bytes first = sent(), second = sent();
  ASSERT_EQ(first.size(), 14 + 1500u);
  ASSERT_GE(second.size(), 60u);
  // Flags and offset share this field: 0x2000 is "more fragments" at offset 0. The second fragment
  // has the flag clear and its offset in units of 8 bytes, 1480 / 8 = 185.
  EXPECT_EQ(be16(&first[20]), 0x2000);
  EXPECT_EQ(be16(&second[20]), 1480 / 8);
  Bytes datagram(first.begin() + 34, first.end());
  // The length comes from the IPv4 header because the second frame may end in padding, which would
  // spoil the checksum over the joined datagram.
  size_t secondLen = be16(&second[16]) - 20;
  datagram.insert(datagram.end(), second.begin() + 34, second.begin() + 34 + secondLen);
  ASSERT_EQ(datagram.size(), 8 + query.size());
  EXPECT_EQ(transportChecksum(protoUDP, gatewayIP, leaseIP, datagram), 0);
  Bytes r(datagram.begin() + 8, datagram.end());
  EXPECT_EQ(r[2], 0x81);
  EXPECT_TRUE(std::equal(r.begin() + 4, r.end(), query.begin() + 4));
}

// The size of the guest's largest fragment bounds the response's packets, since a path that needed
// small fragments one way may need them on the way back. Standard frames remain the upper limit.
TEST_F(Dns, reassembled_query_answered_in_fragments_no_larger_than_its_own) {
  auto name = [](int labels) {
    std::string n;
    for (int i = 0; i < labels; ++i) n.append(i ? "." : "").append(63, char('a' + i % 26));
    return n;
  };
  struct Case {
    const char* what;
    std::string name;
    uint16_t type;
    std::vector<size_t> cuts;  // the guest's fragment payloads; the rest last
    size_t maxPacket;          // the IPv4 packet of the response's first fragment
    size_t answers;
  } cases[] = {
      {"found name, query in 128-byte fragments", name(3), 1, {128, 128}, 148, 2},
      {"echo of a huge question in 4096-byte frames: standard frames", name(64), 28, {4056},
       1500, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes query = dnsQuery({.name = c.name, .type = c.type});
    for (const Bytes& f : test::cutIntoFragments(guestDNS(query), c.cuts)) feed(f);
    if (c.answers) {
      ASSERT_TRUE(resolver.answer(c.name, FakeResolver::found({"192.0.2.7", "192.0.2.8"})));
    }
    // Takes all the frames, since the number of fragments differs from case to case.
    std::vector<Bytes> frames;
    while (!nothingSent()) frames.push_back(sent());
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(be16(&frames[0][16]), c.maxPacket);
    Bytes datagram = test::joinFragments(frames, c.maxPacket);
    ASSERT_EQ(datagram.size(), udpHeaderLen + query.size() + 16 * c.answers);
    EXPECT_EQ(transportChecksum(protoUDP, gatewayIP, leaseIP, datagram), 0);
    EXPECT_EQ(be16(&datagram[8 + 6]), c.answers);
    // Compared from byte 12 on, past the header, whose flags and answer count rightly differ from
    // the query's.
    EXPECT_TRUE(std::equal(query.begin() + 12, query.end(), datagram.begin() + 8 + 12));
  }
  EXPECT_EQ(br.drops.total(), 0u);
}

TEST_F(Dns, control_bytes_in_name_cannot_break_the_log_line) {
  Bytes q = dnsQuery({.name = "a.test"});
  // Byte 12 is the label's length, so this replaces its one letter with a line feed. The resolver
  // is asked for the raw name; only the log line gets the escaped form.
  q[13] = '\n';
  feed(guestDNS(q));
  EXPECT_EQ(resolver.asked, std::vector<std::string>{"\n.test"});
  resolver.answer("\n.test", FakeResolver::notFound());
  response();
  EXPECT_EQ(log.lines,
            std::vector<std::string>{"DNS \\x0a.test A via 10.0.0.254 -> 0 A record(s), rcode 3"});
}

// The resolver outlives the guest and still holds its lookup, so the result arrives after the
// guest is destroyed and must not reach into it. The log belongs to the rig, so a line written by
// a late response would still be seen.
TEST(DnsRelayLifetime, result_after_bridge_is_gone_is_ignored) {
  test::GatewayRig<test::RefusingHostNetwork> rig;
  auto br = std::make_unique<Guest>(rig.io, rig.clock, rig.net, rig.resolver, rig.log);
  br->handleEthernet(guestDNS(dnsQuery({.name = "a.test"})));
  br.reset();
  ASSERT_EQ(rig.resolver.waiting.size(), 1u);
  EXPECT_TRUE(rig.resolver.answer("a.test", FakeResolver::found({"192.0.2.7"})));
  EXPECT_TRUE(rig.log.lines.empty());
}

}  // namespace
}  // namespace nb
