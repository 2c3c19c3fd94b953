/*
 * Feeds IPv4 fragments of guest UDP datagrams to the bridge and checks what reaches the fake host
 * network, the drop counters and the number of datagrams still in progress. A test builds a whole
 * UDP payload, cuts it into pieces by offset and length, and sends each piece as an IPv4 packet of
 * its own; a finished datagram shows up as data sent on a fake socket. The bridge, its counters
 * and the sockets last for a whole test, so checks inside loops compare with counts taken earlier
 * in the same round.
 */
#include <gtest/gtest.h>

#include "packet/reassembly.hpp"
#include "support/fake_host_network.hpp"
#include "support/guest_frames.hpp"
#include "support/guest_rig.hpp"

namespace nb {
namespace {

using test::guestIPv4;

constexpr IPv4 remoteIP{192, 0, 2, 7};
constexpr uint16_t remotePort = 7000;

// The IPv4 payload (UDP header and data) of a guest datagram.
Bytes udpPayload(const Bytes& data, const IPv4& src = leaseIP) {
  // The IPv4 header made here is cut off again, because send() gives each fragment its own. UDP's
  // checksum covers the source address, so src has to be the one later passed to send().
  Bytes packet = udpPacket(src, remoteIP, 999, remotePort, data);
  return Bytes(packet.begin() + ipv4HeaderLen, packet.end());
}

// The i / 255 term keeps the pattern from repeating every 256 bytes: with seed 1, b[0] is 1 and
// b[256] is 2. Different seeds give datagrams that differ in each byte.
Bytes patterned(size_t n, uint8_t seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 31 + seed + i / 255);
  return b;
}

struct Piece {
  // In bytes from the start of the UDP header. It must be a multiple of 8, since send() divides it
  // by 8 and would lose the remainder.
  size_t offset;
  size_t len;
  bool more;
  bool corrupt = false;  // bytes that differ from the datagram's
};

class ReassemblyTest : public ::testing::Test, public test::GuestRig<test::FakeHostNetwork> {
 protected:
  void send(ByteSpan payload, Piece p, uint16_t id = 1, const IPv4& src = leaseIP) {
    Bytes bytes(payload.begin() + ptrdiff_t(p.offset),
                payload.begin() + ptrdiff_t(p.offset + p.len));
    if (p.corrupt)
      for (auto& b : bytes) b ^= 0x5a;
    // 0x2000 is the more-fragments bit, and the low 13 bits hold the offset in units of 8 bytes:
    // {24, 24, true} gives 0x2003 and {48, 16, false} gives 6.
    uint16_t flags = uint16_t((p.more ? 0x2000 : 0) | p.offset / 8);
    feed(guestIPv4(src, remoteIP, protoUDP, bytes, id, flags));
  }
  // What the reassembled datagrams delivered to the host, in order.
  std::vector<Bytes> delivered() {
    std::vector<Bytes> out;
    // Goes socket by socket, so across sockets the result follows their place in net.sockets, not
    // the time of sending.
    for (auto& s : net.sockets)
      for (auto& d : s->sent) out.push_back(d);
    return out;
  }
};

TEST_F(ReassemblyTest, fragments_in_any_order_make_the_datagram_once) {
  Bytes data = patterned(56);
  Bytes payload = udpPayload(data);  // 64 bytes
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
  };
  // In each row the last piece closes the final gap. A piece sent after that would start a new
  // datagram and leave inProgress() at 1.
  std::vector<Case> cases = {
      {"in order", {{0, 24, true}, {24, 24, true}, {48, 16, false}}},
      {"reverse", {{48, 16, false}, {24, 24, true}, {0, 24, true}}},
      {"last first then middle", {{48, 16, false}, {0, 24, true}, {24, 24, true}}},
      {"duplicates", {{24, 24, true}, {24, 24, true}, {0, 24, true}, {0, 24, true}, {48, 16, false}}},
      {"agreeing overlaps", {{0, 32, true}, {16, 32, true}, {40, 24, false}}},
      {"one fragment inside another", {{0, 48, true}, {8, 16, true}, {48, 16, false}}},
      {"last fragment not a multiple of 8", {{0, 56, true}, {56, 8, false}}},
  };
  uint16_t id = 100;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = delivered().size();
    ++id;
    for (auto& p : c.pieces) send(payload, p, id);
    auto out = delivered();
    ASSERT_EQ(out.size(), before + 1);
    EXPECT_EQ(out.back(), data);
    EXPECT_EQ(br.reassembler().inProgress(), 0u);
  }
  EXPECT_EQ(br.drops.total(), 0u);
}

