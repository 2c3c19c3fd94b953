/*
 * Pins down the bytes and lengths that the checksum, the packet builders and the TCP SYN options
 * code produce. Checksums are compared with known values and with a plain reference loop kept
 * here; packets are compared with hex vectors that include their checksums. Some tests rely on a
 * property of the Internet checksum: summing a segment that already holds its own checksum gives
 * 0. The tests share no state, and their data comes from fixed formulas, so a failure repeats on
 * the next run.
 */
#include <gtest/gtest.h>

#include "packet/builders.hpp"
#include "packet/checksum.hpp"
#include "packet/tcp_options.hpp"
#include "support/guest_frames.hpp"
#include "support/hex.hpp"

namespace nb {
namespace {

TEST(Checksum, KnownValues) {
  // The odd byte is padded with a zero: 0x6162 + 0x6300 = 0xC462, whose complement is 0x3B9D.
  EXPECT_EQ(checksum(test::bytesOf("abc")), 0x3B9D);
  // With no words the sum stays 0, and its complement is 0xFFFF.
  EXPECT_EQ(checksum({}), 0xFFFF);
  // Odd lengths: the last byte is the high byte of a final word.
  EXPECT_EQ(checksum(Bytes{0x01}), uint16_t(~0x0100));
}

// The plain definition: 16-bit big-endian words, end-around carry.
uint16_t referenceChecksum(ByteSpan data) {
  uint32_t sum = 0;
  for (size_t i = 0; i < data.size(); i += 2) {
    sum += uint32_t(data[i]) << 8 | (i + 1 < data.size() ? data[i + 1] : 0);
    // Folding after each word keeps the sum within 16 bits: at worst 0xFFFF + 0xFFFF = 0x1FFFE,
    // which folds to 0xFFFF. One fold is therefore enough, and no length can overflow the sum.
    sum = (sum & 0xffff) + (sum >> 16);
  }
  return uint16_t(~sum);
}

TEST(Checksum, MatchesTheDefinitionAtEveryLengthAndAlignment) {
  // Random bytes, and all-ones bytes, which carry out of every word.
  Bytes noise(70000), ones(70000, 0xff);
  uint32_t x = 12345;
  // A linear congruential generator with a fixed seed. The byte is taken from bits 16 to 23
  // because the lowest bits of such a generator repeat after short periods.
  for (uint8_t& b : noise) b = uint8_t((x = x * 1103515245 + 12345) >> 16);
  for (const Bytes* data : {&noise, &ones}) {
    // The largest offset plus the largest length is 69007, which stays inside the 70000 bytes.
    for (size_t offset : {0, 1, 3, 7}) {
      for (size_t len = 0; len <= 300; ++len) {
        ByteSpan s = ByteSpan(*data).subspan(offset, len);
        ASSERT_EQ(checksum(s), referenceChecksum(s)) << "offset " << offset << " length " << len;
      }
      // Lengths too long to reach one by one, including an odd one and one beyond 65535.
      for (size_t len : {1200, 1480, 65535, 69000}) {
        ByteSpan s = ByteSpan(*data).subspan(offset, len);
        ASSERT_EQ(checksum(s), referenceChecksum(s)) << "offset " << offset << " length " << len;
      }
    }
  }
}

TEST(Checksum, PiecewiseEqualsWhole) {
  Bytes data(1001);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 3);
  Bytes header(ByteSpan(data).first(20).begin(), ByteSpan(data).first(20).end());
  IPv4 a{10, 0, 0, 1}, b{192, 0, 2, 7};
  // The cut at 20 is even, so both pieces start on a word boundary. The total is odd, so the
  // second piece of 981 bytes still ends in a padded byte. Odd cuts are tried in the two-piece
  // frame test below.
  EXPECT_EQ(transportChecksum(6, a, b, data),
            transportChecksum(6, a, b, ByteSpan(data).first(20), ByteSpan(data).subspan(20)));
}

TEST(Builders, IPv4HeaderOfEchoReply) {
  Bytes payload(64);
  // Protocol 1 and identification 1 show up in the vector as 01 and 00 01; the total length 0x54
  // is 20 + 64 = 84.
  Bytes packet = ipv4(gatewayIP, leaseIP, 1, payload, 1);
  EXPECT_EQ(Bytes(packet.begin(), packet.begin() + 20),
            test::hexBytes("45 00 00 54 00 01 00 00 40 01 65 aa 0a 00 00 fe 0a 00 00 01"));
}

TEST(Builders, UdpPacketVector) {
  Bytes packet = udpPacket(gatewayIP, leaseIP, 53, 1024, test::bytesOf("abc"));
  // The IPv4 length 0x1f is 20 + 8 + 3 = 31 and the UDP length 0x0b is 8 + 3. The UDP checksum
  // 0x2242 also covers the pseudo-header: addresses, protocol and UDP length.
  EXPECT_EQ(packet, test::hexBytes("45 00 00 1f 00 00 00 00 40 11 65 d0 0a 00 00 fe 0a 00 00 01 "
                        "00 35 04 00 00 0b 22 42 61 62 63"));
  Bytes frame = ethernet(test::guestMAC, gatewayMAC, etherTypeIPv4, packet);
  EXPECT_EQ(frame.size(), 60u);
  // Header and packet take 14 + 31 = 45 bytes, so the last 15 bytes of the 60 are padding and must
  // be zero.
  EXPECT_TRUE(std::all_of(frame.begin() + 14 + 31, frame.end(), [](uint8_t b) { return b == 0; }));
}

TEST(Builders, TcpPacketVector) {
  Bytes packet = tcpPacket(IPv4{192, 0, 2, 7}, leaseIP, 80, 40000, 0x41000000, 1001, 0x12, {});
  // No window is passed, so the vector also fixes the default: 0x2000, or 8192.
  EXPECT_EQ(packet, test::hexBytes("45 00 00 28 00 00 00 00 40 06 ae c8 c0 00 02 07 0a 00 00 01 "
                        "00 50 9c 40 41 00 00 00 00 00 03 e9 50 12 20 00 e2 50 00 00"));
}

TEST(Builders, TcpFrameFromTwoPiecesEqualsFrameFromOne) {
  // A segment's payload may lie across two send-buffer chunks, cut at any
  // byte: the frame, checksum included, must not show where.
  Bytes data(1199);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 131 + 7);
  TcpHeaderFields h{test::guestMAC, IPv4{192, 0, 2, 7}, leaseIP, 443, 40001, 0x41000001, 99,
                    0x18, 8192};
  Bytes whole(tcpFrameLen(data.size()));
  ASSERT_EQ(writeTcpFrame(whole, h, data), whole.size());
  // The segment starts at 14 + 20 = 34. The frame is well over 60 bytes, so no padding follows the
  // segment and the rest of the frame can be summed as it is.
  EXPECT_EQ(transportChecksum(protoTCP, h.src, h.dst, ByteSpan(whole).subspan(34)), 0);
  // The cuts at 0 and 1199 leave one piece empty. After an odd cut the second piece begins with
  // the low byte of a word, which a sum restarted at the piece would get wrong.
  for (size_t cut : {size_t(0), size_t(1), size_t(2), size_t(15), size_t(16), size_t(17),
                     size_t(600), size_t(601), size_t(1198), size_t(1199)}) {
    // Filled with a nonzero byte so that a byte writeTcpFrame leaves unwritten shows up in the
    // comparison.
    Bytes split(whole.size(), 0xee);
    writeTcpFrame(split, h, ByteSpan(data).first(cut), ByteSpan(data).subspan(cut));
    EXPECT_EQ(split, whole) << "cut at " << cut;
  }
}

