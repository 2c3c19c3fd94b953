// Destination rules: the -deny/-allow syntax, longest-prefix matching with
// allow winning ties, the default deny list, and the gateway refusing a
// destination before any host socket exists for it.
#include <gtest/gtest.h>

#include "flows/destination_rules.hpp"
#include "flows/tcp_flows.hpp"
#include "flows/udp_flows.hpp"
#include "support/flood_bridge.hpp"

namespace nb {
namespace {

using namespace test;

// Reports a bad rule with EXPECT, since ASSERT cannot be used in a function that returns a value.
// The test goes on with whatever the parser left in r, so a typo in a table shows up as a failure
// with the rule's text.
DestinationRule rule(std::string_view text, bool allow = false) {
  DestinationRule r;
  auto problem = parseDestinationRule(text, allow, r);
  EXPECT_FALSE(problem) << text << ": " << problem.value_or("");
  return r;
}

TEST(DestinationRuleSyntax, accepted_forms_read_back_in_canonical_form) {
  // Reading back fills in what was left implicit and drops what says nothing: a bare address gains
  // /32, the full range 0-65535 disappears, and 7-7 shrinks to 7.
  struct Case {
    std::string text, canonical;
  } cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"127.0.0.1/32:5432", "127.0.0.1/32:5432"},
      {"0.0.0.0/0:25", "0.0.0.0/0:25"},
      {"0.0.0.0/0:6000-6100", "0.0.0.0/0:6000-6100"},
      {"192.0.2.7", "192.0.2.7/32"},
      {"192.0.2.7:53", "192.0.2.7/32:53"},
      {"0.0.0.0/0:0-65535", "0.0.0.0/0"},
      {"1.2.3.4/32:7-7", "1.2.3.4/32:7"},
  };
  for (const auto& c : cases) EXPECT_EQ(rule(c.text).text(), c.canonical) << c.text;
}

TEST(DestinationRuleSyntax, refused_forms_name_the_problem) {
  // `mentions` is only a part of the message, so the wording around it may change freely.
  struct Case {
    std::string text, mentions;
  } cases[] = {
      {"10.0.0/8", "not an IPv4 address"},
      {"10.0.0.256/32", "not an IPv4 address"},
      {"10.0.0.0.0/8", "not an IPv4 address"},
      {"example.com", "not an IPv4 address"},
      {"", "not an IPv4 address"},
      {"10.0.0.0/33", "prefix length"},
      {"10.0.0.0/", "prefix length"},
      {"10.0.0.0/8x", "prefix length"},
      {"10.1.0.0/8", "bits beyond its /8 prefix"},
      {"10.0.0.0/8:", "port"},
      {"10.0.0.0/8:65536", "port"},
      {"10.0.0.0/8:80-", "port"},
      {"10.0.0.0/8:http", "port"},
      {"10.0.0.0/8:90-80", "ends before it begins"},
  };
  for (const auto& c : cases) {
    DestinationRule r;
    auto problem = parseDestinationRule(c.text, false, r);
    // Fatal, because the next line dereferences the problem.
    ASSERT_TRUE(problem) << c.text;
    EXPECT_NE(problem->find(c.mentions), std::string::npos) << c.text << ": " << *problem;
  }
}

// The table fills this by position, so the two bools in the middle of a row are denyNone and then
// shared. Swapping these fields would still compile and quietly change what the rows mean.
struct MatchCase {
  std::string name;
  std::vector<std::string> deny, allow;
  // Stands for the word "none" given to -deny. It removes the default list but leaves rules in
  // `deny` in force.
  bool denyNone = false;
  bool shared = false;
  IPv4 ip;
  uint16_t port;
  bool refused;
};