TEST_F(ReassemblyTest, malformed_or_contradicting_fragments_drop_the_datagram) {
  Bytes payload = udpPayload(patterned(56));
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
    Drop reason;
  };
  std::vector<Case> cases = {
      {"overlap with different bytes", {{0, 32, true}, {16, 32, true, true}}, Drop::FragmentConflict},
      {"duplicate with different bytes", {{0, 24, true}, {0, 24, true, true}}, Drop::FragmentConflict},
      {"non-last length not a multiple of 8", {{0, 20, true}}, Drop::FragmentInvalid},
      {"empty non-last fragment", {{8, 0, true}}, Drop::FragmentInvalid},
      {"two different ends", {{48, 16, false}, {40, 16, false}}, Drop::FragmentInvalid},
      {"data beyond the end", {{40, 16, false}, {48, 16, true}}, Drop::FragmentInvalid},
      {"end before data already received", {{32, 32, true}, {8, 16, false}}, Drop::FragmentInvalid},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = delivered().size();
    uint64_t counted = br.drops[c.reason];
    // The rows all reuse id 7, which works because each round ends with nothing in progress. The
    // last piece of a row is the one refused: in "data beyond the end", 40 + 16 puts the end at
    // 56, and then 48 + 16 reaches 64.
    for (auto& p : c.pieces) send(payload, p, 7);
    EXPECT_EQ(br.drops[c.reason], counted + 1);
    EXPECT_EQ(br.reassembler().inProgress(), 0u);
    // Nothing of it survives: the fragments that would have completed it
    // only start a new datagram.
    send(payload, {0, 24, true}, 7);
    send(payload, {48, 16, false}, 7);
    EXPECT_EQ(delivered().size(), before);
    send(payload, {24, 24, true}, 7);  // completes the fresh one
    ASSERT_EQ(delivered().size(), before + 1);
  }
}

TEST_F(ReassemblyTest, datagrams_are_told_apart_by_source_and_identification) {
  // a and b share a source, a and c share id 1, so matching on either alone would mix them. They
  // finish in the order c, b, a, the reverse of their start.
  Bytes a = patterned(40, 1), b = patterned(40, 2), c = patterned(40, 3);
  IPv4 otherGuest{10, 0, 0, 2};
  Bytes pa = udpPayload(a), pb = udpPayload(b), pc = udpPayload(c, otherGuest);
  send(pa, {0, 24, true}, 1);
  send(pb, {0, 24, true}, 2);
  send(pc, {0, 24, true}, 1, otherGuest);
  send(pc, {24, 24, false}, 1, otherGuest);
  send(pb, {24, 24, false}, 2);
  send(pa, {24, 24, false}, 1);
  EXPECT_EQ(delivered(), (std::vector<Bytes>{c, b, a}));
}

