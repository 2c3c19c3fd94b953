// A scripted guest on the far side of the browser link.
//
// It is the bridge's GuestLink: every frame the bridge sends lands in its
// inbox, and (unless `autoDeliver` is off) a pump posted on the loop hands
// the frames to the guest's protocol code, which answers by feeding frames
// into Guest::handleEthernet. The guest therefore runs on the same loop as
// the bridge and never re-enters it from inside a send.
//
// Every frame received is checked the way the guest's network card and IP
// stack would see it (addresses, lengths, padding, TTL, no DF, the IPv4
// header checksum and the TCP, UDP and ICMP checksums); a bad frame fails the
// running test. IPv4 fragments are reassembled before their datagram is
// looked at. A fraction of the frames can be dropped with a seeded generator,
// as an emulated card with a full receive ring does.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <deque>
#include <map>
#include <memory>

#include "guest/guest.hpp"
#include "packet/addressing.hpp"
#include "packet/checksum.hpp"
#include "support/guest_frames.hpp"
#include "support/guest_tcp.hpp"
#include "support/prng.hpp"

namespace nb::test {

struct GuestDatagram {
  IPv4 src{};
  uint16_t srcPort = 0;
  uint16_t dstPort = 0;
  Bytes data;
  size_t fragments = 1;  // IPv4 fragments it arrived in
};

class GuestStack final : public GuestLink {
 public:
  struct Stats {
    uint64_t framesIn = 0;
    uint64_t framesDropped = 0;  // by the drop knob
    uint64_t badFrames = 0;
    uint64_t fragmentsIn = 0;
    uint64_t segmentsWithoutConnection = 0;
    uint64_t maxQueued = 0;      // frames waiting in the inbox at once
  };

  GuestStack(Guest& br, Clock& clock, uint64_t seed = 1)
      : br_(br), clock_(clock), rng_(seed), alive_(std::make_shared<bool>(true)) {
    br_.attachLink(this);
  }
  ~GuestStack() override {
    *alive_ = false;
    if (br_.link() == this) br_.attachLink(nullptr);
  }
  GuestStack(const GuestStack&) = delete;
  GuestStack& operator=(const GuestStack&) = delete;

  // --- knobs ---------------------------------------------------------------
  IPv4 ip = leaseIP;
  double dropRate = 0;          // fraction of the bridge's frames lost
  bool autoDeliver = true;      // process frames from a pump on the loop
  size_t highWater = 512;       // frames queued: the link reports congestion
  size_t lowWater = 64;         // frames queued: congestion over
  size_t hardLimit = 8192;      // frames queued: further frames are refused

  // --- TCP -------------------------------------------------------------------
  // A new connection to ip:port from `localPort` (0: the next free guest
  // port); the SYN goes out at once. A connection already under the same
  // ports is forgotten, as by a guest that crashed and came back.
  GuestTcp& connect(const IPv4& remoteIP, uint16_t remotePort, GuestTcpKnobs knobs = {},
                    uint16_t localPort = 0) {
    if (localPort == 0) localPort = nextPort_++;
    uint32_t iss = uint32_t(rng_.next());
    auto conn = std::make_unique<GuestTcp>(br_, clock_, ip, localPort, remoteIP, remotePort, iss,
                                           knobs);
    GuestTcp& c = *conn;
    connections_[connectionKey(remoteIP, remotePort, localPort)] = std::move(conn);
    c.connect();
    return c;
  }
  // Forgets a connection; later segments for it are counted, not answered.
  void forget(GuestTcp& c) {
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
      if (it->second.get() == &c) {
        connections_.erase(it);
        return;
      }
    }
  }

  // --- UDP -------------------------------------------------------------------
  void sendUDP(uint16_t localPort, const IPv4& dst, uint16_t dstPort, ByteSpan data) {
    br_.handleEthernet(guestUDP(ip, localPort, dst, dstPort, data));
  }
  std::deque<GuestDatagram> datagrams;

