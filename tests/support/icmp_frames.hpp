// ICMP as the guest sends and receives it: echo requests with a TTL of
// the test's choosing, and the messages the gateway sends back.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "packet/checksum.hpp"
#include "packet/icmp_message.hpp"
#include "packet/ipv4.hpp"
#include "support/fake_link.hpp"
#include "support/guest_frames.hpp"

namespace nb::test {

struct EchoRequest {
  IPv4 dst;
  uint16_t identifier = 0x1234;
  uint16_t sequence = 1;
  uint8_t ttl = 64;
  Bytes data = bytesOf("abcdefgh");
  uint16_t ipId = 0x7777;
};

// The request's ICMP message, checksum and all.
inline Bytes echoMessage(const EchoRequest& e) {
  Bytes m(icmpHeaderLen);
  m[0] = icmp::echoRequest;
  put16(&m[4], e.identifier);
  put16(&m[6], e.sequence);
  m.insert(m.end(), e.data.begin(), e.data.end());
  put16(&m[2], checksum(m));
  return m;
}

// A setter of a guest IPv4 frame's TTL, mending its header checksum.
inline void setFrameTtl(Bytes& frame, uint8_t ttl) {
  frame[ethernetHeaderLen + 8] = ttl;
  put16(&frame[ethernetHeaderLen + 10], 0);
  put16(&frame[ethernetHeaderLen + 10], checksum(ByteSpan(frame).subspan(ethernetHeaderLen, ipv4HeaderLen)));
}

inline Bytes guestEcho(const EchoRequest& e) {
  Bytes frame = guestIPv4(leaseIP, e.dst, protoICMP, echoMessage(e), e.ipId);
  setFrameTtl(frame, e.ttl);
  return frame;
}

// What an ICMP error about `frame` (a guest frame) must quote of it: the
// IPv4 header and 8 bytes, as the guest sent them.
inline Bytes quoteOfFrame(ByteSpan frame) {
  auto q = frame.subspan(ethernetHeaderLen, icmpQuoteLen);
  return Bytes(q.begin(), q.end());
}

// An ICMP message to the guest, read back from its frame.
struct ReceivedIcmp {
  MAC dstMAC{};
  IPv4 src{};
  IPv4 dst{};
  uint8_t type = 0;
  uint8_t code = 0;
  Bytes message;  // from the type byte on
  bool checksumOK = false;
  // An error's quote: the 28 bytes after the 8-byte header.
  Bytes quote() const {
    if (message.size() < icmpErrorLen) return {};
    return Bytes(message.begin() + icmpHeaderLen, message.begin() + icmpErrorLen);
  }
};

inline std::optional<ReceivedIcmp> readIcmpFrame(ByteSpan frame) {
  auto p = parseIPv4(frame);
  if (!p || p->proto != protoICMP || p->isFragment() || p->payload.size() < icmpHeaderLen)
    return std::nullopt;
  ReceivedIcmp m;
  m.dstMAC = p->dstMAC;
  m.src = p->srcIP;
  m.dst = p->dstIP;
  m.type = p->payload[0];
  m.code = p->payload[1];
  m.message.assign(p->payload.begin(), p->payload.end());
  m.checksumOK = checksum(p->payload) == 0;
  return m;
}

// The one frame queued for the guest, taken and read as ICMP.
inline ReceivedIcmp takeOnlyIcmp(FakeLink& link) {
  EXPECT_EQ(link.frames.size(), 1u);
  auto m = readIcmpFrame(link.take());
  EXPECT_TRUE(m);
  return m ? *m : ReceivedIcmp{};
}

}  // namespace nb::test
