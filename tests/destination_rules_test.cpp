// Destination rules: the -deny/-allow syntax, longest-prefix matching with
// allow winning ties, the default deny list with the host's own addresses,
// and the gateway refusing a destination (or a flow to its own address)
// before any host socket exists for it.
#include <gtest/gtest.h>

#include "config/destination_rules.hpp"
#include "tcp/tcp_flows.hpp"
#include "udp/udp_flows.hpp"
#include "support/flood_bridge.hpp"

namespace nb {
namespace {

using namespace test;

// Parses one rule that a test relies on being valid. A parse problem is recorded as a failure
// naming the text, but the test carries on with whatever the parser left in r, so a later mismatch
// may only be a consequence of the first one.
DestinationRule rule(std::string_view text, bool allow = false) {
  DestinationRule r;
  auto problem = parseDestinationRule(text, allow, r);
  EXPECT_FALSE(problem) << text << ": " << problem.value_or("");
  return r;
}

TEST(DestinationRuleSyntax, accepted_forms_read_back_in_canonical_form) {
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
      {"0.0.0.0/0:25/tcp", "0.0.0.0/0:25/tcp"},
      {"10.0.0.0/8:53/udp", "10.0.0.0/8:53/udp"},
      {"10.0.0.0/8:0-65535/udp", "10.0.0.0/8:0-65535/udp"},
  };
  for (const auto& c : cases) EXPECT_EQ(rule(c.text).text(), c.canonical) << c.text;
}

TEST(DestinationRuleSyntax, refused_forms_name_the_problem) {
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
      {"10.0.0.0/8:25/sctp", "not a protocol"},
      {"10.0.0.0/8:25/", "not a protocol"},
      {"10.0.0.0/8:25/TCP", "not a protocol"},
      {"10.0.0.0/8/tcp", "prefix length"},
      {"10.0.0.0/8:/tcp", "port"},
  };
  for (const auto& c : cases) {
    DestinationRule r;
    // The allow flag is false throughout, so what is tested here is the syntax of a deny rule.
    auto problem = parseDestinationRule(c.text, false, r);
    // This has to be an ASSERT: the next check dereferences problem, which is empty when the text
    // was accepted.
    ASSERT_TRUE(problem) << c.text;
    EXPECT_NE(problem->find(c.mentions), std::string::npos) << c.text << ": " << *problem;
  }
}

// One row of the matching tables: the rules to build, the flow to try and the expected verdict.
// The field order matters because the rows are filled in by position. The protocol comes last with
// a default, so rows about TCP leave it out and UDP rows just append it.
struct MatchCase {
  std::string name;
  std::vector<std::string> deny, allow;
  bool denyNone = false;
  bool shared = false;
  IPv4 ip;
  uint16_t port;
  bool refused;
  FlowProtocol protocol = FlowProtocol::Tcp;
};

// Builds the rules from the row's texts exactly as options would carry them, then asks for one
// verdict. The shared flag goes to the constructor apart from the options, since it decides
// whether the default deny list is added to the row's own rules.
bool refusedBy(const MatchCase& c) {
  RuleOptions options;
  for (const auto& d : c.deny) options.deny.push_back(rule(d, false));
  for (const auto& a : c.allow) options.allow.push_back(rule(a, true));
  options.denyNone = c.denyNone;
  return DestinationRules(options, c.shared).refuses(c.protocol, c.ip, c.port);
}

