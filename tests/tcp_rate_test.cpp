// The TCP relay under -guest-rate and -guest-flow-rate: downloads and
// uploads held to the guest's rate, in either TCP format, every byte
// arriving once and in order; the rate shared by a guest's flows; SYNs
// beyond the rate of new flows refused with RST-ACK, and the next second's
// let through; forwarded connections counted apart. A scripted guest
// (which fails the test on any frame a real guest would reject) runs
// against fake hosts on a manual clock.
#include <gtest/gtest.h>

#include "tcp/tcp_flow.hpp"
#include "tcp/tcp_flows.hpp"
#include "support/figures.hpp"
#include "support/guest_stack_rig.hpp"
#include "support/relay_transcript.hpp"

namespace nb {
namespace {

using namespace test;
using namespace tcpflag;

constexpr uint64_t MiB = 1 << 20;
// The rate of these tests, and the time they measure it over: after the
// first second's burst, ten seconds.
constexpr uint64_t rate = MiB;
constexpr Duration step = 10ms;
constexpr int firstSecond = 2;
constexpr int lastSecond = 12;

// Keeps a host's socket holding its stream's next bytes, as a server that
// always has more to send: handed to a flow that waits for them, else left
// in the socket for its next read. `fed`: how far the stream has gone.
void offer(FakeConnection& host, const Bytes& data, size_t& fed) {
  constexpr size_t socketBuffer = 256 * 1024;
  if (host.readPending()) {
    fed += host.deliver(ByteSpan(data).subspan(fed));
    return;
  }
  size_t more = std::min(socketBuffer - std::min(socketBuffer, host.unannounced.size()), data.size() - fed);
  host.unannounced.insert(host.unannounced.end(), data.begin() + ptrdiff_t(fed),
                          data.begin() + ptrdiff_t(fed + more));
  fed += more;
}

class TcpRate : public GuestStackRig<OneStack>, public ::testing::WithParamInterface<bool> {
 protected:
  TcpRate() { br.tcpOptions = GetParam(); }

