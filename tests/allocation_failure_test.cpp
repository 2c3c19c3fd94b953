// Allocation failure, as when the machine or a resource limit leaves the
// gateway no memory: the allocation that fails refuses one frame, one
// flow or one segment's bytes, never the process, and the next works.
#include "support/failing_allocator.hpp"  // this executable's operator new

#include <gtest/gtest.h>

#include <functional>

#include "tcp/tcp_flows.hpp"
#include "udp/udp_flows.hpp"
#include "support/guest_service_frames.hpp"
#include "support/tcp_relay_rig.hpp"

namespace nb {
namespace {

using namespace test;
using namespace tcpflag;

TEST_F(TcpRelay, allocation_failure_refuses_one_flow_and_the_next_works) {
  size_t failed = allocationsFailed();
  failNextAllocation(sizeof(TcpFlow));
  guest(100, 0, SYN, {}, 65535, 999);
  ASSERT_EQ(allocationsFailed(), failed + 1);
  ReceivedTcp refusal = only();
  EXPECT_EQ(refusal.flags, RSTACK);
  EXPECT_EQ(refusal.ack, 101u);
  EXPECT_FALSE(flow(999));
  EXPECT_TRUE(net.connections.empty());
  EXPECT_EQ(br.drops[Drop::OutOfMemory], 1u);
  EXPECT_EQ(br.tcpFlows().size(), 0u);

  // The guest tries again: a flow like any other, data both ways.
  auto& conn = established(999);
  guest(101, firstISS + 1, PSHACK, bytesOf("hello"));
  EXPECT_EQ(only().ack, 106u);
  settle();
  EXPECT_EQ(conn.written, bytesOf("hello"));
  EXPECT_EQ(conn.deliver(bytesOf("world")), 5u);
  EXPECT_EQ(only().data, bytesOf("world"));
}

// A buffer chunk that cannot be had: the segment's bytes are not taken, so
// not acknowledged, and the guest's resend goes through; a host read finds
// no chunk, and the next one, once memory comes back, reads on.
TEST_F(TcpRelay, buffer_chunk_allocation_failure_refuses_the_bytes_and_loses_none) {
  auto& conn = established();
  size_t failed = allocationsFailed();
  failNextAllocation(tcplimit::bufferChunk);
  guest(101, firstISS + 1, PSHACK, bytesOf("lost?"));
  ASSERT_EQ(allocationsFailed(), failed + 1);
  EXPECT_EQ(only().ack, 101u);
  EXPECT_EQ(br.drops[Drop::OutOfMemory], 1u);
  guest(101, firstISS + 1, PSHACK, bytesOf("lost?"));
  EXPECT_EQ(only().ack, 106u);
  settle();
  EXPECT_EQ(conn.written, bytesOf("lost?"));

  failNextAllocation(tcplimit::bufferChunk);
  EXPECT_EQ(conn.deliver(bytesOf("not yet")), 0u);
  EXPECT_EQ(allocationsFailed(), failed + 2);
  EXPECT_TRUE(sent().empty());
  // The host buffer gives its chunk back as its write completes: memory
  // is back, and the read goes on.
  guest(106, firstISS + 1, PSHACK, bytesOf("!"));
  settle();
  sent();
  EXPECT_EQ(conn.deliver(bytesOf("now")), 3u);
  EXPECT_EQ(only().data, bytesOf("now"));
}

// Any allocation on a frame's way failing: that frame is refused (or, if
// its handling needed none, handled), the same frame again is handled,
// and ordinary traffic goes on.
TEST_F(TcpRelay, allocation_failure_anywhere_refuses_one_frame_and_the_next_is_handled) {
  Bytes discover = dhcpMessage();
  dhcpAppendOption(discover, 53, {1});
  dhcpAppend(discover, {255});
  auto answered = [&] { return !link.frames.empty(); };
  auto sentOn = [&] { return !net.sockets.empty() && !net.lastSocket().sent.empty(); };
  struct Case {
    const char* name;
    Bytes frame;
    std::function<bool()> handled;
  } cases[] = {
      {"DHCP discover", guestDHCP(discover), answered},
      {"UDP datagram", guestUDP(leaseIP, 4000, server, 7, bytesOf("u")), sentOn},
      {"TCP SYN", guestTCP(leaseIP, 5000, server, 80, 1, 0, SYN), answered},
      {"ping", guestIPv4(leaseIP, gatewayIP, protoICMP, Bytes{8, 0, 0, 0, 0, 1, 0, 1}), answered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    link.frames.clear();
    uint64_t refusedBefore = br.drops[Drop::OutOfMemory];
    size_t failedBefore = allocationsFailed();
    failNextAllocation(1);
    br.handleEthernet(c.frame);
    failNextAllocation(0);
    bool failed = allocationsFailed() > failedBefore;
    EXPECT_EQ(br.drops[Drop::OutOfMemory], refusedBefore + (failed ? 1 : 0));
    settle();
    link.frames.clear();
    br.handleEthernet(c.frame);
    settle();
    EXPECT_TRUE(c.handled()) << "the frame again went unhandled";
  }
  EXPECT_TRUE(br.udpFlows().contains(FlowKey{leaseIP, 4000, server, 7}));
  EXPECT_TRUE(br.tcpFlows().find(FlowKey{leaseIP, 5000, server, 80}));
}

}  // namespace
}  // namespace nb
