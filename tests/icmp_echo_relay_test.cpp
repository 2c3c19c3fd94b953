// The ICMP echo relay (-ping) on a fake host network: requests out through
// echo sockets and replies back with the guest's identifier, the gateway
// as one hop, the host's ICMP errors as the guest's, and the bounds.
#include <gtest/gtest.h>

#include "services/icmp_echo_relay.hpp"
#include "packet/fragment.hpp"
#include "support/flood_bridge.hpp"
#include "support/icmp_frames.hpp"

namespace nb {
namespace {

using namespace test;

constexpr IPv4 remote{192, 0, 2, 7};
constexpr IPv4 router{203, 0, 113, 1};

struct EchoRelay : ::testing::Test, FloodBridge {
  EchoRelay() { br.ping = true; }

  // Sends `e` and returns its frame.
  Bytes ping(const EchoRequest& e) {
    Bytes frame = guestEcho(e);
    feed(frame);
    settle();
    return frame;
  }
  // The one frame sent to the guest, as ICMP.
  ReceivedIcmp toGuest() {
    settle();
    return takeOnlyIcmp(link);
  }
};

TEST_F(EchoRelay, echo_goes_out_and_its_reply_comes_back_with_the_guests_identifier_and_checksum) {
  EchoRequest e{.dst = remote, .identifier = 0x1234, .sequence = 7};
  ping(e);
  ASSERT_EQ(net.echoSockets.size(), 1u);
  FakeEchoSocket& s = net.lastEcho();
  EXPECT_EQ(s.ip, remote);
  ASSERT_EQ(s.sent.size(), 1u);
  // The host's identifier went out; sequence and data are the guest's.
  EXPECT_EQ(be16(&s.sent[0].message[4]), s.hostIdentifier);
  Bytes request = echoMessage(e);
  EXPECT_EQ(Bytes(s.sent[0].message.begin() + 6, s.sent[0].message.end()),
            Bytes(request.begin() + 6, request.end()));

  s.answer(0, remote);
  ReceivedIcmp reply = toGuest();
  EXPECT_EQ(reply.src, remote);
  EXPECT_EQ(reply.dst, leaseIP);
  EXPECT_EQ(reply.dstMAC, guestMAC);
  Bytes expected = echoMessage(e);
  expected[0] = icmp::echoReply;
  put16(&expected[2], 0);
  put16(&expected[2], checksum(expected));
  EXPECT_EQ(reply.message, expected);
  EXPECT_TRUE(reply.checksumOK);
  EXPECT_EQ(br.drops.total(), 0u);
}

TEST_F(EchoRelay, one_socket_per_identifier_and_destination) {
  ping({.dst = remote, .identifier = 1, .sequence = 1});
  ping({.dst = remote, .identifier = 1, .sequence = 2});
  ping({.dst = remote, .identifier = 2});
  ping({.dst = IPv4{192, 0, 2, 8}, .identifier = 1});
  ASSERT_EQ(net.echoSockets.size(), 3u);
  EXPECT_EQ(net.echoSockets[0]->sent.size(), 2u);
  EXPECT_EQ(br.echoRelay().size(), 3u);
  EXPECT_EQ(br.hostSockets(), 3u);
}

TEST_F(EchoRelay, the_gateway_is_one_hop_ttl_one_is_answered_time_exceeded_and_others_go_one_less) {
  Bytes frame = ping({.dst = remote, .ttl = 1});
  EXPECT_TRUE(net.echoSockets.empty());
  ReceivedIcmp m = toGuest();
  EXPECT_EQ(m.src, gatewayIP);
  EXPECT_EQ(m.type, icmp::timeExceeded);
  EXPECT_EQ(m.code, 0);
  EXPECT_EQ(m.message.size(), icmpErrorLen);
  EXPECT_TRUE(m.checksumOK);
  EXPECT_EQ(m.quote(), quoteOfFrame(frame));

  for (uint8_t ttl : {uint8_t(2), uint8_t(30), uint8_t(64), uint8_t(255)}) {
    ping({.dst = remote, .ttl = ttl});
    EXPECT_EQ(net.lastEcho().sent.back().ttl, ttl - 1);
  }
  EXPECT_EQ(net.echoSockets.size(), 1u);
}

TEST_F(EchoRelay, host_errors_reach_the_guest_from_the_reporter_quoting_the_guests_request) {
  struct Case {
    const char* what;
    HostIcmpError error;
    uint8_t ttl;
    Bytes header;  // the error's first 8 bytes, checksum left out
  } cases[] = {
      {"time exceeded at a router", {router, icmp::timeExceeded, 0, 0}, 3, {11, 0, 0, 0, 0, 0, 0, 0}},
      {"host unreachable", {router, icmp::unreachable, icmp::hostUnreachable, 0}, 64, {3, 1, 0, 0, 0, 0, 0, 0}},
      {"fragmentation needed, with the next hop's MTU",
       {router, icmp::unreachable, icmp::fragmentationNeeded, 1400}, 64, {3, 4, 0, 0, 0, 0, 0x05, 0x78}},
      {"parameter problem, with its pointer", {remote, icmp::parameterProblem, 0, 12}, 64, {12, 0, 0, 0, 12, 0, 0, 0}},
  };
  uint16_t seq = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes frame = ping({.dst = remote, .sequence = seq, .ttl = c.ttl, .ipId = uint16_t(0x100 + seq)});
    FakeEchoSocket& s = net.lastEcho();
    s.reportError(s.sent.size() - 1, c.error);
    ReceivedIcmp m = toGuest();
    EXPECT_EQ(m.src, c.error.reporter);
    EXPECT_EQ(m.dst, leaseIP);
    EXPECT_TRUE(m.checksumOK);
    Bytes header(m.message.begin(), m.message.begin() + 8);
    put16(&header[2], 0);
    EXPECT_EQ(header, c.header);
    // The guest's own header and request start, identifier and checksum
    // its own, as its stack needs to find the socket.
    EXPECT_EQ(m.quote(), quoteOfFrame(frame));
    ++seq;
  }
}

TEST_F(EchoRelay, error_about_an_earlier_request_quotes_that_requests_sequence) {
  Bytes first = ping({.dst = remote, .sequence = 1});
  ping({.dst = remote, .sequence = 2});
  net.lastEcho().reportError(0, {router, icmp::unreachable, icmp::hostUnreachable, 0});
  ReceivedIcmp m = toGuest();
  Bytes quote = m.quote();
  ASSERT_EQ(quote.size(), icmpQuoteLen);
  // The request part is that of request 1; the header, the latest one's.
  EXPECT_EQ(Bytes(quote.begin() + 20, quote.end()), Bytes(first.begin() + 34, first.begin() + 42));
}

TEST_F(EchoRelay, request_the_host_cannot_route_is_answered_unreachable_from_the_gateway) {
  struct Case {
    ErrorCode ec;
    std::optional<uint8_t> code;
  } cases[] = {
      {boost::asio::error::network_unreachable, icmp::netUnreachable},
      {boost::asio::error::host_unreachable, icmp::hostUnreachable},
      {boost::asio::error::would_block, std::nullopt},
      {boost::asio::error::access_denied, std::nullopt},  // a broadcast address
  };
  ping({.dst = remote});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ec.message());
    net.lastEcho().sendError = c.ec;
    DropCounters before = br.drops;
    Bytes frame = ping({.dst = remote});
    if (c.code) {
      ReceivedIcmp m = toGuest();
      EXPECT_EQ(m.src, gatewayIP);
      EXPECT_EQ(m.type, icmp::unreachable);
      EXPECT_EQ(m.code, *c.code);
      EXPECT_EQ(m.quote(), quoteOfFrame(frame));
    } else {
      EXPECT_TRUE(link.frames.empty());
      EXPECT_EQ(br.drops[Drop::IcmpEchoSendFailed], before[Drop::IcmpEchoSendFailed] + 1);
    }
  }
}