// Shortens the table rows below, where it stands as the optional last field.
constexpr FlowProtocol udp = FlowProtocol::Udp;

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
      {"default: private networks", {}, {}, false, true, lan, 80, true},
      {"default with an allowed service", {}, {"127.0.0.1/32:5432"}, false, true, loopback, 5432, false},
      {"default with an allowed service, other port", {}, {"127.0.0.1/32:5432"}, false, true, loopback, 22, true},
      {"default: an allowed private network", {}, {"192.168.0.0/16"}, false, true, lan, 80, false},
      {"default plus a deny", {"192.0.2.0/24"}, {}, false, true, remote, 80, true},
      {"-deny none: no default", {}, {}, true, true, loopback, 5432, false},
      {"-deny none beside a rule", {"192.168.0.0/16"}, {}, true, true, lan, 80, true},
      {"-deny none beside a rule, default gone", {"192.168.0.0/16"}, {}, true, true, metadata, 80, false},
      // A protocol narrows a rule to it.
      {"tcp rule, tcp flow", {"192.0.2.0/24:53/tcp"}, {}, false, false, remote, 53, true},
      {"tcp rule, udp flow", {"192.0.2.0/24:53/tcp"}, {}, false, false, remote, 53, false, udp},
      {"udp rule, udp flow", {"192.0.2.0/24:53/udp"}, {}, false, false, remote, 53, true, udp},
      {"udp rule, tcp flow", {"192.0.2.0/24:53/udp"}, {}, false, false, remote, 53, false},
      {"udp allow leaves tcp denied", {"192.0.2.0/24"}, {"192.0.2.0/24:53/udp"}, false, false, remote, 53, true},
      {"udp allow lets udp through", {"192.0.2.0/24"}, {"192.0.2.0/24:53/udp"}, false, false, remote, 53, false, udp},
  };
  for (const auto& c : cases) EXPECT_EQ(refusedBy(c), c.refused) << c.name;
}

// Each range of the default list from its first address to its last, and
// the addresses just outside it that no other entry covers.
TEST(DestinationRules, shared_default_list_refuses_each_range_edge_to_edge) {
  struct Range {
    std::string name;
    IPv4 first, last;
    std::vector<IPv4> outside;  // neighbours no other entry covers: allowed
  } ranges[] = {
      {"127.0.0.0/8", {127, 0, 0, 0}, {127, 255, 255, 255}, {{126, 255, 255, 255}, {128, 0, 0, 0}}},
      {"0.0.0.0/8", {0, 0, 0, 0}, {0, 255, 255, 255}, {{1, 0, 0, 0}}},
      {"169.254.0.0/16", {169, 254, 0, 0}, {169, 254, 255, 255}, {{169, 253, 255, 255}, {169, 255, 0, 0}}},
      {"224.0.0.0/4", {224, 0, 0, 0}, {239, 255, 255, 255}, {{223, 255, 255, 255}}},
      {"10.0.0.0/8", {10, 0, 0, 0}, {10, 255, 255, 255}, {{9, 255, 255, 255}, {11, 0, 0, 0}}},
      {"172.16.0.0/12", {172, 16, 0, 0}, {172, 31, 255, 255}, {{172, 15, 255, 255}, {172, 32, 0, 0}}},
      {"192.168.0.0/16", {192, 168, 0, 0}, {192, 168, 255, 255}, {{192, 167, 255, 255}, {192, 169, 0, 0}}},
      {"100.64.0.0/10", {100, 64, 0, 0}, {100, 127, 255, 255}, {{100, 63, 255, 255}, {100, 128, 0, 0}}},
      {"192.0.0.0/24", {192, 0, 0, 0}, {192, 0, 0, 255}, {{191, 255, 255, 255}, {192, 0, 1, 0}}},
      {"240.0.0.0/4", {240, 0, 0, 0}, {255, 255, 255, 254}, {}},
      {"255.255.255.255/32", {255, 255, 255, 255}, {255, 255, 255, 255}, {}},
  };
  // No host addresses are assigned to these rules, so the fixed list alone decides each verdict.
  DestinationRules rules({}, true);
  for (const Range& r : ranges) {
    for (FlowProtocol p : {FlowProtocol::Tcp, udp}) {
      SCOPED_TRACE(r.name + (p == udp ? " udp" : " tcp"));
      // Port 443 keeps the mail rule out of the result. With TCP port 25 the outside addresses
      // would be refused too, and the neighbour checks could not tell where a range ends.
      EXPECT_TRUE(rules.refuses(p, r.first, 443));
      EXPECT_TRUE(rules.refuses(p, r.last, 443));
      for (const IPv4& ip : r.outside) EXPECT_FALSE(rules.refuses(p, ip, 443)) << ipText(ip);
    }
  }
}

