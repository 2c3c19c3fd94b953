// The TCP relay seen from the guest's wire and from the host's sockets: a
// scripted guest feeds frames in and reads the frames sent back, a fake
// host network plays the servers, and a manual clock drives the timers.
#include "tcp/tcp_flow.hpp"

#include <gtest/gtest.h>

#include "guests/port_forwards.hpp"
#include "support/guest_service_frames.hpp"
#include "support/hex.hpp"
#include "support/tcp_relay_rig.hpp"

namespace nb {
namespace {

using namespace test;
using namespace tcpflag;

// --- Handshake and the flow table -------------------------------------------

TEST_F(TcpRelay, first_syn_numbers_log_and_dial) {
  guest(100, 0, SYN);
  ReceivedTcp s = only();
  EXPECT_EQ(s.flags, SYNACK);
  EXPECT_EQ(s.seq, firstISS);
  EXPECT_EQ(s.ack, 101u);
  EXPECT_EQ(s.window, 8192);
  EXPECT_EQ(s.src, server);
  EXPECT_EQ(s.dst, leaseIP);
  EXPECT_EQ(s.srcPort, serverPort);
  EXPECT_EQ(s.dstPort, 999);
  EXPECT_EQ(log.lines, std::vector<std::string>{"TCP 10.0.0.1:999 -> 192.0.2.7:80"});
  ASSERT_EQ(net.connections.size(), 1u);
  EXPECT_EQ(net.lastConnection().ip, server);
  EXPECT_EQ(net.lastConnection().port, serverPort);
  EXPECT_EQ(flow()->clientNext(), 101u);
  EXPECT_EQ(flow()->serverNext(), firstISS + 1);

  guest(500, 0, SYN, {}, 65535, 1000);
  EXPECT_EQ(only().seq, firstISS + 0x10000);
  EXPECT_EQ(br.tcpFlows().size(), 2u);
}

TEST_F(TcpRelay, repeated_syn_same_isn_gets_the_same_synack) {
  guest(100, 0, SYN);
  guest(100, 0, SYN);
  auto s = sent();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1].flags, SYNACK);
  EXPECT_EQ(s[1].seq, s[0].seq);
  EXPECT_EQ(s[1].ack, 101u);
  EXPECT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(net.connections.size(), 1u);

  // Once the handshake is done, the same SYN is only acknowledged.
  guest(101, firstISS + 1, ACK);
  guest(100, 0, SYN);
  ReceivedTcp a = only();
  EXPECT_EQ(a.flags, ACK);
  EXPECT_EQ(a.seq, firstISS + 1);
  EXPECT_EQ(a.ack, 101u);
}

TEST_F(TcpRelay, syn_with_new_isn_replaces_the_flow) {
  auto& old = established();
  guest(7000, 0, SYN);
  ReceivedTcp s = only();
  EXPECT_EQ(s.flags, SYNACK);
  EXPECT_EQ(s.seq, firstISS + 0x10000);
  EXPECT_EQ(s.ack, 7001u);
  EXPECT_TRUE(old.closed);
  EXPECT_EQ(net.connections.size(), 2u);
  EXPECT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(br.tcpFlows().size(), 1u);
  EXPECT_EQ(flow()->guestISN(), 7000u);
}

TEST_F(TcpRelay, synack_retransmitted_until_acknowledged) {
  guest(100, 0, SYN);
  sent();
  clock.advance(999ms);
  EXPECT_TRUE(sent().empty());
  clock.advance(1ms);
  ReceivedTcp s = only();
  EXPECT_EQ(s.flags, SYNACK);
  EXPECT_EQ(s.seq, firstISS);
  clock.advance(2s);
  EXPECT_EQ(only().seq, firstISS);
  guest(101, firstISS + 1, ACK);
  net.lastConnection().accept();
  clock.advance(8s);
  EXPECT_TRUE(sent().empty());
}

TEST_F(TcpRelay, malformed_and_flowless_segments_dropped_silently) {
  struct Case {
    const char* name;
    size_t length;
    uint8_t offsetByte;
    Drop drop;
  } cases[] = {
      {"19 bytes", 19, 0x50, Drop::TcpTooShort},
      {"header length 16", 20, 0x40, Drop::TcpBadHeaderLength},
      {"header length 24 in 22 bytes", 22, 0x60, Drop::TcpBadHeaderLength},
      {"no flow", 20, 0x50, Drop::TcpNoFlow},
  };
  for (const auto& c : cases) {
    Bytes seg(c.length, 0);
    put16(seg.data(), 999);
    put16(seg.data() + 2, serverPort);
    if (seg.size() > 13) {
      seg[12] = c.offsetByte;
      seg[13] = ACK;
    }
    uint64_t before = br.drops[c.drop];
    br.handleEthernet(test::guestIPv4(leaseIP, server, protoTCP, seg));
    EXPECT_EQ(br.drops[c.drop], before + 1) << c.name;
  }
  EXPECT_TRUE(link.frames.empty());
  EXPECT_EQ(br.tcpFlows().size(), 0u);

  // Options are skipped: a SYN with a 24-byte header opens a flow.
  Bytes syn(24, 0);
  put16(syn.data(), 999);
  put16(syn.data() + 2, serverPort);
  put32(syn.data() + 4, 100);
  syn[12] = 0x60;
  syn[13] = SYN;
  br.handleEthernet(test::guestIPv4(leaseIP, server, protoTCP, syn));
  EXPECT_EQ(only().ack, 101u);
}

TEST_F(TcpRelay, flows_beyond_the_dialling_limit_are_refused) {
  for (uint32_t i = 0; i < tcplimit::maxDialling; ++i)
    guest(100, 0, SYN, {}, 65535, uint16_t(2000 + i));
  sent();
  EXPECT_EQ(br.tcpFlows().dialling(), tcplimit::maxDialling);
  guest(100, 0, SYN, {}, 65535, 999);
  ReceivedTcp s = only();
  EXPECT_EQ(s.flags, RSTACK);
  EXPECT_EQ(s.seq, 0u);
  EXPECT_EQ(s.ack, 101u);
  EXPECT_EQ(br.drops[Drop::TcpFlowLimit], 1u);
  EXPECT_FALSE(flow());

  // Once a dial completes there is room again.
  net.connections.front()->accept();
  guest(100, 0, SYN, {}, 65535, 999);
  EXPECT_EQ(only().flags, SYNACK);
}

// --- Dialling ---------------------------------------------------------------

TEST_F(TcpRelay, refused_dial_answers_rst_ack) {
  guest(100, 0, SYN);
  sent();
  net.lastConnection().refuse();
  ReceivedTcp s = only();
  EXPECT_EQ(s.flags, RSTACK);
  EXPECT_EQ(s.seq, firstISS + 1);
  EXPECT_EQ(s.ack, 101u);
  EXPECT_FALSE(flow());
  EXPECT_EQ(br.tcpFlows().dialling(), 0u);
  EXPECT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(TcpRelay, dial_timeout_after_10s_answers_rst_ack) {
  guest(100, 0, SYN);
  guest(101, firstISS + 1, ACK);
  sent();
  clock.advance(tcplimit::dialLimit - 1ms);
  EXPECT_TRUE(sent().empty());
  clock.advance(1ms);
  ReceivedTcp s = only();
  EXPECT_EQ(s.flags, RSTACK);
  EXPECT_EQ(s.seq, firstISS + 1);
  EXPECT_EQ(s.ack, 101u);
  EXPECT_TRUE(net.lastConnection().closed);
  EXPECT_FALSE(flow());
  settle();
  EXPECT_TRUE(sent().empty());
}

TEST_F(TcpRelay, host_refusing_a_socket_fails_only_that_flow) {
  auto& other = established(1000);
  net.refuseSockets = true;
  guest(100, 0, SYN);
  auto s = sent();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].flags, SYNACK);
  EXPECT_EQ(s[1].flags, RSTACK);
  EXPECT_EQ(s[1].seq, s[0].seq + 1);
  EXPECT_EQ(s[1].ack, 101u);
  EXPECT_FALSE(flow());
  EXPECT_TRUE(flow(1000));
  EXPECT_FALSE(other.closed);
}