TEST_F(ReassemblyTest, full_table_refuses_new_datagrams_but_finishes_old_ones) {
  Bytes data = patterned(40);
  Bytes payload = udpPayload(data);
  // Relies on maxDatagrams being below 1000, so that id 1000 further down is a new datagram. The
  // clock stands still, so no entry expires to make room.
  for (uint16_t id = 1; id <= Reassembler::maxDatagrams; ++id) send(payload, {0, 24, true}, id);
  EXPECT_EQ(br.reassembler().inProgress(), Reassembler::maxDatagrams);
  send(payload, {0, 24, true}, 1000);
  EXPECT_EQ(br.drops[Drop::FragmentTableFull], 1u);

  send(payload, {24, 24, false}, 1);
  EXPECT_EQ(delivered().size(), 1u);
  // Its place is free again.
  send(payload, {0, 24, true}, 1000);
  send(payload, {24, 24, false}, 1000);
  EXPECT_EQ(delivered().size(), 2u);
}

TEST_F(ReassemblyTest, unfinished_datagram_expires_after_thirty_seconds) {
  Bytes data = patterned(40);
  Bytes payload = udpPayload(data);
  send(payload, {0, 24, true}, 1);
  clock.advance(29s);
  send(payload, {24, 24, false}, 1);
  EXPECT_EQ(delivered().size(), 1u);

  send(payload, {0, 24, true}, 2);
  clock.advance(30s);
  // Given up without waiting for another fragment to arrive.
  EXPECT_EQ(br.reassembler().inProgress(), 0u);
  EXPECT_EQ(br.drops[Drop::FragmentTimeout], 1u);
  // The late tail finds no first half to join; it only opens a new entry, so the delivered count
  // stays at 1.
  send(payload, {24, 24, false}, 2);
  EXPECT_EQ(delivered().size(), 1u);
}

TEST_F(ReassemblyTest, expiry_follows_each_datagram_own_age) {
  Bytes payload = udpPayload(patterned(40));
  send(payload, {0, 24, true}, 1);
  clock.advance(20s);
  send(payload, {0, 24, true}, 2);
  clock.advance(10s);
  // The first datagram is now 30 seconds old and gone, the second only 10. Completing id 2 below
  // proves which one was kept.
  EXPECT_EQ(br.reassembler().inProgress(), 1u);
  send(payload, {24, 24, false}, 2);
  EXPECT_EQ(delivered().size(), 1u);
}

TEST_F(ReassemblyTest, largest_datagram_is_accepted_and_one_byte_more_is_not) {
  for (size_t dataLen : {Reassembler::maxPayloadLen - udpHeaderLen,
                         Reassembler::maxPayloadLen - udpHeaderLen + 1}) {
    SCOPED_TRACE(dataLen);
    size_t before = delivered().size();
    uint64_t invalid = br.drops[Drop::FragmentInvalid];
    Bytes data = patterned(dataLen);
    // Bytes 6 and 7 are not written later and stay zero, which in UDP over IPv4 means that no
    // checksum was made.
    Bytes packet(udpHeaderLen);
    // A UDP header cannot state a length over 65535; the IPv4 limit is
    // what is under test here, so the header is written by hand.
    put16(packet.data(), 999);
    put16(packet.data() + 2, remotePort);
    put16(packet.data() + 4, uint16_t(udpHeaderLen + data.size()));
    packet.insert(packet.end(), data.begin(), data.end());
    for (size_t off = 0; off < packet.size(); off += 1480) {
      size_t len = std::min<size_t>(1480, packet.size() - off);
      // 1480 is 185 * 8, so each offset is valid. In the second round only the final fragment
      // crosses the limit, by one byte, and its refusal must also release all the pieces held
      // before it.
      send(packet, {off, len, off + len < packet.size()}, 9);
    }
    bool fits = packet.size() <= Reassembler::maxPayloadLen;
    EXPECT_EQ(delivered().size(), before + (fits ? 1 : 0));
    if (fits) {
      EXPECT_TRUE(delivered().back() == data);
    }
    EXPECT_EQ(br.drops[Drop::FragmentInvalid], invalid + (fits ? 0 : 1));
    EXPECT_EQ(br.reassembler().inProgress(), 0u);
  }
}

}  // namespace
}  // namespace nb
