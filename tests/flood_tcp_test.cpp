// TCP floods and faults against the relay, on fake host sockets and a
// manual clock so that every run is the same: SYN floods against hosts that
// never answer and hosts that answer at once, a guest that never
// acknowledges, and hosts that reset, stall or vanish mid-transfer. Each
// test reports its figures, and ends with memory back near where it began
// and ordinary traffic working.
#include <gtest/gtest.h>

#include <chrono>

#include "tcp/tcp_flow.hpp"
#include "tcp/tcp_flows.hpp"
#include "support/figures.hpp"
#include "support/flood_bridge.hpp"
#include "support/frame_check.hpp"
#include "support/memory_usage.hpp"

namespace nb {
namespace {

using namespace test;
using namespace tcpflag;
using WallClock = std::chrono::steady_clock;

constexpr IPv4 server{192, 0, 2, 7};
constexpr size_t synFlood = 20'000;
// Memory a finished flood may leave behind: allocator slack and the test's
// own records, nowhere near what the flood held at its peak.
constexpr size_t leftoverAllowed = 8 * MiB;

double secondsSince(WallClock::time_point start) {
  return std::chrono::duration<double>(WallClock::now() - start).count();
}

// What the guest received, by kind.
struct TcpTally {
  size_t synAcks = 0, rstAcks = 0, finAcks = 0, data = 0, acks = 0, badFrames = 0;
  size_t refusalsWithWrongNumbers = 0;
};

// Takes every frame off the link and counts it. A RST-ACK refusing a SYN
// must acknowledge the SYN (isn + 1) and carry sequence number 0 or the
// one after our SYN-ACK.
void tally(FloodBridge& f, TcpTally& t, uint32_t isnBase = 0) {
  for (const Bytes& frame : f.link.frames) {
    if (frameFault(frame)) {
      ++t.badFrames;
      continue;
    }
    auto s = readTcpFrame(frame);
    if (!s) continue;
    if (s->flags == (SYN | ACK)) ++t.synAcks;
    else if (s->flags == (RST | ACK)) {
      ++t.rstAcks;
      if (isnBase && s->ack != isnBase + s->srcPort + 1) ++t.refusalsWithWrongNumbers;
    } else if (s->flags == (FIN | ACK)) ++t.finAcks;
    else if (!s->data.empty()) ++t.data;
    else ++t.acks;
  }
  f.link.frames.clear();
}

// 20,000 SYNs to distinct ports of a host that never answers: at most
// maxDialling dials are in progress at once, every other SYN is refused at
// once with a RST-ACK, and the dial limit ends the rest 10 s later.
TEST(TcpFlood, syns_to_a_host_that_never_answers_are_held_to_the_dialling_bound) {
  size_t baseline = residentBytes();
  FloodBridge f;
  TcpTally t;
  constexpr uint32_t isnBase = 5000;
  auto start = WallClock::now();
  for (size_t i = 0; i < synFlood; ++i) {
    uint16_t port = uint16_t(1 + i);
    f.feed(guestTCP(leaseIP, 40000, server, port, isnBase + port, 0, SYN));
    if (i % 1000 == 999) tally(f, t, isnBase);
  }
  f.settle();
  tally(f, t, isnBase);
  double floodSeconds = secondsSince(start);
  size_t during = residentBytes();

  size_t refused = synFlood - tcplimit::maxDialling;
  EXPECT_EQ(t.synAcks, tcplimit::maxDialling);
  EXPECT_EQ(t.rstAcks, refused);
  EXPECT_EQ(t.refusalsWithWrongNumbers, 0u);
  EXPECT_EQ(t.badFrames, 0u);
  EXPECT_EQ(f.br.drops[Drop::TcpFlowLimit], refused);
  EXPECT_EQ(f.br.tcpFlows().dialling(), tcplimit::maxDialling);
  EXPECT_EQ(f.net.connections.size(), tcplimit::maxDialling);
  EXPECT_EQ(f.log.keptStartingWith("limit reached: tcp-flow-limit"), 1u);

  f.advance(tcplimit::dialLimit);
  tally(f, t);
  EXPECT_EQ(t.rstAcks, synFlood);
  EXPECT_EQ(f.br.tcpFlows().size(), 0u);
  EXPECT_EQ(f.br.tcpFlows().dialling(), 0u);
  for (auto& c : f.net.connections) EXPECT_TRUE(c->closed && c->destroyed);
  f.net.connections.clear();
  size_t after = residentBytes();
  EXPECT_TRUE(memoryCameBack(baseline, after, leftoverAllowed));
  EXPECT_TRUE(ordinaryTrafficWorks(f));

  figure("syn_flood_dead_host.syns", synFlood);
  figure("syn_flood_dead_host.syns_per_second", synFlood / floodSeconds, "SYN/s");
  figure("syn_flood_dead_host.refused_at_once", double(refused));
  figure("syn_flood_dead_host.rss_during", inMiB(during), "MiB");
  figure("syn_flood_dead_host.rss_after", inMiB(after), "MiB");
  figure("syn_flood_dead_host.rss_baseline", inMiB(baseline), "MiB");
}

// 20,000 SYNs to a host that accepts every connection at once, from a guest
// that never completes a handshake: 20,000 half-open flows, each with a
// connected host socket. They are bounded by the table, their SYN-ACKs are
// retransmitted with backoff, and the idle rule ends them all; their
// memory is given back.
TEST(TcpFlood, half_open_flows_to_a_fast_host_end_and_give_their_memory_back) {
  size_t baseline = residentBytes();
  FloodBridge f;
  f.net.autoAccept = true;
  TcpTally t;
  auto start = WallClock::now();
  for (size_t i = 0; i < synFlood; ++i) {
    f.feed(guestTCP(leaseIP, uint16_t(10000 + i), server, 80, 77, 0, SYN));
    // A fast host: dials complete between the guest's frames.
    if (i % 256 == 255) {
      f.settle();
      tally(f, t);
    }
  }
  f.settle();
  tally(f, t);
  double floodSeconds = secondsSince(start);
  size_t during = residentBytes();
  size_t bufferBytes = 0;
  for (size_t i = 0; i < synFlood; ++i) {
    auto flow = f.br.tcpFlows().find({leaseIP, uint16_t(10000 + i), server, 80});
    if (flow) bufferBytes += flow->bufferMemory();
  }
  EXPECT_EQ(t.synAcks, synFlood);
  EXPECT_EQ(t.rstAcks, 0u);
  EXPECT_EQ(f.br.tcpFlows().size(), synFlood);
  EXPECT_EQ(f.br.tcpFlows().dialling(), 0u);
  // Nothing can go to a guest that has not finished its handshake, so no
  // buffer is lent to its host socket.
  EXPECT_EQ(bufferBytes, 0u);

  // SYN-ACKs go out again with backoff until the idle rule ends the flows
  // (FIN-ACK), 120 to 130 s after their SYN.
  size_t retransmitted = 0;
  t.synAcks = 0;
  for (int s = 0; s < 140 && f.br.tcpFlows().size() > 0; ++s) {
    f.advance(1s);
    retransmitted += t.synAcks;
    t.synAcks = 0;
    tally(f, t);
  }
  retransmitted += t.synAcks;
  EXPECT_EQ(f.br.tcpFlows().size(), 0u);
  EXPECT_EQ(t.finAcks + t.rstAcks, synFlood);
  EXPECT_EQ(t.badFrames, 0u);
  for (auto& c : f.net.connections) EXPECT_TRUE(c->closed && c->destroyed);
  f.net.connections.clear();
  size_t after = residentBytes();
  EXPECT_TRUE(memoryCameBack(baseline, after, leftoverAllowed));
  EXPECT_TRUE(ordinaryTrafficWorks(f));

  figure("half_open_flood.flows", synFlood);
  figure("half_open_flood.syns_per_second", synFlood / floodSeconds, "SYN/s");
  figure("half_open_flood.synack_retransmissions", double(retransmitted));
  figure("half_open_flood.flow_buffers", inMiB(bufferBytes), "MiB");
  figure("half_open_flood.rss_during", inMiB(during), "MiB");
  figure("half_open_flood.rss_after", inMiB(after), "MiB");
  figure("half_open_flood.rss_baseline", inMiB(baseline), "MiB");
}

// Past the table's bound (with every dial done, so that the dialling bound
// is not what refuses) a SYN gets a RST-ACK at once; the flows already in
// the table are untouched, and all of them end by the idle rule.
TEST(TcpFlood, syns_past_the_table_bound_are_refused_with_rst_ack) {
  constexpr size_t beyond = 1000;
  FloodBridge f;
  f.net.autoAccept = true;
  TcpTally t;
  auto key = [](size_t i) {
    return std::pair{uint16_t(1 + i % 60000), IPv4{192, 0, 2, uint8_t(1 + i / 60000)}};
  };
  for (size_t i = 0; i < tcplimit::maxFlows + beyond; ++i) {
    auto [port, dst] = key(i);
    f.feed(guestTCP(leaseIP, port, dst, 80, 7, 0, SYN));
    if (i % 256 == 255) {
      f.settle();
      tally(f, t);
    }
  }
  f.settle();
  tally(f, t);
  size_t resident = residentBytes();
  EXPECT_EQ(f.br.tcpFlows().size(), tcplimit::maxFlows);
  EXPECT_EQ(t.synAcks, tcplimit::maxFlows);
  EXPECT_EQ(t.rstAcks, beyond);
  EXPECT_EQ(f.br.drops[Drop::TcpFlowLimit], beyond);
  EXPECT_EQ(f.log.keptStartingWith("limit reached: tcp-flow-limit"), 1u);

  f.advance(tcplimit::idleLimit + tcplimit::idleTick);
  EXPECT_EQ(f.br.tcpFlows().size(), 0u);
  f.net.connections.clear();
  EXPECT_TRUE(ordinaryTrafficWorks(f));
  figure("tcp_table_bound.flows", double(tcplimit::maxFlows));
  figure("tcp_table_bound.refused", double(beyond));
  figure("tcp_table_bound.rss_full", inMiB(resident), "MiB");
}

// The guest side of one flow to server:80, driven by hand.
struct Guest {
  FloodBridge& f;
  uint16_t port;
  uint32_t next = 1001;  // our next sequence number
  uint32_t theirs = 0;   // the gateway's next sequence number, once known