TEST_F(TcpRelay, rst_while_dialling_closes_the_late_connection_and_sends_nothing) {
  guest(100, 0, SYN);
  sent();
  auto& conn = net.lastConnection();
  guest(101, 0, RST);
  EXPECT_FALSE(flow());
  EXPECT_TRUE(conn.closed);
  conn.accept();  // the host's answer comes too late
  settle();
  EXPECT_TRUE(sent().empty());
  EXPECT_FALSE(conn.readPending());
  EXPECT_EQ(br.tcpFlows().dialling(), 0u);
}

TEST_F(TcpRelay, data_queued_while_dialling_reaches_the_host_first) {
  guest(100, 0, SYN);
  guest(101, firstISS + 1, PSHACK, bytesOf("0123456789"));
  auto s = sent();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1].flags, ACK);
  EXPECT_EQ(s[1].ack, 111u);
  auto& conn = net.lastConnection();
  conn.holdWrites = true;
  conn.accept();
  guest(111, firstISS + 1, PSHACK, bytesOf("abcdefghijklmnopqrst"));
  EXPECT_EQ(only().ack, 131u);
  while (conn.releaseWrite()) {
  }
  EXPECT_EQ(conn.written, bytesOf("0123456789abcdefghijklmnopqrst"));
}

// --- Guest to host ----------------------------------------------------------

TEST_F(TcpRelay, retransmitted_and_overlapping_data_written_once_in_order) {
  auto& conn = established();
  expectAcks({
      {101, "hello", 106},    // new
      {101, "hello", 106},    // retransmission: acknowledged again, not written
      {103, "llo wor", 110},  // overlap: only " wor" is new
      {115, "!", 110},        // after a gap: held, not yet acknowledged
      {110, "ld", 112},       // fills part of the gap
      {112, "???!", 116},     // the rest; the held "!" is the same byte
      {90, "stale", 116},     // far behind
  });
  settle();
  EXPECT_EQ(conn.written, bytesOf("hello world???!"));
  EXPECT_EQ(br.drops[Drop::TcpOutOfWindow], 0u);
}

// Segments reordered on the way: each one after a gap is answered with a
// duplicate ACK and held, and the stream moves on once the gap is filled,
// without the guest having to send anything again.
TEST_F(TcpRelay, reordered_segments_held_and_taken_when_the_gap_fills) {
  auto& conn = established();
  expectAcks({
      {101, "aa", 103},
      {107, "dd", 103},   // held
      {105, "cc", 103},   // held, in front of "dd"
      {106, "cdde", 103}, // held, overlapping both and one byte beyond
      {103, "bb", 110},   // fills the gap: everything held follows at once
      {110, "ff", 112},
  });
  settle();
  EXPECT_EQ(conn.written, bytesOf("aabbccddeff"));
  EXPECT_EQ(br.drops[Drop::TcpOutOfWindow], 0u);

  // Beyond the window we advertise nothing is held, and a FIN after a gap
  // waits for the guest to resend it.
  guest(112 + tcplimit::maxWindow, firstISS + 1, PSHACK, bytesOf("far"));
  EXPECT_EQ(only().ack, 112u);
  guest(114, firstISS + 1, FINACK);
  EXPECT_EQ(only().ack, 112u);
  EXPECT_EQ(br.drops[Drop::TcpOutOfWindow], 2u);
  guest(112, firstISS + 1, PSHACK, bytesOf("gg"));
  EXPECT_EQ(only().ack, 114u);
  settle();
  EXPECT_EQ(conn.written, bytesOf("aabbccddeffgg"));
  EXPECT_FALSE(conn.sendShutdown);
}

TEST_F(TcpRelay, data_beyond_the_host_buffer_is_not_acknowledged_and_window_shrinks) {
  auto& conn = established();
  conn.holdWrites = true;
  const size_t seg = 1400;
  uint32_t seq = 101;
  Bytes data = pattern(tcplimit::hostWriteBuffer + 3 * seg);
  std::vector<uint16_t> windows;
  size_t offset = 0;
  while (offset < data.size()) {
    size_t n = std::min(seg, data.size() - offset);
    guest(seq, firstISS + 1, PSHACK, ByteSpan(data).subspan(offset, n));
    ReceivedTcp a = only();
    windows.push_back(a.window);
    uint32_t taken = a.ack - seq;
    EXPECT_LE(taken, n);
    seq = a.ack;
    offset += taken;
    if (taken < n) break;
  }
  // Everything acknowledged is held; nothing more.
  EXPECT_EQ(seq - 101, tcplimit::hostWriteBuffer);
  EXPECT_EQ(flow()->waitingForHost(), tcplimit::hostWriteBuffer);
  EXPECT_EQ(windows.back(), 0);
  // The window stayed 8192 while 8192 bytes were free, then showed the
  // free space, shrinking.
  for (size_t i = 0; i + 1 < windows.size(); ++i) {
    size_t freeAfter =
        tcplimit::hostWriteBuffer - std::min(tcplimit::hostWriteBuffer, (i + 1) * seg);
    EXPECT_EQ(windows[i], std::min<size_t>(freeAfter, 8192)) << i;
  }
  EXPECT_GE(br.drops[Drop::TcpBufferFull], 1u);

  // A segment sent again now is still refused.
  guest(seq, firstISS + 1, PSHACK, ByteSpan(data).subspan(offset, seg));
  EXPECT_EQ(only().ack, seq);
  // The guest's probe of the closed window is answered.
  guest(seq - 1, firstISS + 1, ACK);
  ReceivedTcp probeAnswer = only();
  EXPECT_EQ(probeAnswer.ack, seq);
  EXPECT_EQ(probeAnswer.window, 0);

  // The host drains the buffer: once 8192 bytes are free again the guest
  // hears of it without asking.
  size_t freed = 0;
  while (freed + 1000 < 8192) {
    freed += conn.releaseWrite(1000);
    EXPECT_TRUE(sent().empty()) << freed;
  }
  while (link.frames.empty() && freed < 8192) freed += conn.releaseWrite(1000);
  EXPECT_GE(freed, 8192u);
  ReceivedTcp update = only();
  EXPECT_EQ(update.flags, ACK);
  EXPECT_EQ(update.window, 8192);
  EXPECT_EQ(update.ack, seq);

  // And the rest goes through, in order, once.
  while (offset < data.size()) {
    size_t n = std::min(seg, data.size() - offset);
    guest(seq, firstISS + 1, PSHACK, ByteSpan(data).subspan(offset, n));
    for (auto& a : sent()) seq = a.ack;
    offset = seq - 101;
    while (conn.releaseWrite()) {
    }
  }
  EXPECT_EQ(conn.written, data);
}

// --- Host to guest ----------------------------------------------------------