  // --- the link --------------------------------------------------------------
  MutableByteSpan reserveFrame(size_t maxLen) override {
    if (inbox_.size() >= hardLimit) return {};
    scratch_.assign(maxLen, 0);
    return scratch_;
  }
  void commitFrame(size_t len) override {
    scratch_.resize(len);
    inbox_.push_back(std::move(scratch_));
    scratch_ = {};
    stats.maxQueued = std::max<uint64_t>(stats.maxQueued, inbox_.size());
    if (inbox_.size() >= highWater) congested_ = true;
    if (autoDeliver && !pumpPosted_) {
      pumpPosted_ = true;
      boost::asio::post(br_.io, [this, alive = alive_] {
        if (!*alive) return;
        pumpPosted_ = false;
        deliver();
      });
    }
  }
  bool congested() const override { return congested_; }
  size_t queuedBytes() const override {
    size_t n = 0;
    for (const Bytes& f : inbox_) n += f.size();
    return n;
  }
  // As the browser's end: the guest has no link until another is attached.
  void close() override {
    closed_ = true;
    if (br_.link() == this) br_.attachLink(nullptr);
  }
  bool closed() const override { return closed_; }

  // Processes the frames queued now (not those their answers produce), and
  // tells the bridge when the queue has drained. Returns how many it took.
  size_t deliver() {
    size_t n = inbox_.size();
    for (size_t i = 0; i < n && !inbox_.empty(); ++i) {
      Bytes frame = std::move(inbox_.front());
      inbox_.pop_front();
      receive(frame);
    }
    if (congested_ && inbox_.size() <= lowWater) {
      congested_ = false;
      br_.linkDrained();
    }
    return n;
  }
  size_t queued() const { return inbox_.size(); }

  Stats stats;

 private:
  static uint64_t connectionKey(const IPv4& remoteIP, uint16_t remotePort, uint16_t localPort) {
    return uint64_t(ipToU32(remoteIP)) << 32 | uint64_t(remotePort) << 16 | localPort;
  }

  void bad(const std::string& why, ByteSpan frame) {
    ++stats.badFrames;
    ADD_FAILURE() << "bad frame from the bridge (" << frame.size() << " bytes): " << why;
  }

  void receive(ByteSpan frame) {
    ++stats.framesIn;
    if (rng_.chance(dropRate)) {
      ++stats.framesDropped;
      return;
    }
    Reader r(frame);
    if (frame.size() < minFrameLen) return bad("shorter than 60 bytes", frame);
    MAC dstMAC = *r.array<6>(0);
    if (dstMAC != guestMAC && dstMAC != broadcastMAC) return bad("not addressed to us", frame);
    if (*r.array<6>(6) != gatewayMAC) return bad("not from the gateway's MAC", frame);
    uint16_t etherType = *r.u16(12);
    if (etherType == etherTypeARP) return;
    if (etherType != etherTypeIPv4) return bad("unknown EtherType", frame);

    if (*r.u8(14) != 0x45) return bad("IPv4 header not 20 bytes without options", frame);
    ByteSpan header = *r.slice(ethernetHeaderLen, ipv4HeaderLen);
    if (checksum(header) != 0) return bad("IPv4 header checksum", frame);
    size_t totalLen = *r.u16(16);
    if (totalLen < ipv4HeaderLen || ethernetHeaderLen + totalLen > frame.size()) {
      return bad("IPv4 total length", frame);
    }
    if (totalLen > linkMTU) return bad("IPv4 packet larger than the MTU", frame);
    if (frame.size() != frameLen(totalLen)) return bad("trailing bytes after the packet", frame);
    for (size_t i = ethernetHeaderLen + totalLen; i < frame.size(); ++i) {
      if (frame[i] != 0) return bad("padding not zero", frame);
    }
    if (*r.u8(22) != 64) return bad("TTL not 64", frame);
    uint16_t flagsAndOffset = *r.u16(20);
    if (flagsAndOffset & 0x4000) return bad("Don't Fragment set", frame);
    IPv4 src = *r.array<4>(26);
    IPv4 dst = *r.array<4>(30);
    if (dst != ip && dst != broadcastIP) return bad("not addressed to our IP", frame);
    uint8_t proto = *r.u8(23);
    ByteSpan payload = *r.slice(ethernetHeaderLen + ipv4HeaderLen, totalLen - ipv4HeaderLen);

    bool more = flagsAndOffset & 0x2000;
    size_t offset = size_t(flagsAndOffset & 0x1fff) * 8;
    if (!more && offset == 0) return receiveIPv4(src, dst, proto, payload, 1, frame);

    ++stats.fragmentsIn;
    if (more && payload.size() % 8 != 0) return bad("fragment not a multiple of 8 bytes", frame);
    Fragments& f = fragments_[FragmentKey{ipToU32(src), *r.u16(18), proto}];
    if (offset + payload.size() > 65535 - ipv4HeaderLen) return bad("fragment past 64 KiB", frame);
    if (f.data.size() < offset + payload.size()) f.data.resize(offset + payload.size());
    std::copy(payload.begin(), payload.end(), f.data.begin() + ptrdiff_t(offset));
    f.pieces[offset] = payload.size();
    ++f.count;
    if (!more) f.total = offset + payload.size();
    if (!f.total) return;
    size_t covered = 0;
    for (auto [at, len] : f.pieces) {
      if (at > covered) return;  // a hole still
      covered = std::max(covered, at + len);
    }
    if (covered < *f.total) return;
    Fragments whole = std::move(f);
    fragments_.erase(FragmentKey{ipToU32(src), *r.u16(18), proto});
    whole.data.resize(*whole.total);
    receiveIPv4(src, dst, proto, whole.data, whole.count, frame);
  }