TEST(DestinationRules, longest_prefix_wins_and_allow_wins_ties) {
  const IPv4 loopback{127, 0, 0, 1}, metadata{169, 254, 169, 254}, lan{192, 168, 1, 10},
      remote{192, 0, 2, 7}, multicast{239, 1, 2, 3}, thisNet{0, 1, 2, 3};
  MatchCase cases[] = {
      {"no rules: everything allowed", {}, {}, false, false, loopback, 5432, false},
      {"deny matches", {"192.168.0.0/16"}, {}, false, false, lan, 80, true},
      {"deny of another prefix", {"192.168.0.0/16"}, {}, false, false, remote, 80, false},
      {"deny /0 matches everything", {"0.0.0.0/0"}, {}, false, false, remote, 1, true},
      {"deny /32 exact", {"192.0.2.7/32"}, {}, false, false, remote, 80, true},
      {"deny /32 neighbour", {"192.0.2.8/32"}, {}, false, false, remote, 80, false},
      {"deny port matches", {"0.0.0.0/0:25"}, {}, false, false, remote, 25, true},
      {"deny port, other port", {"0.0.0.0/0:25"}, {}, false, false, remote, 26, false},
      {"range low end", {"192.0.2.0/24:6000-6100"}, {}, false, false, remote, 6000, true},
      {"range high end", {"192.0.2.0/24:6000-6100"}, {}, false, false, remote, 6100, true},
      {"below range", {"192.0.2.0/24:6000-6100"}, {}, false, false, remote, 5999, false},
      {"above range", {"192.0.2.0/24:6000-6100"}, {}, false, false, remote, 6101, false},
      {"longer allow beats deny", {"192.168.0.0/16"}, {"192.168.1.0/24"}, false, false, lan, 80, false},
      {"longer deny beats allow", {"192.168.1.0/24"}, {"192.168.0.0/16"}, false, false, lan, 80, true},
      {"tie: allow wins", {"192.168.1.0/24"}, {"192.168.1.0/24"}, false, false, lan, 80, false},
      {"tie of /0: allow wins", {"0.0.0.0/0"}, {"0.0.0.0/0:443"}, false, false, remote, 443, false},
      {"tie of /0, allow's port differs", {"0.0.0.0/0"}, {"0.0.0.0/0:443"}, false, false, remote, 80, true},
      {"allow alone changes nothing", {}, {"10.0.0.0/8"}, false, false, remote, 80, false},
      // The default deny list, on only when the gateway is shared.
      {"default off when not shared", {}, {}, false, false, loopback, 5432, false},
      {"default: loopback", {}, {}, false, true, loopback, 5432, true},
      {"default: this network", {}, {}, false, true, thisNet, 80, true},
      {"default: link-local metadata", {}, {}, false, true, metadata, 80, true},
      {"default: multicast", {}, {}, false, true, multicast, 5353, true},
      {"default: the rest allowed", {}, {}, false, true, remote, 80, false},
      {"default: private networks allowed", {}, {}, false, true, lan, 80, false},
      {"default with an allowed service", {}, {"127.0.0.1/32:5432"}, false, true, loopback, 5432, false},
      {"default with an allowed service, other port", {}, {"127.0.0.1/32:5432"}, false, true, loopback, 22, true},
      {"default plus a deny", {"192.168.0.0/16"}, {}, false, true, lan, 80, true},
      {"-deny none: no default", {}, {}, true, true, loopback, 5432, false},
      {"-deny none beside a rule", {"192.168.0.0/16"}, {}, true, true, lan, 80, true},
      {"-deny none beside a rule, default gone", {"192.168.0.0/16"}, {}, true, true, metadata, 80, false},
  };
  for (const auto& c : cases) {
    RuleOptions options;
    for (const auto& d : c.deny) options.deny.push_back(rule(d, false));
    for (const auto& a : c.allow) options.allow.push_back(rule(a, true));
    options.denyNone = c.denyNone;
    // Built afresh for each row, so no rule carries over to the next one.
    DestinationRules rules(options, c.shared);
    // refusing returns the rule that refuses, or null when the destination is allowed. Only its
    // presence is compared, not which rule it was.
    EXPECT_EQ(rules.refusing(c.ip, c.port) != nullptr, c.refused) << c.name;
  }
}

TEST(DestinationRules, default_list_applies_to_a_shared_gateway_only) {
  EXPECT_FALSE(gatewayShared(false));
  EXPECT_TRUE(gatewayShared(true));
  // Either argument is enough: a count of 2 makes the gateway shared even when the first is false,
  // while a count of 1 does not.
  EXPECT_TRUE(gatewayShared(false, 2));
  EXPECT_FALSE(gatewayShared(false, 1));

  EXPECT_EQ(DestinationRules({}, true).text(),
            "deny 127.0.0.0/8, 0.0.0.0/8, 169.254.0.0/16, 224.0.0.0/4");
  EXPECT_TRUE(DestinationRules({}, true).defaultApplies());
  // Without sharing and without options there are no rules at all, so nothing is refused.
  EXPECT_TRUE(DestinationRules({}, false).empty());
  RuleOptions none;
  none.denyNone = true;
  // denyNone wins over sharing: the list is empty even though the second argument is true.
  EXPECT_TRUE(DestinationRules(none, true).empty());
  EXPECT_FALSE(DestinationRules(none, true).defaultApplies());
  RuleOptions allowOne;
  allowOne.allow.push_back(rule("127.0.0.1/32:5432", true));
  // An exception is added beside the default list and takes nothing out of it. It works by its
  // longer prefix, /32 against /8.
  EXPECT_EQ(DestinationRules(allowOne, true).text(),
            "deny 127.0.0.0/8, 0.0.0.0/8, 169.254.0.0/16, 224.0.0.0/4; allow 127.0.0.1/32:5432");
}

