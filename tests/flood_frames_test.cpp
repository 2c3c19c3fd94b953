// A million hostile frames from a fixed seed: random bytes, real frames of
// every kind cut short, and real frames with a few bytes changed (so that
// most get past the first checks and reach the services and relays), as
// fast as the gateway takes them. Afterwards every table has emptied,
// memory is back near where it began and ordinary traffic works.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "tcp/tcp_flows.hpp"
#include "udp/udp_flows.hpp"
#include "packet/reassembly.hpp"
#include "services/dns_relay.hpp"
#include "support/figures.hpp"
#include "support/flood_bridge.hpp"
#include "support/frame_check.hpp"
#include "support/memory_usage.hpp"
#include "support/prng.hpp"

namespace nb {
namespace {

using namespace test;
using namespace tcpflag;

constexpr size_t floodFrames = 3'000'000;
constexpr uint64_t seed = 20260511;

// Real frames of every kind the gateway handles.
std::vector<Bytes> templates() {
  constexpr IPv4 remote{192, 0, 2, 7};
  Bytes discover = dhcpMessage();
  dhcpAppendOption(discover, 53, {1});
  dhcpAppendOption(discover, 55, {1, 3, 6, 15});
  dhcpAppend(discover, {255});
  Bytes udp = udpPacket(leaseIP, remote, 999, 7, Bytes(2000, 'f'));
  ByteSpan udpPayload = ByteSpan(udp).subspan(ipv4HeaderLen);
  return {
      guestARP({.target = gatewayIP}),
      guestDHCP(discover),
      guestDNS(dnsQuery({.name = "flood.example"})),
      guestIPv4(leaseIP, gatewayIP, protoICMP, Bytes{8, 0, 0, 0, 0, 1, 0, 1, 'p', 'i', 'n', 'g'}),
      guestTCP(leaseIP, 999, remote, 80, 1000, 0, SYN),
      guestTCP(leaseIP, 999, remote, 80, 1001, 0x41000001, PSH | ACK, bytesOf("GET / HTTP/1.1")),
      guestTCP(leaseIP, 999, remote, 80, 1001, 0x41000001, RST),
      guestUDP(leaseIP, 999, remote, 7, bytesOf("datagram")),
      guestIPv4(leaseIP, remote, protoUDP, udpPayload.first(1480), 7, 0x2000),
      guestIPv4(leaseIP, remote, protoUDP, udpPayload.subspan(1480), 7, 185),
  };
}

// One hostile frame: random bytes, a real frame cut short, or a real frame
// with a few bytes changed (mostly in the headers, where the checks look).
Bytes hostileFrame(Prng& rng, const std::vector<Bytes>& real) {
  uint64_t kind = rng.next() % 100;
  if (kind < 15) {
    Bytes f(rng.next() % (maxGuestFrame + 1));
    rng.fill(f);
    return f;
  }
  Bytes f = real[rng.next() % real.size()];
  if (kind < 40) {
    f.resize(rng.next() % (f.size() + 1));
    return f;
  }
  size_t changes = 1 + rng.next() % 4;
  for (size_t i = 0; i < changes && !f.empty(); ++i) {
    size_t at = rng.chance(0.8) ? rng.next() % std::min<size_t>(f.size(), 64) : rng.next() % f.size();
    f[at] = uint8_t(rng.next());
  }
  return f;
}

TEST(FrameFlood, a_million_random_and_broken_frames_then_ordinary_traffic) {
  size_t baseline = residentBytes();
  FloodBridge f;
  f.net.autoAccept = true;
  std::vector<Bytes> real = templates();
  Prng rng(seed);
  size_t sentToGuest = 0, badFrames = 0, peakTcp = 0, peakUdp = 0, peakFragments = 0;
  auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < floodFrames; ++i) {
    f.feed(hostileFrame(rng, real));
    if (i % 10'000 == 9'999) {
      // Time moves as it would at this rate, so timers fire in between.
      f.advance(100ms);
      for (const Bytes& frame : f.link.frames) badFrames += bool(frameFault(frame));
      sentToGuest += f.link.frames.size();
      f.link.frames.clear();
      f.resolver.waiting.clear();  // never answered: the lookups time out
      f.resolver.asked.clear();
      peakTcp = std::max(peakTcp, f.br.tcpFlows().size());
      peakUdp = std::max(peakUdp, f.br.udpFlows().size());
      peakFragments = std::max(peakFragments, f.br.reassembler().inProgress());
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  size_t during = residentBytes();
  EXPECT_EQ(badFrames, 0u);
  EXPECT_LE(peakTcp, tcplimit::maxFlows);
  EXPECT_LE(peakUdp, maxUdpFlows);
  EXPECT_LE(peakFragments, Reassembler::maxDatagrams);

  // Every flow, datagram in reassembly and lookup ends on its own.
  f.advance(tcplimit::idleLimit + tcplimit::idleTick + 1s);
  f.link.frames.clear();
  EXPECT_EQ(f.br.tcpFlows().size(), 0u);
  EXPECT_EQ(f.br.udpFlows().size(), 0u);
  EXPECT_EQ(f.br.reassembler().inProgress(), 0u);
  EXPECT_EQ(f.br.dnsRelay().pendingLookups(), 0u);
  size_t connections = f.net.connections.size(), sockets = f.net.sockets.size();
  f.net.connections.clear();
  f.net.sockets.clear();
  size_t after = residentBytes();
  EXPECT_TRUE(memoryCameBack(baseline, after, 8 * MiB));
  EXPECT_TRUE(ordinaryTrafficWorks(f));

  figure("frame_flood.frames", floodFrames);
  figure("frame_flood.seconds", seconds, "s");
  figure("frame_flood.frames_per_second", floodFrames / seconds, "frames/s");
  figure("frame_flood.frames_to_guest", double(sentToGuest));
  figure("frame_flood.dropped", double(f.br.drops.total()));
  figure("frame_flood.tcp_connections_made", double(connections));
  figure("frame_flood.udp_sockets_made", double(sockets));
  figure("frame_flood.peak_tcp_flows", double(peakTcp));
  figure("frame_flood.peak_udp_flows", double(peakUdp));
  figure("frame_flood.peak_reassemblies", double(peakFragments));
  figure("frame_flood.rss_during", inMiB(during), "MiB");
  figure("frame_flood.rss_after", inMiB(after), "MiB");
  figure("frame_flood.rss_baseline", inMiB(baseline), "MiB");
  for (size_t d = 0; d < size_t(Drop::Count); ++d) {
    if (f.br.drops[Drop(d)]) {
      figure("frame_flood.drop." + std::string(dropName(Drop(d))), double(f.br.drops[Drop(d)]));
    }
  }
}

}  // namespace
}  // namespace nb
