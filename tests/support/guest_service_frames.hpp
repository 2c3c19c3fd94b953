// Frames a guest sends to the gateway's own services: ARP requests, DHCP
// messages, pings and DNS queries.
#pragma once

#include <initializer_list>
#include <string_view>

#include "packet/checksum.hpp"
#include "packet/ipv4.hpp"
#include "support/guest_frames.hpp"

namespace nb::test {

struct ArpRequest {
  IPv4 target;
  IPv4 sender = leaseIP;
  MAC ethernetSource = guestMAC;
  MAC senderMAC = guestMAC;
  uint16_t operation = 1;
};

// A 42-byte ARP frame, without Ethernet padding.
inline Bytes guestARP(const ArpRequest& a) {
  Bytes f(42, 0);
  writeEthernetHeader(f.data(), broadcastMAC, a.ethernetSource, etherTypeARP);
  put16(&f[14], 1);
  put16(&f[16], etherTypeIPv4);
  f[18] = 6;
  f[19] = 4;
  put16(&f[20], a.operation);
  std::copy(a.senderMAC.begin(), a.senderMAC.end(), &f[22]);
  std::copy(a.sender.begin(), a.sender.end(), &f[28]);
  std::copy(a.target.begin(), a.target.end(), &f[38]);
  return f;
}

// The guest's answer to the gateway's request for its MAC.
inline Bytes guestArpAnswer(const MAC& mac = guestMAC) {
  return guestARP({.target = gatewayIP, .ethernetSource = mac, .senderMAC = mac, .operation = 2});
}

// True when `frame` is the gateway's broadcast ARP request for the leased
// address, from its own, byte for byte.
inline bool asksForGuestMAC(ByteSpan frame) {
  Bytes expected(60, 0);
  writeEthernetHeader(expected.data(), broadcastMAC, gatewayMAC, etherTypeARP);
  put16(&expected[14], 1);
  put16(&expected[16], etherTypeIPv4);
  expected[18] = 6;
  expected[19] = 4;
  put16(&expected[20], 1);
  std::copy(gatewayMAC.begin(), gatewayMAC.end(), &expected[22]);
  std::copy(gatewayIP.begin(), gatewayIP.end(), &expected[28]);
  std::copy(leaseIP.begin(), leaseIP.end(), &expected[38]);
  return Bytes(frame.begin(), frame.end()) == expected;
}

struct DhcpFixed {
  uint32_t xid = 0x3903f326;
  uint16_t flags = 0;
  IPv4 ciaddr = zeroIP;
  MAC chaddr = guestMAC;
};

// The 240-byte fixed part of a client's message, magic cookie included;
// options are appended by the caller.
inline Bytes dhcpMessage(const DhcpFixed& m = {}) {
  Bytes d(240, 0);
  d[0] = 1;  // BOOTREQUEST
  d[1] = 1;
  d[2] = 6;
  put32(&d[4], m.xid);
  put16(&d[10], m.flags);
  std::copy(m.ciaddr.begin(), m.ciaddr.end(), &d[12]);
  std::copy(m.chaddr.begin(), m.chaddr.end(), &d[28]);
  d[236] = 99;
  d[237] = 130;
  d[238] = 83;
  d[239] = 99;
  return d;
}

inline Bytes& dhcpAppend(Bytes& msg, std::initializer_list<uint8_t> raw) {
  msg.insert(msg.end(), raw);
  return msg;
}

inline Bytes& dhcpAppendOption(Bytes& msg, uint8_t code, std::initializer_list<uint8_t> value) {
  msg.push_back(code);
  msg.push_back(uint8_t(value.size()));
  msg.insert(msg.end(), value);
  return msg;
}

// A DHCP message as a client without an address broadcasts it.
inline Bytes guestDHCP(ByteSpan data, const MAC& srcMAC = guestMAC, const IPv4& src = zeroIP) {
  return guestUDP(src, 68, broadcastIP, 67, data, srcMAC);
}

struct DnsQuery {
  std::string_view name;
  uint16_t type = 1;
  uint16_t klass = 1;
  uint16_t id = 0xbeef;
  uint8_t flags = 0x01;  // RD
  uint16_t qdcount = 1;
};

// A query with one question; `name` is written label by label.
inline Bytes dnsQuery(const DnsQuery& q) {
  Bytes d(12, 0);
  put16(&d[0], q.id);
  d[2] = q.flags;
  put16(&d[4], q.qdcount);
  size_t start = 0;
  while (start < q.name.size()) {
    size_t dot = q.name.find('.', start);
    if (dot == std::string_view::npos) dot = q.name.size();
    d.push_back(uint8_t(dot - start));
    d.insert(d.end(), q.name.begin() + start, q.name.begin() + dot);
    start = dot + 1;
  }
  d.push_back(0);
  d.push_back(uint8_t(q.type >> 8));
  d.push_back(uint8_t(q.type));
  d.push_back(uint8_t(q.klass >> 8));
  d.push_back(uint8_t(q.klass));
  return d;
}

// An echo request to the gateway with sequence number `seq`.
inline Bytes guestPing(uint16_t seq) {
  Bytes echo{8, 0, 0, 0, 0x12, 0x34, uint8_t(seq >> 8), uint8_t(seq), 'p', 'i', 'n', 'g'};
  put16(&echo[2], checksum(echo));
  return guestIPv4(leaseIP, gatewayIP, protoICMP, echo);
}

// True for the gateway's echo reply with sequence number `seq`.
inline bool isEchoReply(ByteSpan frame, uint16_t seq) {
  auto p = parseIPv4(frame);
  return p && p->proto == protoICMP && p->payload.size() >= 8 && p->payload[0] == 0 &&
         be16(&p->payload[6]) == seq;
}

inline constexpr uint16_t guestDNSPort = 40000;

inline Bytes guestDNS(ByteSpan query, const IPv4& server = gatewayIP,
                      uint16_t srcPort = guestDNSPort) {
  return guestUDP(leaseIP, srcPort, server, 53, query);
}

}  // namespace nb::test