TEST_F(EchoRelay, socket_ends_thirty_seconds_after_the_guests_last_request_whatever_replies_came) {
  ping({.dst = remote});
  FakeEchoSocket& s = net.lastEcho();
  advance(echoIdleTimeout - 1s);
  s.answer(0, remote);  // a late reply does not keep the socket
  settle();
  link.frames.clear();
  advance(1s);
  EXPECT_TRUE(s.closed);
  EXPECT_EQ(br.echoRelay().size(), 0u);
  // The next request opens a new socket.
  ping({.dst = remote});
  EXPECT_EQ(net.openEchoSockets(), 1u);
  EXPECT_EQ(net.echoSockets.size(), 2u);
}

TEST_F(EchoRelay, echo_sockets_take_at_most_an_eighth_of_the_guests_share_the_oldest_making_way) {
  br.budget.hostSockets = 16;  // two echo sockets
  ping({.dst = remote, .identifier = 1});
  advance(1s);
  ping({.dst = remote, .identifier = 2});
  advance(1s);
  ping({.dst = remote, .identifier = 1});  // 1 is now the more recent
  ping({.dst = remote, .identifier = 3});
  EXPECT_EQ(br.echoRelay().size(), 2u);
  EXPECT_TRUE(net.echoSockets[1]->closed);  // identifier 2's
  EXPECT_FALSE(net.echoSockets[0]->closed);
  EXPECT_EQ(br.drops[Drop::IcmpEchoEvicted], 1u);
  EXPECT_EQ(log.kept, std::vector<std::string>{"limit reached: icmp-echo-evicted"});

  // A share too small for one socket: both make way, and the request is
  // refused, counted.
  br.budget.hostSockets = 7;
  ping({.dst = remote, .identifier = 4});
  EXPECT_EQ(br.drops[Drop::IcmpEchoEvicted], 3u);
  EXPECT_EQ(br.drops[Drop::IcmpEchoLimit], 1u);
  EXPECT_EQ(net.openEchoSockets(), 0u);
}

