#include <gtest/gtest.h>

#include "support/fragments.hpp"
#include "support/guest_frames.hpp"
#include "support/guest_rig.hpp"
#include "support/hex.hpp"
#include "support/refusing_host_network.hpp"

namespace nb {
namespace {

using test::guestIPv4;
using test::hexBytes;

struct Icmp : ::testing::Test, test::GuestRig<test::RefusingHostNetwork> {
  void ping(const IPv4& dst, ByteSpan message) {
    feed(guestIPv4(leaseIP, dst, protoICMP, message, /*id=*/0x7777));
  }
  // The ICMP message of the next frame sent, after checking that it is an
  // echo reply from the gateway to the guest.
  Bytes replyMessage() {
    Bytes f = sent();
    if (f.size() < 34) return {};
    EXPECT_EQ(IPv4(*Reader(f).array<4>(26)), gatewayIP);
    EXPECT_EQ(IPv4(*Reader(f).array<4>(30)), leaseIP);
    size_t total = be16(&f[16]);
    return Bytes(f.begin() + 34, f.begin() + 14 + total);
  }
};

TEST_F(Icmp, echo_request_answered_byte_exact_with_fresh_identifications) {
  const Bytes request = hexBytes("08 00 21 04 12 34 00 01 61 62 63 64");
  ping(gatewayIP, request);
  ping(gatewayIP, request);
  // The request's own identification (0x7777) is not reflected: replies
  // are numbered from 1.
  EXPECT_EQ(sent(), hexBytes("02 00 00 00 00 01  60 50 40 30 20 10  08 00"
                             "45 00 00 20 00 01 00 00 40 01 65 de 0a 00 00 fe 0a 00 00 01"
                             "00 00 29 04 12 34 00 01 61 62 63 64"
                             "00 00 00 00 00 00 00 00 00 00 00 00 00 00"));
  Bytes second = sent();
  ASSERT_EQ(second.size(), 60u);
  EXPECT_EQ(be16(&second[18]), 2);
  EXPECT_EQ(be16(&second[24]), 0x65dd);
  EXPECT_TRUE(log.lines.empty());
}

TEST_F(Icmp, reply_copies_code_and_data_and_computes_its_own_checksum) {
  struct Case {
    const char* what;
    const char* request;
    const char* reply;
  } cases[] = {
      {"odd length: last byte is a high byte", "08 00 ff ff 12 34 00 01 61", "00 00 8c ca 12 34 00 01 61"},
      {"nonzero code kept", "08 07 00 00 12 34 00 01 61 62 63 64", "00 07 28 fd 12 34 00 01 61 62 63 64"},
      {"wrong request checksum", "08 00 de ad 12 34 00 01 61 62 63 64", "00 00 29 04 12 34 00 01 61 62 63 64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ping(gatewayIP, hexBytes(c.request));
    EXPECT_EQ(replyMessage(), hexBytes(c.reply));
  }
}

TEST_F(Icmp, large_echo_request_not_padded_and_fully_echoed) {
  Bytes request(1472, 0x5a);
  request[0] = 8;
  request[1] = 0;
  ping(gatewayIP, request);
  Bytes reply = replyMessage();
  ASSERT_EQ(reply.size(), request.size());
  EXPECT_EQ(reply[0], 0);
  EXPECT_TRUE(std::equal(reply.begin() + 4, reply.end(), request.begin() + 4));
  EXPECT_EQ(checksum(reply), 0);
}

// An echo request of `len` bytes with patterned data.
Bytes echoRequest(size_t len) {
  Bytes request(len);
  for (size_t i = 0; i < len; ++i) request[i] = uint8_t(i * 13 + i / 251);
  request[0] = 8;
  request[1] = 0;
  return request;
}

// The reply the gateway owes `request`: type 0, the checksum made afresh.
Bytes echoReplyTo(Bytes request) {
  request[0] = 0;
  put16(&request[2], 0);
  put16(&request[2], checksum(request));
  return request;
}

TEST_F(Icmp, request_in_one_frame_answered_in_one_frame_up_to_the_largest) {
  // 1481 bytes is the first size whose frame is over 1514 bytes; 4062 fills
  // the largest frame a guest may send, 4096 bytes.
  uint16_t id = 1;
  for (size_t len : {size_t(1481), size_t(3008), maxGuestFrame - 34}) {
    SCOPED_TRACE(len);
    Bytes request = echoRequest(len);
    ping(gatewayIP, request);
    Bytes expected(ethernetHeaderLen + ipv4HeaderLen + len);
    writeEthernetHeader(expected.data(), test::guestMAC, gatewayMAC, etherTypeIPv4);
    writeIPv4Header(expected.data() + ethernetHeaderLen, gatewayIP, leaseIP, protoICMP,
                    uint16_t(ipv4HeaderLen + len), id++);
    Bytes reply = echoReplyTo(request);
    std::copy(reply.begin(), reply.end(), expected.begin() + ethernetHeaderLen + ipv4HeaderLen);
    EXPECT_EQ(sent(), expected);
    EXPECT_TRUE(nothingSent());
  }
}

TEST_F(Icmp, reassembled_request_answered_in_fragments_no_larger_than_its_own) {
  struct Case {
    const char* what;
    size_t len;                // of the ICMP message
    std::vector<size_t> cuts;  // the guest's fragment payloads; the rest last
    size_t maxPacket;          // the IPv4 packet of the reply's first fragment
  } cases[] = {
      {"ping -s 3000 from a 1500-byte MTU", 3008, {1480, 1480}, 1500},
      {"fragments of 576-byte packets", 2008, {552, 552, 552}, 572},
      {"largest fragment in the middle", 3008, {256, 1024, 1024}, 1044},
      {"largest fragment last, over a standard frame", 4000, {512, 512}, 1500},
      {"4096-byte frames: replies in standard frames", 9000, {4056, 4056}, 1500},
      {"8-byte fragments", 40, {8, 8, 8, 8}, 28},
  };
  uint16_t requestId = 0x100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes request = echoRequest(c.len);
    for (const Bytes& f :
         test::cutIntoFragments(guestIPv4(leaseIP, gatewayIP, protoICMP, request, requestId++),
                                c.cuts)) {
      feed(f);
    }
    std::vector<Bytes> frames;
    while (!nothingSent()) frames.push_back(sent());
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(IPv4(*Reader(frames[0]).array<4>(30)), leaseIP);
    // As large as allowed: no fragment over it, the first one filled.
    EXPECT_EQ(be16(&frames[0][16]), c.maxPacket);
    EXPECT_EQ(test::joinFragments(frames, c.maxPacket), echoReplyTo(request));
  }
  EXPECT_EQ(br.drops.total(), 0u);
}

TEST_F(Icmp, only_echo_requests_to_the_gateway_answered) {
  const Bytes echo = hexBytes("08 00 21 04 12 34 00 01 61 62 63 64");
  const IPv4 elsewhere[] = {leaseIP, broadcastIP, {192, 0, 2, 7}};
  for (const IPv4& dst : elsewhere) ping(dst, echo);
  ping(gatewayIP, hexBytes("08 00 21 04 12 34 00"));           // 7 bytes
  ping(gatewayIP, hexBytes("00 00 29 04 12 34 00 01 61 62 63 64"));  // echo reply
  ping(gatewayIP, hexBytes("0d 00 00 00 12 34 00 01 00 00 00 00"));  // timestamp
  EXPECT_TRUE(nothingSent());
  EXPECT_EQ(br.drops[Drop::IcmpNotForGateway], 3u);
  EXPECT_EQ(br.drops[Drop::IcmpTooShort], 1u);
  EXPECT_EQ(br.drops[Drop::IcmpNotEchoRequest], 2u);
  // Nothing answered, so no identification was used.
  ping(gatewayIP, echo);
  EXPECT_EQ(be16(&sent()[18]), 1);
}

}  // namespace
}  // namespace nb
