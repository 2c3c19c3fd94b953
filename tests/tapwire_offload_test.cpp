// Checksum completion and TCP segmentation as tapwire does them for a guest
// with offloads: every frame that leaves must be one the guest's kernel
// would have sent itself without offloads.
#include <gtest/gtest.h>

#include <cstring>

#include "packet/builders.hpp"
#include "packet/checksum.hpp"
#include "support/prng.hpp"
#include "tapwire/offload.hpp"

namespace {

using nb::Bytes;
using nb::ByteSpan;
using nb::test::randomBytes;
using tapwire::SegmentLayout;

constexpr nb::IPv4 src{10, 0, 0, 1};
constexpr nb::IPv4 dst{192, 0, 2, 7};
using namespace nb::tcpflag;
constexpr size_t gap = 8;

struct SendShape {
  size_t ipOptions = 0;   // bytes, multiple of 4
  size_t tcpOptions = 0;  // bytes, multiple of 4
  uint8_t flags = ACK;
};

// A TCP/IPv4 frame as the guest's kernel hands over a large send: headers
// of the first segment, all the data behind them, the TCP checksum field
// holding only the pseudo-header sum.
Bytes largeSend(ByteSpan data, const SendShape& shape, uint32_t seq = 0xfffff000, uint16_t id = 0xfffe) {
  size_t ipLen = 20 + shape.ipOptions, tcpLen = 20 + shape.tcpOptions;
  Bytes f(14 + ipLen + tcpLen + data.size());
  nb::put16(f.data() + 12, 0x0800);
  uint8_t* ip = f.data() + 14;
  ip[0] = uint8_t(0x40 | ipLen / 4);
  nb::put16(ip + 2, uint16_t(std::min<size_t>(ipLen + tcpLen + data.size(), 0xffff)));
  nb::put16(ip + 4, id);
  nb::put16(ip + 6, 0x4000);  // DF
  ip[8] = 64;
  ip[9] = 6;
  std::memcpy(ip + 12, src.data(), 4);
  std::memcpy(ip + 16, dst.data(), 4);
  for (size_t i = 20; i < ipLen; ++i) ip[i] = 1;  // NOP options
  uint8_t* tcp = ip + ipLen;
  nb::put16(tcp, 40000);
  nb::put16(tcp + 2, 80);
  nb::put32(tcp + 4, seq);
  nb::put32(tcp + 8, 12345);
  tcp[12] = uint8_t(tcpLen / 4 << 4);
  tcp[13] = shape.flags;
  nb::put16(tcp + 14, 8192);
  for (size_t i = 20; i < tcpLen; ++i) tcp[i] = 1;
  nb::put16(tcp + 16, 0x1234);  // whatever the kernel left: must be redone
  if (!data.empty()) std::memcpy(tcp + tcpLen, data.data(), data.size());
  return f;
}

TEST(TcpSegmentation, segments_are_the_frames_the_guest_would_have_sent) {
  struct Case {
    const char* name;
    size_t dataLen, mss;
    SendShape shape;
  };
  const Case cases[] = {
      {"window of 536-byte segments", 8192, 536, {}},
      {"exact multiple of the mss", 536 * 4, 536, {}},
      {"last segment one byte", 1460 * 3 + 1, 1460, {}},
      {"fits one segment", 100, 536, {}},
      {"largest send", 65535 - 40, 1460, {}},
      {"FIN and PSH stay on the last, CWR on the first", 5000, 536, {0, 0, uint8_t(ACK | PSH | FIN | CWR)}},
      {"IP and TCP options repeated in every segment", 3000, 500, {8, 12, uint8_t(ACK | PSH)}},
      {"smallest mss accepted", 1000, tapwire::minSegmentPayload, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data = randomBytes(c.dataLen, c.dataLen);
    const uint32_t seq0 = 0xfffff000;  // the sequence numbers wrap
    Bytes send = largeSend(data, c.shape, seq0);
    std::optional<SegmentLayout> layout = tapwire::planTcp4Segments(send, c.mss, gap);
    ASSERT_TRUE(layout);
    ASSERT_EQ(layout->count, (c.dataLen + c.mss - 1) / c.mss);
    Bytes out(layout->count * layout->stride, 0xee);
    tapwire::segmentTcp4(send, *layout, out.data());

    const size_t ipLen = 20 + c.shape.ipOptions, tcpLen = 20 + c.shape.tcpOptions;
    const size_t headers = 14 + ipLen + tcpLen;
    Bytes joined;
    for (size_t i = 0; i < layout->count; ++i) {
      SCOPED_TRACE("segment " + std::to_string(i));
      const uint8_t* seg = out.data() + i * layout->stride + gap;
      size_t len = layout->length(i);
      size_t dataLen = len - headers;
      EXPECT_LE(dataLen, c.mss);
      EXPECT_GT(dataLen, 0u);
      // Everything up to the changed fields is the large send's own.
      EXPECT_EQ(Bytes(seg, seg + 14), Bytes(send.begin(), send.begin() + 14));
      const uint8_t* ip = seg + 14;
      EXPECT_EQ(nb::be16(ip + 2), ipLen + tcpLen + dataLen);
      EXPECT_EQ(nb::be16(ip + 4), uint16_t(0xfffe + i));
      EXPECT_EQ(nb::checksum(ByteSpan(ip, ipLen)), 0) << "IP header checksum";
      const uint8_t* tcp = ip + ipLen;
      EXPECT_EQ(nb::be32(tcp + 4), uint32_t(seq0 + joined.size()));
      uint8_t want = c.shape.flags;
      if (i > 0) want &= uint8_t(~CWR);
      if (i + 1 < layout->count) want &= uint8_t(~(FIN | PSH));
      EXPECT_EQ(tcp[13], want);
      EXPECT_EQ(Bytes(tcp + 14, tcp + 16), Bytes(send.begin() + 14 + ipLen + 14, send.begin() + 14 + ipLen + 16));
      EXPECT_EQ(Bytes(tcp + 20, tcp + tcpLen), Bytes(tcpLen - 20, 1)) << "TCP options";
      EXPECT_EQ(nb::transportChecksum(6, src, dst, ByteSpan(tcp, tcpLen + dataLen)), 0) << "TCP checksum";
      joined.insert(joined.end(), tcp + tcpLen, tcp + tcpLen + dataLen);
      // The gap in front of the next segment is left for its header.
      if (i + 1 < layout->count) {
        EXPECT_EQ(seg + len + gap, out.data() + (i + 1) * layout->stride + gap);
      }
    }
    EXPECT_EQ(joined, data);
  }
}

TEST(TcpSegmentation, frames_it_cannot_cut_are_refused) {
  Bytes good = largeSend(randomBytes(2000, 1), {});
  struct Case {
    const char* name;
    Bytes frame;
    size_t mss;
  };
  Bytes notIPv4 = good;
  nb::put16(notIPv4.data() + 12, 0x86dd);
  Bytes udp = good;
  udp[14 + 9] = 17;
  Bytes shortIpHeader = good;
  shortIpHeader[14] = 0x44;
  Bytes tcpHeaderPastEnd = Bytes(good.begin(), good.begin() + 14 + 20 + 20);
  tcpHeaderPastEnd[14 + 20 + 12] = 0xf0;  // 60-byte header in a 20-byte space
  const Case cases[] = {
      {"not IPv4", notIPv4, 536},
      {"not TCP", udp, 536},
      {"IP header under 20 bytes", shortIpHeader, 536},
      {"TCP header past the frame's end", tcpHeaderPastEnd, 536},
      {"truncated to the Ethernet header", Bytes(good.begin(), good.begin() + 14), 536},
      {"mss below the smallest accepted", good, tapwire::minSegmentPayload - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(tapwire::planTcp4Segments(c.frame, c.mss, gap));
  }
}

// The guest leaves the pseudo-header sum in the field and the rest to the
// device, from `start` to the end of the frame.
TEST(ChecksumCompletion, completed_checksums_verify_as_the_guest_meant) {
  for (size_t dataLen : {0, 1, 17, 1000, 1473}) {
    SCOPED_TRACE("data bytes " + std::to_string(dataLen));
    Bytes data = randomBytes(dataLen, dataLen + 7);
    for (uint8_t proto : {uint8_t(6), uint8_t(17)}) {
      Bytes frame = largeSend(data, {});
      size_t offset = proto == 6 ? 16 : 6;
      frame[14 + 9] = proto;
      uint8_t* l4 = frame.data() + 34;
      size_t l4Len = frame.size() - 34;
      if (proto == 17) {
        // A UDP header over the first 8 bytes where the TCP one was.
        nb::put16(l4 + 4, uint16_t(l4Len));
      }
      nb::put16(l4 + offset, 0);
      uint16_t want = nb::transportChecksum(proto, src, dst, ByteSpan(l4, l4Len));
      // What the kernel leaves: the folded pseudo-header sum, not inverted.
      uint64_t pseudo = nb::checksumAdd(nb::checksumAdd(0, src), dst);
      pseudo += proto + l4Len;
      nb::put16(l4 + offset, uint16_t(~nb::checksumFinish(pseudo)));
      ASSERT_TRUE(tapwire::completeChecksum(frame, 34, uint16_t(offset)));
      uint16_t got = nb::be16(l4 + offset);
      EXPECT_EQ(got, want == 0 ? 0xffff : want) << "protocol " << int(proto);
    }
  }
}

TEST(ChecksumCompletion, field_outside_the_frame_is_refused) {
  Bytes frame(60, 0);
  EXPECT_FALSE(tapwire::completeChecksum(frame, 60, 0));
  EXPECT_FALSE(tapwire::completeChecksum(frame, 34, 25));
  EXPECT_TRUE(tapwire::completeChecksum(frame, 34, 24));
}

}  // namespace