TEST(Builders, TcpSynOptionsWrittenAfterTheHeader) {
  uint8_t options[maxTcpSynOptionsLen];
  ASSERT_EQ(writeTcpSynOptions(options, 1460, 5), 8u);
  Bytes packet = tcpPacket(IPv4{192, 0, 2, 7}, leaseIP, 80, 40000, 0x41000000, 1001, 0x12, {},
                           65535, ByteSpan(options, 8));
  // Header length 7 words, then MSS 1460, NOP, window scale 5.
  EXPECT_EQ(packet.size(), 48u);
  // Offset 32 holds the header length in its high four bits: 7 words are 28 bytes, 20 of header
  // and 8 of options. The next byte is the flags, 0x12.
  EXPECT_EQ(Bytes(packet.begin() + 20 + 12, packet.begin() + 20 + 14), test::hexBytes("70 12"));
  EXPECT_EQ(Bytes(packet.begin() + 40, packet.end()), test::hexBytes("02 04 05 b4 01 03 03 05"));
  // Gives 0 only if the stored checksum takes in the options as well.
  EXPECT_EQ(transportChecksum(protoTCP, IPv4{192, 0, 2, 7}, leaseIP, ByteSpan(packet).subspan(20)), 0);
  // Without a window scale: the MSS alone, one word.
  EXPECT_EQ(writeTcpSynOptions(options, 536, -1), 4u);
  EXPECT_EQ(Bytes(options, options + 4), test::hexBytes("02 04 02 18"));
}