  // Runs the transfers for `seconds`, calling `each` before every step,
  // and returns what `moved` said at the end of each second.
  std::vector<size_t> run(int seconds, const std::function<void()>& each,
                          const std::function<size_t()>& moved) {
    std::vector<size_t> at{moved()};
    for (int s = 1; s <= seconds; ++s) {
      for (Duration t{}; t < 1s; t += step) {
        each();
        clock.advance(step);
        settle();
      }
      at.push_back(moved());
    }
    return at;
  }
  // The rate over the measured seconds, against the setting.
  static double measured(const std::vector<size_t>& at) {
    return double(at[lastSecond] - at[firstSecond]) / (lastSecond - firstSecond) / double(rate);
  }
};

INSTANTIATE_TEST_SUITE_P(TcpFormat, TcpRate, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "options" : "fixed"; });

TEST_P(TcpRate, download_is_held_to_the_rate_and_arrives_whole) {
  // A rate from the guest whose burst is less than the window it could
  // have: a download alone never waits for it.
  br.rate.set({.toGuest = rate, .fromGuest = minGuestRate});
  GuestTcp& conn = *connect(guest, 1, knobsFor(GetParam())).front();
  const Bytes data = pattern(16 * MiB, 3);
  size_t fed = 0;
  auto at = run(
      lastSecond, [&] { offer(hostOf(0), data, fed); },
      [&] { return conn.received.size(); });
  double ratio = measured(at);
  figure(std::string("download_rate_ratio_") + (GetParam() ? "options" : "fixed"), ratio);
  EXPECT_NEAR(ratio, 1.0, 0.1);
  // Never more than the rate and the one burst, whatever the interval.
  for (int s = 1; s <= lastSecond; ++s) EXPECT_LE(at[s], s * rate + rate) << s;
  ASSERT_LE(conn.received.size(), data.size());
  EXPECT_TRUE(std::equal(conn.received.begin(), conn.received.end(), data.begin()));
  EXPECT_EQ(conn.stats.duplicateSegments, 0u);
  // The host is held back, not the guest: nothing is lost on the way.
  EXPECT_GE(br.drops[Drop::TcpRateToGuest], 1u);
  EXPECT_EQ(br.drops[Drop::TcpRateFromGuest], 0u);
  // And once the rate is lifted the rest comes at once.
  br.rate.set({});
  for (int i = 0; i < 4000 && conn.received.size() < data.size(); ++i) {
    offer(hostOf(0), data, fed);
    clock.advance(step);
    settle();
  }
  EXPECT_EQ(conn.received, data);
}

TEST_P(TcpRate, upload_is_held_to_the_rate_and_arrives_whole) {
  br.rate.set({.fromGuest = rate});
  GuestTcp& conn = *connect(guest, 1, knobsFor(GetParam())).front();
  const Bytes data = pattern(16 * MiB, 4);
  conn.send(data);
  auto at = run(lastSecond, [] {}, [&] { return hostOf(0).written.size(); });
  double ratio = measured(at);
  figure(std::string("upload_rate_ratio_") + (GetParam() ? "options" : "fixed"), ratio);
  EXPECT_NEAR(ratio, 1.0, 0.1);
  for (int s = 1; s <= lastSecond; ++s) EXPECT_LE(at[s], s * rate + rate) << s;
  const Bytes& written = hostOf(0).written;
  EXPECT_TRUE(std::equal(written.begin(), written.end(), data.begin()));
  EXPECT_GE(br.drops[Drop::TcpRateFromGuest], 1u);
  EXPECT_EQ(br.drops[Drop::TcpRateToGuest], 0u);
  br.rate.set({});
  for (int i = 0; i < 4000 && written.size() < data.size(); ++i) {
    clock.advance(step);
    settle();
  }
  EXPECT_EQ(written, data);
  EXPECT_EQ(conn.unacknowledged(), 0u);
}

// Three downloads and an upload at once: together they are held to the
// guest's rate in each direction, and each download gets its part.
TEST_P(TcpRate, flows_of_one_guest_share_its_rate) {
  br.rate.set({.toGuest = rate, .fromGuest = rate});
  auto conns = connect(guest, 4, knobsFor(GetParam()));
  std::vector<Bytes> data;
  std::vector<size_t> fed(3);
  for (uint32_t i = 0; i < 3; ++i) data.push_back(pattern(8 * MiB, 10 + i));
  const Bytes up = pattern(16 * MiB, 20);
  conns[3]->send(up);
  auto feed = [&] {
    for (size_t i = 0; i < 3; ++i) offer(hostOf(i), data[i], fed[i]);
  };
  auto down = [&] {
    size_t n = 0;
    for (size_t i = 0; i < 3; ++i) n += conns[i]->received.size();
    return n;
  };
  std::vector<size_t> upAt;
  auto at = run(lastSecond, feed, [&] {
    upAt.push_back(hostOf(3).written.size());
    return down();
  });
  double ratio = measured(at);
  figure(std::string("shared_download_rate_ratio_") + (GetParam() ? "options" : "fixed"), ratio);
  EXPECT_NEAR(ratio, 1.0, 0.1);
  EXPECT_NEAR(measured(upAt), 1.0, 0.1);
  size_t least = SIZE_MAX, most = 0;
  for (size_t i = 0; i < 3; ++i) {
    least = std::min(least, conns[i]->received.size());
    most = std::max(most, conns[i]->received.size());
    EXPECT_TRUE(std::equal(conns[i]->received.begin(), conns[i]->received.end(), data[i].begin()));
  }
  figure(std::string("shared_download_least_to_most_") + (GetParam() ? "options" : "fixed"),
         double(least) / double(most));
  EXPECT_GT(double(least), 0.5 * double(most)) << "one flow took the others' part";
}

// Within the rate a flow behaves as if there were none: the same frames,
// byte for byte.
TEST_P(TcpRate, within_the_rate_the_wire_is_the_same_as_without_one) {
  auto transcript = [&](const RateLimits& limits) {
    return relayTranscript(GetParam(), [&](Guest& g) { g.rate.set(limits); });
  };
  std::deque<Bytes> unlimited = transcript({});
  EXPECT_GT(unlimited.size(), 50u);
  EXPECT_EQ(transcript({.toGuest = 16 * MiB, .fromGuest = 16 * MiB, .flows = 10}), unlimited);
}

// A window once offered is kept: what the guest sends into it is taken
// though the rate is spent, and the windows stay shut until the rate has
// those bytes again; beyond it nothing is taken.
TEST_F(TcpRelay, bytes_inside_a_window_offered_are_taken_whatever_the_rate) {
  br.rate.set({.fromGuest = minGuestRate});
  auto& conn = established();  // its SYN-ACK offered 8192 bytes
  br.rate.take(RateDirection::FromGuest, minGuestRate);
  for (uint32_t at = 0; at < 8000; at += 1000) guest(101 + at, firstISS + 1, PSHACK, Bytes(1000, 'a'));
  ReceivedTcp last = sent().back();
  EXPECT_EQ(last.ack, 101u + 8000);
  EXPECT_EQ(last.window, 0) << "192 bytes left of the window are less than a segment";
  guest(101 + 8000, firstISS + 1, PSHACK, Bytes(192, 'b'));
  EXPECT_EQ(only().ack, 101u + 8192);
  EXPECT_EQ(br.drops[Drop::TcpRateFromGuest], 1u) << "the window kept shut";
  guest(101 + 8192, firstISS + 1, PSHACK, Bytes(100, 'c'));
  EXPECT_EQ(only().ack, 101u + 8192);
  EXPECT_EQ(br.drops[Drop::TcpRateFromGuest], 2u);
  settle();
  EXPECT_EQ(conn.written.size(), 8192u);
  // Once the rate has been paid, and a few segments' worth come, the
  // window is announced open again.
  clock.advance(std::chrono::milliseconds(8192 * 1000 / minGuestRate) + 45ms);
  settle();
  ReceivedTcp update = only();
  EXPECT_EQ(update.ack, 101u + 8192);
  EXPECT_GT(update.window, 0);
}

// --- New flows a second ---------------------------------------------------

class TcpFlowRate : public TcpRelay {
 protected:
  // The answer to a guest SYN from `port`.
  uint8_t answerTo(uint16_t port) {
    guest(100, 0, SYN, {}, 65535, port);
    auto s = sent();
    return s.empty() ? 0 : s.back().flags;
  }
};

TEST_F(TcpFlowRate, syns_beyond_the_rate_get_rst_ack_and_the_next_seconds_get_through) {
  br.rate.set({.flows = 10});
  auto burst = [&](uint16_t first, int count) {
    int accepted = 0;
    for (int i = 0; i < count; ++i) {
      uint8_t flags = answerTo(uint16_t(first + i));
      EXPECT_TRUE(flags == SYNACK || flags == RSTACK) << int(flags);
      accepted += flags == SYNACK;
    }
    return accepted;
  };
  EXPECT_EQ(burst(1000, 30), 10);
  EXPECT_EQ(br.drops[Drop::TcpFlowRate], 20u);
  EXPECT_EQ(br.tcpFlows().size(), 10u);
  // A repeated SYN of a flow that exists is no new flow.
  guest(100, 0, SYN, {}, 65535, 1000);
  EXPECT_EQ(only().flags, SYNACK);
  // Half a second brings five, a whole one ten: no more.
  clock.advance(500ms);
  EXPECT_EQ(burst(2000, 30), 5);
  clock.advance(1s);
  EXPECT_EQ(burst(3000, 30), 10);
  clock.advance(10s);
  EXPECT_EQ(burst(4000, 30), 10) << "a quiet while saves up one second's worth, no more";
  EXPECT_EQ(br.drops[Drop::TcpFlowRate], 20u + 25 + 20 + 20);
}

class ForwardedFlowRate : public ForwardedTcp {};

// Host clients of a forwarded port count towards a rate of their own: a
// flood of them is reset beyond it and takes none of the guest's own new
// flows, and the next second's clients get through.
TEST_F(ForwardedFlowRate, forwarded_connections_beyond_their_rate_are_reset) {
  br.rate.set({.flows = 5});
  br.forwardedRate.set({.flows = 5});
  guestSpeaks();
  size_t reset = 0;
  for (uint16_t i = 0; i < 20; ++i)
    reset += net.connectClient(0, peer("127.0.0.1", uint16_t(20000 + i))).reset;
  EXPECT_EQ(reset, 15u);
  EXPECT_EQ(br.tcpFlows().forwarded(), 5u);
  EXPECT_EQ(br.drops[Drop::TcpFlowRate], 15u);
  sent();
  guest(100, 0, SYN, {}, 65535, 1000);
  EXPECT_EQ(only().flags, SYNACK) << "the forwarded flood took the guest's own flow rate";
  clock.advance(1s);
  reset = 0;
  for (uint16_t i = 0; i < 20; ++i)
    reset += net.connectClient(0, peer("127.0.0.1", uint16_t(30000 + i))).reset;
  EXPECT_EQ(reset, 15u);
}

}  // namespace
}  // namespace nb
