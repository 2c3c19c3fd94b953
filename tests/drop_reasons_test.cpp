// Every check that refuses guest input counts its own reason: one case per
// reason, each fed to a fresh gateway after whatever setup it needs, and
// only that reason's counter may move. A reason with no case here fails the
// table test, so a new check cannot go unobserved.
#include "support/failing_allocator.hpp"  // this executable's operator new

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <functional>
#include <set>
#include <string_view>

#include "guests/port_forwards.hpp"
#include "tcp/tcp_flow.hpp"
#include "tcp/tcp_flows.hpp"
#include "tcp/tcp_limits.hpp"
#include "udp/udp_flows.hpp"
#include "packet/fragment.hpp"
#include "packet/reassembly.hpp"
#include "support/flood_bridge.hpp"
#include "support/icmp_frames.hpp"

namespace nb {
namespace {

using namespace test;
using namespace tcpflag;

constexpr IPv4 remote{192, 0, 2, 7};

// A frame with the Ethernet header of a guest frame and `body` behind it.
Bytes ethernetFrame(uint16_t etherType, Bytes body) {
  Bytes f(ethernetHeaderLen);
  writeEthernetHeader(f.data(), gatewayMAC, guestMAC, etherType);
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// A UDP frame to `remote`, its IPv4 header patched by `patch`.
Bytes patchedIPv4(const std::function<void(Bytes&)>& patch) {
  Bytes f = guestUDP(leaseIP, 999, remote, 7, bytesOf("payload"));
  patch(f);
  return f;
}

Bytes fragment(uint16_t id, uint16_t flagsAndOffset, Bytes payload) {
  return guestIPv4(leaseIP, remote, protoUDP, payload, id, flagsAndOffset);
}

Bytes dhcp(size_t len, bool goodCookie) {
  Bytes m = dhcpMessage();
  if (!goodCookie) m[236] = 0;
  m.resize(len);
  return guestDHCP(m);
}

Bytes dhcpOfType(uint8_t type) {
  Bytes m = dhcpMessage();
  dhcpAppendOption(m, 53, {type});
  return guestDHCP(m);
}

// The guest side of one established TCP flow to remote:80 from port 999.
struct GuestFlow {
  uint32_t next = 101;  // our next sequence number
  uint32_t theirs = 0;  // the gateway's next sequence number
  Bytes segment(uint8_t flags, ByteSpan data = {}, uint32_t seqOffset = 0) const {
    return guestTCP(leaseIP, 999, remote, 80, next + seqOffset, theirs, flags, data);
  }
};

GuestFlow establish(FloodBridge& f) {
  f.feed(guestTCP(leaseIP, 999, remote, 80, 100, 0, SYN));
  GuestFlow g;
  g.theirs = readTcpFrame(f.link.take())->seq + 1;
  f.net.lastConnection().accept();
  f.feed(g.segment(ACK));
  f.settle();
  return g;
}

// Sets `limits` and takes everything they let pass now.
void spend(GuestRate& rate, const RateLimits& limits) {
  rate.set(limits);
  for (RateDirection d : {RateDirection::ToGuest, RateDirection::FromGuest})
    if (size_t room = rate.room(d); room != SIZE_MAX) rate.take(d, room);
  for (uint64_t i = 0; i < limits.flows; ++i) rate.admitFlow();
}

using Step = std::function<void(FloodBridge&)>;

struct DropCase {
  Drop reason;
  // Brings the gateway to where the refused step is refused; may be empty.
  Step setup;
  // Feeds the frame (or lets the time pass) that is refused.
  Step refused;
};

std::vector<DropCase> dropCases() {
  auto feed = [](Bytes frame) -> Step { return [frame](FloodBridge& f) { f.feed(frame); }; };
  auto fill = [](size_t n, std::function<Bytes(size_t)> frame) -> Step {
    return [n, frame](FloodBridge& f) {
      for (size_t i = 0; i < n; ++i) f.feed(frame(i));
    };
  };
  // The flow of the TCP cases, set up by `established` and used by the
  // refused step.
  auto flow = std::make_shared<GuestFlow>();
  Step established = [flow](FloodBridge& f) { *flow = establish(f); };
  // The forwarded port of the UDP case, gone before its gateway.
  auto forwards = std::make_shared<std::unique_ptr<PortForwards>>();
  const HostPeer clientPeer{boost::asio::ip::make_address("127.0.0.1"), 40000};
  Step denyRemote = [](FloodBridge& f) {
    RuleOptions rules;
    rules.deny.push_back({ipToU32(remote), 32, 0, 65535, false});
    f.br.destinationRules = DestinationRules(rules, false);
  };
  return {
      {Drop::EthernetTooShort, {}, feed(Bytes(13, 0))},
      {Drop::UnknownEtherType, {}, feed(ethernetFrame(0x86dd, Bytes(46, 0)))},
      {Drop::IPv4TooShort, {}, feed(ethernetFrame(etherTypeIPv4, Bytes(19, 0x45)))},
      {Drop::IPv4BadVersion, {}, feed(patchedIPv4([](Bytes& f) { f[14] = 0x65; }))},
      {Drop::IPv4BadHeaderLength, {}, feed(patchedIPv4([](Bytes& f) { f[14] = 0x44; }))},
      {Drop::IPv4BadTotalLength, {}, feed(patchedIPv4([](Bytes& f) { put16(&f[16], 19); }))},
      {Drop::IPv4Truncated, {},
       feed(patchedIPv4([](Bytes& f) { put16(&f[16], uint16_t(f.size() - 13)); }))},
      {Drop::IPv4UnknownProtocol, {}, feed(guestIPv4(leaseIP, remote, 99, Bytes(8, 0)))},
      {Drop::FragmentInvalid, {}, feed(fragment(1, 0x2000, Bytes(7, 1)))},
      {Drop::FragmentTableFull,
       fill(Reassembler::maxDatagrams, [](size_t i) { return fragment(uint16_t(i), 0x2000, Bytes(8, 1)); }),
       feed(fragment(999, 0x2000, Bytes(8, 1)))},
      {Drop::FragmentConflict, feed(fragment(1, 0x2000, Bytes(16, 1))),
       feed(fragment(1, 0x2001, Bytes(8, 2)))},
      {Drop::FragmentTimeout, feed(fragment(1, 0x2000, Bytes(8, 1))),
       [](FloodBridge& f) { f.advance(Reassembler::reassemblyTimeout); }},
      {Drop::UdpTooShort, {}, feed(guestIPv4(leaseIP, remote, protoUDP, Bytes(7, 0)))},
      {Drop::UdpBadLength, {},
       feed(patchedIPv4([](Bytes& f) { put16(&f[38], uint16_t(f.size() - 33)); }))},
      {Drop::ArpTooShort, {},
       feed([] {
         Bytes arp = guestARP({.target = gatewayIP});
         arp.pop_back();
         return arp;
       }())},
      {Drop::ArpNotRequest, {}, feed(guestARP({.target = gatewayIP, .operation = 2}))},
      {Drop::ArpForLease, {}, feed(guestARP({.target = leaseIP}))},
      {Drop::IcmpTooShort, {}, feed(guestIPv4(leaseIP, gatewayIP, protoICMP, Bytes{8, 0, 0, 0}))},
      {Drop::IcmpNotEchoRequest, {}, feed(guestIPv4(leaseIP, gatewayIP, protoICMP, Bytes(8, 0)))},
      {Drop::IcmpNotForGateway, {},
       feed(guestIPv4(leaseIP, remote, protoICMP, Bytes{8, 0, 0, 0, 0, 1, 0, 1}))},
      {Drop::DhcpTooShort, {}, feed(dhcp(239, true))},
      {Drop::DhcpBadCookie, {}, feed(dhcp(300, false))},
      {Drop::DhcpRelease, {}, feed(dhcpOfType(7))},
      {Drop::DhcpDecline, {}, feed(dhcpOfType(4))},
      {Drop::DnsUnparsable, {}, feed(guestDNS(Bytes(12, 0)))},
      {Drop::DnsTooManyLookups, [](FloodBridge& f) { f.br.budget.pendingLookups = 0; },
       feed(guestDNS(dnsQuery({.name = "a.test"})))},
      {Drop::DnsResolverBusy, [](FloodBridge& f) { f.resolver.refuse = true; },
       feed(guestDNS(dnsQuery({.name = "a.test"})))},
      {Drop::DnsNotAQuery, [](FloodBridge& f) { f.br.dnsAll = true; },
       feed(guestDNS(dnsQuery({.name = "a.test", .flags = 0x81})))},
      {Drop::UdpDialFailed, [](FloodBridge& f) { f.net.refuseSockets = true; },
       feed(guestUDP(leaseIP, 999, remote, 7, bytesOf("x")))},
      // Every socket of the guest's share is held by TCP: no UDP flow to
      // make way.
      {Drop::UdpFlowLimit,
       [](FloodBridge& f) {
         f.br.budget.hostSockets = 1;
         f.feed(guestTCP(leaseIP, 999, remote, 80, 1, 0, SYN));
       },
       feed(guestUDP(leaseIP, 1, IPv4{192, 0, 2, 200}, 7, {}))},
      {Drop::UdpEvicted,
       [](FloodBridge& f) {
         f.br.budget.hostSockets = 2;  // room for one UDP flow
         f.feed(guestUDP(leaseIP, 1, remote, 7, {}));
       },
       feed(guestUDP(leaseIP, 2, remote, 7, {}))},
      {Drop::TcpGuestShare, [](FloodBridge& f) { f.br.budget.hostSockets = 0; },
       feed(guestTCP(leaseIP, 999, remote, 80, 1, 0, SYN))},
      {Drop::UdpHostQueueFull,
       [](FloodBridge& f) {
         f.feed(guestUDP(leaseIP, 999, remote, 7, bytesOf("a")));
         f.net.lastSocket().sendError = boost::asio::error::would_block;
       },
       feed(guestUDP(leaseIP, 999, remote, 7, bytesOf("b")))},
      {Drop::UdpSendFailed,
       [](FloodBridge& f) {
         f.feed(guestUDP(leaseIP, 999, remote, 7, bytesOf("a")));
         f.net.lastSocket().sendError = boost::asio::error::connection_refused;
       },
       feed(guestUDP(leaseIP, 999, remote, 7, bytesOf("b")))},
      {Drop::UdpReplyTooLarge, [](FloodBridge& f) { f.feed(guestUDP(leaseIP, 999, remote, 7, {})); },
       [](FloodBridge& f) {
         f.net.lastSocket().deliver(Bytes(maxUdpDataLen + 1, 'x'), remote, 7);
         f.settle();
       }},
      {Drop::TcpTooShort, {}, feed(guestIPv4(leaseIP, remote, protoTCP, Bytes(19, 0)))},
      {Drop::TcpBadHeaderLength, {},
       [](FloodBridge& f) {
         Bytes frame = guestTCP(leaseIP, 999, remote, 80, 1, 0, SYN);
         frame[46] = 0x40;  // a 16-byte header
         f.feed(frame);
       }},
      {Drop::TcpNoFlow, {}, feed(guestTCP(leaseIP, 999, remote, 80, 1, 1, ACK))},
      {Drop::TcpOutOfWindow, established,
       [flow](FloodBridge& f) {
         f.feed(flow->segment(PSH | ACK, bytesOf("beyond the window"), tcplimit::maxWindow));
       }},
      // The host takes nothing: the guest, ignoring our window, sends
      // until the buffer is full and then one segment more.
      {Drop::TcpBufferFull,
       [flow](FloodBridge& f) {
         *flow = establish(f);
         f.net.lastConnection().holdWrites = true;
         Bytes chunk(4096, 'u');
         for (size_t at = 0; at < tcplimit::hostWriteBuffer; at += chunk.size()) {
           f.feed(flow->segment(ACK, chunk, uint32_t(at)));
         }
       },
       [flow](FloodBridge& f) {
         f.feed(flow->segment(ACK, Bytes(4096, 'u'), uint32_t(tcplimit::hostWriteBuffer)));
       }},
      {Drop::TcpFlowLimit,
       fill(tcplimit::maxDialling,
            [](size_t i) { return guestTCP(leaseIP, uint16_t(2000 + i), remote, 80, 1, 0, SYN); }),
       feed(guestTCP(leaseIP, 999, remote, 80, 1, 0, SYN))},
      {Drop::LinkQueueFull, [](FloodBridge& f) { f.link.full = true; },
       feed(guestARP({.target = gatewayIP}))},
      {Drop::TcpNoSocket, [](FloodBridge& f) { f.net.refuseSockets = true; },
       feed(guestTCP(leaseIP, 999, remote, 80, 1, 0, SYN))},
      {Drop::TcpRefusedByRule, denyRemote, feed(guestTCP(leaseIP, 999, remote, 80, 1, 0, SYN))},
      {Drop::UdpRefusedByRule, denyRemote, feed(guestUDP(leaseIP, 999, remote, 7, bytesOf("x")))},
      {Drop::TcpToGateway, {}, feed(guestTCP(leaseIP, 999, gatewayIP, 53, 1, 0, SYN))},
      {Drop::UdpToGateway, {}, feed(guestUDP(leaseIP, 999, gatewayIP, 123, bytesOf("x")))},
      {Drop::IcmpRefusedByRule, [denyRemote](FloodBridge& f) { f.br.ping = true; denyRemote(f); },
       feed(guestEcho({.dst = remote}))},
      {Drop::IcmpEchoHostRefused,
       [](FloodBridge& f) {
         f.br.ping = true;
         f.net.refuseEcho = boost::asio::error::access_denied;
       },
       feed(guestEcho({.dst = remote}))},
      {Drop::IcmpEchoNoSocket,
       [](FloodBridge& f) {
         f.br.ping = true;
         f.net.refuseSockets = true;
       },
       feed(guestEcho({.dst = remote}))},
      {Drop::IcmpEchoSendFailed,
       [](FloodBridge& f) {
         f.br.ping = true;
         f.feed(guestEcho({.dst = remote}));
         f.net.lastEcho().sendError = boost::asio::error::would_block;
       },
       feed(guestEcho({.dst = remote}))},
      {Drop::IcmpEchoLimit,
       [](FloodBridge& f) {
         f.br.ping = true;
         f.br.budget.hostSockets = 7;  // no room for an echo socket
       },
       feed(guestEcho({.dst = remote}))},
      {Drop::IcmpEchoEvicted,
       [](FloodBridge& f) {
         f.br.ping = true;
         f.br.budget.hostSockets = 8;  // room for one
         f.feed(guestEcho({.dst = remote, .identifier = 1}));
       },
       feed(guestEcho({.dst = remote, .identifier = 2}))},
      // No guest frame yet: a forwarded port's client finds no MAC to send to.
      {Drop::GuestMacUnknown, {},
       [](FloodBridge& f) {
         std::string error;
         PortForwards forwards(f.io, f.net, [&f]() -> Guest& { return f.br; },
                               {*parseForwardedPort("udp:5353:53", error)});
         ASSERT_EQ(forwards.open(), "");
         f.net.udpPorts.ports.at(0)->deliver(bytesOf("x"), {boost::asio::ip::make_address("127.0.0.1"), 40000});
         f.settle();
       }},
      // A budget with no room: the guest's own, then the gateway's.
      {Drop::GuestMemoryFull,
       [flow](FloodBridge& f) {
         *flow = establish(f);
         f.br.memory.join(nullptr, 0);
       },
       [flow](FloodBridge& f) { f.feed(flow->segment(PSH | ACK, bytesOf("no room"))); }},
      {Drop::GatewayMemoryFull,
       [flow](FloodBridge& f) {
         *flow = establish(f);
         static MemoryPool empty(0);
         f.br.memory.join(&empty, SIZE_MAX);
       },
       [flow](FloodBridge& f) { f.feed(flow->segment(PSH | ACK, bytesOf("no room"))); }},
      {Drop::OutOfMemory, {},
       [](FloodBridge& f) {
         failNextAllocation(sizeof(TcpFlow));
         f.feed(guestTCP(leaseIP, 999, remote, 80, 1, 0, SYN));
       }},
      // Single bytes after a gap, every other one: each a range of its own.
      {Drop::TcpHeldRangesFull,
       [flow](FloodBridge& f) {
         *flow = establish(f);
         for (uint32_t i = 1; i <= tcplimit::maxHeldRanges; ++i)
           f.feed(flow->segment(ACK, bytesOf("x"), 2 * i));
       },
       [flow](FloodBridge& f) {
         f.feed(flow->segment(ACK, bytesOf("x"), 2 * (tcplimit::maxHeldRanges + 1)));
       }},
      // The guest answers every probe of its closed window, and takes
      // nothing.
      {Drop::TcpGuestStalled,
       [flow](FloodBridge& f) {
         *flow = establish(f);
         f.feed(guestTCP(leaseIP, 999, remote, 80, flow->next, flow->theirs, ACK, {}, 0));
         f.net.lastConnection().deliver(bytesOf("abc"));
       },
       [flow](FloodBridge& f) {
         for (Duration t{}; t <= tcplimit::guestStallLimit + tcplimit::idleTick; t += 1s) {
           f.advance(1s);
           if (f.br.tcpFlows().size() == 0) break;
           f.feed(guestTCP(leaseIP, 999, remote, 80, flow->next, flow->theirs, ACK, {}, 0));
         }
       }},
      {Drop::TcpForwardedShare, [](FloodBridge& f) { f.br.budget.forwardedSockets = 0; },
       [](FloodBridge& f) {
         auto client = std::make_shared<FakeConnection>(f.io, IPv4{}, 5000, nullptr);
         f.br.tcpFlows().connectForwarded(FlowKey{leaseIP, 80, gatewayIP, 49152},
                                          std::make_unique<FakeHostStream>(client), "client");
       }},
      // -connect-first: the guest repeats its SYN before the dial is over.
      {Drop::TcpSynWhileDialling,
       [](FloodBridge& f) {
         f.br.connectFirst = true;
         f.feed(guestTCP(leaseIP, 999, remote, 80, 100, 0, SYN));
       },
       feed(guestTCP(leaseIP, 999, remote, 80, 100, 0, SYN))},
      // -tcp-idle: a guest at its share of sockets opens one more flow.
      {Drop::TcpEvicted,
       [flow](FloodBridge& f) {
         f.br.tcpFlows().setIdleLimit(2h);
         *flow = establish(f);
         f.br.budget.hostSockets = 1;
       },
       [](FloodBridge& f) {
         f.feed(guestTCP(leaseIP, 1000, remote, 80, 100, 0, SYN));
         f.net.lastConnection().accept();
       }},
      // A forwarded UDP port's client sends while the link is congested,
      // one datagram more than its flow holds.
      {Drop::UdpForwardedQueueFull,
       [forwards, clientPeer](FloodBridge& f) {
         std::string error;
         *forwards = std::make_unique<PortForwards>(f.io, f.net, [&f]() -> Guest& { return f.br; },
                                                    std::vector{*parseForwardedPort("udp:5353:53", error)});
         EXPECT_EQ((*forwards)->open(), "");
         f.feed(guestUDP(leaseIP, 53, remote, 7, {}));  // the guest's MAC is known
         f.link.congestedFlag = true;
         for (size_t i = 0; i < forwardedClientQueue; ++i)
           f.net.udpPorts.ports.at(0)->deliver(bytesOf("q"), clientPeer);
         f.settle();
       },
       [forwards, clientPeer](FloodBridge& f) {
         f.net.udpPorts.ports.at(0)->deliver(bytesOf("q"), clientPeer);
         f.settle();
         forwards->reset();
       }},
      // The guest's rate spent: a host read put off, bytes beyond the
      // window not taken, a datagram or an echo dropped, a new flow refused.
      {Drop::TcpRateToGuest,
       [flow](FloodBridge& f) {
         *flow = establish(f);
         spend(f.br.rate, {.toGuest = minGuestRate});
       },
       [](FloodBridge& f) { f.net.lastConnection().deliver(bytesOf("no rate")); }},
      // Spent before the SYN-ACK: its window, the promise kept whatever the
      // rate, is nothing.
      {Drop::TcpRateFromGuest,
       [flow](FloodBridge& f) {
         spend(f.br.rate, {.fromGuest = minGuestRate});
         *flow = establish(f);
       },
       [flow](FloodBridge& f) { f.feed(flow->segment(PSH | ACK, bytesOf("no rate"))); }},
      {Drop::UdpRateToGuest,
       [](FloodBridge& f) {
         f.feed(guestUDP(leaseIP, 999, remote, 7, {}));
         spend(f.br.rate, {.toGuest = minGuestRate});
       },
       [](FloodBridge& f) {
         f.net.lastSocket().deliver(bytesOf("no rate"), remote, 7);
         f.settle();
       }},
      {Drop::UdpRateFromGuest, [](FloodBridge& f) { spend(f.br.rate, {.fromGuest = minGuestRate}); },
       feed(guestUDP(leaseIP, 999, remote, 7, bytesOf("no rate")))},
      {Drop::IcmpEchoRate,
       [](FloodBridge& f) {
         f.br.ping = true;
         spend(f.br.rate, {.fromGuest = minGuestRate});
       },
       feed(guestEcho({.dst = remote}))},
      {Drop::TcpFlowRate, [](FloodBridge& f) { spend(f.br.rate, {.flows = 1}); },
       feed(guestTCP(leaseIP, 999, remote, 80, 1, 0, SYN))},
      {Drop::UdpFlowRate, [](FloodBridge& f) { spend(f.br.rate, {.flows = 1}); },
       feed(guestUDP(leaseIP, 999, remote, 7, bytesOf("x")))},
      {Drop::IcmpEchoFlowRate,
       [](FloodBridge& f) {
         f.br.ping = true;
         spend(f.br.rate, {.flows = 1});
       },
       feed(guestEcho({.dst = remote}))},
  };
}

TEST(DropReasons, each_check_counts_its_own_reason_and_nothing_else) {
  std::set<Drop> covered;
  for (const DropCase& c : dropCases()) {
    SCOPED_TRACE(std::string(dropName(c.reason)));
    FloodBridge f;
    if (c.setup) c.setup(f);
    f.settle();
    DropCounters before = f.br.drops;
    c.refused(f);
    f.settle();
    for (size_t d = 0; d < size_t(Drop::Count); ++d) {
      uint64_t expected = before[Drop(d)] + (Drop(d) == c.reason ? 1 : 0);
      EXPECT_EQ(f.br.drops[Drop(d)], expected) << "counter " << dropName(Drop(d));
    }
    covered.insert(c.reason);
  }
  for (size_t d = 0; d < size_t(Drop::Count); ++d) {
    EXPECT_TRUE(covered.count(Drop(d))) << "no case for " << dropName(Drop(d));
  }
}

// A reason's name is its series in /metrics and its word in the log: two
// reasons with one name would read as one.
TEST(DropReasons, two_reasons_never_share_a_name) {
  std::set<std::string_view> names;
  for (size_t d = 0; d < size_t(Drop::Count); ++d) {
    std::string_view name = dropName(Drop(d));
    EXPECT_NE(name, "unknown") << "reason " << d;
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-"), name.npos) << name;
    EXPECT_TRUE(names.insert(name).second) << "twice: " << name;
  }
}

// The bounds, which the log reports as they are reached, and no reason
// else: a malformed frame is never worth a log line.
TEST(DropReasons, the_bounds_and_only_they_are_limits) {
  const std::set<std::string_view> limits{
      "fragment-table-full",  "dns-too-many-lookups", "dns-resolver-busy",
      "udp-flow-limit",       "tcp-buffer-full",      "tcp-flow-limit",
      "link-queue-full",      "tcp-no-socket",        "tcp-guest-share",
      "udp-evicted",          "icmp-echo-no-socket",  "icmp-echo-limit",
      "icmp-echo-evicted",    "guest-memory-full",    "gateway-memory-full",
      "out-of-memory",        "tcp-held-ranges-full", "tcp-guest-stalled",
      "tcp-forwarded-share",  "udp-forwarded-queue-full", "tcp-rate-to-guest",
      "tcp-rate-from-guest",  "udp-rate-to-guest",    "udp-rate-from-guest",
      "icmp-echo-rate",       "tcp-flow-rate",        "udp-flow-rate",
      "icmp-echo-flow-rate",  "tcp-evicted"};
  size_t found = 0;
  for (size_t d = 0; d < size_t(Drop::Count); ++d) {
    bool listed = limits.count(dropName(Drop(d))) == 1;
    EXPECT_EQ(isLimit(Drop(d)), listed) << dropName(Drop(d));
    found += listed;
  }
  EXPECT_EQ(found, limits.size());
}

// A flood hits a bound thousands of times a second; the log says so once a
// second per kind, with the number held back, and never for a malformed
// frame.
TEST(DropReasons, limits_are_logged_at_most_once_a_second_per_kind) {
  FloodBridge f;
  f.link.full = true;
  for (int i = 0; i < 1000; ++i) f.feed(guestARP({.target = gatewayIP}));
  for (int i = 0; i < 1000; ++i) f.feed(Bytes(5, 0));
  f.net.refuseSockets = true;
  // Each refused SYN also loses its SYN-ACK and RST-ACK to the full link.
  for (int i = 0; i < 1000; ++i) f.feed(guestTCP(leaseIP, uint16_t(1000 + i), remote, 80, 1, 0, SYN));
  EXPECT_EQ(f.log.kept, (std::vector<std::string>{"limit reached: link-queue-full",
                                                  "limit reached: tcp-no-socket"}));

  f.advance(999ms);
  f.feed(guestARP({.target = gatewayIP}));
  EXPECT_EQ(f.log.kept.size(), 2u);
  f.advance(1ms);
  f.feed(guestARP({.target = gatewayIP}));
  ASSERT_EQ(f.log.kept.size(), 3u);
  EXPECT_EQ(f.log.kept.back(), "limit reached: link-queue-full (3000 more since the last report)");
  EXPECT_EQ(f.br.drops[Drop::LinkQueueFull], 3002u);
}

}  // namespace
}  // namespace nb
