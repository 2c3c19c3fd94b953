// -udp-errors: the gateway as one hop for UDP, and the ICMP errors the host
// receives about a flow's datagrams passed on to the guest, quoting the
// guest's own datagram so that its socket hears of them.
#include <gtest/gtest.h>

#include "udp/udp_flows.hpp"
#include "support/fake_host_network.hpp"
#include "support/guest_rig.hpp"
#include "support/icmp_frames.hpp"
#include "support/received_frames.hpp"

namespace nb {
namespace {

using namespace test;

constexpr IPv4 remote{192, 0, 2, 7};
constexpr IPv4 router{203, 0, 113, 1};

struct UdpErrors : ::testing::Test, GuestRig<FakeHostNetwork> {
  UdpErrors() { br.udpErrors = true; }

  // A guest datagram from port 999 to remote:`port` with `ttl`; returns
  // its frame.
  Bytes send(uint16_t port, uint8_t ttl = 64, std::string_view data = "probe") {
    Bytes frame = guestUDP(leaseIP, 999, remote, port, bytesOf(data));
    setFrameTtl(frame, ttl);
    feed(frame);
    settle();
    return frame;
  }
  ReceivedIcmp toGuest() {
    settle();
    return takeOnlyIcmp(link);
  }
};

TEST_F(UdpErrors, port_unreachable_reaches_the_guest_from_the_destination_and_the_flow_goes_on) {
  Bytes frame = send(33434);
  ASSERT_EQ(net.sockets.size(), 1u);
  EXPECT_TRUE(net.lastSocket().keepingErrors);
  net.lastSocket().reportError({remote, icmp::unreachable, icmp::portUnreachable, 0});
  ReceivedIcmp m = toGuest();
  EXPECT_EQ(m.src, remote);
  EXPECT_EQ(m.dst, leaseIP);
  EXPECT_EQ(m.dstMAC, guestMAC);
  EXPECT_EQ(m.type, icmp::unreachable);
  EXPECT_EQ(m.code, icmp::portUnreachable);
  EXPECT_TRUE(m.checksumOK);
  // The guest's IPv4 and UDP headers, as it sent them.
  EXPECT_EQ(m.quote(), quoteOfFrame(frame));
  // The guest's socket decides what the error means; the flow stays.
  send(33434, 64, "again");
  EXPECT_EQ(net.sockets.size(), 1u);
  EXPECT_EQ(net.lastSocket().sent.back(), bytesOf("again"));
}

TEST_F(UdpErrors, refused_receive_without_a_kept_error_is_a_port_unreachable_too) {
  Bytes frame = send(53535);
  net.lastSocket().keepingErrors = false;  // the host would not keep them
  net.lastSocket().reportError({remote, icmp::unreachable, icmp::portUnreachable, 0});
  ReceivedIcmp m = toGuest();
  EXPECT_EQ(m.src, remote);
  EXPECT_EQ(m.code, icmp::portUnreachable);
  EXPECT_EQ(m.quote(), quoteOfFrame(frame));
  EXPECT_FALSE(net.lastSocket().closed);
}

TEST_F(UdpErrors, the_gateway_is_one_hop_ttl_one_is_answered_here_and_others_leave_one_less) {
  Bytes frame = send(33434, 1);
  EXPECT_TRUE(net.sockets.empty());
  ReceivedIcmp m = toGuest();
  EXPECT_EQ(m.src, gatewayIP);
  EXPECT_EQ(m.type, icmp::timeExceeded);
  EXPECT_EQ(m.quote(), quoteOfFrame(frame));

  send(33434, 2);
  EXPECT_EQ(net.lastSocket().ttl, 1);
  send(33434, 64);
  EXPECT_EQ(net.lastSocket().ttl, 63);
  EXPECT_EQ(net.sockets.size(), 1u);
}

TEST_F(UdpErrors, a_routers_time_exceeded_comes_from_the_router_before_later_replies) {
  send(33435, 2);
  net.lastSocket().deliver(bytesOf("reply"), remote, 33435);
  net.lastSocket().reportError({router, icmp::timeExceeded, 0, 0});
  settle();
  ASSERT_EQ(link.frames.size(), 2u);
  auto error = readIcmpFrame(link.frames[0]);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->src, router);
  EXPECT_EQ(error->type, icmp::timeExceeded);
  EXPECT_TRUE(readUdpFrame(link.frames[1]));
}

TEST_F(UdpErrors, datagram_the_host_cannot_route_is_answered_unreachable_from_the_gateway) {
  send(9);
  net.lastSocket().sendError = boost::asio::error::network_unreachable;
  Bytes frame = send(9);
  ReceivedIcmp m = toGuest();
  EXPECT_EQ(m.src, gatewayIP);
  EXPECT_EQ(m.type, icmp::unreachable);
  EXPECT_EQ(m.code, icmp::netUnreachable);
  EXPECT_EQ(m.quote(), quoteOfFrame(frame));
}

TEST_F(UdpErrors, without_the_option_sockets_keep_no_errors_take_no_ttl_and_a_refusal_ends_the_flow) {
  br.udpErrors = false;
  send(33434, 1);  // not the gateway's to answer: relayed as ever
  ASSERT_EQ(net.sockets.size(), 1u);
  EXPECT_FALSE(net.lastSocket().keepingErrors);
  EXPECT_FALSE(net.lastSocket().ttl);
  net.lastSocket().reportError({remote, icmp::unreachable, icmp::portUnreachable, 0});
  settle();
  EXPECT_TRUE(link.frames.empty());
  EXPECT_TRUE(net.lastSocket().closed);
}

}  // namespace
}  // namespace nb
