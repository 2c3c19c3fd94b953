// The scripted guest must notice every malformed frame the bridge could
// send it; otherwise the relay tests built on it would pass over faults.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "packet/builders.hpp"
#include "packet/checksum.hpp"
#include "support/guest_rig.hpp"
#include "support/guest_stack.hpp"
#include "support/refusing_host_network.hpp"

namespace nb {
namespace {

// Sender of the frames built here. They are handed straight to the guest, so nothing has to listen
// at this address.
const IPv4 remote{127, 0, 0, 1};

class GuestStackTest : public ::testing::Test,
                       public test::GuestRig<test::RefusingHostNetwork, test::CaptureLog, test::GuestStack> {
 protected:
  // Hands one frame to the guest as the bridge would, and returns the test
  // failures the guest reported for it.
  int failuresFor(ByteSpan frame) {
    // The copy below checks no bounds, so the reserved room must hold the whole frame. Committing
    // the same length shows the guest exactly these bytes, even for a frame cut short on purpose.
    MutableByteSpan room = guest.reserveFrame(frame.size());
    std::copy(frame.begin(), frame.end(), room.begin());
    guest.commitFrame(frame.size());
    ::testing::TestPartResultArray results;
    {
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      // Only this call runs while failures are intercepted. The reporter's destructor then
      // restores the usual one, so that later failures count against the test again.
      guest.deliver();
    }
    return results.size();
  }

  static Bytes tcpFrame() {
    Bytes frame(tcpFrameLen(100));
    Bytes data(100, 0x5a);
    writeTcpFrame(frame, TcpHeaderFields{test::guestMAC, remote, leaseIP, 80, 20000, 1, 1,
                                         tcpflag::ACK | tcpflag::PSH},
                  data);
    return frame;
  }
  static Bytes udpFrame() {
    Bytes frame(udpFrameLen(3));
    writeUdpFrame(frame, test::guestMAC, remote, leaseIP, 53, 5000, test::bytesOf("abc"));
    return frame;
  }
  // Recomputes the IPv4 header checksum after a header field was changed.
  static void resealIPv4(Bytes& frame) {
    // The checksum covers its own field, which must be zero while the sum is taken. It lies 10
    // bytes into the IPv4 header, behind 14 of Ethernet: 24.
    put16(frame.data() + 24, 0);
    put16(frame.data() + 24, checksum(ByteSpan(frame).subspan(ethernetHeaderLen, ipv4HeaderLen)));
  }

  test::GuestStack& guest = link;
};

TEST_F(GuestStackTest, well_formed_frames_pass) {
  EXPECT_EQ(failuresFor(tcpFrame()), 0);
  EXPECT_EQ(failuresFor(udpFrame()), 0);
  ASSERT_EQ(guest.datagrams.size(), 1u);
  EXPECT_EQ(guest.datagrams[0].data, test::bytesOf("abc"));
  EXPECT_EQ(guest.stats.badFrames, 0u);
}

// Each case breaks one property of a frame that otherwise passes. IPv4 starts at byte 14, so its
// flags are at 20 and its TTL at 22; TCP or UDP starts at 34. Changed flags and TTL are resealed,
// or the header checksum would be what fails.
TEST_F(GuestStackTest, each_malformation_fails_the_test) {
  struct Case {
    const char* what;
    std::function<Bytes()> frame;
  } cases[] = {
      {"IPv4 header checksum", [] { Bytes f = tcpFrame(); f[24] ^= 1; return f; }},
      {"TCP checksum", [] { Bytes f = tcpFrame(); f[60] ^= 1; return f; }},
      {"UDP checksum", [] { Bytes f = udpFrame(); f[43] ^= 1; return f; }},
      {"Don't Fragment", [] { Bytes f = tcpFrame(); f[20] |= 0x40; resealIPv4(f); return f; }},
      {"TTL", [] { Bytes f = tcpFrame(); f[22] = 63; resealIPv4(f); return f; }},
      {"short frame", [] { Bytes f = udpFrame(); f.resize(59); return f; }},
      {"dirty padding", [] { Bytes f = udpFrame(); f.back() = 1; return f; }},
      {"trailing bytes", [] { Bytes f = tcpFrame(); f.push_back(0); return f; }},
      {"wrong destination MAC", [] { Bytes f = tcpFrame(); f[0] ^= 2; return f; }},
      {"TCP options", [] { Bytes f = tcpFrame(); f[46] = 0x60; return f; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t before = guest.stats.badFrames;
    // Changing the TCP header length also spoils the TCP checksum, yet a bad frame must be
    // reported once, not once per check.
    EXPECT_EQ(failuresFor(c.frame()), 1);
    EXPECT_EQ(guest.stats.badFrames, before + 1);
  }
}

// IPv4 fragments in any order give the datagram once, with its pieces
// counted.
TEST_F(GuestStackTest, fragments_reassemble_in_any_order) {
  Bytes data(3000);
  test::Prng(1).fill(data);
  Bytes udp = udpPacket(remote, leaseIP, 7, 5000, data);
  ByteSpan payload = ByteSpan(udp).subspan(ipv4HeaderLen);  // UDP header and data
  std::vector<Bytes> fragments;
  // The 8-byte UDP header and 3,000 bytes of data make 3,008: pieces of 1,480, 1,480 and 48. Each
  // piece but the last must be a multiple of 8 long, since the header gives offsets in units of 8
  // bytes.
  for (size_t off = 0; off < payload.size(); off += 1480) {
    size_t len = std::min<size_t>(1480, payload.size() - off);
    bool more = off + len < payload.size();
    Bytes packet = ipv4(remote, leaseIP, protoUDP, payload.subspan(off, len), 77);
    // 0x2000 says that more fragments follow. The offsets 0, 1,480 and 2,960 are written as 0, 185
    // and 370.
    put16(packet.data() + 6, uint16_t((more ? 0x2000 : 0) | off / 8));
    put16(packet.data() + 10, 0);
    put16(packet.data() + 10, checksum(ByteSpan(packet).first(ipv4HeaderLen)));
    fragments.push_back(ethernet(test::guestMAC, gatewayMAC, etherTypeIPv4, packet));
  }
  ASSERT_EQ(fragments.size(), 3u);
  EXPECT_EQ(failuresFor(fragments[2]), 0);
  EXPECT_EQ(failuresFor(fragments[0]), 0);
  EXPECT_TRUE(guest.datagrams.empty());
  EXPECT_EQ(failuresFor(fragments[1]), 0);
  ASSERT_EQ(guest.datagrams.size(), 1u);
  EXPECT_EQ(guest.datagrams[0].data, data);
  EXPECT_EQ(guest.datagrams[0].fragments, 3u);
}

}  // namespace
}  // namespace nb
