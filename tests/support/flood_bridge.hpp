// The rig of flood and fault tests, every edge faked (hosts from a
// FakeHostNetwork) and a log that only counts. Plus what every such test
// ends with: a check that ordinary traffic of each kind still works.
#pragma once

#include <gtest/gtest.h>

#include "support/counting_log.hpp"
#include "support/fake_host_network.hpp"
#include "support/guest_rig.hpp"
#include "support/guest_service_frames.hpp"
#include "support/received_frames.hpp"

namespace nb::test {

// What a flood test keeps of the log: the limits reached and the
// refusals; every other line is only counted.
struct FloodLog : CountingLog {
  FloodLog() : CountingLog({"limit reached", "refused "}) {}
};

using FloodBridge = GuestRig<FakeHostNetwork, FloodLog>;

// One exchange of each kind the gateway carries: ARP, DHCP, ping, DNS, a
// UDP flow with a reply and a TCP connection with data both ways. Each call
// uses its own ports, so it can be repeated.
inline ::testing::AssertionResult ordinaryTrafficWorks(FloodBridge& f) {
  static uint16_t round = 0;
  ++round;
  auto fail = [](const char* step) { return ::testing::AssertionFailure() << step; };
  f.settle();
  f.link.frames.clear();
  auto only = [&]() -> Bytes {
    f.settle();
    if (f.link.frames.size() != 1) return {};
    return f.link.take();
  };

  f.feed(guestARP({.target = gatewayIP}));
  Bytes arp = only();
  if (arp.size() < 14 || be16(&arp[12]) != etherTypeARP) return fail("ARP request unanswered");

  Bytes discover = dhcpMessage();
  dhcpAppendOption(discover, 53, {1});
  dhcpAppend(discover, {255});
  f.feed(guestDHCP(discover));
  auto offer = readUdpFrame(only());
  if (!offer || offer->srcPort != 67 || offer->dstPort != 68) return fail("DHCP discover unanswered");

  Bytes ping{8, 0, 0, 0, 0, 7, 0, uint8_t(round), 'h', 'i'};
  f.feed(guestIPv4(leaseIP, gatewayIP, protoICMP, ping));
  Bytes echo = only();  // the packet below refers to it
  auto reply = parseIPv4(echo);
  if (!reply || reply->proto != protoICMP || reply->payload.empty() || reply->payload[0] != 0) {
    return fail("ping unanswered");
  }

  f.feed(guestDNS(dnsQuery({.name = "ordinary.test", .id = round})));
  if (!f.resolver.answer("ordinary.test", FakeResolver::found({"192.0.2.55"}))) {
    return fail("DNS query never reached the resolver");
  }
  auto dns = readUdpFrame(only());
  if (!dns || dns->srcPort != 53 || dns->data.size() < 12 || be16(&dns->data[6]) != 1) {
    return fail("DNS query unanswered");
  }

  const IPv4 udpServer{192, 0, 2, 77};
  uint16_t udpPort = uint16_t(33000 + round);
  f.feed(guestUDP(leaseIP, udpPort, udpServer, 7777, bytesOf("udp ping")));
  if (f.net.sockets.empty()) return fail("UDP datagram opened no socket");
  FakeUdpSocket& socket = f.net.lastSocket();
  if (socket.ip != udpServer || socket.sent.empty() || socket.sent.back() != bytesOf("udp ping")) {
    return fail("UDP datagram not sent");
  }
  socket.deliver(bytesOf("udp pong"), udpServer, 7777);
  auto udpReply = readUdpFrame(only());
  if (!udpReply || udpReply->dstPort != udpPort || udpReply->data != bytesOf("udp pong")) {
    return fail("UDP reply not relayed");
  }

  const IPv4 tcpServer{192, 0, 2, 88};
  uint16_t tcpPort = uint16_t(44000 + round);
  uint32_t isn = 1000u * round;
  f.feed(guestTCP(leaseIP, tcpPort, tcpServer, 8080, isn, 0, tcpflag::SYN));
  auto synAck = readTcpFrame(only());
  if (!synAck || synAck->flags != (tcpflag::SYN | tcpflag::ACK)) return fail("SYN unanswered");
  if (f.net.connections.empty()) return fail("SYN made no host connection");
  FakeConnection& conn = f.net.lastConnection();
  if (conn.dialPending()) conn.accept();
  f.settle();
  uint32_t ours = synAck->seq + 1;
  f.feed(guestTCP(leaseIP, tcpPort, tcpServer, 8080, isn + 1, ours, tcpflag::ACK));
  f.feed(guestTCP(leaseIP, tcpPort, tcpServer, 8080, isn + 1, ours, tcpflag::PSH | tcpflag::ACK,
                  bytesOf("tcp ping")));
  f.settle();
  if (conn.written != bytesOf("tcp ping")) return fail("TCP data not written to the host");
  f.link.frames.clear();
  if (conn.deliver(bytesOf("tcp pong")) != 8) return fail("no read waiting on the host stream");
  f.settle();
  bool got = false;
  for (const Bytes& frame : f.link.frames) {
    auto s = readTcpFrame(frame);
    got |= s && s->data == bytesOf("tcp pong") && s->seq == ours;
  }
  if (!got) return fail("TCP data not relayed to the guest");
  f.feed(guestTCP(leaseIP, tcpPort, tcpServer, 8080, isn + 9, ours + 8, tcpflag::RST));
  f.settle();
  f.link.frames.clear();
  return ::testing::AssertionSuccess();
}

}  // namespace nb::test
