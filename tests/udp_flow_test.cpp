#include <gtest/gtest.h>

#include "guests/port_forwards.hpp"
#include "udp/udp_flows.hpp"
#include "packet/fragment.hpp"
#include "support/fake_host_network.hpp"
#include "support/figures.hpp"
#include "support/guest_frames.hpp"
#include "support/guest_rig.hpp"
#include "support/guest_service_frames.hpp"
#include "support/received_frames.hpp"

namespace nb {
namespace {

using test::bytesOf;
using test::guestMAC;
using test::guestUDP;

constexpr IPv4 remoteIP{192, 0, 2, 7};

class UdpFlowTest : public ::testing::Test, public test::GuestRig<test::FakeHostNetwork> {
 protected:
  void guestSends(uint16_t guestPort, ByteSpan data, const IPv4& dst = remoteIP,
                  uint16_t dstPort = 9) {
    feed(guestUDP(leaseIP, guestPort, dst, dstPort, data));
  }
  bool flowOpen(uint16_t guestPort, const IPv4& dst = remoteIP, uint16_t dstPort = 9) {
    return br.udpFlows().contains(FlowKey{leaseIP, guestPort, dst, dstPort});
  }
  // Sockets are numbered in the order they were opened and stay in the list after closing, so a
  // test can still look at an ended flow's socket. A missing index throws and does not read past
  // the end.
  test::FakeUdpSocket& socket(size_t i) { return *net.sockets.at(i); }
};

TEST_F(UdpFlowTest, first_datagram_opens_a_socket_that_later_datagrams_reuse) {
  guestSends(999, bytesOf("one"));
  ASSERT_EQ(net.sockets.size(), 1u);
  EXPECT_EQ(socket(0).ip, remoteIP);
  EXPECT_EQ(socket(0).port, 9);
  EXPECT_TRUE(flowOpen(999));
  EXPECT_EQ((FlowKey{leaseIP, 999, remoteIP, 9}.text()), "10.0.0.1:999>192.0.2.7:9");

  guestSends(999, bytesOf("two"));
  // An empty datagram is still a datagram: it must be sent on, not taken for nothing to do.
  guestSends(999, {});
  ASSERT_EQ(net.sockets.size(), 1u);
  EXPECT_EQ(socket(0).sent, (std::vector<Bytes>{bytesOf("one"), bytesOf("two"), Bytes{}}));
  EXPECT_TRUE(log.lines.empty());
}

// Against the first datagram, each of the others changes one part of the key: the guest port, the
// destination port, then the destination address.
TEST_F(UdpFlowTest, each_guest_port_and_destination_gets_its_own_socket) {
  guestSends(999, bytesOf("a"));
  guestSends(998, bytesOf("b"));
  guestSends(999, bytesOf("c"), remoteIP, 10);
  guestSends(999, bytesOf("d"), IPv4{192, 0, 2, 8}, 9);
  ASSERT_EQ(net.sockets.size(), 4u);
  EXPECT_EQ(socket(0).sent, std::vector<Bytes>{bytesOf("a")});
  EXPECT_EQ(socket(1).sent, std::vector<Bytes>{bytesOf("b")});
  EXPECT_EQ(socket(2).port, 10);
  EXPECT_EQ(socket(3).ip, (IPv4{192, 0, 2, 8}));
  EXPECT_EQ(br.udpFlows().size(), 4u);
}

TEST_F(UdpFlowTest, reply_reaches_the_guest_from_the_remote_address_and_port) {
  struct Case {
    size_t dataLen;
    size_t frameLen;
  };
  // 100 bytes: 14 + 20 + 8 + 100; an empty reply is padded to the minimum.
  for (Case c : {Case{100, 142}, Case{0, 60}, Case{1472, 1514}}) {
    SCOPED_TRACE(c.dataLen);
    uint16_t guestPort = uint16_t(2000 + c.dataLen);
    guestSends(guestPort, bytesOf("ask"));
    Bytes reply(c.dataLen);
    for (size_t i = 0; i < reply.size(); ++i) reply[i] = uint8_t(i * 13 + 1);
    net.lastSocket().deliver(reply, remoteIP, 9);
    settle();

    Bytes frame = link.take();
    ASSERT_EQ(frame.size(), c.frameLen);
    auto u = test::readUdpFrame(frame);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->dstMAC, guestMAC);
    EXPECT_EQ(u->src, remoteIP);
    EXPECT_EQ(u->srcPort, 9);
    EXPECT_EQ(u->dst, leaseIP);
    EXPECT_EQ(u->dstPort, guestPort);
    EXPECT_EQ(u->data, reply);
    EXPECT_TRUE(u->checksumOK);
    EXPECT_TRUE(link.frames.empty());
  }
}

TEST_F(UdpFlowTest, replies_keep_their_order_across_wakeups) {
  guestSends(999, bytesOf("ask"));
  // More than one wake-up's worth, so the reader must come back for the rest.
  const int n = udpDatagramsPerWakeup * 3 + 5;
  for (int i = 0; i < n; ++i) net.lastSocket().deliver(Bytes{uint8_t(i)}, remoteIP, 9);
  settle();
  ASSERT_EQ(link.frames.size(), size_t(n));
  for (int i = 0; i < n; ++i) EXPECT_EQ(test::readUdpFrame(link.take())->data, Bytes{uint8_t(i)});
}

TEST_F(UdpFlowTest, largest_reply_arrives_whole_in_fragments) {
  guestSends(999, bytesOf("ask"));
  Bytes reply(maxUdpDataLen);
  for (size_t i = 0; i < reply.size(); ++i) reply[i] = uint8_t(i * 7 + i / 251);
  net.lastSocket().deliver(reply, remoteIP, 9);
  settle();
  EXPECT_EQ(link.frames.size(), fragmentCount(udpHeaderLen + reply.size()));

  // Put back together by a second bridge, as the guest would, and relayed
  // by it to its own host socket.
  test::GuestRig<test::FakeHostNetwork> guest;
  while (!link.frames.empty()) guest.feed(link.take());
  ASSERT_EQ(guest.net.sockets.size(), 1u);
  EXPECT_EQ(guest.net.lastSocket().port, 999);
  ASSERT_EQ(guest.net.lastSocket().sent.size(), 1u);
  EXPECT_TRUE(guest.net.lastSocket().sent[0] == reply);
}

TEST_F(UdpFlowTest, reply_from_a_source_without_ipv4_form_is_skipped) {
  guestSends(999, bytesOf("ask"));
  net.lastSocket().deliver(bytesOf("odd"), IPv4{}, 9);
  net.lastSocket().deliver(bytesOf("fine"), remoteIP, 9);
  settle();
  ASSERT_EQ(link.frames.size(), 1u);
  EXPECT_EQ(test::readUdpFrame(link.take())->data, bytesOf("fine"));
  EXPECT_TRUE(flowOpen(999));
}

// The second datagram, at 30 s, moves the deadline from 60 s to 90 s. The flow is still open at 89
// s and gone at 90 s, without a log line, because idling out is normal.
TEST_F(UdpFlowTest, idle_flow_ends_sixty_seconds_after_the_last_guest_datagram) {
  guestSends(999, bytesOf("a"));
  clock.advance(30s);
  guestSends(999, bytesOf("b"));
  clock.advance(59s);
  EXPECT_TRUE(flowOpen(999));
  EXPECT_FALSE(socket(0).closed);
  clock.advance(1s);
  EXPECT_FALSE(flowOpen(999));
  EXPECT_TRUE(socket(0).closed);
  EXPECT_TRUE(log.lines.empty());

  guestSends(999, bytesOf("c"));
  ASSERT_EQ(net.sockets.size(), 2u);
  EXPECT_EQ(socket(1).sent, std::vector<Bytes>{bytesOf("c")});
  EXPECT_TRUE(flowOpen(999));
}

TEST_F(UdpFlowTest, idle_flows_end_each_at_its_own_time) {
  guestSends(1001, bytesOf("a"));
  clock.advance(10s);
  guestSends(1002, bytesOf("b"));
  clock.advance(10s);
  guestSends(1001, bytesOf("a again"));  // 1001 is now the younger one
  clock.advance(49s);
  EXPECT_TRUE(flowOpen(1002));
  clock.advance(1s);
  EXPECT_TRUE(flowOpen(1001));
  EXPECT_FALSE(flowOpen(1002));
  clock.advance(9s);
  EXPECT_TRUE(flowOpen(1001));
  clock.advance(1s);
  EXPECT_FALSE(flowOpen(1001));
  EXPECT_EQ(net.openUdpSockets(), 0u);
}

TEST_F(UdpFlowTest, remote_traffic_does_not_keep_a_flow_alive) {
  guestSends(999, bytesOf("ask"));
  for (int i = 0; i < 6; ++i) {
    clock.advance(10s);
    if (flowOpen(999)) net.lastSocket().deliver(bytesOf("tick"), remoteIP, 9);
    settle();
  }
  EXPECT_FALSE(flowOpen(999));
  EXPECT_TRUE(socket(0).closed);
}

// -udp-idle: a stream the guest only receives (a server's push, a media
// stream) lasts while it flows, and any flow the time given.
TEST_F(UdpFlowTest, with_an_idle_time_given_replies_keep_a_flow_alive_and_it_ends_after_that_time) {
  br.udpFlows().setIdleLimit(2min);
  guestSends(999, bytesOf("subscribe"));
  for (int i = 0; i < 20; ++i) {
    clock.advance(30s);
    ASSERT_TRUE(flowOpen(999)) << i;
    net.lastSocket().deliver(bytesOf("update"), remoteIP, 9);
    settle();
  }
  EXPECT_EQ(link.frames.size(), 20u);
  // The stream stops: the flow ends the time given after the last reply.
  clock.advance(2min - 1ms);
  EXPECT_TRUE(flowOpen(999));
  clock.advance(1ms);
  EXPECT_FALSE(flowOpen(999));
  EXPECT_TRUE(socket(0).closed);

  // Without replies, the guest's own datagrams keep it for that time too.
  guestSends(1000, bytesOf("a"));
  clock.advance(119s);
  EXPECT_TRUE(flowOpen(1000));
  clock.advance(1s);
  EXPECT_FALSE(flowOpen(1000));
}

TEST_F(UdpFlowTest, receive_error_ends_the_flow_and_the_next_datagram_opens_a_new_one) {
  guestSends(999, bytesOf("a"));
  socket(0).fail(boost::asio::error::connection_refused);
  settle();
  EXPECT_FALSE(flowOpen(999));
  EXPECT_TRUE(socket(0).closed);
  EXPECT_TRUE(log.lines.empty());

  guestSends(999, bytesOf("b"));
  ASSERT_EQ(net.sockets.size(), 2u);
  EXPECT_EQ(socket(1).sent, std::vector<Bytes>{bytesOf("b")});
  // The ended flow's idle deadline does not end its successor early.
  clock.advance(59s);
  EXPECT_TRUE(flowOpen(999));
}

TEST_F(UdpFlowTest, failed_dial_is_logged_once_a_second_and_other_flows_go_on) {
  guestSends(999, bytesOf("before"));
  net.refuseUdp = make_error_code(boost::system::errc::too_many_files_open);
  std::string expected = "UDP dial failed 192.0.2.8:53535: " + net.refuseUdp.message();
  guestSends(998, bytesOf("x"), IPv4{192, 0, 2, 8}, 53535);
  guestSends(998, bytesOf("y"), IPv4{192, 0, 2, 8}, 53535);
  guestSends(997, bytesOf("z"), IPv4{192, 0, 2, 8}, 53535);
  EXPECT_EQ(log.lines, std::vector<std::string>{expected});
  clock.advance(1s);
  guestSends(998, bytesOf("w"), IPv4{192, 0, 2, 8}, 53535);
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           expected, expected + " (2 more since the last report)"}));
  EXPECT_EQ(br.drops[Drop::UdpDialFailed], 4u);
  EXPECT_EQ(br.udpFlows().size(), 1u);

  guestSends(999, bytesOf("after"));
  socket(0).deliver(bytesOf("reply"), remoteIP, 9);
  settle();
  EXPECT_EQ(socket(0).sent, (std::vector<Bytes>{bytesOf("before"), bytesOf("after")}));
  EXPECT_EQ(test::readUdpFrame(link.take())->data, bytesOf("reply"));

  net.refuseUdp = {};
  guestSends(998, bytesOf("z"), IPv4{192, 0, 2, 8}, 53535);
  EXPECT_EQ(net.sockets.size(), 2u);
}

