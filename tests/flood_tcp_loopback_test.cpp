// A SYN flood on real host sockets: 20,000 guest connections to a loopback
// listener whose queue is full, so that no dial ever completes. At most
// maxDialling sockets are in use at once, the rest are refused at once with
// RST-ACK, the dial limit frees every socket, and then ordinary
// connections work.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "tcp/tcp_flows.hpp"
#include "support/figures.hpp"
#include "support/loopback_rig.hpp"
#include "support/loopback_tcp_servers.hpp"
#include "support/manual_clock.hpp"
#include "support/memory_usage.hpp"
#include "support/open_descriptors.hpp"
#include "support/run_until.hpp"

namespace nb {
namespace {

using namespace std::chrono_literals;
using test::openDescriptors;
using test::runUntil;

TEST(TcpFloodLoopback, syns_to_a_listener_that_never_accepts_hold_at_most_the_dialling_bound) {
  constexpr size_t syns = 20'000;
  test::LoopbackRig<> rig;
  boost::asio::io_context& io = rig.io;
  test::ManualClock& clock = rig.clock;
  // A listener whose accept queue is full: connects to it stay in progress.
  test::FullListener full(io);
  uint16_t port = full.port();
  size_t baselineFds = openDescriptors();
  size_t baselineRss = test::residentBytes();

  // Twice: what the first flood leaves behind (the socket layer's pools,
  // tables sized for the peak) must be reused by the second, not added to.
  size_t during = 0, fdsDuring = 0, afterFirst = 0, after = 0;
  double seconds = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < syns; ++i) {
      rig.br.handleEthernet(test::guestTCP(leaseIP, uint16_t(30000 + i), test::loopbackIP, port,
                                           uint32_t(1 + round), 0, tcpflag::SYN));
      // The guest takes its frames between bursts, as the link would.
      if (i % 1000 == 999) rig.settle();
    }
    rig.settle();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    during = test::residentBytes();
    fdsDuring = openDescriptors();
    EXPECT_EQ(rig.br.tcpFlows().dialling(), tcplimit::maxDialling);
    EXPECT_EQ(rig.br.drops[Drop::TcpFlowLimit], (round + 1) * (syns - tcplimit::maxDialling));
    EXPECT_LE(fdsDuring, baselineFds + tcplimit::maxDialling);
    EXPECT_EQ(rig.guest.stats.badFrames, 0u);

    clock.advance(tcplimit::dialLimit);
    ASSERT_TRUE(runUntil(io, [&] { return rig.br.tcpFlows().size() == 0; }, 10s))
        << rig.br.tcpFlows().size() << " flows left, " << rig.br.tcpFlows().dialling() << " dialling";
    rig.settle();
    rig.log.lines.clear();  // the test's own record of 4,096 "TCP" lines
    EXPECT_EQ(rig.br.tcpFlows().dialling(), 0u);
    EXPECT_LE(openDescriptors(), baselineFds);
    after = test::residentBytes();
    if (round == 0) afterFirst = after;
  }
  EXPECT_TRUE(test::memoryCameBack(baselineRss, after, 8 * test::MiB));
  EXPECT_TRUE(test::memoryCameBack(afterFirst, after, 1 * test::MiB));

  test::StreamServer server(io, 100'000, 4);
  test::GuestTcp& c = rig.guest.connect(test::loopbackIP, server.port());
  ASSERT_TRUE(runUntil(io, [&] { return c.peerFinished() || c.wasReset(); }, 10s))
      << "state " << int(c.state()) << ", received " << c.received.size();
  EXPECT_FALSE(c.wasReset());
  EXPECT_EQ(c.received.size(), 100'000u);

  test::figure("syn_flood_loopback.syns", 2 * syns);
  test::figure("syn_flood_loopback.syns_per_second", syns / seconds, "SYN/s");
  test::figure("syn_flood_loopback.sockets_during", double(fdsDuring - baselineFds));
  test::figure("syn_flood_loopback.refused_at_once", double(rig.br.drops[Drop::TcpFlowLimit]));
  test::figure("syn_flood_loopback.rss_baseline", test::inMiB(baselineRss), "MiB");
  test::figure("syn_flood_loopback.rss_during", test::inMiB(during), "MiB");
  test::figure("syn_flood_loopback.rss_after_first", test::inMiB(afterFirst), "MiB");
  test::figure("syn_flood_loopback.rss_after_second", test::inMiB(after), "MiB");
}

}  // namespace
}  // namespace nb