// Mail: TCP port 25 to anywhere, as clouds refuse it; other ports, and UDP
// to port 25, are not mail.
TEST(DestinationRules, shared_default_list_refuses_mail_to_anywhere_and_allow_reopens_it) {
  const IPv4 remote{198, 51, 100, 7};
  MatchCase cases[] = {
      {"tcp 25", {}, {}, false, true, remote, 25, true},
      {"tcp 24", {}, {}, false, true, remote, 24, false},
      {"tcp 26", {}, {}, false, true, remote, 26, false},
      {"tcp 587 (submission)", {}, {}, false, true, remote, 587, false},
      {"udp 25", {}, {}, false, true, remote, 25, false, udp},
      {"not shared: no mail rule", {}, {}, false, false, remote, 25, false},
      {"-deny none", {}, {}, true, true, remote, 25, false},
      {"allowed everywhere", {}, {"0.0.0.0/0:25"}, false, true, remote, 25, false},
      {"allowed to one relay", {}, {"198.51.100.7/32:25"}, false, true, remote, 25, false},
      {"allowed to another relay", {}, {"198.51.100.8/32:25"}, false, true, remote, 25, true},
      {"a private relay stays refused", {}, {"0.0.0.0/0:25"}, false, true, IPv4{10, 1, 2, 3}, 25, true},
  };
  for (const auto& c : cases) EXPECT_EQ(refusedBy(c), c.refused) << c.name;
}

// The set is brought into one normal form, so equal sets compare equal whatever order or repeats
// they arrive in. That is what lets assign report whether anything changed.
TEST(DestinationRules, host_addresses_are_kept_sorted_once_each_without_loopback) {
  HostAddresses host;
  EXPECT_EQ(host.text(), "none");
  EXPECT_TRUE(host.assign({{198, 51, 100, 3}, {192, 0, 2, 1}, {127, 0, 0, 1}, {192, 0, 2, 1}}));
  EXPECT_EQ(host.text(), "192.0.2.1, 198.51.100.3");
  EXPECT_FALSE(host.contains({127, 0, 0, 1}));
  EXPECT_FALSE(host.assign({{192, 0, 2, 1}, {198, 51, 100, 3}})) << "the same set is no change";
  // An empty list replaces the old set like any other and counts as a change here, because two
  // addresses were held before.
  EXPECT_TRUE(host.assign({}));
  EXPECT_TRUE(host.empty());
}