// The lost datagram is not kept for a later try: once the error is cleared, the socket has sent
// "a" and "b" only.
TEST_F(UdpFlowTest, datagram_the_host_cannot_queue_is_lost_and_counted_but_the_flow_goes_on) {
  guestSends(999, bytesOf("a"));
  socket(0).sendError = boost::asio::error::would_block;
  guestSends(999, bytesOf("lost"));
  EXPECT_EQ(br.drops[Drop::UdpHostQueueFull], 1u);
  socket(0).sendError = {};
  guestSends(999, bytesOf("b"));
  EXPECT_EQ(socket(0).sent, (std::vector<Bytes>{bytesOf("a"), bytesOf("b")}));
  EXPECT_EQ(net.sockets.size(), 1u);
  EXPECT_TRUE(log.lines.empty());
}

TEST_F(UdpFlowTest, late_completions_of_an_ended_flow_leave_its_successor_alone) {
  guestSends(999, bytesOf("a"));
  clock.advance(60s);  // the first flow ends idle
  settle();
  guestSends(999, bytesOf("b"));
  ASSERT_EQ(net.sockets.size(), 2u);

  // Every wait the first socket was ever given now completes, both as
  // success and as failure: none of it may reach the second flow.
  for (auto& w : socket(0).allWaiters) {
    w({});
    w(boost::asio::error::connection_refused);
  }
  settle();
  EXPECT_TRUE(flowOpen(999));
  EXPECT_FALSE(socket(1).closed);
  socket(1).deliver(bytesOf("reply"), remoteIP, 9);
  settle();
  EXPECT_EQ(test::readUdpFrame(link.take())->data, bytesOf("reply"));
}

