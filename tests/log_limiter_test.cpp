// The line limiter: each kind of line a guest or a client can repeat gets
// its share of every second, the rest is held back and counted, and the
// next line of the kind says how many; -log quiet turns the per-event
// lines of ordinary traffic off. Below the share the lines are exactly
// today's.
#include "port/log_limiter.hpp"

#include <gtest/gtest.h>

#include <set>

#include "guests/guests.hpp"
#include "support/capture_log.hpp"
#include "support/guest_frames.hpp"
#include "support/guest_rig.hpp"
#include "support/guest_service_frames.hpp"
#include "support/manual_clock.hpp"
#include "support/refusing_host_network.hpp"

namespace nb {
namespace {

using namespace test;

struct KindCase {
  LogKind kind;
  uint32_t events;  // lines a second with -log events (the default)
  uint32_t quiet;   // with -log quiet
};

constexpr KindCase kindCases[] = {
    {LogKind::Arp, 200, 0},
    {LogKind::Dhcp, 200, 0},
    {LogKind::Dns, 200, 0},
    {LogKind::Flow, 200, 0},
    {LogKind::BrowserConnected, 200, 200},
    {LogKind::BrowserDisconnected, 200, 200},
    {LogKind::ForwardReset, 200, 200},
    {LogKind::RefusedOrigin, 200, 1},
    {LogKind::RefusedPath, 200, 1},
    {LogKind::GuestsFull, 1, 1},
};

TEST(LogLimiter, every_kind_has_a_case_and_a_name_of_its_own) {
  std::set<LogKind> covered;
  std::set<std::string_view> names;
  for (const KindCase& c : kindCases) {
    covered.insert(c.kind);
    names.insert(logKindName(c.kind));
    EXPECT_NE(logKindName(c.kind), "unknown");
  }
  EXPECT_EQ(covered.size(), size_t(LogKind::Count));
  EXPECT_EQ(names.size(), size_t(LogKind::Count));
}

// A storm of one kind, all in one instant: the kind's share is written,
// the rest held back; a second later the first line says how many.
TEST(LogLimiter, each_kind_writes_its_share_of_a_second_and_then_says_what_it_held_back) {
  constexpr uint32_t beyond = 7;
  for (LogLevel level : {LogLevel::Events, LogLevel::Quiet}) {
    for (const KindCase& c : kindCases) {
      SCOPED_TRACE(std::string(logKindName(c.kind)) +
                   (level == LogLevel::Quiet ? " quiet" : " events"));
      const uint32_t share = level == LogLevel::Quiet ? c.quiet : c.events;
      ManualClock clock;
      LogLimiter limiter(clock, level);
      uint32_t written = 0;
      for (uint32_t i = 0; i < share + beyond; ++i) {
        uint64_t heldBack = 99;
        if (limiter.allow(c.kind, &heldBack)) {
          ++written;
          EXPECT_EQ(heldBack, 0u);
        }
      }
      EXPECT_EQ(written, share);
      // Another kind is not held back by this one's storm.
      LogKind other = c.kind == LogKind::BrowserConnected ? LogKind::ForwardReset
                                                          : LogKind::BrowserConnected;
      EXPECT_TRUE(limiter.allow(other));

      clock.advance(logging::lineWindow);
      auto note = limiter.mayWrite(c.kind);
      if (share == 0) {
        // A level that writes none of the kind owes no note either.
        EXPECT_FALSE(note);
        EXPECT_EQ(limiter.heldBack(c.kind), 0u);
      } else {
        ASSERT_TRUE(note);
        EXPECT_EQ(*note, " (" + std::to_string(beyond) + " more since the last report)");
        EXPECT_EQ(limiter.heldBack(c.kind), beyond);
        // The note is said once.
        EXPECT_EQ(limiter.mayWrite(c.kind).value_or("x"), share > 1 ? "" : "x");
      }
      EXPECT_EQ(limiter.events(c.kind), share + beyond + 1 + (share > 0 ? 1 : 0));
    }
  }
}

TEST(LogLimiter, limit_lines_one_a_second_whatever_the_level) {
  for (LogLevel level : {LogLevel::Events, LogLevel::Quiet}) {
    ManualClock clock;
    LogLimiter limiter(clock, level);
    EXPECT_TRUE(limiter.allow(Drop::TcpFlowLimit));
    EXPECT_FALSE(limiter.allow(Drop::TcpFlowLimit));
    EXPECT_TRUE(limiter.allow(Drop::UdpFlowLimit));
    clock.advance(999ms);
    EXPECT_FALSE(limiter.allow(Drop::TcpFlowLimit));
    clock.advance(1ms);
    uint64_t heldBack = 0;
    EXPECT_TRUE(limiter.allow(Drop::TcpFlowLimit, &heldBack));
    EXPECT_EQ(heldBack, 2u);
  }
}

struct GuestLines : ::testing::Test, GuestRig<RefusingHostNetwork> {};

// The storm of the probe: every request still answered, 200 lines a second.
TEST_F(GuestLines, arp_storm_answered_in_full_but_written_200_lines_a_second) {
  const std::string line = "ARP 10.0.0.254 is at 60:50:40:30:20:10";
  for (int i = 0; i < 1000; ++i) feed(guestARP({.target = gatewayIP}));
  EXPECT_EQ(link.frames.size(), 1000u);
  EXPECT_EQ(log.lines, std::vector<std::string>(200, line));
  log.lines.clear();
  clock.advance(1s);
  feed(guestARP({.target = gatewayIP}));
  EXPECT_EQ(log.lines, std::vector<std::string>{line + " (800 more since the last report)"});
}

// What each level writes of one guest's ordinary traffic: DHCP, ARP, a DNS
// answer, and a TCP connection the host has no socket for (a bound reached).
TEST_F(GuestLines, quiet_leaves_out_every_line_of_ordinary_traffic_and_keeps_the_limits) {
  auto traffic = [&] {
    log.lines.clear();
    Bytes discover = dhcpMessage();
    dhcpAppendOption(discover, 53, {1});
    dhcpAppend(discover, {255});
    feed(guestDHCP(discover));
    feed(guestARP({.target = gatewayIP}));
    feed(guestDNS(dnsQuery({.name = "example.test"})));
    resolver.answer("example.test", FakeResolver::found({"192.0.2.7"}));
    feed(guestTCP(leaseIP, 40000, {192, 0, 2, 7}, 80, 100, 0, tcpflag::SYN));
    clock.advance(1s);
    return log.lines;
  };
  std::vector<std::string> events = traffic();
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0].rfind("DHCP OFFER 10.0.0.1 to 02:00:00:00:00:01 ", 0), 0u) << events[0];
  EXPECT_EQ(events[1].rfind("DHCP flags=", 0), 0u) << events[1];
  EXPECT_EQ(std::vector(events.begin() + 2, events.end()),
            (std::vector<std::string>{"ARP 10.0.0.254 is at 60:50:40:30:20:10",
                                      "DNS example.test A via 10.0.0.254 -> 1 A record(s), rcode 0",
                                      "TCP 10.0.0.1:40000 -> 192.0.2.7:80",
                                      "limit reached: tcp-no-socket"}))
      << "the lines of -log events are today's";

