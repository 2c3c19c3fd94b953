// Runs of TCP segments from the gateway joined into one receive for the
// guest's kernel: what joins, what ends a run, and that the joined receive
// carries exactly the segments' bytes.
#include <gtest/gtest.h>

#include <cstring>

#include "packet/checksum.hpp"
#include "support/guest_frames.hpp"
#include "support/prng.hpp"
#include "tapwire/offload.hpp"
#include "tapwire/tcp_coalescer.hpp"

namespace {

using nb::Bytes;
using nb::ByteSpan;
using nb::test::randomBytes;
using tapwire::TcpCoalescer;

constexpr nb::IPv4 server{192, 0, 2, 7};
constexpr nb::IPv4 guest{10, 0, 0, 1};
using namespace nb::tcpflag;
constexpr uint32_t seq0 = 0xffffe000;  // wraps inside the runs below
constexpr size_t mss = 1460;


// A data segment as the gateway sends it, every checksum complete.
Bytes segment(uint32_t seq, ByteSpan payload, uint8_t flags = PSH | ACK, uint16_t port = 80,
              uint32_t ack = 777, uint16_t window = 8192) {
  return nb::test::guestTCP(server, port, guest, 40000, seq, ack, flags, payload, window);
}

// What the TAP would be handed: the virtio header and the frame behind it.
struct TapWrite {
  Bytes vnet, frame;
};
TapWrite written(TcpCoalescer& c) {
  std::array<iovec, TcpCoalescer::maxPieces> pieces;
  size_t n = c.pieces(pieces);
  Bytes all;
  for (size_t i = 0; i < n; ++i) {
    auto* p = static_cast<const uint8_t*>(pieces[i].iov_base);
    all.insert(all.end(), p, p + pieces[i].iov_len);
  }
  return {Bytes(all.begin(), all.begin() + 10), Bytes(all.begin() + 10, all.end())};
}

uint16_t native16(const Bytes& b, size_t at) {
  uint16_t v;
  std::memcpy(&v, b.data() + at, 2);
  return v;
}

TEST(TcpCoalescer, run_of_segments_becomes_one_receive_with_the_same_bytes) {
  Bytes stream = randomBytes(10 * mss + 500, 1);
  std::vector<Bytes> frames;
  for (size_t at = 0; at < stream.size(); at += mss) {
    size_t len = std::min(mss, stream.size() - at);
    frames.push_back(segment(uint32_t(seq0 + at), ByteSpan(stream).subspan(at, len)));
  }
  TcpCoalescer c;
  for (const Bytes& f : frames) ASSERT_TRUE(c.offer(f));
  EXPECT_EQ(c.segments(), frames.size());
  TapWrite w = written(c);

  // The virtio header: a TCP/IPv4 send of `mss` segments, checksum partial.
  EXPECT_EQ(w.vnet[0], tapwire::VnetHeader::needsChecksum);
  EXPECT_EQ(w.vnet[1], tapwire::VnetHeader::gsoTcp4);
  EXPECT_EQ(native16(w.vnet, 2), 54);
  EXPECT_EQ(native16(w.vnet, 4), mss);
  EXPECT_EQ(native16(w.vnet, 6), 34);
  EXPECT_EQ(native16(w.vnet, 8), 16);

  ASSERT_EQ(w.frame.size(), 54 + stream.size());
  EXPECT_EQ(Bytes(w.frame.begin(), w.frame.begin() + 14), Bytes(frames[0].begin(), frames[0].begin() + 14));
  const uint8_t* ip = w.frame.data() + 14;
  EXPECT_EQ(nb::be16(ip + 2), 40 + stream.size());
  EXPECT_EQ(nb::checksum(ByteSpan(ip, 20)), 0);
  EXPECT_EQ(nb::be32(ip + 24), seq0);
  EXPECT_EQ(ip[33], PSH | ACK);
  EXPECT_EQ(Bytes(w.frame.begin() + 54, w.frame.end()), stream);
  // Completing the partial checksum as the guest's kernel would gives the
  // checksum of the whole receive.
  ASSERT_TRUE(tapwire::completeChecksum(w.frame, 34, 16));
  EXPECT_EQ(nb::transportChecksum(6, server, guest, ByteSpan(w.frame).subspan(34)), 0);
}

TEST(TcpCoalescer, single_segment_is_written_as_its_own_frame) {
  Bytes f = segment(seq0, randomBytes(300, 2));
  TcpCoalescer c;
  ASSERT_TRUE(c.offer(f));
  TapWrite w = written(c);
  EXPECT_EQ(w.vnet, Bytes(10, 0));
  EXPECT_EQ(w.frame, f);
}

TEST(TcpCoalescer, frames_that_join_no_run_are_refused) {
  Bytes payload = randomBytes(100, 3);
  Bytes badChecksum = segment(seq0, payload);
  badChecksum.back() ^= 1;
  Bytes badIpChecksum = segment(seq0, payload);
  badIpChecksum[14 + 8] -= 1;  // TTL changed, checksum not
  Bytes fragment = segment(seq0, payload);
  nb::put16(fragment.data() + 14 + 6, 0x2000);  // more fragments
  nb::put16(fragment.data() + 14 + 10, 0);
  nb::put16(fragment.data() + 14 + 10, nb::checksum(ByteSpan(fragment).subspan(14, 20)));
  Bytes cutShort = segment(seq0, payload);
  cutShort.resize(60);
  struct Case {
    const char* name;
    Bytes frame;
  };
  const Case cases[] = {
      {"UDP", nb::test::guestUDP(server, 53, guest, 5000, payload)},
      {"pure ACK", segment(seq0, {}, ACK)},
      {"SYN", segment(seq0, payload, SYN | ACK)},
      {"FIN", segment(seq0, payload, FIN | ACK)},
      {"RST", segment(seq0, payload, RST | ACK)},
      {"TCP checksum wrong", badChecksum},
      {"IP checksum wrong", badIpChecksum},
      {"fragment", fragment},
      {"cut short", cutShort},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TcpCoalescer c;
    EXPECT_FALSE(c.offer(k.frame));
    EXPECT_FALSE(c.pending());
  }
}

// Two full segments start a run; the third decides whether it goes on.
TEST(TcpCoalescer, what_ends_a_run) {
  Bytes full = randomBytes(mss, 4);
  const uint32_t next = uint32_t(seq0 + 2 * mss);
  struct Case {
    const char* name;
    Bytes third;
    bool joins;
  };
  const Case cases[] = {
      {"next in sequence", segment(next, full), true},
      {"without PSH", segment(next, full, ACK), true},
      {"short last segment", segment(next, randomBytes(10, 5)), true},
      {"gap in sequence", segment(next + 1, full), false},
      {"repeats the last", segment(next - uint32_t(mss), full), false},
      {"another flow", segment(next, full, PSH | ACK, 81), false},
      {"another ACK number", segment(next, full, PSH | ACK, 80, 778), false},
      {"another window", segment(next, full, PSH | ACK, 80, 777, 4096), false},
      {"FIN", segment(next, full, FIN | PSH | ACK), false},
      {"larger than the first", segment(next, randomBytes(mss + 1, 6)), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TcpCoalescer c;
    Bytes a = segment(seq0, full), b = segment(uint32_t(seq0 + mss), full);
    ASSERT_TRUE(c.offer(a));
    ASSERT_TRUE(c.offer(b));
    EXPECT_EQ(c.offer(k.third), k.joins);
    EXPECT_EQ(c.segments(), k.joins ? 3u : 2u);
  }
}

TEST(TcpCoalescer, run_closes_after_a_short_segment_and_at_64_KiB) {
  Bytes full = randomBytes(mss, 7);
  {
    TcpCoalescer c;
    Bytes a = segment(seq0, full), shortOne = segment(uint32_t(seq0 + mss), randomBytes(10, 8));
    Bytes after = segment(uint32_t(seq0 + mss + 10), full);
    ASSERT_TRUE(c.offer(a));
    ASSERT_TRUE(c.offer(shortOne));
    EXPECT_FALSE(c.offer(after));
  }
  {
    // 44 segments of 1460 bytes fill an IP packet to 64,280 bytes; a 45th
    // would pass 65,535.
    TcpCoalescer c;
    std::vector<Bytes> frames;
    for (size_t i = 0; i < 45; ++i) frames.push_back(segment(uint32_t(seq0 + i * mss), full));
    for (size_t i = 0; i < 44; ++i) ASSERT_TRUE(c.offer(frames[i])) << i;
    EXPECT_FALSE(c.offer(frames[44]));
    EXPECT_EQ(written(c).frame.size(), 54 + 44 * mss);
    // Written out, the refused segment starts the next run.
    c.clear();
    EXPECT_TRUE(c.offer(frames[44]));
  }
}

}  // namespace
