// A UDP flood on fake host sockets and a manual clock: 20,000 flows, each
// with a host socket and a reply, then the idle rule ends them all and
// gives back their memory.
#include <gtest/gtest.h>

#include <chrono>

#include "udp/udp_flows.hpp"
#include "support/figures.hpp"
#include "support/flood_bridge.hpp"
#include "support/frame_check.hpp"
#include "support/memory_usage.hpp"

namespace nb {
namespace {

using namespace test;

constexpr size_t udpFlood = 20'000;

IPv4 destination(size_t i) { return IPv4{192, 0, 2, uint8_t(1 + i / 60000)}; }
uint16_t guestPort(size_t i) { return uint16_t(1 + i % 60000); }

TEST(UdpFlood, twenty_thousand_flows_get_their_replies_then_expire) {
  size_t baseline = residentBytes();
  FloodBridge f;
  auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < udpFlood; ++i) {
    f.feed(guestUDP(leaseIP, guestPort(i), destination(i), 5353, bytesOf("query")));
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(f.br.udpFlows().size(), udpFlood);
  ASSERT_EQ(f.net.sockets.size(), udpFlood);

  // Every host answers; every answer reaches the guest, from its host.
  size_t replies = 0, bad = 0;
  for (size_t i = 0; i < udpFlood; ++i) {
    f.net.sockets[i]->deliver(bytesOf("answer"), destination(i), 5353);
    if (i % 1000 == 999 || i + 1 == udpFlood) {
      f.settle();
      for (const Bytes& frame : f.link.frames) {
        auto r = readUdpFrame(frame);
        bad += frameFault(frame).has_value();
        replies += r && r->data == bytesOf("answer") && r->srcPort == 5353;
      }
      f.link.frames.clear();
    }
  }
  size_t during = residentBytes();
  EXPECT_EQ(replies, udpFlood);
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(f.br.drops.total(), 0u);

  f.advance(udpIdleTimeout);
  EXPECT_EQ(f.br.udpFlows().size(), 0u);
  for (auto& s : f.net.sockets) EXPECT_TRUE(s->closed && s->destroyed);
  f.net.sockets.clear();
  size_t after = residentBytes();
  EXPECT_TRUE(memoryCameBack(baseline, after, 8 * MiB));
  EXPECT_TRUE(ordinaryTrafficWorks(f));

  figure("udp_flood.flows", udpFlood);
  figure("udp_flood.flows_per_second", udpFlood / seconds, "flows/s");
  figure("udp_flood.replies", double(replies));
  figure("udp_flood.rss_during", inMiB(during), "MiB");
  figure("udp_flood.rss_after", inMiB(after), "MiB");
  figure("udp_flood.rss_baseline", inMiB(baseline), "MiB");
}

}  // namespace
}  // namespace nb