// --- The gateway -------------------------------------------------------------

constexpr IPv4 hostLoopback{127, 0, 0, 1};
constexpr IPv4 metadataIP{169, 254, 169, 254};

// Puts the default list in force by building the rules with no options and sharing on. A test that
// needs other rules assigns br.destinationRules again before it feeds frames.
struct SharedGateway : FloodBridge {
  SharedGateway() { br.destinationRules = DestinationRules({}, true); }
};

TEST(DestinationRulesGateway, refused_tcp_gets_rst_ack_at_once_and_no_host_socket) {
  SharedGateway f;
  f.feed(guestTCP(leaseIP, 40000, hostLoopback, 5432, 1000, 0, tcpflag::SYN));
  f.settle();
  // Exactly one frame: the refusal is answered once, with no SYN-ACK before it.
  ASSERT_EQ(f.link.frames.size(), 1u);
  auto rst = readTcpFrame(f.link.take());
  ASSERT_TRUE(rst);
  EXPECT_EQ(rst->flags, tcpflag::RST | tcpflag::ACK);
  // The guest's sequence number 1000 plus one, because a SYN takes up one number. A guest waiting
  // for its SYN to be answered ignores a reset that does not acknowledge it.
  EXPECT_EQ(rst->ack, 1001u);
  // The reset comes from the address and port the guest tried to reach, so the guest matches it to
  // its own connection attempt.
  EXPECT_EQ(rst->src, hostLoopback);
  EXPECT_EQ(rst->srcPort, 5432);
  EXPECT_EQ(rst->dstPort, 40000);
  EXPECT_TRUE(f.net.connections.empty());
  EXPECT_EQ(f.br.tcpFlows().size(), 0u);
  EXPECT_EQ(f.br.drops[Drop::TcpRefusedByRule], 1u);
  EXPECT_EQ(f.log.kept,
            (std::vector<std::string>{"refused TCP 10.0.0.1:40000 -> 127.0.0.1:5432 by -deny"}));
}

TEST(DestinationRulesGateway, refused_udp_dropped_without_a_host_socket) {
  SharedGateway f;
  for (int i = 0; i < 3; ++i) f.feed(guestUDP(leaseIP, 5000, metadataIP, 80, bytesOf("GET")));
  f.feed(guestUDP(leaseIP, 5001, IPv4{224, 0, 0, 251}, 5353, bytesOf("mdns")));
  f.settle();
  // Unlike TCP, a refused datagram gets no answer at all.
  EXPECT_TRUE(f.link.frames.empty());
  EXPECT_TRUE(f.net.sockets.empty());
  EXPECT_EQ(f.br.udpFlows().size(), 0u);
  EXPECT_EQ(f.br.drops[Drop::UdpRefusedByRule], 4u);
  // The second destination gets no line of its own: the limit is per protocol, not per
  // destination, and all four arrive within the same second.
  EXPECT_EQ(f.log.kept,
            (std::vector<std::string>{"refused UDP 10.0.0.1:5000 -> 169.254.169.254:80 by -deny"}));
}