  void send(uint8_t flags, ByteSpan data = {}, uint32_t ack = 0) {
    f.feed(guestTCP(leaseIP, port, server, 80, next, ack ? ack : theirs, flags, data));
    next += uint32_t(data.size()) + ((flags & FIN) ? 1 : 0);
  }
};

// Opens `n` flows through the handshake with connected hosts; returns the
// guests and leaves the host side of flow i in f.net.connections[i].
std::vector<Guest> openFlows(FloodBridge& f, size_t n, uint16_t firstPort = 20000) {
  std::vector<Guest> guests;
  for (size_t i = 0; i < n; ++i) {
    Guest g{f, uint16_t(firstPort + i)};
    f.feed(guestTCP(leaseIP, g.port, server, 80, 1000, 0, SYN));
    auto synAck = readTcpFrame(f.link.frames.back());
    g.theirs = synAck->seq + 1;
    f.net.lastConnection().accept();
    g.send(ACK);
    guests.push_back(g);
  }
  f.settle();
  f.link.frames.clear();
  return guests;
}

// Hosts that send as fast as they can to guests that never acknowledge:
// each flow holds at most its send buffer, stops reading its host, backs
// off its retransmissions and finally resets; every byte of memory held
// for those guests comes back.
TEST(TcpFault, guest_that_never_acknowledges_costs_one_bounded_buffer_per_flow) {
  constexpr size_t flows = 200;
  size_t baseline = residentBytes();
  FloodBridge f;
  std::vector<Guest> guests = openFlows(f, flows);
  Bytes chunk(64 * 1024, 'h');
  size_t offered = 0;
  // The hosts push until no flow reads any more.
  for (int round = 0; round < 1000; ++round) {
    size_t taken = 0;
    for (auto& c : f.net.connections) taken += c->deliver(chunk);
    offered += taken;
    f.settle();
    f.link.frames.clear();
    if (taken == 0) break;
  }
  size_t held = 0, reading = 0;
  for (auto& g : guests) {
    auto flow = f.br.tcpFlows().find({leaseIP, g.port, server, 80});
    ASSERT_TRUE(flow);
    held += flow->heldForGuest();
    EXPECT_LE(flow->heldForGuest(), tcplimit::guestSendBuffer + tcplimit::maxSegment);
  }
  for (auto& c : f.net.connections) reading += c->readPending();
  EXPECT_EQ(reading, 0u) << "flows still read hosts whose guests acknowledge nothing";
  size_t during = residentBytes();

  // Retransmissions back off to the ceiling, then the flows give up.
  TcpTally t;
  Duration waited{};
  while (f.br.tcpFlows().size() > 0 && waited < 600s) {
    f.advance(1s);
    waited += 1s;
    tally(f, t);
  }
  EXPECT_EQ(f.br.tcpFlows().size(), 0u);
  EXPECT_EQ(t.rstAcks + t.finAcks, flows);
  f.net.connections.clear();
  size_t after = residentBytes();
  EXPECT_TRUE(memoryCameBack(baseline, after, leftoverAllowed));
  EXPECT_TRUE(ordinaryTrafficWorks(f));

  figure("never_acks.flows", flows);
  figure("never_acks.bytes_taken_from_hosts", double(offered));
  figure("never_acks.held_per_flow", double(held) / flows / 1024, "KiB");
  figure("never_acks.retransmissions", double(t.data));
  figure("never_acks.seconds_until_all_ended", std::chrono::duration<double>(waited).count(), "s");
  figure("never_acks.rss_during", inMiB(during), "MiB");
  figure("never_acks.rss_after", inMiB(after), "MiB");
  figure("never_acks.rss_baseline", inMiB(baseline), "MiB");
}

// Hosts that fail in the middle of a transfer, each on many flows at once,
// while the guests upload and download. The guests get what was read and
// then a FIN when the host resets; a host that stops reading (and one that
// vanishes, sending nothing more either) closes the guests' windows and
// holds at most the flow's upload buffer until the idle rule ends the flow.
// Nothing of the flows is left afterwards.
struct HostFault {
  const char* name;
  // Done to each flow's host connection once the transfer has begun.
  std::function<void(FakeConnection&)> fail;
  bool hostKeepsSending;
  // The guest closes once it has the host's FIN; otherwise it goes silent
  // after its upload stalls.
  bool guestCloses;
};

TEST(TcpFault, hosts_that_reset_stall_or_vanish_mid_transfer_leave_nothing_behind) {
  const HostFault faults[] = {
      {"resets",
       [](FakeConnection& c) {
         c.failWrite(boost::asio::error::connection_reset);
         c.failRead(boost::asio::error::connection_reset);
       },
       false, true},
      {"stops_reading", [](FakeConnection&) {}, true, false},
      {"vanishes", [](FakeConnection&) {}, false, false},
  };
  constexpr size_t flows = 100;
  const Bytes upload(4000, 'g');
  const Bytes download(1200, 'd');
  for (const HostFault& fault : faults) {
    SCOPED_TRACE(fault.name);
    size_t baseline = residentBytes();
    FloodBridge f;
    std::vector<Guest> guests = openFlows(f, flows);
    // The transfer begins: both directions carry data, and the hosts have
    // stopped taking the guests' bytes.
    for (size_t i = 0; i < flows; ++i) {
      FakeConnection& c = *f.net.connections[i];
      c.holdWrites = true;
      guests[i].send(PSH | ACK, upload);
      c.deliver(download);
    }
    f.settle();
    for (auto& c : f.net.connections) fault.fail(*c);
    f.settle();
    // The guests go on uploading, ignoring our closing window as a bulk
    // sender that has already queued its data would.
    for (int round = 0; round < 80; ++round) {
      for (size_t i = 0; i < flows; ++i) {
        guests[i].send(ACK, upload);
        if (fault.hostKeepsSending) f.net.connections[i]->deliver(download);
      }
      f.settle();
    }
    size_t held = 0;
    for (auto& g : guests) {
      auto flow = f.br.tcpFlows().find({leaseIP, g.port, server, 80});
      if (!flow) continue;
      held += flow->waitingForHost() + flow->heldForGuest();
      EXPECT_LE(flow->waitingForHost(), tcplimit::hostWriteBuffer);
    }
    size_t during = residentBytes();
    TcpTally t;
    tally(f, t);
    if (fault.guestCloses) {
      // The host's data and FIN acknowledged, and our own FIN.
      for (auto& g : guests) g.send(FIN | ACK, {}, g.theirs + uint32_t(download.size()) + 1);
    }
    Duration waited{};
    while (f.br.tcpFlows().size() > 0 && waited < 600s) {
      f.advance(1s);
      waited += 1s;
      tally(f, t);
    }
    EXPECT_EQ(f.br.tcpFlows().size(), 0u);
    EXPECT_EQ(t.badFrames, 0u);
    for (auto& c : f.net.connections) EXPECT_TRUE(c->closed && c->destroyed);
    f.net.connections.clear();
    size_t after = residentBytes();
    EXPECT_TRUE(memoryCameBack(baseline, after, leftoverAllowed));
    EXPECT_TRUE(ordinaryTrafficWorks(f));

    std::string n = std::string("host_") + fault.name;
    figure(n + ".flows", flows);
    figure(n + ".held_per_flow", double(held) / flows / 1024, "KiB");
    figure(n + ".seconds_until_all_ended", std::chrono::duration<double>(waited).count(), "s");
    figure(n + ".rss_during", inMiB(during), "MiB");
    figure(n + ".rss_after", inMiB(after), "MiB");
  }
}

}  // namespace
}  // namespace nb
