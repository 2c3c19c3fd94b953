#include <gtest/gtest.h>

#include "support/bridge_fixture.hpp"
#include "support/guest_frames.hpp"
#include "support/hex.hpp"

namespace nb {
namespace {

using test::guestIPv4;
using test::hexBytes;

struct Icmp : ::testing::Test, test::BridgeFixture {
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

TEST_F(Icmp, echo_larger_than_link_mtu_sent_in_fragments) {
  // A 2008-byte ping, as it is after reassembly of the guest's fragments.
  Bytes request(2008);
  for (size_t i = 0; i < request.size(); ++i) request[i] = uint8_t(i * 13);
  request[0] = 8;
  request[1] = 0;
  ping(gatewayIP, request);

  Bytes first = sent(), second = sent();
  EXPECT_TRUE(nothingSent());
  ASSERT_EQ(first.size(), 14 + 1500u);
  ASSERT_EQ(second.size(), 14 + 20 + 2008 - 1480u);
  EXPECT_EQ(be16(&first[18]), 1);  // one identification for the datagram
  EXPECT_EQ(be16(&second[18]), 1);
  EXPECT_EQ(be16(&first[20]), 0x2000);  // More Fragments, offset 0
  EXPECT_EQ(be16(&second[20]), 1480 / 8);
  EXPECT_EQ(checksum(ByteSpan(first).subspan(14, 20)), 0);
  EXPECT_EQ(checksum(ByteSpan(second).subspan(14, 20)), 0);

  Bytes reply(first.begin() + 34, first.end());
  reply.insert(reply.end(), second.begin() + 34, second.end());
  ASSERT_EQ(reply.size(), request.size());
  EXPECT_EQ(reply[0], 0);
  EXPECT_TRUE(std::equal(reply.begin() + 4, reply.end(), request.begin() + 4));
  EXPECT_EQ(checksum(reply), 0);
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