TEST_F(UdpFlowTest, readers_pause_while_the_link_is_congested) {
  guestSends(999, bytesOf("a"));
  guestSends(998, bytesOf("b"));
  link.congestedFlag = true;
  socket(0).deliver(bytesOf("r0"), remoteIP, 9);
  socket(1).deliver(bytesOf("r1"), remoteIP, 9);
  settle();
  EXPECT_TRUE(link.frames.empty());
  // Left in the socket for the host kernel to hold (or drop), not taken.
  EXPECT_EQ(socket(0).inbox.size(), 1u);
  EXPECT_EQ(socket(1).inbox.size(), 1u);
  // Guest datagrams still go out while the replies wait.
  guestSends(999, bytesOf("a2"));
  EXPECT_EQ(socket(0).sent.size(), 2u);

  link.congestedFlag = false;
  br.linkDrained();
  settle();
  EXPECT_EQ(link.frames.size(), 2u);
  socket(0).deliver(bytesOf("r2"), remoteIP, 9);
  settle();
  EXPECT_EQ(link.frames.size(), 3u);
}

TEST_F(UdpFlowTest, flow_ended_while_paused_is_not_resumed) {
  guestSends(999, bytesOf("a"));
  link.congestedFlag = true;
  socket(0).deliver(bytesOf("r0"), remoteIP, 9);
  settle();
  clock.advance(60s);
  EXPECT_TRUE(socket(0).closed);
  link.congestedFlag = false;
  br.linkDrained();
  settle();
  EXPECT_TRUE(link.frames.empty());
}