// The host's addresses, as its interfaces hold them now, are a /32 deny
// rule each: the host's services, the gateway's own listener and forwarded
// ports on a LAN or public address are out of a guest's reach.
TEST(DestinationRules, host_addresses_refused_as_they_change_and_only_a_32_allow_opens_one) {
  // The two neighbours of the host's own LAN address play different parts: .2 is another machine
  // that must stay reachable, while .255 is handed in as one of the host's addresses. The address
  // named added is unknown to the rules until the second assignment.
  const IPv4 lanAddress{192, 0, 2, 1}, lanNeighbour{192, 0, 2, 2}, publicAddress{198, 51, 100, 3},
      lanBroadcast{192, 0, 2, 255}, added{203, 0, 113, 5};
  auto rulesWith = [](std::vector<std::string> allow) {
    RuleOptions options;
    for (const auto& a : allow) options.allow.push_back(rule(a, true));
    return DestinationRules(options, true);
  };
  DestinationRules rules = rulesWith({"192.0.2.0/24", "127.0.0.0/8"});
  // The pointer is null when the default list is off, so it is checked before it is used.
  ASSERT_TRUE(rules.hostAddresses());
  rules.hostAddresses()->assign({lanAddress, lanBroadcast, publicAddress, {127, 0, 0, 1}});
  // Copies (each guest holds one) read the same set.
  const DestinationRules guestCopy = rules;
  for (FlowProtocol p : {FlowProtocol::Tcp, udp}) {
    // A host address is refused at any port and for both protocols. The ports tried here are a low
    // one, one in the middle and the highest possible.
    for (uint16_t port : {uint16_t(22), uint16_t(8765), uint16_t(65535)}) {
      EXPECT_TRUE(guestCopy.refuses(p, lanAddress, port)) << "despite -allow 192.0.2.0/24";
      EXPECT_TRUE(guestCopy.refuses(p, lanBroadcast, port));
      EXPECT_TRUE(guestCopy.refuses(p, publicAddress, port));
    }
    EXPECT_FALSE(guestCopy.refuses(p, lanNeighbour, 22)) << "another machine, allowed";
    EXPECT_FALSE(guestCopy.refuses(p, added, 22));
    EXPECT_FALSE(guestCopy.refuses(p, {127, 0, 0, 1}, 22)) << "-allow 127.0.0.0/8 still opens it";
  }
  // The host gives up one address and takes another.
  rules.hostAddresses()->assign({lanAddress, added});
  // The copy was made before this second assignment and is const, yet its verdicts change. Copies
  // must go on sharing one set, since otherwise a guest's rules would keep refusing the address
  // the host gave up and miss the one it took.
  EXPECT_TRUE(guestCopy.refuses(FlowProtocol::Tcp, added, 80));
  EXPECT_FALSE(guestCopy.refuses(FlowProtocol::Tcp, publicAddress, 80));

  // A /32 allow ties with the host address's own /32 deny and so wins, but just for the ports it
  // names: 5432 opens and 5433 stays refused. Without a port, as in the next case, the whole
  // address opens for UDP as well.
  DestinationRules exception = rulesWith({"192.0.2.1/32:5432"});
  exception.hostAddresses()->assign({lanAddress});
  EXPECT_FALSE(exception.refuses(FlowProtocol::Tcp, lanAddress, 5432));
  EXPECT_TRUE(exception.refuses(FlowProtocol::Tcp, lanAddress, 5433));
  DestinationRules whole = rulesWith({"192.0.2.1"});
  whole.hostAddresses()->assign({lanAddress});
  EXPECT_FALSE(whole.refuses(udp, lanAddress, 9));

  // The host set exists only along with the default list. With -deny none, or on a gateway that is
  // not shared, hostAddresses() returns null, so callers must test the pointer before assigning.
  RuleOptions none;
  none.denyNone = true;
  EXPECT_EQ(DestinationRules(none, true).hostAddresses(), nullptr);
  EXPECT_EQ(DestinationRules({}, false).hostAddresses(), nullptr);
}

// The order is that in which text() prints the list, so a new default entry has to be added here
// at the same place. The closing words stand for the host set as a whole and are printed even
// while it holds no address.
const std::string defaultText =
    "127.0.0.0/8, 0.0.0.0/8, 169.254.0.0/16, 224.0.0.0/4, 10.0.0.0/8, 172.16.0.0/12, "
    "192.168.0.0/16, 100.64.0.0/10, 192.0.0.0/24, 240.0.0.0/4, 255.255.255.255/32, "
    "0.0.0.0/0:25/tcp, the host's addresses";

TEST(DestinationRules, default_list_applies_to_a_shared_gateway_only) {
  // Either argument alone is enough to make the gateway shared. Leaving out the second one gives
  // the same answer as passing 1.
  EXPECT_FALSE(gatewayShared(false));
  EXPECT_TRUE(gatewayShared(true));
  EXPECT_TRUE(gatewayShared(false, 2));
  EXPECT_FALSE(gatewayShared(false, 1));

  EXPECT_EQ(DestinationRules({}, true).text(), "deny " + defaultText);
  EXPECT_TRUE(DestinationRules({}, true).defaultApplies());
  EXPECT_TRUE(DestinationRules({}, false).empty());
  RuleOptions none;
  none.denyNone = true;
  EXPECT_TRUE(DestinationRules(none, true).empty());
  EXPECT_FALSE(DestinationRules(none, true).defaultApplies());
  RuleOptions allowOne;
  // The rule is parsed as an allow and pushed on the allow list. In the printed text the allows
  // follow the whole deny part after a semicolon.
  allowOne.allow.push_back(rule("127.0.0.1/32:5432", true));
  EXPECT_EQ(DestinationRules(allowOne, true).text(),
            "deny " + defaultText + "; allow 127.0.0.1/32:5432");
}

// --- The gateway -------------------------------------------------------------

constexpr IPv4 hostLoopback{127, 0, 0, 1};
constexpr IPv4 metadataIP{169, 254, 169, 254};

