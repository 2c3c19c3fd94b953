// The TCP relay with -tcp-options: the MSS and window scale our SYN-ACK
// carries, the guest's honoured in return, the windows and buffers they
// allow, and the fixed format kept exactly when the option is off.
#include <gtest/gtest.h>

#include "support/hex.hpp"
#include "support/tcp_relay_rig.hpp"

namespace nb {
namespace {

using namespace test;
using namespace tcpflag;

const Bytes& linuxSyn = linuxSynOptions;
const Bytes mssOnly1460 = hexBytes("02 04 05 b4");

Bytes synOffer(uint16_t mss, int windowScale) {
  uint8_t out[maxTcpSynOptionsLen];
  return Bytes(out, out + writeTcpSynOptions(out, mss, windowScale));
}

class TcpOptions : public TcpRelay {
 protected:
  TcpOptions() { br.tcpOptions = true; }

};

TEST_F(TcpRelay, without_the_option_a_guest_offering_options_gets_none) {
  guest(100, 0, SYN, {}, 65535, 999, linuxSyn);
  ReceivedTcp synAck = only();
  EXPECT_EQ(synAck.optionsLen, 0u);
  EXPECT_EQ(synAck.window, 8192);
  auto& conn = net.lastConnection();
  conn.accept();
  // Were the guest's window scaled by its 7, 3000 would be 384000.
  guest(101, firstISS + 1, ACK, {}, 3000);
  EXPECT_EQ(conn.deliver(pattern(20000)), 20000u);
  size_t inFlight = 0;
  for (const ReceivedTcp& s : sent()) {
    EXPECT_LE(s.data.size(), 1200u);
    EXPECT_EQ(s.optionsLen, 0u);
    inFlight += s.data.size();
  }
  // Whole segments within the window (no small one to fill it up).
  EXPECT_EQ(inFlight, 2400u);
}

TEST_F(TcpOptions, synack_carries_our_mss_and_a_window_scale_only_when_offered) {
  struct Case {
    Bytes offer;
    size_t optionsLen;
    int windowScale;
  } cases[] = {
      {linuxSyn, 8, 5},   // 1 MiB of window takes a shift of 5
      {mssOnly1460, 4, -1},
      {{}, 4, -1},
  };
  uint16_t port = 1000;
  for (const Case& c : cases) {
    guest(100, 0, SYN, {}, 65535, port, c.offer);
    ReceivedTcp synAck = only();
    EXPECT_EQ(synAck.flags, SYNACK) << port;
    EXPECT_EQ(synAck.optionsLen, c.optionsLen) << port;
    EXPECT_EQ(synAck.options.mss, 1460) << port;
    EXPECT_EQ(synAck.options.windowScale, c.windowScale) << port;
    // We never ask for SACK, and a SYN's window is never scaled.
    EXPECT_FALSE(synAck.options.sackPermitted) << port;
    EXPECT_EQ(synAck.window, 65535) << port;
    // A SYN-ACK sent again is the same one.
    guest(100, 0, SYN, {}, 65535, port, c.offer);
    ReceivedTcp again = only();
    EXPECT_EQ(again.seq, synAck.seq);
    EXPECT_EQ(again.optionsLen, c.optionsLen) << port;
    ++port;
  }
}

TEST_F(TcpOptions, segments_carry_the_guests_mss_up_to_1460) {
  struct Case {
    Bytes offer;
    size_t segment;
  } cases[] = {
      {synOffer(1000, -1), 1000},
      {synOffer(9000, 7), 1460},
      {synOffer(1460, 7), 1460},
      {{}, 536},               // no MSS stated: the RFC's default
      {synOffer(10, -1), 64},  // a tiny MSS is raised to our floor
  };
  uint16_t port = 1000;
  for (const Case& c : cases) {
    auto& conn = established(port, 65535, c.offer);
    Bytes data = pattern(5 * c.segment + 7);
    EXPECT_EQ(conn.deliver(data), data.size());
    auto segs = sent();
    ASSERT_FALSE(segs.empty()) << port;
    Bytes got;
    for (const ReceivedTcp& s : segs) {
      EXPECT_LE(s.data.size(), c.segment) << port;
      got.insert(got.end(), s.data.begin(), s.data.end());
    }
    EXPECT_EQ(segs.front().data.size(), c.segment) << port;
    EXPECT_EQ(got, data) << port;
    ++port;
  }
}

TEST_F(TcpOptions, guest_window_read_with_its_scale_lets_more_than_64KiB_fly) {
  auto& conn = established(999, 65535, linuxSyn);
  // 2048 << 7: a window of 256 KiB.
  constexpr uint16_t field = 2048;
  constexpr uint32_t window = uint32_t(field) << 7;
  guest(101, firstISS + 1, ACK, {}, field);
  Bytes data = pattern(2 << 20, 3);
  size_t fed = 0;
  uint32_t next = firstISS + 1;
  uint32_t una = next;
  uint32_t mostInFlight = 0;
  Bytes got;
  for (int round = 0; round < 1000 && got.size() < data.size(); ++round) {
    if (fed < data.size() && conn.readPending()) fed += conn.deliver(ByteSpan(data).subspan(fed));
    for (const ReceivedTcp& s : sent()) {
      ASSERT_EQ(s.seq, next);
      EXPECT_LE(s.data.size(), 1460u);
      next += uint32_t(s.data.size());
      got.insert(got.end(), s.data.begin(), s.data.end());
    }
    mostInFlight = std::max(mostInFlight, next - una);
    EXPECT_LE(next - una, window);
    una = next;
    guest(101, una, ACK, {}, field);
  }
  EXPECT_EQ(got, data);
  EXPECT_GT(mostInFlight, 65535u);
}

TEST_F(TcpOptions, what_is_held_for_the_guest_follows_its_window) {
  auto& conn = established(999, 65535, linuxSyn);
  // A guest whose reader is slow: 16 << 7, 2 KiB of window.
  guest(101, firstISS + 1, ACK, {}, 16);
  Bytes data = pattern(4 << 20, 6);
  size_t fed = 0;
  uint32_t next = firstISS + 1;
  for (int round = 0; round < 50; ++round) {
    if (fed < data.size() && conn.readPending()) fed += conn.deliver(ByteSpan(data).subspan(fed));
    for (const ReceivedTcp& s : sent()) next += uint32_t(s.data.size());
    guest(101, next, ACK, {}, 16);
    // The window in flight and one host read, not the 2 MiB buffer.
    EXPECT_LE(flow()->heldForGuest(), 2048u + 256 * 1024) << round;
  }
  // The window opens to 4 MiB (32768 << 7): the host is read at once, and
  // as the guest keeps up the buffer grows with what flies.
  guest(101, next, ACK, {}, 32768);
  size_t most = 0;
  for (int round = 0; round < 200 && fed < data.size(); ++round) {
    if (conn.readPending()) fed += conn.deliver(ByteSpan(data).subspan(fed));
    for (const ReceivedTcp& s : sent()) next += uint32_t(s.data.size());
    most = std::max(most, flow()->heldForGuest());
    guest(101, next, ACK, {}, 32768);
  }
  EXPECT_EQ(fed, data.size());
  EXPECT_GT(most, 512u * 1024);
  EXPECT_LE(most, 2u << 20);
}

TEST_F(TcpOptions, scaled_zero_window_is_probed_and_opened_by_one_unit) {
  auto& conn = established(999, 65535, linuxSyn);
  guest(101, firstISS + 1, ACK, {}, 0);
  conn.deliver(pattern(10000));
  EXPECT_TRUE(sent().empty());
  clock.advance(tcplimit::minRto);
  ReceivedTcp probe = only();
  EXPECT_EQ(probe.seq, firstISS);
  EXPECT_TRUE(probe.data.empty());
  // One unit of the guest's scale: 128 bytes.
  guest(101, firstISS + 1, ACK, {}, 1);
  ReceivedTcp resumed = only();
  EXPECT_EQ(resumed.seq, firstISS + 1);
  EXPECT_EQ(resumed.data.size(), 128u);
}

TEST_F(TcpOptions, our_window_is_the_free_space_of_a_1MiB_buffer_scaled) {
  auto& conn = established(999, 65535, linuxSyn);
  conn.holdWrites = true;
  constexpr size_t buffer = 1 << 20;
  constexpr size_t seg = 1460;
  Bytes data = pattern(buffer + 10 * seg, 4);
  uint32_t seq = 101;
  size_t offset = 0;
  uint16_t lastField = 0;
  while (offset < data.size()) {
    size_t n = std::min(seg, data.size() - offset);
    guest(seq, firstISS + 1, PSHACK, ByteSpan(data).subspan(offset, n));
    ReceivedTcp a = only();
    uint32_t taken = a.ack - seq;
    seq = a.ack;
    offset += taken;
    size_t held = seq - 101;
    EXPECT_EQ(a.window, (buffer - held) >> 5) << held;
    lastField = a.window;
    if (taken < n) break;
  }
  EXPECT_EQ(seq - 101, buffer);
  EXPECT_EQ(lastField, 0);
  // The guest hears of the window once half the buffer is free again, not
  // before.
  size_t freed = 0;
  while (link.frames.empty() && freed < buffer) freed += conn.releaseWrite(64 * 1024);
  EXPECT_GE(freed, buffer / 2);
  EXPECT_LT(freed, buffer / 2 + 64 * 1024);
  ReceivedTcp update = only();
  EXPECT_EQ(update.flags, ACK);
  EXPECT_EQ(update.ack, seq);
  EXPECT_EQ(update.window, freed >> 5);
}

TEST_F(TcpOptions, guest_without_window_scale_gets_no_scaling_either_way) {
  auto& conn = established(999, 65535, mssOnly1460);
  conn.holdWrites = true;
  // Our window: the free space up to what one field says, unscaled; fill
  // the buffer until less than that is free.
  constexpr size_t buffer = 1 << 20;
  Bytes data = pattern(buffer - 1000, 5);
  uint32_t seq = 101;
  size_t offset = 0;
  while (offset < data.size()) {
    size_t n = std::min<size_t>(1460, data.size() - offset);
    guest(seq, firstISS + 1, PSHACK, ByteSpan(data).subspan(offset, n));
    ReceivedTcp a = only();
    seq = a.ack;
    offset = seq - 101;
    EXPECT_EQ(a.window, std::min<size_t>(buffer - offset, 65535)) << offset;
  }
  // The guest's window is read as it stands: 3000 bytes, not 3000 << 7.
  guest(seq, firstISS + 1, ACK, {}, 3000);
  conn.deliver(pattern(20000));
  size_t inFlight = 0;
  for (const ReceivedTcp& s : sent()) inFlight += s.data.size();
  EXPECT_EQ(inFlight, 2 * 1460u);
}

}  // namespace
}  // namespace nb