TEST_F(UdpFlowTest, flows_outlive_the_browser_connection) {
  guestSends(999, bytesOf("a"));
  br.attachLink(nullptr);
  socket(0).deliver(bytesOf("lost"), remoteIP, 9);
  settle();
  test::FakeLink next;
  br.attachLink(&next);
  socket(0).deliver(bytesOf("found"), remoteIP, 9);
  settle();
  EXPECT_TRUE(link.frames.empty());
  ASSERT_EQ(next.frames.size(), 1u);
  EXPECT_EQ(test::readUdpFrame(next.take())->data, bytesOf("found"));
  br.attachLink(&link);
}

TEST_F(UdpFlowTest, a_flow_beyond_the_table_bound_evicts_the_least_recently_used) {
  for (size_t i = 0; i < maxUdpFlows; ++i) {
    guestSends(uint16_t(1 + i % 60000), {}, IPv4{192, 0, 2, uint8_t(i / 60000)}, 9);
  }
  ASSERT_EQ(br.udpFlows().size(), maxUdpFlows);
  // Using the oldest flow makes it the most recent, so the one opened second, port 2 on socket(1),
  // becomes the one to evict.
  guestSends(1, bytesOf("again"), IPv4{192, 0, 2, 0}, 9);  // the oldest is used again
  guestSends(1, {}, IPv4{192, 0, 2, 200}, 9);
  EXPECT_EQ(br.drops[Drop::UdpEvicted], 1u);
  // The newcomer is let in at the cost of an old flow, which counts as an eviction and not as a
  // refusal.
  EXPECT_EQ(br.drops[Drop::UdpFlowLimit], 0u);
  EXPECT_EQ(br.udpFlows().size(), maxUdpFlows);
  EXPECT_TRUE(flowOpen(1, IPv4{192, 0, 2, 0}));
  EXPECT_FALSE(flowOpen(2, IPv4{192, 0, 2, 0}));  // the least recently used
  EXPECT_TRUE(socket(1).closed);
  EXPECT_TRUE(flowOpen(1, IPv4{192, 0, 2, 200}));
  EXPECT_EQ(log.lines.back(), "limit reached: udp-evicted");
}