  br.logLimiter().setLevel(LogLevel::Quiet);
  EXPECT_EQ(traffic(), std::vector<std::string>{"limit reached: tcp-no-socket"});
  EXPECT_EQ(br.logLimiter().events(LogKind::Arp), 2u) << "counted, whether written or not";
}

// Refused upgrades are the gateway's lines, limited per reason across all
// clients: a client's wrong paths do not hide another's refused origin.
TEST(GatewayLines, refused_paths_limited_per_second_and_quiet_says_one_a_second) {
  for (LogLevel level : {LogLevel::Events, LogLevel::Quiet}) {
    GatewayRig<RefusingHostNetwork> rig;
    Guests guests(rig.io, rig.clock, rig.net, rig.resolver, rig.log, 4, {.logLevel = level});
    for (int i = 0; i < 300; ++i) EXPECT_EQ(guests.admit("/a/b").refusal, Guests::Refusal::NoSuchPath);
    EXPECT_TRUE(guests.logLimiter().allow(LogKind::RefusedOrigin));
    const size_t share = level == LogLevel::Quiet ? 1 : 200;
    EXPECT_EQ(rig.log.lines,
              std::vector<std::string>(share, "refused browser on path /a/b: not a guest name"));
    rig.clock.advance(1s);
    rig.log.lines.clear();
    guests.admit("/a/b");
    EXPECT_EQ(rig.log.lines,
              std::vector<std::string>{"refused browser on path /a/b: not a guest name (" +
                                       std::to_string(300 - share) + " more since the last report)"});
  }
}

}  // namespace
}  // namespace nb
