/*
 * Sends UDP replies of chosen sizes through a bridge on fake host sockets and checks the IPv4
 * fragments that come out on the guest's link. The fixture's helper sends one reply, empties the
 * link and parses each frame, so a test sees just the fragments of its own reply. The tests then
 * check the header fields and checksums, feed the frames to a second bridge to rebuild the
 * datagram, ask for odd frame sizes, and try a reply one byte too long.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "packet/fragment.hpp"
#include "support/fake_host_network.hpp"
#include "support/fragments.hpp"
#include "support/guest_frames.hpp"
#include "support/guest_rig.hpp"

namespace nb {
namespace {

using test::guestMAC;

constexpr IPv4 remoteIP{192, 0, 2, 7};

// The i / 253 term keeps the bytes from repeating every 256: byte 0 is 0, but byte 256 is 1792 +
// 1, which wraps to 1. A fragment put back at the wrong offset therefore shows up.
Bytes patterned(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + i / 253);
  return b;
}

// One IPv4 packet as it travelled to the guest.
struct Sent {
  Bytes frame;
  size_t totalLen;
  uint16_t id;
  bool dontFragment;
  bool more;
  size_t offset;
  // Cut by the IPv4 total length and not by the frame's size, so Ethernet padding after a short
  // fragment is left out. The span points into frame and lives no longer than this Sent.
  ByteSpan payload() const {
    return ByteSpan(frame).subspan(ethernetHeaderLen + ipv4HeaderLen, totalLen - ipv4HeaderLen);
  }
};

Sent readSent(Bytes frame) {
  const uint8_t* ip = frame.data() + ethernetHeaderLen;
  uint16_t flags = be16(ip + 6);
  // The top bits of this field are flags and the low 13 are the offset in units of 8 bytes, so a
  // stored 185 means byte 1480.
  return Sent{frame,
              be16(ip + 2),
              be16(ip + 4),
              (flags & 0x4000) != 0,
              (flags & 0x2000) != 0,
              size_t(flags & 0x1fff) * 8};
}

class FragmentTest : public ::testing::Test, public test::GuestRig<test::FakeHostNetwork> {
 protected:
  std::vector<Sent> sendReply(const Bytes& data) {
    br.sendUDP(guestMAC, remoteIP, leaseIP, 9, 999, data);
    std::vector<Sent> out;
    while (!link.frames.empty()) out.push_back(readSent(link.take()));
    return out;
  }
};

TEST_F(FragmentTest, replies_larger_than_the_mtu_travel_as_standard_fragments) {
  struct Case {
    size_t dataLen;
    size_t fragments;
  };
  // The 8-byte UDP header is split along with the data: 1472 + 8 fills the 1480 bytes left after a
  // 20-byte IPv4 header, and one byte more needs a second fragment. 9000 + 8 takes six full
  // fragments and a seventh with the rest.
  for (Case c : {Case{1472, 1}, Case{1473, 2}, Case{9000, 7}, Case{maxUdpDataLen, 45}}) {
    SCOPED_TRACE(c.dataLen);
    Bytes data = patterned(c.dataLen);
    auto sent = sendReply(data);
    ASSERT_EQ(sent.size(), c.fragments);

    size_t expectedOffset = 0;
    for (size_t i = 0; i < sent.size(); ++i) {
      const Sent& s = sent[i];
      SCOPED_TRACE(i);
      EXPECT_LE(s.totalLen, linkMTU);
      EXPECT_EQ(s.frame.size(), std::max(minFrameLen, ethernetHeaderLen + s.totalLen));
      // Summed over a header that already holds its own checksum, a correct header gives 0.
      EXPECT_EQ(checksum(ByteSpan(s.frame).subspan(ethernetHeaderLen, ipv4HeaderLen)), 0);
      EXPECT_FALSE(s.dontFragment);
      EXPECT_EQ(s.id, sent[0].id);
      EXPECT_EQ(s.offset, expectedOffset);
      EXPECT_EQ(s.more, i + 1 < sent.size());
      if (s.more) {
        EXPECT_EQ(s.payload().size() % 8, 0u);
      }
      expectedOffset += s.payload().size();
    }
    EXPECT_EQ(expectedOffset, udpHeaderLen + c.dataLen);

    // The UDP header in the first fragment carries the checksum of the
    // whole datagram.
    Bytes datagram;
    for (auto& s : sent) datagram.insert(datagram.end(), s.payload().begin(), s.payload().end());
    EXPECT_EQ(be16(datagram.data() + 4), udpHeaderLen + c.dataLen);
    EXPECT_EQ(transportChecksum(protoUDP, remoteIP, leaseIP, datagram), 0);
  }
}

TEST_F(FragmentTest, fragments_reassemble_to_the_same_datagram_in_any_order) {
  for (size_t dataLen : {size_t(1473), size_t(9000), maxUdpDataLen}) {
    SCOPED_TRACE(dataLen);
    Bytes data = patterned(dataLen);
    auto sent = sendReply(data);
    for (bool reversed : {false, true}) {
      // A second bridge stands in for the guest: it reassembles the
      // fragments and relays the datagram to its own host socket.
      test::GuestRig<test::FakeHostNetwork> guest;
      // Reverses sent in place, so the pass in order has to run first.
      if (reversed) std::reverse(sent.begin(), sent.end());
      for (auto& s : sent) guest.feed(s.frame);
      ASSERT_EQ(guest.net.sockets.size(), 1u);
      EXPECT_EQ(guest.net.lastSocket().ip, leaseIP);
      EXPECT_EQ(guest.net.lastSocket().port, 999);
      ASSERT_EQ(guest.net.lastSocket().sent.size(), 1u);
      EXPECT_TRUE(guest.net.lastSocket().sent[0] == data);
      EXPECT_EQ(guest.br.drops.total(), 0u);
    }
  }
}

TEST_F(FragmentTest, fragments_keep_to_the_frame_size_asked_for) {
  struct Case {
    size_t maxFrameLen;
    size_t dataLen;
    size_t firstPacket;  // the IPv4 packet of the first fragment
  } cases[] = {
      {590, 2000, 572},  // 556 bytes of room, rounded down to 552
      {42, 100, 28},     // the smallest fragment: 8 bytes
      {20, 100, 28},     // no room at all still makes progress
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxFrameLen);
    Bytes data = patterned(c.dataLen);
    br.sendUDP(guestMAC, remoteIP, leaseIP, 9, 999, data, c.maxFrameLen);
    std::vector<Bytes> frames(link.frames.begin(), link.frames.end());
    link.frames.clear();
    ASSERT_FALSE(frames.empty());
    // Byte 16 is the IPv4 total length: 14 bytes of Ethernet header, then 2 into the IPv4 header.
    EXPECT_EQ(be16(&frames[0][16]), c.firstPacket);
    Bytes datagram = test::joinFragments(frames, c.firstPacket);
    EXPECT_EQ(datagram.size(), udpHeaderLen + c.dataLen);
    EXPECT_EQ(transportChecksum(protoUDP, remoteIP, leaseIP, datagram), 0);
  }
}

// Fragments are matched by identification, so two replies between the same hosts that shared one
// could be mixed during reassembly.
TEST_F(FragmentTest, each_fragmented_reply_takes_a_new_identification) {
  Bytes data = patterned(3000);
  auto first = sendReply(data);
  auto second = sendReply(data);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_NE(first[0].id, second[0].id);
}

TEST_F(FragmentTest, reply_too_large_for_ipv4_is_dropped_and_counted) {
  // With both headers this would be a packet of 65536 bytes, one more than the 16-bit total length
  // can hold.
  auto sent = sendReply(patterned(maxUdpDataLen + 1));
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(br.drops[Drop::UdpReplyTooLarge], 1u);
}

}  // namespace
}  // namespace nb