TEST_F(UdpFlowTest, udp_takes_at_most_half_the_guests_socket_share) {
  br.budget.hostSockets = 20;
  for (uint16_t port = 1; port <= 30; ++port) guestSends(port, bytesOf("x"));
  EXPECT_EQ(br.udpFlows().size(), 10u);
  EXPECT_EQ(br.drops[Drop::UdpEvicted], 20u);
  for (uint16_t port = 21; port <= 30; ++port) EXPECT_TRUE(flowOpen(port)) << port;
  EXPECT_EQ(net.openUdpSockets(), 10u);
}

// --- Forwarded ports: datagrams that host clients send to the guest -------

HostPeer client(const char* ip, uint16_t port) { return {boost::asio::ip::make_address(ip), port}; }

class ForwardedUdp : public UdpFlowTest {
 protected:
  // open() returns an error text, empty on success. The forwards member is already built when this
  // body runs.
  ForwardedUdp() { EXPECT_EQ(forwards.open(), ""); }

  static ForwardedPort forwarded(const char* text) {
    std::string error;
    return *parseForwardedPort(text, error);
  }
  test::FakeUdpPort& port() { return *net.udpPorts.ports.at(0); }
  // A datagram from a client, through the loop to the guest's link.
  void clientSends(ByteSpan data, const HostPeer& from) {
    port().deliver(data, from);
    settle();
  }
  test::ReceivedUdp toGuest() {
    auto u = test::readUdpFrame(link.take());
    EXPECT_TRUE(u);
    return u ? *u : test::ReceivedUdp{};
  }

  // Forwards to guest port 53. It refers to the io, net and br of the base class, which are built
  // before it and destroyed after it.
  PortForwards forwards{io, net, [this]() -> Guest& { return br; }, {forwarded("udp:5353:53")}};
};