TEST_F(EchoRelay, table_bound_holds_however_many_destinations_the_guest_pings) {
  for (uint32_t i = 0; i < maxEchoSockets + 10; ++i) ping({.dst = u32ToIp(0xc0000000 + i)});
  EXPECT_EQ(br.echoRelay().size(), maxEchoSockets);
  EXPECT_EQ(net.openEchoSockets(), maxEchoSockets);
  EXPECT_EQ(br.drops[Drop::IcmpEchoEvicted], 10u);
  EXPECT_TRUE(ordinaryTrafficWorks(*this));
}

TEST_F(EchoRelay, host_that_forbids_echo_sockets_or_has_no_descriptor_is_counted_and_nothing_is_sent) {
  net.refuseEcho = boost::asio::error::access_denied;
  ping({.dst = remote});
  ping({.dst = remote});
  EXPECT_EQ(br.drops[Drop::IcmpEchoHostRefused], 2u);
  net.refuseEcho = {};
  net.refuseSockets = true;
  ping({.dst = remote});
  EXPECT_EQ(br.drops[Drop::IcmpEchoNoSocket], 1u);
  EXPECT_EQ(log.kept, std::vector<std::string>{"limit reached: icmp-echo-no-socket"});
  EXPECT_TRUE(link.frames.empty());
  // The gateway's own address is still answered by the gateway.
  ping({.dst = gatewayIP});
  EXPECT_EQ(toGuest().src, gatewayIP);
}

TEST_F(EchoRelay, refused_destination_gets_no_socket_and_no_answer_as_refused_udp_gets) {
  RuleOptions rules;
  rules.deny.push_back({ipToU32(remote), 32, 0, 65535, false});
  rules.deny.push_back({0, 0, 25, 25, false});  // a port rule does not apply to echo
  br.destinationRules = DestinationRules(rules, false);
  ping({.dst = remote});
  ping({.dst = IPv4{192, 0, 2, 8}});
  EXPECT_EQ(net.echoSockets.size(), 1u);
  EXPECT_EQ(net.lastEcho().ip, (IPv4{192, 0, 2, 8}));
  EXPECT_TRUE(link.frames.empty());
  EXPECT_EQ(br.drops[Drop::IcmpRefusedByRule], 1u);
  EXPECT_EQ(log.kept, std::vector<std::string>{"refused ICMP echo 10.0.0.1 -> 192.0.2.7 by -deny"});
}

TEST_F(EchoRelay, without_ping_echo_beyond_the_gateway_stays_unanswered_and_opens_nothing) {
  br.ping = false;
  ping({.dst = remote});
  EXPECT_TRUE(net.echoSockets.empty());
  EXPECT_TRUE(link.frames.empty());
  EXPECT_EQ(br.drops[Drop::IcmpNotForGateway], 1u);
  ping({.dst = remote, .ttl = 1});  // nor is the gateway a hop
  EXPECT_TRUE(link.frames.empty());
}

TEST_F(EchoRelay, replies_wait_while_the_link_is_congested_and_follow_when_it_drains) {
  ping({.dst = remote, .sequence = 1});
  ping({.dst = remote, .sequence = 2});
  link.congestedFlag = true;
  FakeEchoSocket& s = net.lastEcho();
  s.answer(0, remote);
  s.answer(1, remote);
  settle();
  EXPECT_TRUE(link.frames.empty());
  link.congestedFlag = false;
  br.linkDrained();
  settle();
  ASSERT_EQ(link.frames.size(), 2u);
  EXPECT_EQ(be16(&readIcmpFrame(link.frames[0])->message[6]), 1);
  EXPECT_EQ(be16(&readIcmpFrame(link.frames[1])->message[6]), 2);
}