TEST_F(TcpRelay, host_data_goes_out_in_segments_of_1200) {
  auto& conn = established();
  Bytes data = pattern(3000);
  EXPECT_EQ(conn.deliver(data), 3000u);
  auto s = sent();
  ASSERT_EQ(s.size(), 3u);
  uint32_t seq = firstISS + 1;
  size_t sizes[] = {1200, 1200, 600};
  Bytes got;
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(s[i].flags, PSHACK);
    EXPECT_EQ(s[i].seq, seq);
    EXPECT_EQ(s[i].ack, 101u);
    EXPECT_EQ(s[i].data.size(), sizes[i]);
    seq += uint32_t(s[i].data.size());
    got.insert(got.end(), s[i].data.begin(), s[i].data.end());
  }
  EXPECT_EQ(got, data);
  EXPECT_TRUE(conn.readPending());
}

TEST_F(TcpRelay, never_more_in_flight_than_the_guest_window) {
  auto& conn = established(999, 3000);
  Bytes data = pattern(20000);
  size_t fed = 0;
  uint32_t una = firstISS + 1, next = una;
  Bytes got;
  for (int round = 0; round < 100 && got.size() < data.size(); ++round) {
    if (fed < data.size() && conn.readPending()) fed += conn.deliver(ByteSpan(data).subspan(fed));
    for (auto& s : sent()) {
      ASSERT_EQ(s.seq, next);
      next += uint32_t(s.data.size());
      got.insert(got.end(), s.data.begin(), s.data.end());
      EXPECT_LE(next - una, 3000u);
    }
    // The guest takes one segment's worth at a time.
    una = std::min(next, una + 1200);
    guest(101, una, ACK, {}, 3000);
  }
  EXPECT_EQ(got, data);
}

TEST_F(TcpRelay, unacknowledged_data_retransmitted_with_backoff_then_reset) {
  auto& conn = established();
  conn.deliver(bytesOf("response"));
  ReceivedTcp first = only();
  EXPECT_EQ(first.data, bytesOf("response"));

  // The handshake took no time: the timeout starts at its floor and
  // doubles with every expiry.
  Duration rto = tcplimit::minRto;
  for (int expiry = 1; expiry < tcplimit::maxExpiries; ++expiry) {
    clock.advance(rto - 1ms);
    EXPECT_TRUE(sent().empty()) << expiry;
    clock.advance(1ms);
    ReceivedTcp again = only();
    EXPECT_EQ(again.seq, first.seq) << expiry;
    EXPECT_EQ(again.data, first.data) << expiry;
    rto *= 2;
  }
  clock.advance(rto);
  ReceivedTcp rst = only();
  EXPECT_EQ(rst.flags, RSTACK);
  EXPECT_EQ(rst.ack, 101u);
  EXPECT_FALSE(flow());
  EXPECT_TRUE(conn.closed);
}

TEST_F(TcpRelay, progress_resets_the_expiry_count) {
  auto& conn = established();
  Bytes data = pattern(2400);
  conn.deliver(data);
  sent();
  // Each segment needs several expiries, more than maxExpiries in all,
  // but the guest always takes one in the end: never reset.
  for (int i = 0; i < 5; ++i) clock.advance(flow()->retransmitTimeout());
  sent();
  guest(101, firstISS + 1 + 1200, ACK);
  for (int i = 0; i < 4; ++i) clock.advance(flow()->retransmitTimeout());
  EXPECT_TRUE(flow());
  for (auto& s : sent()) EXPECT_NE(s.flags, RSTACK);
}

TEST_F(TcpRelay, acks_after_a_timeout_carry_the_highest_sequence_sent) {
  auto& conn = established();
  conn.deliver(pattern(3600));
  auto s = sent();
  ASSERT_EQ(s.size(), 3u);
  uint32_t highest = s.back().seq + 1200;
  clock.advance(flow()->retransmitTimeout());
  EXPECT_EQ(only().seq, firstISS + 1);
  // The guest may hold everything already; an acknowledgment numbered
  // below what it holds would be dropped by it unread.
  guest(101, firstISS + 1, PSHACK, bytesOf("x"));
  ReceivedTcp a = only();
  EXPECT_EQ(a.ack, 102u);
  EXPECT_EQ(a.seq, highest);
}

TEST_F(TcpRelay, zero_window_probe_then_resume) {
  auto& conn = established(999, 0);
  conn.deliver(bytesOf("abc"));
  EXPECT_TRUE(sent().empty());

  // Probes one byte below the acknowledged point, at growing intervals.
  Duration interval = tcplimit::minRto;
  for (int i = 0; i < 10; ++i) {  // more than maxExpiries: probes never reset
    clock.advance(interval);
    ReceivedTcp probe = only();
    EXPECT_EQ(probe.flags, ACK);
    EXPECT_EQ(probe.seq, firstISS);
    EXPECT_TRUE(probe.data.empty());
    guest(101, firstISS + 1, ACK, {}, 0);
    EXPECT_TRUE(sent().empty());
    interval = std::min<Duration>(2 * interval, tcplimit::maxRto);
  }
  EXPECT_TRUE(flow());

  guest(101, firstISS + 1, ACK, {}, 4000);
  ReceivedTcp resumed = only();
  EXPECT_EQ(resumed.seq, firstISS + 1);
  EXPECT_EQ(resumed.data, bytesOf("abc"));
}

TEST_F(TcpRelay, window_closing_with_data_in_flight_goes_to_probing) {
  auto& conn = established();
  conn.deliver(pattern(2400));
  EXPECT_EQ(sent().size(), 2u);
  guest(101, firstISS + 1 + 1200, ACK, {}, 0);  // took one, then full
  conn.deliver(pattern(500, 2));
  EXPECT_TRUE(sent().empty());
  // More expiries than maxExpiries, all within the idle limit.
  for (int i = 0; i < 9; ++i) clock.advance(flow()->retransmitTimeout());
  for (auto& s : sent()) {
    EXPECT_EQ(s.flags, ACK);
    EXPECT_TRUE(s.data.empty());
  }
  EXPECT_TRUE(flow());
  guest(101, firstISS + 1 + 1200, ACK, {}, 65535);
  auto s = sent();
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s[0].seq, firstISS + 1 + 1200);  // what was in flight, again
}

TEST_F(TcpRelay, three_duplicate_acks_fast_retransmit) {
  auto& conn = established();
  Bytes data = pattern(6000);
  conn.deliver(data);
  auto s = sent();
  ASSERT_EQ(s.size(), 5u);
  // The second segment is lost; the guest acknowledges the first, then
  // repeats that acknowledgment for each later segment.
  uint32_t lost = s[1].seq;
  guest(101, lost, ACK);
  guest(101, lost, ACK);
  guest(101, lost, ACK);
  EXPECT_TRUE(sent().empty());
  guest(101, lost, ACK);
  ReceivedTcp re = only();
  EXPECT_EQ(re.seq, lost);
  EXPECT_EQ(re.data, s[1].data);
  // Further duplicates do not repeat it.
  guest(101, lost, ACK);
  EXPECT_TRUE(sent().empty());
  // Two segments lost from one burst: the partial acknowledgment brings
  // the next hole at once.
  guest(101, s[3].seq, ACK);
  ReceivedTcp next = only();
  EXPECT_EQ(next.seq, s[3].seq);
  EXPECT_EQ(next.data, s[3].data);
}

TEST_F(TcpRelay, limited_transmit_keeps_duplicates_coming) {
  auto& conn = established();
  conn.deliver(pattern(8000, 1));
  conn.deliver(pattern(8000, 2));
  conn.deliver(pattern(8000, 3));
  auto s = sent();
  ASSERT_EQ(s.size(), 10u);  // the initial congestion window
  uint32_t lost = s[1].seq;
  guest(101, lost, ACK);  // slow start: two more
  auto more = sent();
  ASSERT_EQ(more.size(), 2u);
  uint32_t next = more.back().seq + 1200;
  for (int dup = 1; dup <= 2; ++dup) {
    guest(101, lost, ACK);
    ReceivedTcp fresh = only();
    EXPECT_EQ(fresh.seq, next) << dup;  // new data, not the hole
    next += 1200;
  }
  guest(101, lost, ACK);
  EXPECT_EQ(sent().front().seq, lost);
}