TEST_F(ForwardedUdp, each_client_reaches_the_guest_port_and_gets_its_replies_from_the_port) {
  guestSends(6000, bytesOf("any"));  // the guest has spoken: its MAC is known
  clientSends(bytesOf("q1"), client("127.0.0.1", 40000));
  clientSends(bytesOf("q2"), client("192.0.2.9", 40001));
  clientSends(bytesOf("q3"), client("127.0.0.1", 40000));

  test::ReceivedUdp a = toGuest(), b = toGuest(), c = toGuest();
  EXPECT_EQ(a.dstMAC, guestMAC);
  EXPECT_EQ(a.dst, leaseIP);
  EXPECT_EQ(a.dstPort, 53);
  EXPECT_EQ(a.data, bytesOf("q1"));
  EXPECT_EQ(a.src, gatewayIP);  // a loopback client is shown at a gateway port
  EXPECT_EQ(a.srcPort, firstMappedPort);
  EXPECT_EQ(b.src, (IPv4{192, 0, 2, 9}));  // shown as it is
  EXPECT_EQ(b.srcPort, 40001);
  EXPECT_EQ(c.srcPort, firstMappedPort);  // the same client, the same flow
  EXPECT_TRUE(a.checksumOK);

  feed(guestUDP(leaseIP, 53, gatewayIP, firstMappedPort, bytesOf("r1")));
  feed(guestUDP(leaseIP, 53, IPv4{192, 0, 2, 9}, 40001, bytesOf("r2")));
  ASSERT_EQ(port().sent.size(), 2u);
  EXPECT_EQ(port().sent[0].data, bytesOf("r1"));
  EXPECT_EQ(port().sent[0].peer.ip.to_string(), "127.0.0.1");
  EXPECT_EQ(port().sent[0].peer.port, 40000);
  EXPECT_EQ(port().sent[1].data, bytesOf("r2"));
  EXPECT_EQ(port().sent[1].peer.port, 40001);
  EXPECT_EQ(net.sockets.size(), 1u);  // replies need no host socket of their own
  // One flow is the guest's own from port 6000 and two belong to the clients; "q3" reused the
  // first client's.
  EXPECT_EQ(br.udpFlows().size(), 3u);
}

TEST_F(ForwardedUdp, large_datagram_reaches_the_guest_whole_in_fragments) {
  guestSends(6000, bytesOf("any"));
  Bytes big(3000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 11);
  clientSends(big, client("192.0.2.9", 40001));
  // 3000 + 8 bytes at 1480 per fragment make three.
  EXPECT_EQ(link.frames.size(), fragmentCount(udpHeaderLen + big.size()));
}

// Here traffic from both sides counts, unlike in a flow that the guest opened. The client sends at
// 0 s, the guest at 30 s and the client again at 50 s, so the flow lasts until 110 s.
TEST_F(ForwardedUdp, client_flow_idles_out_sixty_seconds_after_either_side_last_sent) {
  guestSends(6000, bytesOf("any"));
  FlowKey key{leaseIP, 53, gatewayIP, firstMappedPort};
  clientSends(bytesOf("q"), client("127.0.0.1", 40000));
  clock.advance(30s);
  feed(guestUDP(leaseIP, 53, gatewayIP, firstMappedPort, bytesOf("r")));
  clock.advance(20s);
  clientSends(bytesOf("q"), client("127.0.0.1", 40000));
  clock.advance(59s);
  EXPECT_TRUE(br.udpFlows().contains(key));
  clock.advance(1s);
  EXPECT_FALSE(br.udpFlows().contains(key));
  // Drops the two earlier requests, so that toGuest() reads the next one.
  link.frames.clear();

  // The client comes back: a new flow, which replies reach as before.
  clientSends(bytesOf("again"), client("127.0.0.1", 40000));
  test::ReceivedUdp u = toGuest();
  EXPECT_EQ(u.data, bytesOf("again"));
  // Replies to the port the datagram showed, so the test does not depend on the new flow getting
  // the same mapped port as before.
  feed(guestUDP(leaseIP, 53, gatewayIP, u.srcPort, bytesOf("r")));
  EXPECT_EQ(port().sent.back().peer.port, 40000);
}