TEST(DestinationRulesGateway, refusals_logged_once_a_second_per_protocol_with_the_count_held_back) {
  SharedGateway f;
  // The clock is not advanced in this loop, so of 1000 refusals just the first TCP and the first
  // UDP one are logged.
  for (uint16_t i = 0; i < 500; ++i) {
    f.feed(guestTCP(leaseIP, uint16_t(10000 + i), hostLoopback, 22, 1, 0, tcpflag::SYN));
    f.feed(guestUDP(leaseIP, uint16_t(10000 + i), hostLoopback, 123, bytesOf("q")));
  }
  EXPECT_EQ(f.log.kept.size(), 2u);
  // One millisecond short of the full second, so the next refusal is still only counted.
  f.advance(999ms);
  f.feed(guestTCP(leaseIP, 20000, hostLoopback, 22, 1, 0, tcpflag::SYN));
  EXPECT_EQ(f.log.kept.size(), 2u);
  // Completes 1000 ms, the point from which a refusal is logged again.
  f.advance(1ms);
  f.feed(guestTCP(leaseIP, 20001, hostLoopback, 22, 1, 0, tcpflag::SYN));
  ASSERT_EQ(f.log.kept.size(), 3u);
  // The count is what was held back since the last TCP line: 499 from the loop and the one at 999
  // ms. The refusal being logged is not part of it, and neither are the UDP ones.
  EXPECT_EQ(f.log.kept.back(),
            "refused TCP 10.0.0.1:20001 -> 127.0.0.1:22 by -deny (500 more since the last report)");
  // The drop counter misses nothing the log holds back: 500 from the loop and two after it.
  EXPECT_EQ(f.br.drops[Drop::TcpRefusedByRule], 502u);
  EXPECT_EQ(f.br.drops[Drop::UdpRefusedByRule], 500u);
}

TEST(DestinationRulesGateway, refused_flood_leaves_no_state_and_ordinary_traffic_works) {
  SharedGateway f;
  for (uint32_t i = 0; i < 20000; ++i) {
    IPv4 local{127, uint8_t(i >> 8), uint8_t(i), 1};
    f.feed(guestTCP(leaseIP, uint16_t(1024 + i % 60000), local, 80, i, 0, tcpflag::SYN));
    f.feed(guestUDP(leaseIP, uint16_t(1024 + i % 60000), metadataIP, 80, bytesOf("x")));
  }
  f.settle();
  EXPECT_TRUE(f.net.connections.empty());
  EXPECT_TRUE(f.net.sockets.empty());
  EXPECT_EQ(f.br.tcpFlows().size(), 0u);
  EXPECT_EQ(f.br.udpFlows().size(), 0u);
  // 40000 refusals, still one line per protocol.
  EXPECT_EQ(f.log.kept.size(), 2u);
  // Runs on the same gateway after the flood, so anything the flood had used up would show here.
  EXPECT_TRUE(ordinaryTrafficWorks(f));
}

TEST(DestinationRulesGateway, allowed_exception_dials_and_names_still_resolve) {
  SharedGateway f;
  RuleOptions options;
  options.allow.push_back(rule("127.0.0.1/32:5432", true));
  // Replaces the rules the constructor set, before the first frame is fed.
  f.br.destinationRules = DestinationRules(options, true);

  f.feed(guestTCP(leaseIP, 40000, hostLoopback, 5432, 1000, 0, tcpflag::SYN));
  f.settle();
  // The /32 allow beats the default /8 deny, so the same SYN that is reset in the first gateway
  // test now reaches the host side.
  ASSERT_EQ(f.net.connections.size(), 1u);
  EXPECT_EQ(f.net.lastConnection().ip, hostLoopback);

  // DNS answers are not filtered: a name of the host's loopback resolves;
  // only connecting to it is refused.
  f.link.frames.clear();
  // The frames of the TCP attempt were cleared just before, so the single frame expected below can
  // only be the DNS answer.
  f.feed(guestDNS(dnsQuery({.name = "db.test"})));
  // The fake resolver answers when told to, so this has to follow the query; the assertion stops
  // the test if nothing asked for the name.
  ASSERT_TRUE(f.resolver.answer("db.test", FakeResolver::found({"127.0.0.1"})));
  f.settle();
  ASSERT_EQ(f.link.frames.size(), 1u);
  auto answer = readUdpFrame(f.link.take());
  ASSERT_TRUE(answer);
  // Bytes 6 and 7 of a DNS header hold the number of answers.
  EXPECT_EQ(be16(&answer->data[6]), 1);  // one answer record

  // Everything a guest ordinarily does still works with the rules on.
  EXPECT_TRUE(ordinaryTrafficWorks(f));
  // The dial to port 5432 above and one more made by ordinaryTrafficWorks; a change to what that
  // helper dials changes this number.
  EXPECT_EQ(f.net.connections.size(), 2u);
}

}  // namespace
}  // namespace nb