  void receiveIPv4(const IPv4& src, const IPv4& dst, uint8_t proto, ByteSpan payload,
                   size_t pieces, ByteSpan frame) {
    switch (proto) {
      case protoTCP: return receiveTCP(src, dst, payload, frame);
      case protoUDP: return receiveUDP(src, dst, payload, pieces, frame);
      case protoICMP:
        if (checksum(payload) != 0) return bad("ICMP checksum", frame);
        return;
      default: return bad("unknown IP protocol", frame);
    }
  }

  void receiveTCP(const IPv4& src, const IPv4& dst, ByteSpan segment, ByteSpan frame) {
    auto s = readTcpSegment(src, dst, segment);
    if (!s) return bad("TCP header length", frame);
    // Options belong on a SYN only: every other segment has the plain header.
    if (s->optionsLen > 0 && !(s->flags & tcpflag::SYN)) return bad("TCP options off a SYN", frame);
    if (transportChecksum(protoTCP, src, dst, segment) != 0) return bad("TCP checksum", frame);
    if (s->flags & tcpflag::SYN && !s->data.empty()) return bad("SYN with data", frame);
    auto it = connections_.find(connectionKey(src, s->srcPort, s->dstPort));
    if (it == connections_.end()) {
      ++stats.segmentsWithoutConnection;
      return;
    }
    it->second->onSegment(*s);
  }

  void receiveUDP(const IPv4& src, const IPv4& dst, ByteSpan datagram, size_t pieces,
                  ByteSpan frame) {
    Reader r(datagram);
    if (!r.has(0, udpHeaderLen)) return bad("UDP datagram shorter than its header", frame);
    if (*r.u16(4) != datagram.size()) return bad("UDP length field", frame);
    if (*r.u16(6) != 0 && transportChecksum(protoUDP, src, dst, datagram) != 0) {
      return bad("UDP checksum", frame);
    }
    ByteSpan data = datagram.subspan(udpHeaderLen);
    datagrams.push_back(
        GuestDatagram{src, *r.u16(0), *r.u16(2), Bytes(data.begin(), data.end()), pieces});
  }

  struct FragmentKey {
    uint32_t src;
    uint16_t id;
    uint8_t proto;
    auto operator<=>(const FragmentKey&) const = default;
  };
  struct Fragments {
    Bytes data;
    std::map<size_t, size_t> pieces;  // offset -> length
    std::optional<size_t> total;
    size_t count = 0;
  };

  Guest& br_;
  Clock& clock_;
  Prng rng_;
  std::shared_ptr<bool> alive_;
  std::deque<Bytes> inbox_;
  Bytes scratch_;
  bool congested_ = false;
  bool closed_ = false;
  bool pumpPosted_ = false;
  uint16_t nextPort_ = 20000;
  std::map<uint64_t, std::unique_ptr<GuestTcp>> connections_;
  std::map<FragmentKey, Fragments> fragments_;
};

}  // namespace nb::test