TEST_F(TcpRelay, early_retransmit_with_few_segments_in_flight) {
  auto& conn = established();
  conn.deliver(pattern(2400));
  auto s = sent();
  ASSERT_EQ(s.size(), 2u);
  // The first is lost; the second brings the only duplicate there can be.
  guest(101, firstISS + 1, ACK);
  ReceivedTcp re = only();
  EXPECT_EQ(re.seq, s[0].seq);
  EXPECT_EQ(re.data, s[0].data);
}

TEST_F(TcpRelay, lost_retransmission_resent_without_waiting_for_the_timer) {
  auto& conn = established();
  conn.deliver(pattern(6000));
  auto s = sent();
  ASSERT_EQ(s.size(), 5u);
  uint32_t lost = s[1].seq;
  guest(101, lost, ACK);
  for (int i = 0; i < 3; ++i) guest(101, lost, ACK);
  EXPECT_EQ(only().seq, lost);
  // The link keeps order: at most one duplicate per segment that was in
  // flight behind the hole can still come; after more, the resent segment
  // was lost as well.
  int dups = 0;
  while (link.frames.empty() && dups < 20) {
    guest(101, lost, ACK);
    ++dups;
  }
  EXPECT_GT(dups, 3);
  EXPECT_LE(dups, 6);
  EXPECT_EQ(only().seq, lost);
}

TEST_F(TcpRelay, host_read_paused_while_link_congested) {
  auto& conn = established();
  EXPECT_TRUE(conn.readPending());
  link.congestedFlag = true;
  conn.deliver(pattern(100));
  sent();
  EXPECT_FALSE(conn.readPending());
  link.congestedFlag = false;
  br.linkDrained();
  EXPECT_TRUE(conn.readPending());
}

TEST_F(TcpRelay, host_read_paused_while_send_buffer_full) {
  auto& conn = established(999, 0);
  size_t fed = 0;
  for (int i = 0; i < 1000 && conn.readPending(); ++i) fed += conn.deliver(pattern(4000, i));
  EXPECT_FALSE(conn.readPending());
  // Reads stop once less than hostReadMinRoom is left, and never overfill.
  EXPECT_LE(fed, tcplimit::guestSendBuffer);
  EXPECT_LT(tcplimit::guestSendBuffer - fed, tcplimit::hostReadMinRoom);
  guest(101, firstISS + 1, ACK, {}, 65535);
  auto s = sent();
  ASSERT_FALSE(s.empty());
  // One acknowledged segment frees too little to read again.
  guest(101, s.front().seq + uint32_t(s.front().data.size()), ACK, {}, 65535);
  EXPECT_FALSE(conn.readPending());
  guest(101, s.back().seq + uint32_t(s.back().data.size()), ACK, {}, 65535);
  EXPECT_TRUE(conn.readPending());
}

TEST_F(TcpRelay, idle_flow_holds_no_buffer) {
  auto& conn = established();
  guest(101, firstISS + 1, PSHACK, pattern(1000));
  settle();
  conn.deliver(pattern(5000));
  auto s = sent();
  uint32_t end = s.back().seq + uint32_t(s.back().data.size());
  guest(1101, end, ACK);
  EXPECT_EQ(flow()->waitingForHost(), 0u);
  EXPECT_EQ(flow()->heldForGuest(), 0u);
  // Waiting for the host lends its socket nothing.
  EXPECT_TRUE(conn.readPending());
  EXPECT_EQ(flow()->bufferMemory(), 0u);
}

// Host bytes that arrive while the flow is not waiting for its socket
// raise no readiness later; the flow must look for them when it resumes.
TEST_F(TcpRelay, host_data_arriving_while_not_waiting_is_not_left_behind) {
  // A banner sent before the guest has acknowledged our SYN-ACK.
  guest(100, 0, SYN);
  ReceivedTcp synAck = only();
  auto& conn = net.lastConnection();
  conn.accept();
  EXPECT_FALSE(conn.readPending());
  conn.unannounced = bytesOf("220 ready");
  guest(101, synAck.seq + 1, ACK);
  ReceivedTcp banner = only();
  EXPECT_EQ(banner.data, bytesOf("220 ready"));
  EXPECT_TRUE(conn.readPending());

  // Data that came while the browser link was congested.
  link.congestedFlag = true;
  EXPECT_EQ(conn.deliver(bytesOf("a")), 1u);
  EXPECT_TRUE(sent().empty());
  EXPECT_FALSE(conn.readPending());
  conn.unannounced = bytesOf("bc");
  link.congestedFlag = false;
  br.linkDrained();
  Bytes got;
  for (auto& seg : sent()) got.insert(got.end(), seg.data.begin(), seg.data.end());
  EXPECT_EQ(got, bytesOf("abc"));
  EXPECT_TRUE(conn.readPending());
}

// A burst from the host is taken in few reads, each filling several
// chunks, and segments run on across chunk ends at full size.
TEST_F(TcpRelay, host_burst_read_in_few_calls_and_sent_in_full_segments) {
  auto& conn = established();
  Bytes data = pattern(90000, 3);
  size_t readsBefore = conn.readCalls;
  EXPECT_EQ(conn.deliver(data), data.size());
  EXPECT_EQ(conn.readCalls - readsBefore, 2u);  // 64 KiB, then the rest
  // Less than a burst of room is left: the host waits for acknowledgments.
  EXPECT_FALSE(conn.readPending());
  uint32_t next = firstISS + 1;
  Bytes got;
  for (int round = 0; round < 200 && got.size() < data.size(); ++round) {
    auto s = sent();
    ASSERT_FALSE(s.empty());
    for (auto& seg : s) {
      EXPECT_EQ(seg.seq, next);
      if (got.size() + seg.data.size() < data.size()) {
        EXPECT_EQ(seg.data.size(), tcplimit::maxSegment) << "at " << got.size();
      }
      got.insert(got.end(), seg.data.begin(), seg.data.end());
      next += uint32_t(seg.data.size());
    }
    guest(101, next, ACK);
  }
  EXPECT_EQ(got, data);
}

// --- Acknowledgments per batch of guest frames ------------------------------

TEST_F(TcpRelay, in_order_segments_in_one_batch_get_one_ack_and_one_host_write_for_all) {
  for (bool batched : {false, true}) {
    SCOPED_TRACE(batched ? "inside a batch" : "outside a batch");
    uint16_t port = batched ? 1001 : 1000;
    auto& conn = established(port);
    uint32_t ours = flow(port)->serverNext();
    size_t writesBefore = conn.writeCalls;
    if (batched) br.beginBatch();
    guest(101, ours, PSHACK, bytesOf("abc"), 65535, port);
    guest(104, ours, PSHACK, bytesOf("defg"), 65535, port);
    guest(108, ours, PSHACK, bytesOf("hi"), 65535, port);
    auto s = sent();
    if (batched) {
      EXPECT_TRUE(s.empty());
      EXPECT_EQ(conn.writeCalls, writesBefore);
      br.endBatch();
      EXPECT_EQ(conn.writeCalls, writesBefore + 1);
      s = sent();
      ASSERT_EQ(s.size(), 1u);
      EXPECT_EQ(s[0].ack, 110u);
    } else {
      ASSERT_EQ(s.size(), 3u);
      EXPECT_EQ(s[0].ack, 104u);
      EXPECT_EQ(s[1].ack, 108u);
      EXPECT_EQ(s[2].ack, 110u);
    }
    EXPECT_EQ(s.back().flags, ACK);
    EXPECT_EQ(s.back().window, tcplimit::maxWindow);
    settle();
    EXPECT_EQ(conn.written, bytesOf("abcdefghi"));
  }
}