TEST_F(EchoRelay, what_no_echo_socket_passes_is_ignored_and_a_failed_socket_ends) {
  ping({.dst = remote});
  FakeEchoSocket& s = net.lastEcho();
  s.deliverRaw(Bytes{8, 0, 0, 0, 0, 1, 0, 1}, remote);  // not a reply
  s.deliverRaw(Bytes{0, 0, 0}, remote);                  // shorter than a header
  s.reportLocalError(boost::asio::error::message_size);  // the host's own refusal
  settle();
  EXPECT_TRUE(link.frames.empty());
  EXPECT_EQ(br.drops[Drop::IcmpEchoSendFailed], 1u);
  s.fail(boost::asio::error::connection_reset);
  settle();
  EXPECT_TRUE(s.closed);
  EXPECT_EQ(br.echoRelay().size(), 0u);
}

TEST(EchoRefusedAdvice, names_the_sysctl_for_our_group_or_says_the_kernel_has_no_echo_sockets) {
  std::string denied = echoRefusedAdvice(boost::asio::error::access_denied, 1000);
  EXPECT_NE(denied.find("pings beyond 10.0.0.254 go unanswered"), std::string::npos) << denied;
  EXPECT_NE(denied.find("sysctl -w net.ipv4.ping_group_range=\"1000 1000\""), std::string::npos) << denied;
  EXPECT_TRUE(echoForbidden(boost::asio::error::access_denied));

  ErrorCode none = make_error_code(boost::system::errc::protocol_not_supported);
  std::string missing = echoRefusedAdvice(none, 1000);
  EXPECT_NE(missing.find("this kernel has none"), std::string::npos) << missing;
  EXPECT_EQ(missing.find("sysctl"), std::string::npos) << missing;
  EXPECT_TRUE(echoForbidden(none));
  // Out of descriptors is a limit, not a refusal of the host's.
  EXPECT_FALSE(echoForbidden(boost::asio::error::no_descriptors));
}

// The identifier is swapped on every reply and in every error's quote; an
// incremental mend must agree with summing the message anew, for every
// identifier, including where one's complement has two zeros (a message
// of zeros).
TEST(EchoIdentifier, mended_checksum_equals_the_checksum_of_the_changed_message) {
  const Bytes messages[] = {Bytes(8, 0), {0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 'x'}, echoMessage({.dst = remote})};
  for (Bytes m : messages) {
    put16(&m[2], 0);
    put16(&m[2], checksum(m));
    for (uint32_t id = 0; id <= 0xffff; ++id) {
      Bytes mended = m;
      setEchoIdentifier(mended, uint16_t(id));
      Bytes fresh = m;
      put16(&fresh[4], uint16_t(id));
      put16(&fresh[2], 0);
      put16(&fresh[2], checksum(fresh));
      ASSERT_EQ(mended, fresh) << id;
    }
  }
}

// Echoes carry bytes: beyond the rate a request, or a reply, is dropped
// and counted, and a new identifier beyond the rate of new flows gets no
// socket.
TEST_F(EchoRelay, echoes_beyond_the_rate_are_dropped_and_new_sockets_beyond_the_flow_rate_refused) {
  br.rate.set({.toGuest = 64 * 1024, .fromGuest = 64 * 1024, .flows = 2});
  const Bytes big(30'000, 1);
  ping({.dst = remote, .identifier = 1, .data = big});
  ping({.dst = remote, .identifier = 1, .data = big});
  ping({.dst = remote, .identifier = 1, .data = big});
  FakeEchoSocket& s = net.lastEcho();
  EXPECT_EQ(s.sent.size(), 2u);
  EXPECT_EQ(br.drops[Drop::IcmpEchoRate], 1u);
  s.answer(0, remote);
  s.answer(1, remote);
  s.answer(1, remote);
  settle();
  EXPECT_EQ(link.frames.size(), fragmentCount(30'008) * 2);
  EXPECT_EQ(br.drops[Drop::IcmpEchoRate], 2u);
  link.frames.clear();

  ping({.dst = remote, .identifier = 2});
  ping({.dst = remote, .identifier = 3});
  EXPECT_EQ(net.echoSockets.size(), 2u);
  EXPECT_EQ(br.drops[Drop::IcmpEchoFlowRate], 1u);
  clock.advance(1s);
  ping({.dst = remote, .identifier = 3});
  EXPECT_EQ(net.echoSockets.size(), 3u);
}

}  // namespace
}  // namespace nb
