// Who a client is: its key for the per-client limits, the prefixes of
// -trust-proxy, and the client behind trusted proxies by X-Forwarded-For.
// And what is counted per client: failed token tries with their lockout,
// and open connections.
#include "config/client_address.hpp"

#include <gtest/gtest.h>

#include "link/client_limits.hpp"
#include "link/link_limits.hpp"
#include "support/manual_clock.hpp"

namespace nb {
namespace {

IpAddress addr(const char* text) { return boost::asio::ip::make_address(text); }

TrustedProxies trust(std::vector<const char*> texts) {
  std::vector<AddressPrefix> prefixes;
  for (const char* t : texts) {
    std::string problem;
    prefixes.push_back(*parseAddressPrefix(t, problem));
  }
  return TrustedProxies(prefixes);
}

TEST(ClientAddress, an_ipv6_client_is_its_64_and_a_mapped_ipv4_client_its_address) {
  EXPECT_EQ(clientKeyOf(addr("192.0.2.9")), addr("192.0.2.9"));
  EXPECT_EQ(clientKeyOf(addr("::ffff:192.0.2.9")), addr("192.0.2.9"));
  EXPECT_EQ(clientKeyOf(addr("2001:db8:1:2:aaaa:bbbb:cccc:dddd")), addr("2001:db8:1:2::"));
  EXPECT_EQ(clientKeyOf(addr("2001:db8:1:2::1")), clientKeyOf(addr("2001:db8:1:2::2")));
  EXPECT_NE(clientKeyOf(addr("2001:db8:1:2::1")), clientKeyOf(addr("2001:db8:1:3::1")));
  EXPECT_EQ(plainAddress(addr("::ffff:127.0.0.1")), addr("127.0.0.1"));
}

TEST(ClientAddress, forwarded_for_read_back_to_the_first_address_that_is_no_proxy_of_ours) {
  const TrustedProxies trusted = trust({"127.0.0.1", "10.0.0.0/8"});
  struct Case {
    const char* name;
    std::vector<std::string_view> values;
    const char* client;
  } cases[] = {
      {"no header: the proxy itself", {}, "127.0.0.1"},
      {"one address", {"192.0.2.9"}, "192.0.2.9"},
      {"spaces", {"  192.0.2.9 "}, "192.0.2.9"},
      {"an IPv6 client", {"2001:db8::7"}, "2001:db8::7"},
      // What a client writes in front cannot speak for it.
      {"a forged entry before the real one", {"198.51.100.66, 192.0.2.9"}, "192.0.2.9"},
      {"through two of our proxies", {"192.0.2.9, 10.1.1.1"}, "192.0.2.9"},
      {"a header per proxy", {"198.51.100.66", "192.0.2.9", "10.1.1.1"}, "192.0.2.9"},
      {"only our proxies: the first of them", {"10.2.2.2, 10.1.1.1"}, "10.2.2.2"},
      {"garbage behind our proxy: our proxy", {"not-an-address"}, "127.0.0.1"},
      {"garbage before the client: the client", {"junk, 192.0.2.9"}, "192.0.2.9"},
      {"an empty item: the proxy in front of it", {"192.0.2.9, , 10.1.1.1"}, "10.1.1.1"},
      {"an address with a port is not an address", {"192.0.2.9:5000"}, "127.0.0.1"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(forwardedClient(addr("127.0.0.1"), c.values, trusted), addr(c.client)) << c.name;
}

TEST(ClientLimits, the_tenth_token_not_accepted_in_a_window_locks_the_client_out_for_a_while) {
  test::ManualClock clock;
  TokenTries tries(clock);
  const ClientKey a = addr("192.0.2.9"), b = addr("192.0.2.10");
  for (unsigned i = 1; i < link::tokenTriesPerWindow; ++i) EXPECT_FALSE(tries.failed(a)) << i;
  EXPECT_FALSE(tries.lockedOut(a));
  EXPECT_TRUE(tries.failed(a));  // the tenth
  ASSERT_TRUE(tries.lockedOut(a));
  EXPECT_EQ(*tries.lockedOut(a), link::tokenLockout);
  EXPECT_FALSE(tries.lockedOut(b));
  // Tries while locked out neither count nor lengthen it.
  clock.advance(link::tokenLockout - 1s);
  EXPECT_FALSE(tries.failed(a));
  EXPECT_EQ(*tries.lockedOut(a), 1s);
  clock.advance(1s);
  EXPECT_FALSE(tries.lockedOut(a));
  EXPECT_FALSE(tries.failed(a));  // a fresh window

  // Failures spread over more than a window never lock.
  for (unsigned i = 0; i < 3 * link::tokenTriesPerWindow; ++i) {
    EXPECT_FALSE(tries.failed(b)) << i;
    clock.advance(link::tokenTryWindow / (link::tokenTriesPerWindow - 1) + 1s);
  }
}

TEST(ClientLimits, clients_beyond_the_table_share_one_count) {
  test::ManualClock clock;
  TokenTries tries(clock);
  auto client = [](size_t i) {
    return ClientKey(boost::asio::ip::make_address_v4(uint32_t(0x0a000000 + i)));
  };
  for (size_t i = 0; i < link::maxTrackedClients; ++i) tries.failed(client(i));
  EXPECT_EQ(tries.tracked(), link::maxTrackedClients);
  // One try each from fresh addresses adds up to a lockout of them all.
  size_t next = link::maxTrackedClients;
  for (unsigned i = 1; i < link::tokenTriesPerWindow; ++i) EXPECT_FALSE(tries.failed(client(next++)));
  EXPECT_TRUE(tries.failed(client(next++)));
  EXPECT_TRUE(tries.lockedOut(client(next)));
  EXPECT_FALSE(tries.lockedOut(client(0)));  // tracked apart
  EXPECT_EQ(tries.tracked(), link::maxTrackedClients);
  // Once the tracked ones' windows have passed they make room again.
  clock.advance(link::tokenLockout);
  EXPECT_FALSE(tries.failed(client(next)));
  EXPECT_EQ(tries.tracked(), 1u);
}

TEST(ClientLimits, a_connection_counts_for_its_client_while_its_hold_lives) {
  ClientConnections open;
  const ClientKey a = addr("192.0.2.9");
  auto first = open.hold(a);
  {
    auto second = open.hold(a);
    EXPECT_EQ(open.open(a), 2u);
    ClientConnections::Hold moved = std::move(second);
    EXPECT_EQ(open.open(a), 2u);
  }
  EXPECT_EQ(open.open(a), 1u);
  first.release();
  first.release();
  EXPECT_EQ(open.open(a), 0u);
  EXPECT_EQ(open.open(addr("192.0.2.10")), 0u);
}

}  // namespace
}  // namespace nb