// Everything but plain in-order data is answered inside the batch at once;
// the answer carries the owed acknowledgment too, so the batch's end adds
// nothing.
TEST_F(TcpRelay, fin_gap_and_retransmission_in_a_batch_acknowledged_at_once) {
  struct Case {
    const char* name;
    uint32_t seq;
    uint8_t flags;
    const char* data;
    uint32_t ack;
  } cases[] = {
      {"fin", 104, FINACK, "", 105},
      {"gap", 110, PSHACK, "zz", 104},
      {"retransmission", 101, PSHACK, "abc", 104},
  };
  uint16_t port = 2000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    established(port);
    uint32_t ours = flow(port)->serverNext();
    br.beginBatch();
    guest(101, ours, PSHACK, bytesOf("abc"), 65535, port);
    EXPECT_TRUE(sent().empty());
    guest(c.seq, ours, c.flags, bytesOf(c.data), 65535, port);
    ReceivedTcp a = only();
    EXPECT_EQ(a.flags, ACK);
    EXPECT_EQ(a.ack, c.ack);
    br.endBatch();
    EXPECT_TRUE(sent().empty());
    ++port;
  }
}

TEST_F(TcpRelay, flow_ending_inside_a_batch_is_left_alone_at_its_end) {
  // Reset by the guest after data whose ACK was deferred.
  established(3000);
  uint32_t ours = flow(3000)->serverNext();
  br.beginBatch();
  guest(101, ours, PSHACK, bytesOf("abc"), 65535, 3000);
  guest(104, ours, RST, {}, 65535, 3000);
  EXPECT_FALSE(flow(3000));
  br.endBatch();
  EXPECT_TRUE(sent().empty());

  // Closed by the guest's FIN after ours: the FIN's ACK goes out at once,
  // before the flow ends.
  auto& conn = established(3001);
  conn.endStream();
  ReceivedTcp fin = only();
  ASSERT_EQ(fin.flags, FINACK);
  br.beginBatch();
  guest(101, fin.seq + 1, PSHACK, bytesOf("abc"), 65535, 3001);
  guest(104, fin.seq + 1, FINACK, {}, 65535, 3001);
  ReceivedTcp a = only();
  EXPECT_EQ(a.ack, 105u);
  settle();
  EXPECT_EQ(flow(3001)->state(), TcpState::TimeWait);
  EXPECT_TRUE(conn.closed);
  br.endBatch();
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(conn.written, bytesOf("abc"));
}

// --- Closing ----------------------------------------------------------------

TEST_F(TcpRelay, our_fin_first_then_guest_fin_waits_in_time_wait_for_a_resent_fin) {
  auto& conn = established();
  conn.deliver(bytesOf("bye"));
  conn.endStream();
  auto s = sent();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1].flags, FINACK);
  EXPECT_EQ(s[1].seq, firstISS + 1 + 3);
  uint32_t finSeq = s[1].seq;
  EXPECT_EQ(flow()->state(), TcpState::FinWait1);

  guest(101, finSeq + 1, ACK);
  EXPECT_EQ(flow()->state(), TcpState::FinWait2);  // the guest may still send
  guest(101, finSeq + 1, PSHACK, bytesOf("late"));
  EXPECT_EQ(only().ack, 105u);
  guest(105, finSeq + 1, FINACK);
  ReceivedTcp a = only();
  EXPECT_EQ(a.flags, ACK);
  EXPECT_EQ(a.ack, 106u);
  EXPECT_EQ(a.seq, finSeq + 1);
  settle();
  EXPECT_EQ(flow()->state(), TcpState::TimeWait);
  EXPECT_EQ(conn.written, bytesOf("late"));
  EXPECT_TRUE(conn.closed);  // the host socket is not held for TIME-WAIT

  // Our ACK was lost: the guest's resent FIN gets the same one again,
  // however late within the period, and the period starts over.
  for (int i = 0; i < 3; ++i) {
    clock.advance(tcplimit::timeWait - 1ms);
    guest(105, finSeq + 1, FINACK);
    ReceivedTcp again = only();
    EXPECT_EQ(again.flags, a.flags);
    EXPECT_EQ(again.seq, a.seq);
    EXPECT_EQ(again.ack, a.ack);
  }
  clock.advance(tcplimit::timeWait);
  EXPECT_FALSE(flow());
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(TcpRelay, simultaneous_fins_go_through_closing_to_time_wait) {
  auto& conn = established();
  conn.endStream();
  ReceivedTcp fin = only();
  guest(101, firstISS + 1, FINACK);  // sent before it saw ours
  EXPECT_EQ(only().ack, 102u);
  EXPECT_EQ(flow()->state(), TcpState::Closing);
  guest(102, fin.seq + 1, ACK);
  EXPECT_EQ(flow()->state(), TcpState::TimeWait);
  clock.advance(tcplimit::timeWait);
  EXPECT_FALSE(flow());
}

TEST_F(TcpRelay, our_fin_retransmitted_like_data) {
  auto& conn = established();
  conn.endStream();
  ReceivedTcp fin = only();
  EXPECT_EQ(fin.flags, FINACK);
  clock.advance(flow()->retransmitTimeout());
  ReceivedTcp again = only();
  EXPECT_EQ(again.flags, FINACK);
  EXPECT_EQ(again.seq, fin.seq);
}

TEST_F(TcpRelay, half_close_answer_arrives_after_the_guest_fin) {
  auto& conn = established();
  conn.holdWrites = true;
  guest(101, firstISS + 1, PSHACK | FIN, bytesOf("request"));
  ReceivedTcp a = only();
  EXPECT_EQ(a.ack, 109u);           // data and FIN, taken in order
  EXPECT_FALSE(conn.sendShutdown);  // not before the request is written
  conn.releaseWrite(3);
  EXPECT_FALSE(conn.sendShutdown);
  conn.releaseWrite();
  EXPECT_TRUE(conn.sendShutdown);
  EXPECT_FALSE(conn.closed);
  EXPECT_EQ(conn.written, bytesOf("request"));

  // The answer comes after the shutdown and still reaches the guest.
  conn.deliver(bytesOf("answer"));
  conn.endStream();
  auto s = sent();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].data, bytesOf("answer"));
  EXPECT_EQ(s[0].ack, 109u);
  EXPECT_EQ(s[1].flags, FINACK);
  guest(109, s[1].seq + 1, ACK);
  EXPECT_FALSE(flow());
  EXPECT_TRUE(conn.closed);
}

TEST_F(TcpRelay, fin_while_dialling_shuts_down_after_the_queued_data) {
  guest(100, 0, SYN);
  guest(101, firstISS + 1, PSHACK, bytesOf("GET"));
  guest(104, firstISS + 1, FINACK);
  auto s = sent();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[2].ack, 105u);
  auto& conn = net.lastConnection();
  conn.accept();
  EXPECT_FALSE(conn.sendShutdown);
  settle();
  EXPECT_EQ(conn.written, bytesOf("GET"));
  EXPECT_TRUE(conn.sendShutdown);
  conn.deliver(bytesOf("200"));
  EXPECT_EQ(only().data, bytesOf("200"));
}