// A gateway with the default deny list on and no rules of its own. The rules are set in the
// constructor body, after the base has built the bridge and before a test can feed it a frame. Its
// host address set starts empty.
struct SharedGateway : FloodBridge {
  SharedGateway() { br.destinationRules = DestinationRules({}, true); }
};

// Feeds a guest SYN from port 40000 to ip:port; the gateway's one answer
// must be a RST-ACK from there, sent at once.
void expectSynRefused(FloodBridge& f, const IPv4& ip, uint16_t port) {
  // The sequence number 1000 matters to the check below: a SYN uses up one number, so the reset
  // must acknowledge 1001 for the guest's stack to accept it as the answer to its attempt.
  f.feed(guestTCP(leaseIP, 40000, ip, port, 1000, 0, tcpflag::SYN));
  f.settle();
  // The ASSERTs here end this helper but not the test that called it, so the caller's own checks
  // still run after a failure.
  ASSERT_EQ(f.link.frames.size(), 1u);
  // Taking the frame empties the list again, so the helper can be called several times in a row on
  // one bridge, each time expecting a single frame.
  auto rst = readTcpFrame(f.link.take());
  ASSERT_TRUE(rst);
  EXPECT_EQ(rst->flags, tcpflag::RST | tcpflag::ACK);
  EXPECT_EQ(rst->ack, 1001u);
  EXPECT_EQ(rst->src, ip);
  EXPECT_EQ(rst->srcPort, port);
  EXPECT_EQ(rst->dstPort, 40000);
}

TEST(DestinationRulesGateway, refused_tcp_gets_rst_ack_at_once_and_no_host_socket) {
  SharedGateway f;
  expectSynRefused(f, hostLoopback, 5432);
  // No connection was opened on the host side and no flow entry is left behind; the drop counter
  // and the log line are the only traces of the refusal.
  EXPECT_TRUE(f.net.connections.empty());
  EXPECT_EQ(f.br.tcpFlows().size(), 0u);
  EXPECT_EQ(f.br.drops[Drop::TcpRefusedByRule], 1u);
  EXPECT_EQ(f.log.kept,
            (std::vector<std::string>{"refused TCP 10.0.0.1:40000 -> 127.0.0.1:5432 by -deny"}));
}

TEST(DestinationRulesGateway, refused_udp_dropped_without_a_host_socket) {
  SharedGateway f;
  // Three datagrams to the metadata address and one to a multicast group are all counted, which
  // makes 4. Only the first is logged, even though the fourth has another destination, because the
  // log limit is per protocol. Unlike TCP, the guest gets no answer at all.
  for (int i = 0; i < 3; ++i) f.feed(guestUDP(leaseIP, 5000, metadataIP, 80, bytesOf("GET")));
  f.feed(guestUDP(leaseIP, 5001, IPv4{224, 0, 0, 251}, 5353, bytesOf("mdns")));
  f.settle();
  EXPECT_TRUE(f.link.frames.empty());
  EXPECT_TRUE(f.net.sockets.empty());
  EXPECT_EQ(f.br.udpFlows().size(), 0u);
  EXPECT_EQ(f.br.drops[Drop::UdpRefusedByRule], 4u);
  EXPECT_EQ(f.log.kept,
            (std::vector<std::string>{"refused UDP 10.0.0.1:5000 -> 169.254.169.254:80 by -deny"}));
}