TEST_F(ForwardedUdp, client_flow_idles_out_after_the_idle_time_given) {
  br.udpFlows().setIdleLimit(5min);
  guestSends(6000, bytesOf("any"));
  FlowKey key{leaseIP, 53, gatewayIP, firstMappedPort};
  clientSends(bytesOf("q"), client("127.0.0.1", 40000));
  clock.advance(5min - 1ms);
  EXPECT_TRUE(br.udpFlows().contains(key));
  clock.advance(1ms);
  EXPECT_FALSE(br.udpFlows().contains(key));
}

// A client's gateway port is the gateway's only while the client's flow
// lasts; afterwards a datagram to it would otherwise be relayed to
// 10.0.0.254 on the host's network.
TEST_F(ForwardedUdp, a_reply_after_the_clients_flow_ended_is_dropped_not_relayed) {
  guestSends(6000, bytesOf("any"));
  clientSends(bytesOf("q"), client("127.0.0.1", 40000));
  EXPECT_EQ(toGuest().srcPort, firstMappedPort);
  clock.advance(udpIdleTimeout);
  ASSERT_FALSE(br.udpFlows().contains(FlowKey{leaseIP, 53, gatewayIP, firstMappedPort}));
  size_t socketsBefore = net.sockets.size(), sentBefore = port().sent.size();

  feed(guestUDP(leaseIP, 53, gatewayIP, firstMappedPort, bytesOf("late reply")));
  EXPECT_EQ(net.sockets.size(), socketsBefore);
  EXPECT_EQ(port().sent.size(), sentBefore);
  EXPECT_EQ(br.drops[Drop::UdpToGateway], 1u);
}

TEST_F(ForwardedUdp, datagram_for_a_guest_not_heard_from_asks_for_its_mac_and_the_next_gets_through) {
  clientSends(bytesOf("early"), client("127.0.0.1", 40000));
  ASSERT_EQ(link.frames.size(), 1u);
  EXPECT_TRUE(test::asksForGuestMAC(link.take()));
  EXPECT_EQ(br.udpFlows().size(), 0u);
  EXPECT_EQ(br.drops[Drop::GuestMacUnknown], 1u);
  feed(test::guestArpAnswer());
  clientSends(bytesOf("again"), client("127.0.0.1", 40000));
  EXPECT_EQ(toGuest().data, bytesOf("again"));
}

// Host clients of a forwarded port have a share of their own: a flood of
// them churns through their own flows and never ends one of the guest's,
// and the guest's own flows never end a client's.
TEST_F(ForwardedUdp, client_flood_and_own_flows_evict_only_their_own_kind) {
  br.budget.hostSockets = 8;
  br.budget.forwardedSockets = 4;
  for (uint16_t port = 1; port <= 4; ++port) guestSends(port, bytesOf("own"));
  for (uint16_t i = 0; i < 100; ++i) clientSends(bytesOf("q"), client("127.0.0.1", uint16_t(40000 + i)));
  EXPECT_EQ(br.udpFlows().forwarded(), 4u);
  for (uint16_t port = 1; port <= 4; ++port) EXPECT_TRUE(flowOpen(port)) << port;
  EXPECT_EQ(br.drops[Drop::UdpEvicted], 96u);

  // The guest's own flows, up to their share of UDP, leave the clients be.
  for (uint16_t port = 5; port <= 30; ++port) guestSends(port, bytesOf("own"));
  EXPECT_EQ(br.udpFlows().forwarded(), 4u);
  EXPECT_EQ(br.udpFlows().size() - br.udpFlows().forwarded(), br.budget.udpSockets());
  // The newest clients kept their flows all along.
  link.frames.clear();
  clientSends(bytesOf("last"), client("127.0.0.1", 40099));
  EXPECT_EQ(toGuest().data, bytesOf("last"));
  EXPECT_EQ(br.udpFlows().forwarded(), 4u);
}

// --- Rates (-guest-rate, -guest-flow-rate) --------------------------------