TEST_F(TcpRelay, out_of_order_fin_not_taken) {
  auto& conn = established();
  guest(105, firstISS + 1, FINACK);  // four bytes are missing
  EXPECT_EQ(only().ack, 101u);
  guest(101, firstISS + 1, PSHACK, bytesOf("data"));
  EXPECT_EQ(only().ack, 105u);
  settle();
  EXPECT_FALSE(conn.sendShutdown);
  guest(105, firstISS + 1, FINACK);
  EXPECT_EQ(only().ack, 106u);
  settle();
  EXPECT_TRUE(conn.sendShutdown);
}

TEST_F(TcpRelay, rst_while_relaying_ends_the_flow_silently) {
  auto& conn = established();
  guest(101, firstISS + 1, RST);
  EXPECT_FALSE(flow());
  EXPECT_TRUE(conn.closed);
  settle();
  EXPECT_TRUE(sent().empty());
  guest(101, firstISS + 1, ACK);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(br.drops[Drop::TcpNoFlow], 1u);
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(TcpRelay, host_read_error_is_end_of_stream) {
  auto& conn = established();
  conn.failRead(boost::asio::error::connection_reset);
  ReceivedTcp fin = only();
  EXPECT_EQ(fin.flags, FINACK);
  EXPECT_EQ(fin.seq, firstISS + 1);
}

TEST_F(TcpRelay, idle_expiry_between_120_and_130_seconds) {
  auto& conn = established();
  // The guest's last word comes out of step with the 10-second ticks.
  clock.advance(5s);
  guest(101, firstISS + 1, ACK);
  clock.advance(tcplimit::idleLimit);
  EXPECT_TRUE(flow());
  EXPECT_TRUE(sent().empty());
  clock.advance(tcplimit::idleTick);
  EXPECT_FALSE(flow());
  EXPECT_TRUE(conn.closed);
  ReceivedTcp fin = only();
  EXPECT_EQ(fin.flags, FINACK);
  EXPECT_EQ(fin.seq, firstISS + 1);
  EXPECT_EQ(fin.ack, 101u);
}

TEST_F(TcpRelay, flows_outlive_the_browser_connection) {
  auto& conn = established();
  br.attachLink(nullptr);
  conn.deliver(bytesOf("while away"));
  EXPECT_TRUE(link.frames.empty());
  br.attachLink(&link);
  clock.advance(flow()->retransmitTimeout());
  ReceivedTcp s = only();
  EXPECT_EQ(s.data, bytesOf("while away"));
}

// --- Whole streams ------------------------------------------------------------

// The loss tests run in the fixed format and with options agreed.
class LossyTcp : public TcpRelay, public ::testing::WithParamInterface<bool> {
 protected:
  LossyTcp() { br.tcpOptions = GetParam(); }
  FakeConnection& established() {
    return TcpRelay::established(999, 65535, GetParam() ? ByteSpan(linuxSynOptions) : ByteSpan());
  }
  // The shift of our window field.
  int ourScale() const { return GetParam() ? 5 : 0; }
};

INSTANTIATE_TEST_SUITE_P(TcpFormat, LossyTcp, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "options" : "fixed"; });