TEST(DestinationRulesGateway, refusals_logged_once_a_second_per_protocol_with_the_count_held_back) {
  SharedGateway f;
  // The clock stands still during the loop, so of 500 refusals per protocol one is logged and 499
  // are held back. The source port changes each time, which shows that the limit is not kept per
  // flow.
  for (uint16_t i = 0; i < 500; ++i) {
    f.feed(guestTCP(leaseIP, uint16_t(10000 + i), hostLoopback, 22, 1, 0, tcpflag::SYN));
    f.feed(guestUDP(leaseIP, uint16_t(10000 + i), hostLoopback, 123, bytesOf("q")));
  }
  EXPECT_EQ(f.log.kept.size(), 2u);
  // One millisecond short of the second, the next refusal is still held back and brings the held
  // count to 500. At exactly 1000 ms a refusal is logged again and reports those 500.
  f.advance(999ms);
  f.feed(guestTCP(leaseIP, 20000, hostLoopback, 22, 1, 0, tcpflag::SYN));
  EXPECT_EQ(f.log.kept.size(), 2u);
  f.advance(1ms);
  f.feed(guestTCP(leaseIP, 20001, hostLoopback, 22, 1, 0, tcpflag::SYN));
  ASSERT_EQ(f.log.kept.size(), 3u);
  EXPECT_EQ(f.log.kept.back(),
            "refused TCP 10.0.0.1:20001 -> 127.0.0.1:22 by -deny (500 more since the last report)");
  // The counters take in every refusal, logged or not: 500 from the loop and the two sent later
  // for TCP, 500 for UDP.
  EXPECT_EQ(f.br.drops[Drop::TcpRefusedByRule], 502u);
  EXPECT_EQ(f.br.drops[Drop::UdpRefusedByRule], 500u);
}

TEST(DestinationRulesGateway, refused_flood_leaves_no_state_and_ordinary_traffic_works) {
  SharedGateway f;
  for (uint32_t i = 0; i < 20000; ++i) {
    // The counter is spread over the second and third byte, so 20000 different loopback addresses
    // are tried. Anything remembered per destination or per source port would grow with them and
    // show up in the checks below.
    IPv4 local{127, uint8_t(i >> 8), uint8_t(i), 1};
    f.feed(guestTCP(leaseIP, uint16_t(1024 + i % 60000), local, 80, i, 0, tcpflag::SYN));
    f.feed(guestUDP(leaseIP, uint16_t(1024 + i % 60000), metadataIP, 80, bytesOf("x")));
  }
  f.settle();
  EXPECT_TRUE(f.net.connections.empty());
  EXPECT_TRUE(f.net.sockets.empty());
  EXPECT_EQ(f.br.tcpFlows().size(), 0u);
  EXPECT_EQ(f.br.udpFlows().size(), 0u);
  // One line per protocol, since the loop never advances the clock.
  EXPECT_EQ(f.log.kept.size(), 2u);
  EXPECT_TRUE(ordinaryTrafficWorks(f));
}

TEST(DestinationRulesGateway, allowed_exception_dials_and_names_still_resolve) {
  SharedGateway f;
  RuleOptions options;
  options.allow.push_back(rule("127.0.0.1/32:5432", true));
  // Replaces the rules set by the constructor before any frame is fed, so the first SYN already
  // meets the exception.
  f.br.destinationRules = DestinationRules(options, true);

  f.feed(guestTCP(leaseIP, 40000, hostLoopback, 5432, 1000, 0, tcpflag::SYN));
  f.settle();
  ASSERT_EQ(f.net.connections.size(), 1u);
  EXPECT_EQ(f.net.lastConnection().ip, hostLoopback);

  // DNS answers are not filtered: a name of the host's loopback resolves;
  // only connecting to it is refused.
  f.link.frames.clear();
  f.feed(guestDNS(dnsQuery({.name = "db.test"})));
  ASSERT_TRUE(f.resolver.answer("db.test", FakeResolver::found({"127.0.0.1"})));
  f.settle();
  ASSERT_EQ(f.link.frames.size(), 1u);
  auto answer = readUdpFrame(f.link.take());
  ASSERT_TRUE(answer);
  EXPECT_EQ(be16(&answer->data[6]), 1);  // one answer record

  // Everything a guest ordinarily does still works with the rules on.
  EXPECT_TRUE(ordinaryTrafficWorks(f));
  // The first dial is still in the list, so ordinary traffic has added exactly one connection.
  EXPECT_EQ(f.net.connections.size(), 2u);
}

