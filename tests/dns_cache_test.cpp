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

}  // namespace
}  // namespace nb