// A guest sending twice its rate, and a host answering at twice it: each
// way what passes is the rate's, over ten seconds after the first one's
// burst, and every datagram beyond it is dropped and counted.
TEST_F(UdpFlowTest, datagrams_beyond_the_rate_are_dropped_and_counted_each_way) {
  constexpr uint64_t rate = 1 << 20;
  constexpr size_t size = 1000;
  br.rate.set({.toGuest = rate, .fromGuest = rate});
  const Bytes datagram(size, 0x5a);
  guestSends(999, datagram);
  size_t sentBefore = 0, receivedBefore = 0, received = 0, offered = 0;
  for (int ms = 0; ms < 12'000; ms += 10) {
    if (ms == 2000) {
      sentBefore = socket(0).sent.size() * size;
      receivedBefore = received;
    }
    // 20 KiB each way every 10 ms: twice the rate.
    for (int i = 0; i < 21; ++i) {
      guestSends(999, datagram);
      net.lastSocket().deliver(datagram, remoteIP, 9);
      ++offered;
    }
    settle();
    received += link.frames.size() * size;
    link.frames.clear();
    clock.advance(10ms);
  }
  double up = double(socket(0).sent.size() * size - sentBefore) / 10 / rate;
  double down = double(received - receivedBefore) / 10 / rate;
  test::figure("udp_rate_ratio_from_guest", up);
  test::figure("udp_rate_ratio_to_guest", down);
  EXPECT_NEAR(up, 1.0, 0.1);
  EXPECT_NEAR(down, 1.0, 0.1);
  EXPECT_EQ(br.drops[Drop::UdpRateFromGuest], offered + 1 - socket(0).sent.size());
  EXPECT_EQ(br.drops[Drop::UdpRateToGuest], offered - received / size);
  EXPECT_LE(socket(0).sent.size() * size, 13 * rate);
}

// A datagram beyond the rate opens no flow.
TEST_F(UdpFlowTest, datagram_beyond_the_rate_opens_no_flow) {
  br.rate.set({.fromGuest = 64 * 1024});
  guestSends(999, Bytes(60'000));
  guestSends(998, Bytes(60'000));
  EXPECT_EQ(net.sockets.size(), 1u);
  EXPECT_FALSE(flowOpen(998));
  EXPECT_EQ(br.drops[Drop::UdpRateFromGuest], 1u);
}

TEST_F(UdpFlowTest, flows_beyond_the_flow_rate_are_not_opened_and_the_next_seconds_are) {
  br.rate.set({.flows = 10});
  for (uint16_t port = 1000; port < 1030; ++port) guestSends(port, bytesOf("x"));
  EXPECT_EQ(net.sockets.size(), 10u);
  EXPECT_EQ(br.drops[Drop::UdpFlowRate], 20u);
  // The flows that are open carry on.
  guestSends(1000, bytesOf("y"));
  EXPECT_EQ(socket(0).sent.size(), 2u);
  clock.advance(1s);
  for (uint16_t port = 2000; port < 2030; ++port) guestSends(port, bytesOf("x"));
  EXPECT_EQ(net.sockets.size(), 20u);
  EXPECT_EQ(br.drops[Drop::UdpFlowRate], 40u);
}

// Host clients of a forwarded port count towards a flow rate of their own:
// beyond it their datagrams are dropped, and the guest's own new flows are
// still let through.
TEST_F(ForwardedUdp, clients_beyond_their_flow_rate_are_dropped_apart_from_the_guests_own) {
  br.rate.set({.flows = 5});
  br.forwardedRate.set({.flows = 5});
  guestSends(6000, bytesOf("any"));
  for (uint16_t i = 0; i < 20; ++i) clientSends(bytesOf("q"), client("127.0.0.1", uint16_t(40000 + i)));
  EXPECT_EQ(br.udpFlows().forwarded(), 5u);
  EXPECT_EQ(br.drops[Drop::UdpFlowRate], 15u);
  for (uint16_t port = 1; port <= 4; ++port) guestSends(port, bytesOf("own"));
  EXPECT_EQ(br.udpFlows().size() - br.udpFlows().forwarded(), 5u);
  EXPECT_EQ(br.drops[Drop::UdpFlowRate], 15u);
}

}  // namespace
}  // namespace nb