// A guest that loses a share of our frames, takes data strictly in order
// and acknowledges every segment; the host streams a large reply.
TEST_P(LossyTcp, lossy_guest_receives_every_byte_once) {
  auto& conn = established();
  Bytes data = pattern(1 << 20, 7);
  std::mt19937 rng(42);
  size_t fed = 0;
  uint32_t expected = firstISS + 1;
  Bytes got;
  bool finSeen = false;
  for (int step = 0; step < 200000 && !finSeen; ++step) {
    if (conn.readPending()) {
      if (fed < data.size()) {
        fed += conn.deliver(ByteSpan(data).subspan(fed, std::min<size_t>(5000, data.size() - fed)));
      } else {
        conn.endStream();
      }
    }
    auto segs = sent();
    if (segs.empty()) clock.advance(50ms);
    for (auto& s : segs) {
      if (rng() % 100 < 3) continue;  // dropped by the guest's card
      if (s.seq == expected) {
        got.insert(got.end(), s.data.begin(), s.data.end());
        expected += uint32_t(s.data.size());
        if (s.flags & FIN) {
          expected += 1;
          finSeen = true;
        }
      }
      guest(101, expected, ACK);
    }
  }
  EXPECT_TRUE(finSeen);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

// The guest's sender: segments of 1460 bytes, some lost on the way to us,
// retransmitted from the last acknowledgment, against a host that takes
// its time.
TEST_P(LossyTcp, lossy_upload_reaches_the_host_once_in_order) {
  auto& conn = established();
  conn.holdWrites = true;
  Bytes data = pattern(600000, 9);
  std::mt19937 rng(5);
  uint32_t acked = 101;
  uint32_t window = 8192;
  for (int round = 0; round < 20000 && acked - 101 < data.size(); ++round) {
    // Send one window's worth from the last acknowledgment (go-back-N).
    size_t from = acked - 101;
    size_t until = std::min(data.size(), from + window);
    for (size_t off = from; off < until; off += 1460) {
      size_t n = std::min<size_t>(1460, until - off);
      if (rng() % 100 < 10) continue;  // lost
      guest(uint32_t(101 + off), firstISS + 1, PSHACK, ByteSpan(data).subspan(off, n));
    }
    for (auto& a : sent()) {
      acked = a.ack;
      window = uint32_t(a.window) << ourScale();
    }
    if (rng() % 2) conn.releaseWrite(rng() % 20000);
    if (window == 0) conn.releaseWrite();
    settle();
  }
  while (conn.releaseWrite()) {
  }
  EXPECT_EQ(conn.written.size(), data.size());
  EXPECT_TRUE(conn.written == data);
}

// --- Scale --------------------------------------------------------------------

TEST_F(TcpRelay, ten_thousand_flows_at_once) {
  net.autoAccept = true;
  const int flows = 10000;
  for (int i = 0; i < flows; ++i) {
    br.handleEthernet(
        test::guestTCP(leaseIP, uint16_t(10000 + i), IPv4{192, 0, 2, 1}, serverPort, 100, 0, SYN));
    // The handshake completes: only then does a flow read its host.
    uint32_t ours = tcplimit::firstSeq + uint32_t(i) * tcplimit::seqStep;
    br.handleEthernet(test::guestTCP(leaseIP, uint16_t(10000 + i), IPv4{192, 0, 2, 1}, serverPort,
                                     101, ours + 1, ACK));
    if (i % 1000 == 999) settle();
  }
  settle();
  EXPECT_EQ(br.tcpFlows().size(), size_t(flows));
  EXPECT_EQ(br.tcpFlows().dialling(), 0u);
  EXPECT_EQ(net.connections.size(), size_t(flows));
  size_t reading = 0;
  for (auto& c : net.connections) reading += c->readPending();
  EXPECT_EQ(reading, size_t(flows));
  // Idle flows wait for their host without lending it any buffer.
  size_t memory = 0;
  for (int i = 0; i < flows; ++i) {
    auto f = br.tcpFlows().find(
        FlowKey{leaseIP, uint16_t(10000 + i), IPv4{192, 0, 2, 1}, serverPort});
    ASSERT_TRUE(f);
    memory += f->bufferMemory();
  }
  EXPECT_EQ(memory, 0u);
  EXPECT_EQ(br.drops.total(), 0u);
  size_t synAcks = 0;
  for (auto& s : sent()) synAcks += s.flags == SYNACK;
  EXPECT_EQ(synAcks, size_t(flows));
}

// --- Forwarded ports: connections we open towards the guest ----------------

TEST_F(ForwardedTcp, handshake_then_data_both_ways) {
  guestSpeaks();
  auto& conn = net.connectClient(0, peer("127.0.0.1", 54321));
  EXPECT_EQ(log.lines.back(), "TCP 127.0.0.1:54321 -> guest port 80 (forwarded)");
  ReceivedTcp syn = only();
  EXPECT_EQ(syn.flags, SYN);
  EXPECT_EQ(syn.seq, firstISS);
  EXPECT_EQ(syn.ack, 0u);
  EXPECT_EQ(syn.src, gatewayIP);
  EXPECT_EQ(syn.srcPort, firstMapped);
  EXPECT_EQ(syn.dst, leaseIP);
  EXPECT_EQ(syn.dstPort, guestPort);
  EXPECT_EQ(forwarded()->state(), TcpState::SynSent);

  // What the client sends before the guest answers waits in its socket.
  conn.unannounced = bytesOf("GET / HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(sent().empty());

  fromGuest(firstMapped, 5000, firstISS + 1, SYNACK);
  auto s = sent();
  ASSERT_EQ(s.size(), 1u);  // the request carries our ACK of the SYN-ACK
  EXPECT_EQ(s[0].flags, PSHACK);
  EXPECT_EQ(s[0].seq, firstISS + 1);
  EXPECT_EQ(s[0].ack, 5001u);
  EXPECT_EQ(s[0].data, bytesOf("GET / HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(forwarded()->state(), TcpState::Established);

  fromGuest(firstMapped, 5001, firstISS + 1 + 18, PSHACK, bytesOf("HTTP/1.0 200 OK"));
  EXPECT_EQ(only().ack, 5001u + 15);
  settle();
  EXPECT_EQ(conn.written, bytesOf("HTTP/1.0 200 OK"));
}

TEST_F(ForwardedTcp, with_options_our_syn_offers_them_and_the_guests_answer_settles_them) {
  br.tcpOptions = true;
  guestSpeaks();
  struct Case {
    Bytes answer;    // the options of the guest's SYN-ACK
    size_t segment;  // what our data segments then carry at most
    int guestScale;
    int ourScale;
  } cases[] = {
      {hexBytes("02 04 03 e8 01 03 03 02"), 1000, 2, 5},
      {{}, 536, 0, 0},  // no answer to our offer: no scaling either way
  };
  uint16_t clientPort = 54321;
  uint16_t mapped = firstMapped;
  for (const Case& c : cases) {
    auto& conn = net.connectClient(0, peer("127.0.0.1", clientPort));
    ReceivedTcp syn = only();
    EXPECT_EQ(syn.flags, SYN);
    EXPECT_EQ(syn.optionsLen, 8u);
    EXPECT_EQ(syn.options.mss, 1460);
    EXPECT_EQ(syn.options.windowScale, 5);
    EXPECT_EQ(syn.window, 65535);

    // The guest's window field: 1000 bytes, scaled by its shift.
    br.handleEthernet(guestTCP(leaseIP, guestPort, gatewayIP, mapped, 5000, syn.seq + 1, SYNACK, {},
                               1000, c.answer));
    ReceivedTcp ack = only();
    EXPECT_EQ(ack.optionsLen, 0u);
    EXPECT_EQ(ack.window, (1u << 20) >> c.ourScale > 65535 ? 65535 : (1u << 20) >> c.ourScale);
    br.handleEthernet(guestTCP(leaseIP, guestPort, gatewayIP, mapped, 5001, syn.seq + 1, ACK, {},
                               1000));
    conn.deliver(pattern(20000));
    size_t inFlight = 0;
    for (const ReceivedTcp& s : sent()) {
      EXPECT_LE(s.data.size(), c.segment) << clientPort;
      inFlight += s.data.size();
    }
    EXPECT_LE(inFlight, size_t(1000) << c.guestScale) << clientPort;
    EXPECT_GT(inFlight, (size_t(1000) << c.guestScale) - c.segment) << clientPort;
    ++clientPort;
    ++mapped;
  }
}

TEST_F(ForwardedTcp, synack_without_data_to_send_gets_a_bare_ack_and_a_resent_synack_another) {
  guestSpeaks();
  net.connectClient(0, peer("127.0.0.1", 54321));
  ReceivedTcp syn = only();
  fromGuest(firstMapped, 5000, syn.seq + 1, SYNACK);
  ReceivedTcp ack = only();
  EXPECT_EQ(ack.flags, ACK);
  EXPECT_EQ(ack.seq, firstISS + 1);
  EXPECT_EQ(ack.ack, 5001u);
  // Our ACK was lost: the guest sends its SYN-ACK again.
  fromGuest(firstMapped, 5000, syn.seq + 1, SYNACK);
  ReceivedTcp again = only();
  EXPECT_EQ(again.flags, ACK);
  EXPECT_EQ(again.ack, 5001u);
}

// After a restart of ours, a guest that only serves sends nothing: its
// forwarded ports stayed dead (reset after 10 s) until it happened to.
TEST_F(ForwardedTcp, unknown_guest_mac_is_asked_for_by_arp_and_the_syn_goes_at_once) {
  net.connectClient(0, peer("127.0.0.1", 54321));
  net.connectClient(0, peer("127.0.0.1", 54322));
  // One request for both connections, and no SYN to nowhere.
  ASSERT_EQ(link.frames.size(), 1u);
  EXPECT_TRUE(test::asksForGuestMAC(link.take()));
  clock.advance(10ms);
  br.handleEthernet(test::guestArpAnswer());
  EXPECT_EQ(log.lines.back(), "ARP 10.0.0.1 is at 02:00:00:00:00:01");
  auto syns = sent();
  ASSERT_EQ(syns.size(), 2u);
  for (const ReceivedTcp& syn : syns) {
    EXPECT_EQ(syn.flags, SYN);
    EXPECT_EQ(syn.dst, leaseIP);
  }
  fromGuest(syns[0].srcPort, 5000, syns[0].seq + 1, SYNACK);
  EXPECT_EQ(only().flags, ACK);
  EXPECT_EQ(forwarded()->state(), TcpState::Established);
  // A second answer is nobody's: dropped, as any guest ARP reply is.
  br.handleEthernet(test::guestArpAnswer());
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(br.drops[Drop::ArpNotRequest], 1u);
}

TEST_F(ForwardedTcp, unanswered_arp_is_asked_again_with_each_syn_and_any_guest_frame_will_do) {
  net.connectClient(0, peer("127.0.0.1", 54321));
  EXPECT_TRUE(test::asksForGuestMAC(link.take()));
  clock.advance(1s);  // the first retransmission asks again
  ASSERT_EQ(link.frames.size(), 1u);
  EXPECT_TRUE(test::asksForGuestMAC(link.take()));
  guestSpeaks();
  clock.advance(2s);  // the second retransmission, 3 s after the first try
  ReceivedTcp syn = only();
  EXPECT_EQ(syn.flags, SYN);
  EXPECT_EQ(syn.seq, firstISS);
  clock.advance(3999ms);
  EXPECT_TRUE(sent().empty());
  clock.advance(1ms);
  EXPECT_EQ(only().flags, SYN);
}

TEST_F(ForwardedTcp, guest_that_never_answers_the_arp_still_resets_the_client_after_10s) {
  auto& client = net.connectClient(0, peer("127.0.0.1", 54321));
  clock.advance(9999ms);
  size_t asked = 0;
  while (!link.frames.empty()) asked += test::asksForGuestMAC(link.take());
  EXPECT_EQ(asked, 4u);  // at 0, 1, 3 and 7 s, with the SYN's retransmissions
  EXPECT_FALSE(client.reset);
  clock.advance(1ms);
  EXPECT_TRUE(client.reset);
  // A late answer finds the flow ended and sends nothing.
  br.handleEthernet(test::guestArpAnswer());
  EXPECT_TRUE(link.frames.empty());
}

TEST_F(ForwardedTcp, guest_refusal_or_silence_resets_the_client) {
  guestSpeaks();
  auto& refused = net.connectClient(0, peer("127.0.0.1", 54321));
  ReceivedTcp syn = only();
  fromGuest(firstMapped, 0, syn.seq + 1, RSTACK);
  EXPECT_TRUE(refused.reset);
  EXPECT_FALSE(forwarded());
  EXPECT_EQ(log.lines.back(),
            "TCP 127.0.0.1:54321 -> guest port 80 (forwarded): reset, refused by the guest");

  auto& unanswered = net.connectClient(0, peer("127.0.0.1", 54322));
  clock.advance(9999ms);
  EXPECT_EQ(sent().size(), 4u);  // at 0, 1, 3 and 7 s
  EXPECT_FALSE(unanswered.closed);
  clock.advance(1ms);
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(unanswered.reset);
  EXPECT_EQ(br.tcpFlows().size(), 0u);
  EXPECT_EQ(log.lines.back(),
            "TCP 127.0.0.1:54322 -> guest port 80 (forwarded): reset, no answer from the guest in 10 s");
  EXPECT_EQ(clock.pendingTimers(), 0u);

  // A reset once established reaches the client as a reset too.
  auto& conn = established(54323);
  fromGuest(firstMapped + 2, 5001, 0, RST);
  EXPECT_TRUE(conn.reset);
}

TEST_F(ForwardedTcp, guest_connection_left_in_time_wait_is_reset_and_our_syn_sent_again) {
  guestSpeaks();
  auto& conn = net.connectClient(0, peer("127.0.0.1", 54321));
  ReceivedTcp syn = only();
  // The guest's old connection on these ports acknowledges what it had.
  fromGuest(firstMapped, 7000, 0x12345678, ACK);
  auto s = sent();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].flags, RST);
  EXPECT_EQ(s[0].seq, 0x12345678u);
  EXPECT_EQ(s[1].flags, SYN);
  EXPECT_EQ(s[1].seq, syn.seq);
  // Its reset is not answered; the guest's SYN-ACK then opens the flow.
  fromGuest(firstMapped, 0, 0x12345678, RST);
  EXPECT_TRUE(sent().empty());
  fromGuest(firstMapped, 5000, syn.seq + 1, SYNACK);
  EXPECT_EQ(only().flags, ACK);
  EXPECT_EQ(forwarded()->state(), TcpState::Established);
  EXPECT_FALSE(conn.reset);
}

TEST_F(ForwardedTcp, client_address_shown_to_the_guest_or_mapped) {
  struct Case {
    const char* ip;
    uint16_t port;
    IPv4 seenIP;
    uint16_t seenPort;
    const char* logged;
  } cases[] = {
      {"192.0.2.9", 4000, {192, 0, 2, 9}, 4000, "192.0.2.9:4000"},
      {"::ffff:198.51.100.1", 4001, {198, 51, 100, 1}, 4001, "[::ffff:198.51.100.1]:4001"},
      {"127.0.0.1", 4002, gatewayIP, firstMapped, "127.0.0.1:4002"},
      {"10.1.2.3", 4003, gatewayIP, firstMapped + 1, "10.1.2.3:4003"},
      {"0.0.0.7", 4004, gatewayIP, firstMapped + 2, "0.0.0.7:4004"},
      {"::1", 4005, gatewayIP, firstMapped + 3, "[::1]:4005"},
      {"2001:db8::5", 4006, gatewayIP, firstMapped + 4, "[2001:db8::5]:4006"},
  };
  guestSpeaks();
  for (const Case& c : cases) {
    net.connectClient(0, peer(c.ip, c.port));
    ReceivedTcp syn = only();
    EXPECT_EQ(syn.src, c.seenIP) << c.ip;
    EXPECT_EQ(syn.srcPort, c.seenPort) << c.ip;
    EXPECT_EQ(log.lines.back(), std::string("TCP ") + c.logged + " -> guest port 80 (forwarded)");
  }
}

TEST_F(ForwardedTcp, forwarded_and_outgoing_flows_with_clashing_keys_kept_apart) {
  // The guest's own connection from port 80 to 192.0.2.7:80...
  guest(100, 0, SYN, {}, 65535, guestPort);
  ReceivedTcp outgoingSynAck = only();
  // ...and a client at 192.0.2.7:80 connecting in: under its own address it
  // would share that key, so it is shown at a gateway port.
  auto& client = net.connectClient(0, peer("192.0.2.7", 80));
  ReceivedTcp syn = only();
  EXPECT_EQ(syn.src, gatewayIP);
  EXPECT_EQ(syn.srcPort, firstMapped);
  EXPECT_EQ(br.tcpFlows().size(), 2u);

  // The guest's answer reaches the forwarded flow, never the outgoing one.
  fromGuest(firstMapped, 7000, syn.seq + 1, SYNACK);
  EXPECT_EQ(only().ack, 7001u);
  client.deliver(bytesOf("x"));
  ReceivedTcp data = only();
  EXPECT_EQ(data.src, gatewayIP);
  EXPECT_EQ(data.data, bytesOf("x"));
  EXPECT_EQ(flow(guestPort)->state(), TcpState::SynReceived);
  guest(101, outgoingSynAck.seq + 1, ACK, {}, 65535, guestPort);
  EXPECT_EQ(flow(guestPort)->state(), TcpState::Established);
  EXPECT_EQ(forwarded()->clientNext(), 7001u);
}

TEST_F(ForwardedTcp, half_close_from_either_side_ends_in_order) {
  // The client finishes first.
  auto& conn = established(54321);
  conn.deliver(bytesOf("req"));
  conn.endStream();
  auto s = sent();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1].flags, FINACK);
  fromGuest(firstMapped, 5001, s[1].seq + 1, PSHACK, bytesOf("answer"));
  settle();
  EXPECT_EQ(conn.written, bytesOf("answer"));
  fromGuest(firstMapped, 5007, s[1].seq + 1, FINACK);
  settle();
  EXPECT_TRUE(conn.sendShutdown);
  EXPECT_TRUE(conn.closed);
  EXPECT_FALSE(conn.reset);
  EXPECT_EQ(forwarded()->state(), TcpState::TimeWait);
  sent();

  // The guest finishes first.
  auto& other = established(54322);
  fromGuest(firstMapped + 1, 5001, firstISS + 0x10000 + 1, FINACK);
  sent();
  settle();
  EXPECT_TRUE(other.sendShutdown);
  other.deliver(bytesOf("late"));
  other.endStream();
  s = sent();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].data, bytesOf("late"));
  fromGuest(firstMapped + 1, 5002, s[1].seq + 1, ACK);
  EXPECT_FALSE(forwarded(firstMapped + 1));
  EXPECT_TRUE(other.closed);
  EXPECT_FALSE(other.reset);
}

TEST_F(ForwardedTcp, data_lost_on_the_way_to_the_guest_is_resent) {
  auto& conn = established();
  conn.deliver(pattern(3000));
  auto s = sent();
  ASSERT_EQ(s.size(), 3u);  // 1200 + 1200 + 600: all three lost
  clock.advance(forwarded()->retransmitTimeout());
  ReceivedTcp again = only();
  EXPECT_EQ(again.seq, s[0].seq);
  EXPECT_EQ(again.data, s[0].data);
  fromGuest(firstMapped, 5001, again.seq + 1200, ACK);
  s = sent();
  Bytes got = again.data;
  for (const ReceivedTcp& x : s) got.insert(got.end(), x.data.begin(), x.data.end());
  EXPECT_EQ(got, pattern(3000));
}

}  // namespace
}  // namespace nb
