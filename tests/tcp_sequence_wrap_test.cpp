// Streams longer than the sequence space: sequence numbers wrap every
// 4 GiB, and an order modulo 2^32 holds only within 2^31. A flow that
// decided anything by the distance from its initial number stalled for
// good once 2 GiB had been acknowledged.
#include <gtest/gtest.h>

#include <cstring>

#include "support/tcp_relay_rig.hpp"

namespace nb {
namespace {

using namespace test;

// --- The helpers at the boundaries -------------------------------------------

TEST(SequenceOrder, holds_within_half_the_space_across_every_wrap) {
  struct Case {
    uint32_t a, b;
    bool before, atOrBefore;
  };
  const Case cases[] = {
      {0, 1, true, true},
      {1, 0, false, false},
      {7, 7, false, true},
      {0xffffffff, 0, true, true},  // the unsigned wrap
      {0, 0xffffffff, false, false},
      {0x7fffffff, 0x80000000, true, true},  // the signed boundary
      {0x80000000, 0x7fffffff, false, false},
      {0, 0x7fffffff, true, true},  // the farthest distance that still orders
      {0x7fffffff, 0, false, false},
      {0xfffffc18, 0x000003e8, true, true},  // 2000 apart across zero
      {0x000003e8, 0xfffffc18, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(seqBefore(c.a, c.b), c.before) << std::hex << c.a << " " << c.b;
    EXPECT_EQ(seqAtOrBefore(c.a, c.b), c.atOrBefore) << std::hex << c.a << " " << c.b;
    EXPECT_EQ(seqDiff(c.a, c.b), -seqDiff(c.b, c.a)) << std::hex << c.a << " " << c.b;
  }
  // Exactly half the space apart, each is "before" the other: such numbers
  // carry no order, which is why none are ever compared.
  EXPECT_TRUE(seqBefore(0, 0x80000000));
  EXPECT_TRUE(seqBefore(0x80000000, 0));
}

// --- 5 GiB through one flow ---------------------------------------------------

constexpr uint64_t streamBytes = uint64_t(5) << 30;
constexpr uint32_t belowHalf = 0x80000000u - 3000;  // just below 2^31
constexpr uint32_t belowWrap = 0u - 3000;           // just below 2^32

// The stream's content: a random block of a prime length, repeated, so
// that any offset's bytes are known without keeping the stream.
class StreamPattern {
 public:
  StreamPattern() : block_(pattern(2 * period, 11)) {
    std::memcpy(block_.data() + period, block_.data(), period);
  }
  // Up to `maxLen` bytes of the stream from `offset`.
  ByteSpan at(uint64_t offset, size_t maxLen) const {
    return ByteSpan(block_).subspan(offset % period, std::min(maxLen, period));
  }
  bool matches(uint64_t offset, ByteSpan data) const {
    for (size_t done = 0; done < data.size();) {
      ByteSpan want = at(offset + done, data.size() - done);
      if (std::memcmp(want.data(), data.data() + done, want.size()) != 0) return false;
      done += want.size();
    }
    return true;
  }

 private:
  static constexpr size_t period = 1000003;
  Bytes block_;
};

struct WrapCase {
  const char* name;
  bool download;   // host to guest; else guest to host
  bool forwarded;  // the host client connected to a forwarded port
  bool options;
  uint32_t ourISN;
  uint32_t guestISN;
};

void PrintTo(const WrapCase& c, std::ostream* os) { *os << c.name; }

class SequenceWrap : public ForwardedTcp, public ::testing::WithParamInterface<WrapCase> {
 protected:
  SequenceWrap() {
    br.tcpOptions = GetParam().options;
    br.tcpFlows().setNextSeq(GetParam().ourISN);
  }

  // The guest's window field: 256 KiB with its scale of 7, 65535 without.
  uint16_t guestWindow() const { return GetParam().options ? 2048 : 65535; }

  // Opens the flow either way; afterwards both ends are at their ISN + 1.
  FakeConnection& open() {
    const WrapCase& c = GetParam();
    ByteSpan synOptions = c.options ? ByteSpan(linuxSynOptions) : ByteSpan();
    if (c.forwarded) {
      guestSpeaks();
      FakeConnection& conn = net.connectClient(0, peer("127.0.0.1", 54321));
      ReceivedTcp syn = only();
      EXPECT_EQ(syn.seq, c.ourISN);
      remotePort_ = syn.srcPort;
      guestPort_ = guestPort;
      remote_ = gatewayIP;
      guestSends(SYN | ACK, c.guestISN, syn.seq + 1, {}, synOptions);
      sent();
      return conn;
    }
    remote_ = server;
    remotePort_ = serverPort;
    guestPort_ = 999;
    guestSends(SYN, c.guestISN, 0, {}, synOptions);
    ReceivedTcp synAck = only();
    EXPECT_EQ(synAck.seq, c.ourISN);
    FakeConnection& conn = net.lastConnection();
    conn.accept();
    guestSends(ACK, c.guestISN + 1, c.ourISN + 1);
    sent();
    return conn;
  }

  void guestSends(uint8_t flags, uint32_t seq, uint32_t ack, ByteSpan data = {},
                 ByteSpan options = {}) {
    br.handleEthernet(guestTCP(leaseIP, guestPort_, remote_, remotePort_, seq, ack, flags, data,
                               guestWindow(), options));
  }

  std::shared_ptr<TcpFlow> theFlow() const {
    return br.tcpFlows().find(FlowKey{leaseIP, guestPort_, remote_, remotePort_});
  }

  // The segments sent to the guest since the last call, without keeping
  // their frames (a 5 GiB stream is millions of them).
  template <class OnSegment>
  void eachSent(OnSegment&& onSegment) {
    while (!link.frames.empty()) {
      Bytes frame = link.take();
      auto packet = parseIPv4(frame);
      ASSERT_TRUE(packet);
      auto seg = parseTcpSegment(packet->payload);
      ASSERT_TRUE(seg);
      onSegment(*seg);
    }
  }

  StreamPattern stream;
  IPv4 remote_{};
  uint16_t remotePort_ = 0;
  uint16_t guestPort_ = 0;
};

TEST_P(SequenceWrap, five_gib_cross_every_wrap_intact_and_established) {
  const WrapCase& c = GetParam();
  FakeConnection& conn = open();
  std::shared_ptr<TcpFlow> flow = theFlow();
  ASSERT_TRUE(flow);
  ASSERT_EQ(flow->state(), TcpState::Established);
  uint64_t dropsBefore = br.drops.total();

  uint64_t done = 0;  // bytes that reached the far end intact
  bool intact = true;
  if (c.download) {
    uint64_t fed = 0;
    uint32_t next = c.ourISN + 1;  // the guest's rcvNxt
    for (uint64_t step = 0; step < 100'000'000 && done < streamBytes && intact; ++step) {
      if (conn.readPending() && fed < streamBytes) {
        fed += conn.deliver(stream.at(fed, size_t(std::min<uint64_t>(256 << 10, streamBytes - fed))));
      }
      bool any = false;
      eachSent([&](const TcpSegment& s) {
        any = true;
        if (s.seq != next || s.data.empty()) return;
        intact = intact && stream.matches(done, s.data);
        done += s.data.size();
        next += uint32_t(s.data.size());
      });
      ASSERT_TRUE(any) << "stalled after " << done << " bytes";
      guestSends(ACK, c.guestISN + 1, next);
    }
    EXPECT_EQ(flow->state(), TcpState::Established);
    conn.endStream();
    bool fin = false;
    eachSent([&](const TcpSegment& s) { fin = fin || (s.seq == next && s.has(tcpflag::FIN)); });
    EXPECT_TRUE(fin);
  } else {
    conn.sink = [&](ByteSpan data) {
      intact = intact && stream.matches(done, data);
      done += data.size();
    };
    uint64_t acked = 0;  // stream offset the relay acknowledged
    uint32_t window = 8192;
    int scale = c.options ? 5 : 0;
    for (uint64_t step = 0; step < 100'000'000 && acked < streamBytes && intact; ++step) {
      uint64_t until = std::min(streamBytes, acked + window);
      for (uint64_t off = acked; off < until;) {
        ByteSpan data = stream.at(off, size_t(std::min<uint64_t>(1460, until - off)));
        guestSends(PSH | ACK, c.guestISN + 1 + uint32_t(off), c.ourISN + 1, data);
        off += data.size();
      }
      bool any = false;
      eachSent([&](const TcpSegment& s) {
        any = true;
        acked += uint32_t(s.ack - (c.guestISN + 1 + uint32_t(acked)));
        window = uint32_t(s.window) << scale;
      });
      ASSERT_TRUE(any) << "stalled after " << acked << " bytes";
      settle();
    }
    EXPECT_EQ(flow->state(), TcpState::Established);
    guestSends(FIN | ACK, c.guestISN + 1 + uint32_t(streamBytes), c.ourISN + 1);
    settle();
    EXPECT_TRUE(conn.sendShutdown);
  }
  EXPECT_TRUE(intact) << "corrupted at byte " << done;
  EXPECT_EQ(done, streamBytes);
  EXPECT_EQ(br.drops.total(), dropsBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, SequenceWrap,
    ::testing::Values(WrapCase{"download_fixed", true, false, false, belowHalf, belowWrap},
                      WrapCase{"download_options", true, false, true, belowWrap, belowHalf},
                      WrapCase{"upload_fixed", false, false, false, belowWrap, belowHalf},
                      WrapCase{"upload_options", false, false, true, belowHalf, belowWrap},
                      WrapCase{"forwarded_download_fixed", true, true, false, belowWrap, belowHalf},
                      WrapCase{"forwarded_download_options", true, true, true, belowHalf, belowWrap},
                      WrapCase{"forwarded_upload_fixed", false, true, false, belowHalf, belowWrap},
                      WrapCase{"forwarded_upload_options", false, true, true, belowWrap, belowHalf}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nb