TEST(Builders, TcpSynOptionsReadAsGuestsSendThem) {
  struct Case {
    const char* hex;
    // 0 when no usable MSS was read.
    uint16_t mss;
    int windowScale;
    bool sack;
  } cases[] = {
      // A Linux SYN: MSS, SACK-permitted, timestamps, NOP, window scale.
      {"02 04 05 b4 04 02 08 0a 00 00 00 01 00 00 00 00 01 03 03 07", 1460, 7, true},
      {"02 04 05 b4 01 03 03 08 01 01 04 02", 1460, 8, true},
      {"", 0, -1, false},
      {"02 04 03 e8", 1000, -1, false},
      // A shift above 14 is taken as 14.
      {"01 03 03 0f", 0, 14, false},
      // The end-of-list option stops the reading.
      {"01 00 02 04 05 b4", 0, -1, false},
      // Malformed: a truncated option, a length of 0 or running past the end.
      {"02 04 05", 0, -1, false},
      {"02 00 05 b4 01 03 03 07", 0, -1, false},
      {"01 03 03 07 02 09 05 b4", 0, 7, false},
      // An MSS of the wrong length is not an MSS.
      {"02 03 05 01 03 03 02", 0, 2, false},
  };
  // Options read before a malformed one are kept and those after it are not: the scale of 7
  // survives when it comes first and is lost behind a length of 0. An MSS of length 3 is skipped
  // by that length, so the scale after it is still read.
  for (const Case& c : cases) {
    Bytes raw = test::hexBytes(c.hex);
    TcpSynOptions o = parseTcpSynOptions(raw);
    EXPECT_EQ(o.mss, c.mss) << c.hex;
    EXPECT_EQ(o.windowScale, c.windowScale) << c.hex;
    EXPECT_EQ(o.sackPermitted, c.sack) << c.hex;
  }
}

TEST(Builders, FramePaddingAndLengths) {
  struct Case {
    size_t dataLen;
    size_t udpFrame;
    size_t tcpFrame;
  } cases[] = {{0, 60, 60}, {6, 60, 60}, {18, 60, 72}, {19, 61, 73}, {1200, 1242, 1254}};
  for (auto c : cases) {
    Bytes data(c.dataLen, 0xab);
    EXPECT_EQ(ethernet(gatewayMAC, gatewayMAC, etherTypeIPv4,
                       udpPacket(gatewayIP, leaseIP, 1, 2, data)).size(), c.udpFrame);
    EXPECT_EQ(ethernet(gatewayMAC, gatewayMAC, etherTypeIPv4,
                       tcpPacket(gatewayIP, leaseIP, 1, 2, 3, 4, 0x18, data)).size(), c.tcpFrame);
    // The length functions must agree with the builders, padding included, because a caller sizes
    // its buffer with them before writing.
    EXPECT_EQ(udpFrameLen(c.dataLen), c.udpFrame);
    EXPECT_EQ(tcpFrameLen(c.dataLen), c.tcpFrame);
  }
  // 14 + 46 is exactly 60, the largest payload for which the minimum still decides the size.
  Bytes big(46, 1);
  EXPECT_EQ(ethernet(gatewayMAC, gatewayMAC, 0x0800, big).size(), 60u);
  Bytes bigger(47, 1);
  EXPECT_EQ(ethernet(gatewayMAC, gatewayMAC, 0x0800, bigger).size(), 61u);
}

TEST(Builders, UdpChecksumZeroIsSentAsZero) {
  // Find data whose checksum computes to 0: it must go out as 0, not 0xFFFF.
  for (uint32_t v = 0; v < 0x10000; ++v) {
    Bytes data{uint8_t(v >> 8), uint8_t(v)};
    // The same datagram udpPacket builds below, with its checksum field zero: ports 53 and 1024,
    // length 10. The other words and the pseudo-header add up to 0x1959, so the data word 0xE6A6
    // brings the sum to 0xFFFF and the checksum to 0.
    Bytes datagram{0x00, 0x35, 0x04, 0x00, 0x00, 0x0a, 0x00, 0x00, data[0], data[1]};
    if (transportChecksum(17, gatewayIP, leaseIP, datagram) != 0) continue;
    Bytes packet = udpPacket(gatewayIP, leaseIP, 53, 1024, data);
    // The checksum field lies 6 bytes into the UDP header, at 20 + 6.
    EXPECT_EQ(be16(packet.data() + 26), 0);
    return;
  }
  FAIL() << "no payload with a zero checksum found";
}

}  // namespace
}  // namespace nb
