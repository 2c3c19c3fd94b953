// The watch of the host's addresses on the real kernel, in a network
// namespace of the test's own: the addresses at start, one added and one
// taken away while the loop runs, and a burst of changes that must still
// end in the true set. Every wait is for an event the kernel sends, bounded
// so that a lost one fails the test.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "base/clock.hpp"
#include "host/destination_address_watch.hpp"
#include "support/capture_log.hpp"
#include "support/private_netns.hpp"
#include "support/run_until.hpp"

namespace nb::test {
namespace {

class HostAddressWatchNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = enterPrivateNamespace(); !why.empty()) GTEST_SKIP() << why;
    // A LAN address with its network's broadcast address.
    ASSERT_TRUE(addAddress("lo:1", "192.0.2.1", 24)) << std::strerror(errno);
  }

  void start() { ASSERT_EQ(watch.start(), ""); }

  boost::asio::io_context io;
  AsioClock clock{io};
  CaptureLog log;
  HostAddresses addresses;
  HostAddressWatch watch{io, clock, addresses, log};
};

TEST_F(HostAddressWatchNetns, start_reads_the_hosts_addresses_and_broadcast_but_not_loopback) {
  start();
  EXPECT_EQ(addresses.text(), "192.0.2.1, 192.0.2.255");
  EXPECT_TRUE(log.lines.empty());
}

TEST_F(HostAddressWatchNetns, an_address_added_and_taken_away_is_followed_while_the_loop_runs) {
  start();
  ASSERT_TRUE(addAddress("lo:2", "203.0.113.5")) << std::strerror(errno);
  ASSERT_TRUE(runUntil(io, [&] { return addresses.contains({203, 0, 113, 5}); }, 10s));
  EXPECT_EQ(log.lines.back(), "the host's addresses are now: 192.0.2.1, 192.0.2.255, 203.0.113.5");

  ASSERT_TRUE(removeAddress("lo:2")) << std::strerror(errno);
  ASSERT_TRUE(runUntil(io, [&] { return !addresses.contains({203, 0, 113, 5}); }, 10s));
  EXPECT_EQ(addresses.text(), "192.0.2.1, 192.0.2.255");
  EXPECT_EQ(log.lines.back(), "the host's addresses are now: 192.0.2.1, 192.0.2.255");
}

TEST_F(HostAddressWatchNetns, a_burst_of_changes_ends_in_the_true_set) {
  start();
  // Changes made while a dump is being read: each asks for another.
  constexpr int burst = 40;
  for (int i = 0; i < burst; ++i) {
    std::string label = "lo:" + std::to_string(10 + i);
    std::string ip = "198.51.100." + std::to_string(10 + i);
    ASSERT_TRUE(addAddress(label.c_str(), ip.c_str())) << ip << ": " << std::strerror(errno);
  }
  for (int i = 0; i < burst; i += 2)
    ASSERT_TRUE(removeAddress(("lo:" + std::to_string(10 + i)).c_str()));
  std::string expected = "192.0.2.1, 192.0.2.255";
  for (int i = 1; i < burst; i += 2) expected += ", 198.51.100." + std::to_string(10 + i);
  EXPECT_TRUE(runUntil(io, [&] { return addresses.text() == expected; }, 10s)) << addresses.text();
  EXPECT_EQ(log.lines.back(), "the host's addresses are now: " + expected);
}

}  // namespace
}  // namespace nb::test
