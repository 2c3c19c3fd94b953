// The TCP relay under a guest that tries to hold the gateway: its memory
// budget and the gateway's, a guest that stops acknowledging, a flood of
// out-of-order bytes, and a flood of forwarded connections. A scripted
// guest (which fails the test on any frame a real guest would reject) runs
// against fake hosts on a manual clock.
#include <gtest/gtest.h>

#include "tcp/tcp_flow.hpp"
#include "tcp/tcp_flows.hpp"
#include "guests/guests.hpp"
#include "support/guest_stack_rig.hpp"
#include "support/relay_transcript.hpp"

namespace nb {
namespace {

using namespace test;
using namespace tcpflag;

constexpr size_t KiB = 1024;

class OneGuest : public GuestStackRig<OneStack>, public ::testing::WithParamInterface<bool> {
 protected:
  OneGuest() { br.tcpOptions = GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(TcpFormat, OneGuest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "options" : "fixed"; });

// --- The guest's own budget ---------------------------------------------

// Four uploads into hosts that take nothing: together they hold no more
// than the budget, their windows close, and once the hosts read again
// every byte arrives, once and in order.
TEST_P(OneGuest, upload_at_the_budget_gets_closed_windows_and_loses_no_byte) {
  constexpr size_t budget = 256 * KiB;
  constexpr size_t each = 1 << 20;
  br.memory.join(nullptr, budget);
  auto conns = connect(guest, 4, knobsFor(GetParam()));
  std::vector<Bytes> data;
  for (size_t i = 0; i < conns.size(); ++i) {
    hostOf(i).holdWrites = true;
    data.push_back(pattern(each, uint32_t(i + 1)));
    conns[i]->send(data.back());
  }
  size_t most = 0;
  for (int round = 0; round < 100; ++round) {
    pass(50ms);
    most = std::max(most, br.memory.held());
    ASSERT_LE(br.memory.held(), budget) << round;
  }
  size_t windowsClosed = 0;
  for (GuestTcp* c : conns) {
    EXPECT_GT(c->unacknowledged(), 0u);
    windowsClosed += c->stats.zeroWindowsSeen > 0;
  }
  EXPECT_EQ(windowsClosed, conns.size());
  EXPECT_GT(most, budget / 2);
  EXPECT_GE(br.drops[Drop::GuestMemoryFull], 1u);

  for (size_t i = 0; i < conns.size(); ++i) hostOf(i).holdWrites = false;
  for (int round = 0; round < 4000; ++round) {
    for (size_t i = 0; i < conns.size(); ++i)
      while (hostOf(i).releaseWrite()) settle();
    pass(50ms);
    bool all = true;
    for (size_t i = 0; i < conns.size(); ++i) all &= hostOf(i).written.size() == each;
    if (all) break;
  }
  for (size_t i = 0; i < conns.size(); ++i) EXPECT_EQ(hostOf(i).written, data[i]) << i;
  for (GuestTcp* c : conns) EXPECT_EQ(c->unacknowledged(), 0u);
}

// Four downloads to a guest that has stopped reading its 64 KiB buffers:
// the hosts stop being read once the budget is full, and the guest,
// reading again, gets every byte.
TEST_P(OneGuest, download_at_the_budget_leaves_the_bytes_in_the_hosts) {
  constexpr size_t budget = 256 * KiB;
  constexpr size_t each = 1 << 20;
  br.memory.join(nullptr, budget);
  GuestTcpKnobs knobs = knobsFor(GetParam());
  knobs.window = 64 * KiB;
  auto conns = connect(guest, 4, knobs);
  std::vector<Bytes> data;
  std::vector<size_t> fed(conns.size());
  for (size_t i = 0; i < conns.size(); ++i) {
    conns[i]->pauseReading();
    data.push_back(pattern(each, uint32_t(10 + i)));
  }
  auto feed = [&] {
    for (size_t i = 0; i < conns.size(); ++i) {
      if (fed[i] < each) fed[i] += hostOf(i).deliver(ByteSpan(data[i]).subspan(fed[i]));
    }
  };
  for (int round = 0; round < 100; ++round) {
    feed();
    pass(50ms);
    ASSERT_LE(br.memory.held(), budget) << round;
  }
  size_t reading = 0, taken = 0;
  for (size_t i = 0; i < conns.size(); ++i) {
    reading += hostOf(i).readPending();
    taken += fed[i];
  }
  EXPECT_LT(reading, conns.size()) << "every flow still reads its host";
  EXPECT_LT(taken, conns.size() * each);
  EXPECT_GE(br.drops[Drop::GuestMemoryFull], 1u);

  for (GuestTcp* c : conns) c->resumeReading();
  for (int round = 0; round < 4000; ++round) {
    feed();
    pass(50ms);
    bool all = true;
    for (GuestTcp* c : conns) all &= c->received.size() == each;
    if (all) break;
  }
  for (size_t i = 0; i < conns.size(); ++i) EXPECT_EQ(conns[i]->received, data[i]) << i;
}

// Within its budget a flow behaves as if there were none: the same frames,
// byte for byte, as a guest without one.
TEST_P(OneGuest, within_the_budget_the_wire_is_the_same_as_without_one) {
  auto transcript = [&](size_t budget) {
    return relayTranscript(GetParam(), [&](Guest& g) { g.memory.join(nullptr, budget); });
  };
  std::deque<Bytes> unbounded = transcript(SIZE_MAX);
  EXPECT_GT(unbounded.size(), 50u);
  EXPECT_EQ(transcript(16 << 20), unbounded);
}

// --- The gateway's budget, shared --------------------------------------

// Two guests whose own budgets are the whole of the gateway's: the first
// to flood takes no more than its equal share, and the second still gets
// its own.
class TwoGuests : public GuestStackRig<GatewayRig<FakeHostNetwork>> {
 protected:
  static constexpr size_t gateway = 1 << 20;
  static GuestSettings settings() {
    GuestSettings s;
    s.memory = {gateway, 0, gateway};
    return s;
  }
  Guests guests{io, clock, net, resolver, log, 2, settings()};
  Guest& a = *guests.admit("/a").guest;
  Guest& b = *guests.admit("/b").guest;
  GuestStack stackA{a, clock, 1};
  GuestStack stackB{b, clock, 2};
};

TEST_F(TwoGuests, gateway_budget_shared_equally_between_flooding_guests) {
  // Uploads into hosts that never read, as many as either guest likes.
  auto flood = [&](GuestStack& stack, size_t firstHost) {
    auto conns = connect(stack, 8, knobsFor(false));
    for (size_t i = 0; i < conns.size(); ++i) {
      hostOf(firstHost + i).holdWrites = true;
      conns[i]->send(pattern(512 * KiB, uint32_t(firstHost + i)));
    }
    return conns;
  };
  auto upA = flood(stackA, 0);
  for (int round = 0; round < 60; ++round) {
    pass(50ms);
    ASSERT_LE(guests.memory().held(), gateway);
  }
  size_t aAlone = a.memory.held();
  EXPECT_LE(aAlone, gateway / 2);
  EXPECT_GT(aAlone, gateway / 2 - 16 * KiB);

  auto upB = flood(stackB, 8);
  for (int round = 0; round < 60; ++round) {
    pass(50ms);
    ASSERT_LE(guests.memory().held(), gateway);
  }
  EXPECT_LE(a.memory.held(), gateway / 2);
  EXPECT_GT(b.memory.held(), gateway / 2 - 16 * KiB) << "the second guest got less than its share";
  EXPECT_GE(a.drops[Drop::GatewayMemoryFull], 1u);

  // What one guest gives back does not let the other past its share
  // while the pool is more than half full.
  for (size_t i = 0; i < 8; ++i) {
    hostOf(i).holdWrites = false;
    while (hostOf(i).releaseWrite()) settle();
  }
  pass(2s);
  EXPECT_LE(b.memory.held(), gateway / 2);
}

// --- A guest that holds a flow without taking anything -----------------

// The guest answers every probe of its closed window, or repeats an old
// acknowledgment without end: either keeps the flow alive to every other
// rule, and the stall rule resets it once the bound has passed.
struct StallCase {
  const char* name;
  uint16_t window;
  // The guest's answer, every 100 ms, to whatever it was sent.
  bool duplicateAcks;
};

class Stall : public TcpRelay, public ::testing::WithParamInterface<StallCase> {};

INSTANTIATE_TEST_SUITE_P(Guests, Stall,
                         ::testing::Values(StallCase{"zero_window", 0, false},
                                           StallCase{"frozen_ack", 65535, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(Stall, guest_that_takes_nothing_for_the_bound_is_reset) {
  const StallCase& c = GetParam();
  auto& conn = established(999, c.window);
  conn.deliver(pattern(6000));
  sent();
  Duration waited{};
  auto answer = [&] {
    clock.advance(100ms);
    waited += 100ms;
    // The guest acknowledges only the SYN, whatever it receives.
    if (c.duplicateAcks || !sent().empty()) guest(101, firstISS + 1, ACK, {}, c.window);
    sent();
  };
  while (waited < tcplimit::guestStallLimit) answer();
  EXPECT_TRUE(flow()) << "reset before the bound";
  EXPECT_EQ(br.drops[Drop::TcpGuestStalled], 0u);
  while (flow() && waited < tcplimit::guestStallLimit + tcplimit::idleTick) {
    clock.advance(100ms);
    waited += 100ms;
    for (const ReceivedTcp& s : sent()) {
      if (s.flags == RSTACK) EXPECT_EQ(s.seq, firstISS + 1);
    }
    if (flow()) guest(101, firstISS + 1, ACK, {}, c.window);
  }
  EXPECT_FALSE(flow());
  EXPECT_EQ(br.drops[Drop::TcpGuestStalled], 1u);
  EXPECT_TRUE(conn.closed);
  EXPECT_EQ(br.memory.held(), 0u);
}

// A reader that pauses, then reads: its closed window is no stall as long
// as the pause is within the bound.
TEST_F(TcpRelay, guest_paused_within_the_stall_bound_keeps_its_flow) {
  auto& conn = established(999, 0);
  conn.deliver(bytesOf("abc"));
  for (Duration t{}; t < tcplimit::guestStallLimit - 1s; t += 1s) {
    clock.advance(1s);
    if (!sent().empty()) guest(101, firstISS + 1, ACK, {}, 0);
  }
  guest(101, firstISS + 1, ACK, {}, 4000);
  EXPECT_EQ(sent().front().data, bytesOf("abc"));
  // It takes them and closes its window again: the bound starts over.
  guest(101, firstISS + 4, ACK, {}, 0);
  conn.deliver(bytesOf("def"));
  for (Duration t{}; t < tcplimit::guestStallLimit - 1s; t += 1s) {
    clock.advance(1s);
    if (!sent().empty()) guest(101, firstISS + 4, ACK, {}, 0);
  }
  EXPECT_TRUE(flow());
  EXPECT_EQ(br.drops[Drop::TcpGuestStalled], 0u);
}

// --- Out-of-order data --------------------------------------------------

// 100,000 one-byte segments past a gap, with options (a 1 MiB window):
// scattered, then every byte from the far end. The flow holds at most its
// bound of ranges and a window of bytes, answers each segment, and once
// the gap fills (and the guest resends what was refused) the host gets the
// stream intact.
TEST_F(TcpRelay, out_of_order_flood_stays_within_its_bounds_and_the_stream_arrives_whole) {
  br.tcpOptions = true;
  auto& conn = established(999, 65535, linuxSynOptions);
  constexpr size_t n = 100'000;
  const Bytes data = pattern(n, 9);
  const uint32_t base = 101;
  size_t segments = 0, mostRanges = 0, mostHeld = 0;
  auto one = [&](size_t at) {
    guest(uint32_t(base + at), firstISS + 1, ACK, ByteSpan(data).subspan(at, 1));
    ++segments;
    mostRanges = std::max(mostRanges, flow()->heldRanges());
    mostHeld = std::max(mostHeld, flow()->heldAfterGap());
    if (link.frames.size() > 1000) link.frames.clear();
  };
  for (size_t at = 1000; at < n; at += 1000) one(at);
  for (size_t at = n - 1; at >= 1; --at) one(at);
  EXPECT_GE(segments, n);
  EXPECT_LE(mostRanges, tcplimit::maxHeldRanges);
  EXPECT_LE(mostHeld, flow()->tuning().windowLimit);
  EXPECT_GE(br.drops[Drop::TcpHeldRangesFull], 1u);
  EXPECT_EQ(flow()->clientNext(), base);
  link.frames.clear();

  // The gap fills; the guest then resends from what is acknowledged.
  size_t at = 0;
  for (int round = 0; round < 1000 && at < n; ++round) {
    guest(uint32_t(base + at), firstISS + 1, ACK, ByteSpan(data).subspan(at, std::min<size_t>(1400, n - at)));
    auto s = sent();
    ASSERT_FALSE(s.empty());
    at = s.back().ack - base;
    settle();
  }
  settle();
  EXPECT_EQ(conn.written, data);
  EXPECT_EQ(flow()->heldRanges(), 0u);
}

// --- Forwarded ports ----------------------------------------------------

// 3,000 host clients on a forwarded port take only the share kept for
// forwarded connections; the guest's own connections keep theirs, and the
// other way round.
TEST_F(ForwardedTcp, forwarded_flood_and_own_flows_keep_their_own_shares) {
  br.budget.hostSockets = 8;
  br.budget.forwardedSockets = 16;
  guestSpeaks();
  size_t reset = 0;
  for (uint16_t i = 0; i < 3000; ++i) {
    FakeConnection& client = net.connectClient(0, peer("127.0.0.1", uint16_t(20000 + i)));
    reset += client.reset;
  }
  sent();
  EXPECT_EQ(br.tcpFlows().forwarded(), 16u);
  EXPECT_EQ(reset, 3000u - 16);
  EXPECT_EQ(br.drops[Drop::TcpForwardedShare], 3000u - 16);

  // The guest's own connections: all eight of its share.
  for (uint16_t port = 1000; port < 1008; ++port) {
    guest(100, 0, SYN, {}, 65535, port);
    EXPECT_EQ(only().flags, SYNACK) << port;
  }
  guest(100, 0, SYN, {}, 65535, 1008);
  EXPECT_EQ(only().flags, RSTACK);
  EXPECT_EQ(br.drops[Drop::TcpGuestShare], 1u);

  // Its own share full, a forwarded connection that ends makes room for
  // the next client all the same.
  fromGuest(firstMapped, 0, firstISS + 1, RSTACK);
  FakeConnection& next = net.connectClient(0, peer("127.0.0.1", 40000));
  EXPECT_FALSE(next.reset);
  EXPECT_EQ(br.tcpFlows().forwarded(), 16u);
}

}  // namespace
}  // namespace nb
