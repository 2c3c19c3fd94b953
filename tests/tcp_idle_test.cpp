// -tcp-idle: how long a TCP flow may go without a guest segment, and what
// makes way when a guest that keeps its flows that long reaches its share
// of sockets.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/tcp_relay_rig.hpp"

namespace nb {
namespace {

using namespace test;
using namespace tcpflag;

// An ssh session left alone: no keep-alives either way.
TEST_F(TcpRelay, idle_session_outlives_the_default_rule_and_ends_after_the_time_given) {
  br.tcpFlows().setIdleLimit(2h + 4min);
  auto& conn = established();
  clock.advance(2h);
  EXPECT_TRUE(flow());
  EXPECT_TRUE(sent().empty());
  EXPECT_FALSE(conn.closed);

  // Both ends still reach each other.
  conn.deliver(bytesOf("prompt$ "));
  ReceivedTcp prompt = only();
  EXPECT_EQ(prompt.data, bytesOf("prompt$ "));
  guest(101, prompt.seq + 8, PSHACK, bytesOf("ls\n"));
  EXPECT_EQ(only().ack, 104u);
  settle();
  EXPECT_EQ(conn.written, bytesOf("ls\n"));

  // Checked every 10 s: gone within a tick after the time given.
  clock.advance(2h + 4min);
  EXPECT_TRUE(flow());
  clock.advance(tcplimit::idleTick);
  EXPECT_FALSE(flow());
  EXPECT_TRUE(conn.closed);
  ReceivedTcp fin = only();
  EXPECT_EQ(fin.flags, FINACK);
  EXPECT_EQ(fin.seq, prompt.seq + 8);
  EXPECT_EQ(fin.ack, 104u);
}

TEST_F(TcpRelay, short_idle_time_ends_a_quiet_flow_at_the_next_tick) {
  br.tcpFlows().setIdleLimit(15s);
  auto& conn = established();
  clock.advance(15s);
  EXPECT_TRUE(flow());
  clock.advance(tcplimit::idleTick);
  EXPECT_FALSE(flow());
  EXPECT_TRUE(conn.closed);
  EXPECT_EQ(only().flags, FINACK);
}

TEST_F(ForwardedTcp, idle_time_given_holds_for_forwarded_connections_too) {
  br.tcpFlows().setIdleLimit(10min);
  auto& conn = established();
  clock.advance(9min);
  EXPECT_TRUE(forwarded());
  EXPECT_FALSE(conn.closed);
  clock.advance(1min + tcplimit::idleTick);
  EXPECT_FALSE(forwarded());
}

// A guest that holds its flows for hours reaches its share of sockets
// sooner: the flow it has heard least from makes way, not the newcomer.
TEST_F(ForwardedTcp, at_the_share_the_longest_idle_own_flow_makes_way_for_a_new_one) {
  br.tcpFlows().setIdleLimit(2h);
  // The oldest flow of all is a forwarded one: it has a share of its own
  // and is never taken for the guest's.
  auto& client = ForwardedTcp::established();
  std::vector<FakeConnection*> hosts;
  for (uint16_t port : {1000, 1001, 1002}) {
    clock.advance(1s);
    hosts.push_back(&TcpRelay::established(port));
  }
  br.budget.hostSockets = 3;
  // 1000 speaks again: 1001 is now the one idle longest.
  clock.advance(1s);
  guest(101, firstISS + 0x10000 + 1, ACK, {}, 65535, 1000);
  sent();

  guest(100, 0, SYN, {}, 65535, 1003);
  auto s = sent();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].flags, RSTACK);
  EXPECT_EQ(s[0].dstPort, 1001);
  EXPECT_EQ(s[0].seq, firstISS + 2 * 0x10000 + 1);
  EXPECT_EQ(s[0].ack, 101u);
  EXPECT_EQ(s[1].flags, SYNACK);
  EXPECT_EQ(s[1].dstPort, 1003);
  EXPECT_FALSE(flow(1001));
  EXPECT_TRUE(hosts[1]->reset);
  EXPECT_TRUE(hosts[1]->closed);
  EXPECT_EQ(br.drops[Drop::TcpEvicted], 1u);
  EXPECT_EQ(br.drops[Drop::TcpGuestShare], 0u);
  EXPECT_NE(std::find(log.lines.begin(), log.lines.end(), "limit reached: tcp-evicted"),
            log.lines.end());

  // Next in line: 1002, while 1000 and the forwarded flow stay.
  net.lastConnection().accept();
  guest(100, 0, SYN, {}, 65535, 1004);
  EXPECT_EQ(sent().front().dstPort, 1002);
  EXPECT_TRUE(flow(1000));
  EXPECT_TRUE(forwarded());
  EXPECT_FALSE(client.closed);
  EXPECT_EQ(br.drops[Drop::TcpEvicted], 2u);
}

TEST_F(TcpRelay, without_the_option_a_guest_at_its_share_is_refused_as_before) {
  auto& conn = established(1000);
  br.budget.hostSockets = 1;
  guest(100, 0, SYN, {}, 65535, 1001);
  ReceivedTcp rst = only();
  EXPECT_EQ(rst.flags, RSTACK);
  EXPECT_EQ(rst.dstPort, 1001);
  EXPECT_TRUE(flow(1000));
  EXPECT_FALSE(conn.closed);
  EXPECT_EQ(br.drops[Drop::TcpGuestShare], 1u);
  EXPECT_EQ(br.drops[Drop::TcpEvicted], 0u);
}

}  // namespace
}  // namespace nb