TEST(DestinationRulesGateway, host_address_refused_until_the_host_gives_it_up) {
  SharedGateway f;
  const IPv4 hostAddress{198, 51, 100, 3};
  // The set is filled through the bridge's own rules object. The default list does not cover this
  // address, so the refusals that follow come from the host set alone.
  f.br.destinationRules.hostAddresses()->assign({hostAddress});
  expectSynRefused(f, hostAddress, 8765);
  f.feed(guestUDP(leaseIP, 40000, hostAddress, 123, bytesOf("q")));
  f.settle();
  EXPECT_TRUE(f.link.frames.empty());
  EXPECT_TRUE(f.net.connections.empty());
  EXPECT_TRUE(f.net.sockets.empty());
  EXPECT_EQ(f.br.drops[Drop::TcpRefusedByRule], 1u);
  EXPECT_EQ(f.br.drops[Drop::UdpRefusedByRule], 1u);

  // Emptying the set takes effect on the running bridge without new rules being installed. The SYN
  // after it comes from a fresh source port, and this time the gateway dials.
  f.br.destinationRules.hostAddresses()->assign({});
  f.feed(guestTCP(leaseIP, 40001, hostAddress, 8765, 1000, 0, tcpflag::SYN));
  f.settle();
  ASSERT_EQ(f.net.connections.size(), 1u);
  EXPECT_EQ(f.net.lastConnection().ip, hostAddress);
}

// --- The gateway's own address ------------------------------------------------

// Whatever the rules, a flow to 10.0.0.254 is never relayed: on the host's
// network that address may be a real machine (or a listener of the host
// itself), not this gateway.
TEST(GatewayAddress, tcp_gets_rst_ack_and_udp_is_dropped_in_every_configuration) {
  // The last configuration allows the gateway's address with a /32, the longest prefix there is.
  // That it is refused all the same shows that the check does not depend on the outcome of the
  // rules.
  RuleOptions none, allowGateway;
  none.denyNone = true;
  allowGateway.allow.push_back(rule("10.0.0.254/32", true));
  struct Case {
    std::string name;
    DestinationRules rules;
  } cases[] = {
      {"one guest on loopback: no rules", DestinationRules()},
      {"shared", DestinationRules({}, true)},
      {"shared, -deny none", DestinationRules(none, true)},
      {"shared, -allow 10.0.0.254", DestinationRules(allowGateway, true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new bridge for each configuration starts the counters, the log and its rate limit afresh,
    // so the exact counts below hold every time round.
    FloodBridge f;
    f.br.destinationRules = c.rules;
    for (uint16_t port : {uint16_t(53), uint16_t(80), uint16_t(49152)})
      expectSynRefused(f, gatewayIP, port);
    // UDP beside the gateway's services: NTP, DHCP's port from a port
    // other than the client's, anything else.
    f.feed(guestUDP(leaseIP, 5000, gatewayIP, 123, bytesOf("ntp")));
    // Port 67 alone does not make a datagram DHCP: this one comes from port 5000, so it is counted
    // as a drop like the other two.
    f.feed(guestUDP(leaseIP, 5000, gatewayIP, 67, bytesOf("not dhcp")));
    f.feed(guestUDP(leaseIP, 5001, gatewayIP, 9999, bytesOf("x")));
    f.settle();
    EXPECT_TRUE(f.link.frames.empty());
    EXPECT_TRUE(f.net.connections.empty());
    EXPECT_TRUE(f.net.sockets.empty());
    EXPECT_EQ(f.br.tcpFlows().size(), 0u);
    EXPECT_EQ(f.br.udpFlows().size(), 0u);
    EXPECT_EQ(f.br.drops[Drop::TcpToGateway], 3u);
    EXPECT_EQ(f.br.drops[Drop::UdpToGateway], 3u);
    EXPECT_EQ(f.br.drops[Drop::TcpRefusedByRule] + f.br.drops[Drop::UdpRefusedByRule], 0u);
    // Only the first refusal of each protocol appears, for ports 53 and 123; the clock has not
    // moved far enough for another line. The text blames the gateway's address and not -deny, so
    // nobody looks for a rule to change.
    EXPECT_EQ(f.log.kept,
              (std::vector<std::string>{
                  "refused TCP 10.0.0.1:40000 -> 10.0.0.254:53 (the gateway's own address serves "
                  "no such port)",
                  "refused UDP 10.0.0.1:5000 -> 10.0.0.254:123 (the gateway's own address serves "
                  "no such port)"}));
    // Its services still answer there, and the rest goes on.
    EXPECT_TRUE(ordinaryTrafficWorks(f));
  }
}

}  // namespace
}  // namespace nb
