#include "services/dns_cache.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/manual_clock.hpp"

namespace nb {
namespace {

using namespace std::chrono_literals;

const std::vector<IPv4> someAddress{IPv4{192, 0, 2, 7}};

TEST(DnsCache, oldest_names_give_way_when_full) {
  test::ManualClock clock;
  DnsCache cache(clock);
  for (size_t i = 0; i <= dnsCacheMaxNames; ++i) {
    cache.store("n" + std::to_string(i) + ".test", someAddress);
    clock.advance(1ms);
  }
  EXPECT_EQ(cache.size(), dnsCacheMaxNames);
  EXPECT_FALSE(cache.find("n0.test"));
  EXPECT_TRUE(cache.find("n1.test"));
  EXPECT_TRUE(cache.find("n" + std::to_string(dnsCacheMaxNames) + ".test"));
}

TEST(DnsCache, name_stored_again_lives_from_its_latest_store) {
  // Two lookups of one name may be in flight at once; the second result
  // must not be thrown out when the first one's time is up.
  test::ManualClock clock;
  DnsCache cache(clock);
  cache.store("twice.test", someAddress);
  clock.advance(10s);
  cache.store("TWICE.test", {IPv4{192, 0, 2, 8}});
  clock.advance(dnsCacheLifetime - 10s);
  auto kept = cache.find("twice.test");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, std::vector<IPv4>{(IPv4{192, 0, 2, 8})});
  clock.advance(10s);
  EXPECT_FALSE(cache.find("twice.test"));
  EXPECT_EQ(cache.size(), 0u);
}

DnsMessage answerOf(size_t recordBytes) {
  DnsMessage m;
  m.qname = dnsWireName("big.test");
  m.answers.push_back({dnsWireName("big.test"), dnsTypeTXT, dnsClassIN, 60, Bytes(recordBytes, 'x')});
  return m;
}

TEST(DnsCache, servers_answer_lives_its_own_lifetime_at_most_the_ttl_we_hand_out) {
  test::ManualClock clock;
  DnsCache cache(clock);
  cache.storeAnswer("q-short", answerOf(10), 5s);
  cache.storeAnswer("q-long", answerOf(10), 3600s);
  cache.storeAnswer("q-never", answerOf(10), 0s);
  EXPECT_FALSE(cache.findAnswer("q-never"));
  clock.advance(5s - 1ms);
  auto kept = cache.findAnswer("q-short");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->age, 5s - 1ms);
  clock.advance(1ms);
  EXPECT_FALSE(cache.findAnswer("q-short"));
  clock.advance(dnsCacheLifetime - 5s - 1ms);
  EXPECT_TRUE(cache.findAnswer("q-long"));
  clock.advance(1ms);
  EXPECT_FALSE(cache.findAnswer("q-long"));
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.answerBytes(), 0u);
}

TEST(DnsCache, answers_give_way_when_their_bytes_pass_the_bound) {
  test::ManualClock clock;
  DnsCache cache(clock);
  const size_t big = dnsCacheMaxAnswerBytes / 4;
  // The soonest to expire gives way first; the address entry, which holds
  // no answer bytes and expires later, stays.
  cache.store("name.test", someAddress);
  for (int i = 0; i < 5; ++i) {
    clock.advance(1ms);
    cache.storeAnswer("q" + std::to_string(i), answerOf(big), 30s);
  }
  EXPECT_LE(cache.answerBytes(), dnsCacheMaxAnswerBytes);
  EXPECT_TRUE(cache.find("name.test"));
  EXPECT_FALSE(cache.findAnswer("q0"));
  EXPECT_TRUE(cache.findAnswer("q4"));
  // One answer larger than the whole bound is not kept at all.
  cache.storeAnswer("huge", answerOf(dnsCacheMaxAnswerBytes + 1), 30s);
  EXPECT_FALSE(cache.findAnswer("huge"));
  EXPECT_TRUE(cache.findAnswer("q4"));
}

}  // namespace
}  // namespace nb
