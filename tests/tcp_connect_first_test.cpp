// -connect-first: the guest's SYN is answered only once the host's
// connection is made, and a failed connection as the destination or a
// router on the way would fail it, so that the guest's connect() returns
// what it would on any network.
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <cerrno>

#include "support/icmp_frames.hpp"
#include "support/tcp_relay_rig.hpp"

namespace nb {
namespace {

using namespace test;
using namespace tcpflag;

class ConnectFirst : public TcpRelay {
 protected:
  ConnectFirst() { br.connectFirst = true; }

  // The guest's SYN from port 999, ISN 100; returns its frame.
  Bytes syn(ByteSpan options = {}) {
    Bytes frame = guestTCP(leaseIP, 999, server, serverPort, 100, 0, SYN, {}, 65535, options);
    br.handleEthernet(frame);
    return frame;
  }
};

TEST_F(ConnectFirst, synack_waits_for_the_dial_then_data_flows_both_ways) {
  syn();
  EXPECT_TRUE(link.frames.empty());
  ASSERT_EQ(net.connections.size(), 1u);
  EXPECT_TRUE(flow()->dialling());
  // Nothing of ours is out, so there is nothing to retransmit.
  clock.advance(5s);
  EXPECT_TRUE(link.frames.empty());

  auto& conn = net.lastConnection();
  conn.accept();
  ReceivedTcp synAck = only();
  EXPECT_EQ(synAck.flags, SYNACK);
  EXPECT_EQ(synAck.seq, firstISS);
  EXPECT_EQ(synAck.ack, 101u);
  EXPECT_EQ(synAck.window, 8192);
  EXPECT_EQ(synAck.optionsLen, 0u);

  guest(101, firstISS + 1, PSHACK, bytesOf("ping"));
  EXPECT_EQ(only().ack, 105u);
  settle();
  EXPECT_EQ(conn.written, bytesOf("ping"));
  conn.deliver(bytesOf("pong"));
  ReceivedTcp data = only();
  EXPECT_EQ(data.seq, firstISS + 1);
  EXPECT_EQ(data.data, bytesOf("pong"));
  guest(105, firstISS + 5, ACK);
  EXPECT_TRUE(sent().empty());

  // A late SYN-ACK is retransmitted as ever when lost: a later flow whose
  // SYN-ACK goes unacknowledged.
  guest(500, 0, SYN, {}, 65535, 1000);
  net.lastConnection().accept();
  EXPECT_EQ(only().flags, SYNACK);
  clock.advance(tcplimit::initialRto);
  EXPECT_EQ(only().flags, SYNACK);
}

TEST_F(ConnectFirst, repeated_syns_during_the_dial_are_absorbed) {
  syn();
  syn();
  syn();
  EXPECT_TRUE(link.frames.empty());
  EXPECT_EQ(net.connections.size(), 1u);
  EXPECT_EQ(br.drops[Drop::TcpSynWhileDialling], 2u);
  EXPECT_EQ(log.lines.size(), 1u);

  net.lastConnection().accept();
  EXPECT_EQ(only().flags, SYNACK);
  // After the dial a repeated SYN gets the same SYN-ACK, as without the
  // option.
  syn();
  ReceivedTcp again = only();
  EXPECT_EQ(again.flags, SYNACK);
  EXPECT_EQ(again.seq, firstISS);
  EXPECT_EQ(net.connections.size(), 1u);
}

// What the guest's connect() is told, for each way a dial fails.
TEST_F(ConnectFirst, failed_dial_answered_as_the_destination_or_a_router_would) {
  struct Case {
    const char* name;
    ErrorCode error;  // none: the dial's time limit
    uint8_t icmpCode;  // 0xff: RST-ACK
  } cases[] = {
      {"refused", boost::asio::error::connection_refused, 0xff},
      {"no route to the network", boost::asio::error::network_unreachable, icmp::netUnreachable},
      {"host unreachable", boost::asio::error::host_unreachable, icmp::hostUnreachable},
      {"host down", ErrorCode(EHOSTDOWN, boost::system::system_category()), icmp::hostUnreachable},
      {"no answer within the dial limit", {}, icmp::hostUnreachable},
      {"the host's firewall", boost::asio::error::access_denied, 0xff},
      {"no local port", boost::asio::error::address_in_use, 0xff},
  };
  uint16_t port = 2000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++port;
    Bytes frame = guestTCP(leaseIP, port, server, serverPort, 100, 0, SYN);
    br.handleEthernet(frame);
    ASSERT_TRUE(link.frames.empty());
    if (c.error) {
      net.lastConnection().refuse(c.error);
    } else {
      clock.advance(tcplimit::dialLimit);
      EXPECT_TRUE(net.lastConnection().closed);
    }
    if (c.icmpCode == 0xff) {
      ReceivedTcp rst = only();
      EXPECT_EQ(rst.flags, RSTACK);
      EXPECT_EQ(rst.seq, 0u);
      EXPECT_EQ(rst.ack, 101u);
      EXPECT_EQ(rst.window, 0);
      EXPECT_EQ(rst.src, server);
      EXPECT_EQ(rst.dstPort, port);
    } else {
      ReceivedIcmp m = takeOnlyIcmp(link);
      EXPECT_EQ(m.src, gatewayIP);
      EXPECT_EQ(m.dst, leaseIP);
      EXPECT_EQ(m.dstMAC, guestMAC);
      EXPECT_EQ(m.type, icmp::unreachable);
      EXPECT_EQ(m.code, c.icmpCode);
      EXPECT_TRUE(m.checksumOK);
      // The guest's SYN as it sent it: its stack finds the connection by
      // the ports and the sequence number.
      EXPECT_EQ(m.quote(), quoteOfFrame(frame));
    }
    EXPECT_FALSE(flow(port));
    EXPECT_EQ(br.tcpFlows().dialling(), 0u);
    settle();
    EXPECT_TRUE(link.frames.empty());
  }
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(ConnectFirst, host_refusing_a_socket_is_a_refusal_without_a_synack_first) {
  net.refuseSockets = true;
  syn();
  ReceivedTcp rst = only();
  EXPECT_EQ(rst.flags, RSTACK);
  EXPECT_EQ(rst.seq, 0u);
  EXPECT_EQ(rst.ack, 101u);
  EXPECT_FALSE(flow());
  EXPECT_EQ(br.drops[Drop::TcpNoSocket], 1u);
}

TEST_F(ConnectFirst, nothing_but_a_reset_is_taken_before_the_synack) {
  syn();
  // Data and a FIN the guest could not send yet: a stale connection of the
  // same ports, say.
  guest(101, firstISS + 1, PSHACK, bytesOf("early"));
  guest(106, firstISS + 1, FINACK);
  EXPECT_TRUE(link.frames.empty());
  EXPECT_EQ(br.drops[Drop::TcpOutOfWindow], 2u);
  auto& conn = net.lastConnection();
  conn.accept();
  EXPECT_EQ(only().flags, SYNACK);
  settle();
  EXPECT_TRUE(conn.written.empty());
  EXPECT_FALSE(conn.sendShutdown);

  // A guest that gave up meanwhile answers the SYN-ACK with a reset.
  guest(101, firstISS + 1, RST);
  EXPECT_FALSE(flow());
  EXPECT_TRUE(conn.closed);

  // A reset during the dial ends the flow and the dial, unanswered.
  guest(500, 0, SYN, {}, 65535, 1000);
  auto& second = net.lastConnection();
  guest(501, 0, RST, {}, 65535, 1000);
  EXPECT_FALSE(flow(1000));
  EXPECT_TRUE(second.closed);
  settle();
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(br.tcpFlows().dialling(), 0u);
}

TEST_F(ConnectFirst, idle_rule_leaves_a_dial_to_its_own_limit) {
  br.tcpFlows().setIdleLimit(1s);
  syn();
  clock.advance(tcplimit::dialLimit - 1ms);
  EXPECT_TRUE(link.frames.empty());
  EXPECT_TRUE(flow());
  net.lastConnection().accept();
  EXPECT_EQ(only().flags, SYNACK);
}

TEST_F(ConnectFirst, with_tcp_options_the_late_synack_carries_them) {
  br.tcpOptions = true;
  syn(linuxSynOptions);
  EXPECT_TRUE(link.frames.empty());
  net.lastConnection().accept();
  ReceivedTcp synAck = only();
  EXPECT_EQ(synAck.flags, SYNACK);
  EXPECT_EQ(synAck.options.mss, 1460);
  EXPECT_EQ(synAck.options.windowScale, 5);
}

TEST_F(ForwardedTcp, connect_first_leaves_forwarded_connections_as_they_are) {
  br.connectFirst = true;
  auto& conn = established();
  EXPECT_TRUE(conn.readPending());
  conn.deliver(bytesOf("hello"));
  EXPECT_EQ(only().data, bytesOf("hello"));
}

}  // namespace
}  // namespace nb
