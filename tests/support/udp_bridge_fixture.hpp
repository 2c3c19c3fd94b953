// A whole bridge whose host UDP sockets are FakeUdpSockets: frames in
// through handleEthernet, frames out into a FakeLink, time from a
// ManualClock.
#pragma once

#include <boost/asio/io_context.hpp>

#include "guest/guest.hpp"
#include "packet/addressing.hpp"
#include "packet/checksum.hpp"
#include "packet/ipv4.hpp"
#include "support/capture_log.hpp"
#include "support/fake_link.hpp"
#include "support/fake_resolver.hpp"
#include "support/fake_udp_network.hpp"
#include "support/manual_clock.hpp"

namespace nb::test {

struct UdpBridgeFixture {
  UdpBridgeFixture() { br.attachLink(&link); }
  ~UdpBridgeFixture() { br.attachLink(nullptr); }

  void feed(ByteSpan frame) { br.handleEthernet(frame); }
  // Runs every handler that is ready, as the loop would between frames.
  void poll() {
    io.restart();
    io.poll();
  }

  boost::asio::io_context io;
  ManualClock clock;
  FakeUdpNetwork net{io};
  FakeResolver resolver;
  CaptureLog log;
  FakeLink link;
  Guest br{io, clock, net, resolver, log};
};

// A UDP datagram as the guest receives it, read back from a frame.
struct ReceivedUdp {
  MAC dstMAC{};
  IPv4 src{};
  IPv4 dst{};
  uint16_t srcPort = 0;
  uint16_t dstPort = 0;
  Bytes data;
  bool checksumOK = false;
};

inline std::optional<ReceivedUdp> readUdpFrame(ByteSpan frame) {
  auto p = parseIPv4(frame);
  if (!p || p->proto != protoUDP || p->isFragment()) return std::nullopt;
  Reader r(p->payload);
  if (!r.has(0, udpHeaderLen) || *r.u16(4) != r.size()) return std::nullopt;
  ReceivedUdp u;
  u.dstMAC = p->dstMAC;
  u.src = p->srcIP;
  u.dst = p->dstIP;
  u.srcPort = *r.u16(0);
  u.dstPort = *r.u16(2);
  u.data.assign(p->payload.begin() + udpHeaderLen, p->payload.end());
  u.checksumOK = transportChecksum(protoUDP, p->srcIP, p->dstIP, p->payload) == 0;
  return u;
}

}  // namespace nb::test
