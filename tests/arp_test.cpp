/*
 * Feeds ARP frames to the gateway and checks the reply, the log line and the drop counters.
 * Requests for the gateway and for the other addresses tried are answered with the gateway's MAC,
 * while requests for the guest's lease, replies and truncated frames are dropped and counted.
 * Reading a reply with sent() also takes it away, so nothingSent() afterwards shows there was just
 * one.
 */
#include <gtest/gtest.h>

#include "support/guest_rig.hpp"
#include "support/guest_service_frames.hpp"
#include "support/hex.hpp"
#include "support/refusing_host_network.hpp"

namespace nb {
namespace {

using test::ArpRequest;
using test::guestARP;
using test::hexBytes;

struct Arp : ::testing::Test, test::GuestRig<test::RefusingHostNetwork> {};

TEST_F(Arp, gateway_address_answered_with_gateway_mac_in_60_bytes) {
  feed(guestARP({.target = gatewayIP}));  // 42 bytes, no padding
  // 14 bytes of Ethernet header and 28 of ARP make 42; 18 zero bytes pad the reply to 60, the
  // Ethernet minimum without its checksum.
  EXPECT_EQ(sent(), hexBytes("02 00 00 00 00 01  60 50 40 30 20 10  08 06"
                             "00 01 08 00 06 04 00 02"
                             "60 50 40 30 20 10  0a 00 00 fe"
                             "02 00 00 00 00 01  0a 00 00 01"
                             "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"));
  EXPECT_TRUE(nothingSent());
  EXPECT_EQ(log.lines, std::vector<std::string>{"ARP 10.0.0.254 is at 60:50:40:30:20:10"});
}

TEST_F(Arp, every_other_address_is_at_the_gateway) {
  const IPv4 targets[] = {{10, 0, 0, 2}, {192, 0, 2, 7}, {255, 255, 255, 255}};
  for (const IPv4& target : targets) {
    SCOPED_TRACE(ipText(target));
    log.lines.clear();
    feed(guestARP({.target = target}));
    Bytes reply = sent();
    ASSERT_EQ(reply.size(), 60u);
    // Offsets count from the start of the frame: ARP begins at 14, so its operation is at 20 (2 is
    // a reply), the sender's MAC at 22 and the sender's address at 28.
    EXPECT_EQ(be16(&reply[20]), 2);
    EXPECT_EQ(MAC(*Reader(reply).array<6>(22)), gatewayMAC);
    EXPECT_EQ(IPv4(*Reader(reply).array<4>(28)), target);
    EXPECT_EQ(log.lines, std::vector<std::string>{"ARP " + ipText(target) +
                                                  " is at 60:50:40:30:20:10"});
  }
}

// A guest that probes for its own address and gets an answer would take the address as already in
// use.
TEST_F(Arp, lease_address_never_answered) {
  const ArpRequest forLease[] = {
      {.target = leaseIP, .sender = gatewayIP},  // someone asking for the guest
      {.target = leaseIP, .sender = zeroIP},     // the guest's own probe
      {.target = leaseIP, .sender = leaseIP},    // its announcement
  };
  for (const auto& a : forLease) feed(guestARP(a));
  EXPECT_TRUE(nothingSent());
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(br.drops[Drop::ArpForLease], 3u);
}

TEST_F(Arp, replies_and_short_frames_ignored) {
  feed(guestARP({.target = gatewayIP, .operation = 2}));
  Bytes short41 = guestARP({.target = gatewayIP});
  // 41 bytes, one short of the two headers together.
  short41.pop_back();
  feed(short41);
  // Only the Ethernet header is left. The span views a temporary frame, which lives until this
  // statement ends.
  feed(ByteSpan(guestARP({.target = gatewayIP})).first(14));
  EXPECT_TRUE(nothingSent());
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(br.drops[Drop::ArpNotRequest], 1u);
  EXPECT_EQ(br.drops[Drop::ArpTooShort], 2u);
}

TEST_F(Arp, reply_goes_to_ethernet_source_not_arp_sender_field) {
  const MAC frameSource{0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
  const MAC claimed{0x02, 0x11, 0x11, 0x11, 0x11, 0x11};
  feed(guestARP({.target = gatewayIP, .ethernetSource = frameSource, .senderMAC = claimed}));
  Bytes reply = sent();
  ASSERT_EQ(reply.size(), 60u);
  EXPECT_EQ(MAC(*Reader(reply).array<6>(0)), frameSource);
  // Offset 32 is the reply's target MAC, which follows the frame's source too.
  EXPECT_EQ(MAC(*Reader(reply).array<6>(32)), frameSource);
}

TEST_F(Arp, probe_from_zero_address_answered_to_zero_address) {
  feed(guestARP({.target = IPv4{10, 0, 0, 2}, .sender = zeroIP}));
  Bytes reply = sent();
  ASSERT_EQ(reply.size(), 60u);
  EXPECT_EQ(IPv4(*Reader(reply).array<4>(38)), zeroIP);
}

TEST_F(Arp, logged_even_without_a_browser) {
  br.attachLink(nullptr);
  feed(guestARP({.target = gatewayIP}));
  EXPECT_TRUE(nothingSent());
  EXPECT_EQ(log.lines.size(), 1u);
}

}  // namespace
}  // namespace nb
