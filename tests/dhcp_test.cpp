/*
 * Checks the gateway's DHCP service on two levels. The first tests call the option walk, the log
 * texts and the reply builder directly on message bytes; the later ones feed whole guest frames to
 * a gateway and inspect the frame and log lines that come out. Messages are built as a fixed part
 * followed by options written in hex, so malformed options can be spelled out byte by byte. The
 * expectations rest on fixed offsets: options start at 240, so byte 242 of a reply is its message
 * type.
 */
#include <gtest/gtest.h>

#include "packet/checksum.hpp"
#include "services/dhcp.hpp"
#include "support/guest_rig.hpp"
#include "support/guest_service_frames.hpp"
#include "support/hex.hpp"
#include "support/refusing_host_network.hpp"

namespace nb {
namespace {

using test::DhcpFixed;
using test::dhcpAppend;
using test::dhcpAppendOption;
using test::dhcpMessage;
using test::guestDHCP;
using test::guestMAC;
using test::hexBytes;

// Appends the option bytes as given, adding no end marker and checking no lengths. Tests that want
// an end option must write ff themselves, and tests of broken options rely on nothing being
// repaired.
Bytes withOptions(std::string_view optionsHex, const DhcpFixed& fixed = {}) {
  Bytes m = dhcpMessage(fixed);
  Bytes opts = hexBytes(optionsHex);
  m.insert(m.end(), opts.begin(), opts.end());
  return m;
}

// The fixed option list of every reply, after option 53's value.
const char* const fixedOptions =
    "01 04 ff 00 00 00  03 04 0a 00 00 fe  06 04 0a 00 00 fe  36 04 0a 00 00 fe"
    "33 04 00 01 51 80  0f 05 6c 6f 63 61 6c  1c 04 0a ff ff ff  2c 04 0a 00 00 fe"
    "2e 01 08  2f 05 6c 6f 63 61 6c  ff";

// The walk returns the first option with the code and gives up at an option whose length runs past
// the message. In 37 09 01 35 01 03 the first option claims 9 bytes and 4 are left, so the valid
// type option inside them is not found. In the other order the type comes first and is still
// returned.
TEST(DhcpOptionWalk, finds_first_option_and_stops_at_malformed_ones) {
  struct Case {
    const char* what;
    const char* options;
    uint8_t code;
    bool found;
    const char* value;
  } cases[] = {
      {"plain", "35 01 03", 53, true, "03"},
      {"pads skipped", "00 00 35 01 01", 53, true, "01"},
      {"first of two counts", "35 01 01 35 01 03", 53, true, "01"},
      {"zero-length option skipped", "32 00 35 01 05", 53, true, "05"},
      {"zero-length option is empty", "32 00 35 01 05", 50, false, ""},
      {"nothing after end", "ff 35 01 01", 53, false, ""},
      {"found before an overrunning option", "35 01 03 37 09 01", 53, true, "03"},
      {"overrunning option not returned", "35 01 03 37 09 01", 55, false, ""},
      {"overrunning option hides what follows", "37 09 01 35 01 03", 53, false, ""},
      {"code byte without length byte", "35", 53, false, ""},
      {"no options at all", "", 53, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes m = withOptions(c.options);
    ByteSpan v = dhcpOption(m, c.code);
    // An empty span means either that the option is absent or that its length is zero; callers
    // cannot tell the two apart.
    EXPECT_EQ(!v.empty(), c.found);
    EXPECT_EQ(Bytes(v.begin(), v.end()), hexBytes(c.value));
  }
  // The sname and file fields are never read as options.
  Bytes m = dhcpMessage();
  // Writes a well-formed option 53 with value 3 into the start of the sname field. A type of 0
  // shows that the walk starts behind the fixed part and does not look here.
  m[44] = 53;
  m[45] = 1;
  m[46] = 3;
  EXPECT_EQ(dhcpType(m), 0);
}

// Extra value bytes are ignored, so 03 09 reads as type 3. A missing or empty option gives 0,
// which therefore stands for "no type".
TEST(DhcpOptionWalk, message_type_is_first_value_byte) {
  EXPECT_EQ(dhcpType(withOptions("35 02 03 09")), 3);
  EXPECT_EQ(dhcpType(withOptions("35 00")), 0);
  EXPECT_EQ(dhcpType(withOptions("")), 0);
}

// A value of three bytes is too short for an address and prints as a dash, as does an empty one.
// In the list a single zero byte prints as 0, so it stays distinct from an empty list.
TEST(DhcpLogTexts, option_values) {
  EXPECT_EQ(dhcpOptionIPText(hexBytes("0a 00 00 07")), "10.0.0.7");
  EXPECT_EQ(dhcpOptionIPText(hexBytes("0a 00 00")), "-");
  EXPECT_EQ(dhcpOptionIPText({}), "-");
  EXPECT_EQ(dhcpOptionListText(hexBytes("01 03 06 0f 77 fc")), "1,3,6,15,119,252");
  EXPECT_EQ(dhcpOptionListText(hexBytes("00")), "0");
  EXPECT_EQ(dhcpOptionListText({}), "-");
}

TEST(DhcpReply, fixed_layout_with_request_fields_copied) {
  // The fields get distinct non-zero values so that a byte copied from the wrong place, or not
  // copied, shows up in the comparisons below.
  DhcpFixed fixed{.xid = 0xa1b2c3d4, .flags = 0x8000, .ciaddr = {10, 0, 0, 1}};
  Bytes request = withOptions("35 01 03 37 02 01 03", fixed);
  request[3] = 2;                                         // hops
  put16(&request[8], 7);                                  // secs
  request[24] = 10;                                       // giaddr
  request[27] = 9;
  request[44] = 'h';                                      // sname
  const char file[] = "pxelinux.0-and-more";
  // The minus one leaves out the terminating zero of the literal, so just the 19 visible
  // characters are written.
  std::copy(file, file + sizeof file - 1, &request[108]);  // file
  Bytes reply = dhcpReply(request, dhcpAck);

  ASSERT_EQ(reply.size(), 303u);
  EXPECT_EQ(reply[0], 2);
  EXPECT_TRUE(std::equal(&reply[1], &reply[16], &request[1]));   // htype..ciaddr
  EXPECT_EQ(Bytes(&reply[16], &reply[24]), hexBytes("0a 00 00 01 0a 00 00 fe"));
  EXPECT_TRUE(std::equal(&reply[24], &reply[108], &request[24]));  // giaddr, chaddr, sname
  EXPECT_EQ(std::string(&reply[108], &reply[113]), "wq583");
  // Only the first five bytes of the file field are overwritten. The request's text began with
  // "pxeli", so what is left from byte 113 on is "nux.0-and-more".
  EXPECT_TRUE(std::equal(&reply[113], &reply[236], &request[113]));
  EXPECT_EQ(std::string(&reply[113], &reply[127]), "nux.0-and-more");
  EXPECT_EQ(Bytes(&reply[236], &reply[303]),
            hexBytes(std::string("63 82 53 63 35 01 05 ") + fixedOptions));
}

TEST(DhcpReply, all_zero_file_field_gets_name_then_zeros) {
  Bytes reply = dhcpReply(dhcpMessage(), dhcpOffer);
  EXPECT_EQ(std::string(&reply[108], &reply[113]), "wq583");
  EXPECT_TRUE(std::all_of(&reply[113], &reply[236], [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(reply[242], dhcpOffer);
}

// Joins the test framework to a guest rig, so each test gets its own gateway, clock and log.
struct Dhcp : ::testing::Test, test::GuestRig<test::RefusingHostNetwork> {
  // UDP data of the next frame, after checking the headers every reply has.
  Bytes replyData(const IPv4& dstIP, const MAC& dstMAC) {
    Bytes f = sent();
    // 14 bytes of Ethernet, 20 of IPv4 and 8 of UDP header come before the 303 bytes of DHCP,
    // which makes 345. A function that returns a value cannot use ASSERT, so a wrong size returns
    // no bytes, and the callers' own size checks stop the test before it indexes into them.
    EXPECT_EQ(f.size(), 345u);
    if (f.size() != 345u) return {};
    EXPECT_EQ(MAC(*Reader(f).array<6>(0)), dstMAC);
    EXPECT_EQ(MAC(*Reader(f).array<6>(6)), gatewayMAC);
    EXPECT_EQ(IPv4(*Reader(f).array<4>(26)), gatewayIP);
    EXPECT_EQ(IPv4(*Reader(f).array<4>(30)), dstIP);
    EXPECT_EQ(be16(&f[34]), 67);
    EXPECT_EQ(be16(&f[36]), 68);
    EXPECT_EQ(be16(&f[38]), 8 + 303);
    // Summing a segment together with the checksum it carries gives 0 when that checksum is right,
    // so the expected value need not be worked out here.
    EXPECT_EQ(transportChecksum(protoUDP, gatewayIP, dstIP, ByteSpan(f).subspan(34)), 0);
    return Bytes(f.begin() + 42, f.end());
  }
};

TEST_F(Dhcp, discover_answered_with_offer_and_logged) {
  feed(guestDHCP(withOptions("35 01 01 37 04 01 03 06 0f ff")));
  Bytes offer = replyData(broadcastIP, guestMAC);
  ASSERT_EQ(offer.size(), 303u);
  // The transaction id is the one the default message carries; the client needs it back to match
  // the offer to its request.
  EXPECT_EQ(be32(&offer[4]), 0x3903f326u);
  EXPECT_EQ(Bytes(&offer[240], &offer[303]), hexBytes(std::string("35 01 02 ") + fixedOptions));
  EXPECT_EQ(log.lines,
            (std::vector<std::string>{
                "DHCP OFFER 10.0.0.1 to 02:00:00:00:00:01 msg=1 ciaddr=0.0.0.0 requested=- "
                "server=- dst=255.255.255.255/02:00:00:00:00:01",
                "DHCP flags=0x0000 prl=1,3,6,15"}));
}

TEST_F(Dhcp, request_for_other_address_and_server_still_acknowledged_with_lease) {
  feed(guestDHCP(withOptions("35 01 03 32 04 0a 00 00 07 36 04 c0 00 02 01 ff")));
  Bytes ack = replyData(broadcastIP, guestMAC);
  ASSERT_EQ(ack.size(), 303u);
  EXPECT_EQ(ack[242], dhcpAck);
  EXPECT_EQ(IPv4(*Reader(ack).array<4>(16)), leaseIP);
  EXPECT_EQ(log.lines.at(0),
            "DHCP ACK 10.0.0.1 to 02:00:00:00:00:01 msg=3 ciaddr=0.0.0.0 requested=10.0.0.7 "
            "server=192.0.2.1 dst=255.255.255.255/02:00:00:00:00:01");
}

// Type 3 gets an ACK and the other types in this table get an OFFER, as does a message whose type
// cannot be read. In the last row the address option has 3 bytes, which is well-formed for the
// walk, so the type behind it is found and only the logged address becomes a dash.
TEST_F(Dhcp, reply_type_follows_request_type) {
  struct Case {
    const char* options;
    uint8_t reply;
    const char* logged;
  } cases[] = {
      {"", dhcpOffer, "DHCP OFFER 10.0.0.1 to 02:00:00:00:00:01 msg=0 ciaddr=0.0.0.0 "
                      "requested=- server=- dst=255.255.255.255/02:00:00:00:00:01"},
      {"35 02 03 09", dhcpAck, nullptr},
      {"35 01 08", dhcpOffer, nullptr},  // inform
      {"35 01 03 37 09 01", dhcpAck, "msg=3"},
      {"37 09 01 35 01 03", dhcpOffer, "msg=0"},
      {"32 03 0a 00 00 35 01 03", dhcpAck, "requested=- "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    log.lines.clear();
    feed(guestDHCP(withOptions(c.options)));
    Bytes reply = replyData(broadcastIP, guestMAC);
    ASSERT_EQ(reply.size(), 303u);
    EXPECT_EQ(reply[242], c.reply);
    ASSERT_EQ(log.lines.size(), 2u);
    // Rows without an expected text check the reply alone.
    if (c.logged) {
      EXPECT_NE(log.lines[0].find(c.logged), std::string::npos) << log.lines[0];
    }
  }
}

// `udhcpc` on SIGUSR2 and `dhclient -r` release the lease; an OFFER in
// answer made the client think the address was still its to take.
TEST_F(Dhcp, release_and_decline_get_no_reply_and_one_line_a_second) {
  struct Case {
    const char* what;
    const char* options;
    DhcpFixed fixed;
    Drop counted;
    const char* logged;
  } cases[] = {
      {"release of the lease", "35 01 07 36 04 0a 00 00 fe ff", {.ciaddr = leaseIP}, Drop::DhcpRelease,
       "DHCP RELEASE from 02:00:00:00:00:01 ciaddr=10.0.0.1 requested=-: not answered"},
      {"decline of an address found in use", "35 01 04 32 04 0a 00 00 01 ff", {}, Drop::DhcpDecline,
       "DHCP DECLINE from 02:00:00:00:00:01 ciaddr=0.0.0.0 requested=10.0.0.1: not answered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log.lines.clear();
    // The first of three messages is logged and two are held back, to be reported after a second
    // has passed. The decline row begins at the very time the last release was logged and still
    // gets its line at once, so the two types do not share a limit.
    for (int i = 0; i < 3; ++i) feed(guestDHCP(withOptions(c.options, c.fixed), guestMAC, c.fixed.ciaddr));
    EXPECT_TRUE(nothingSent());
    EXPECT_EQ(br.drops[c.counted], 3u);
    EXPECT_EQ(log.lines, std::vector<std::string>{c.logged});
    clock.advance(1s);
    feed(guestDHCP(withOptions(c.options, c.fixed), guestMAC, c.fixed.ciaddr));
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[1], std::string(c.logged) + " (2 more since the last report)");
  }
  // The client that asks again afterwards is served as before.
  feed(guestDHCP(withOptions("35 01 01 ff")));
  // The checked access makes an empty result fail the test by an exception instead of reading past
  // the end.
  EXPECT_EQ(replyData(broadcastIP, guestMAC).at(242), dhcpOffer);
}

TEST_F(Dhcp, empty_option_area_logs_dashes) {
  feed(guestDHCP(dhcpMessage()));
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[1], "DHCP flags=0x0000 prl=-");
}

TEST_F(Dhcp, destination_follows_ciaddr_and_broadcast_flag) {
  // The replies and the log must use this address from the frame header, and a source that differs
  // from the one inside the message proves which of the two was taken.
  const MAC frameSource{0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};  // differs from chaddr
  struct Case {
    // The broadcast flag outranks the client address: with it set, both the IP and the MAC are
    // broadcast even when ciaddr is the lease. Without it the frame goes to the sender's MAC, and
    // the IP is the lease if ciaddr holds it, otherwise broadcast.
    IPv4 ciaddr;
    uint16_t flags;
    IPv4 ip;
    MAC mac;
    const char* logged;
  } cases[] = {
      {zeroIP, 0x0000, broadcastIP, frameSource, "dst=255.255.255.255/02:aa:bb:cc:dd:ee"},
      {zeroIP, 0x8000, broadcastIP, broadcastMAC, "dst=255.255.255.255/ff:ff:ff:ff:ff:ff"},
      {leaseIP, 0x0000, leaseIP, frameSource, "dst=10.0.0.1/02:aa:bb:cc:dd:ee"},
      {leaseIP, 0x8000, broadcastIP, broadcastMAC, "dst=255.255.255.255/ff:ff:ff:ff:ff:ff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    log.lines.clear();
    Bytes request = withOptions("35 01 03", {.flags = c.flags, .ciaddr = c.ciaddr});
    feed(guestDHCP(request, frameSource, c.ciaddr));
    Bytes reply = replyData(c.ip, c.mac);
    ASSERT_EQ(reply.size(), 303u);
    EXPECT_EQ(dhcpFlags(reply), c.flags);
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_NE(log.lines[0].find(std::string("to 02:aa:bb:cc:dd:ee ")), std::string::npos);
    EXPECT_NE(log.lines[0].find(c.logged), std::string::npos) << log.lines[0];
    char flags[32];
    std::snprintf(flags, sizeof flags, "DHCP flags=0x%04x prl=-", c.flags);
    EXPECT_EQ(log.lines[1], flags);
  }
}

TEST_F(Dhcp, short_message_and_bad_cookie_dropped_silently) {
  // The fixed part including the cookie is 240 bytes, so removing one byte gives the longest
  // message that is still too short.
  Bytes short239 = dhcpMessage();
  short239.pop_back();
  feed(guestDHCP(short239));
  Bytes badCookie = withOptions("35 01 01");
  // The last cookie byte should be 0x63, which is 99, so this is off by one in a single byte. The
  // length is fine, and the message is counted under the cookie reason instead.
  badCookie[239] = 98;
  feed(guestDHCP(badCookie));
  EXPECT_TRUE(nothingSent());
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(br.drops[Drop::DhcpTooShort], 1u);
  EXPECT_EQ(br.drops[Drop::DhcpBadCookie], 1u);
}

TEST_F(Dhcp, any_op_htype_and_hlen_answered) {
  // The op value 2 is the one replies carry, yet the message is answered like a request. The
  // hardware type and length are not checked either; they come back in the reply as they were
  // sent.
  Bytes m = withOptions("35 01 01");
  m[0] = 2;
  m[1] = 6;
  m[2] = 16;
  feed(guestDHCP(m));
  Bytes reply = replyData(broadcastIP, guestMAC);
  ASSERT_EQ(reply.size(), 303u);
  EXPECT_EQ(reply[1], 6);
  EXPECT_EQ(reply[2], 16);
}

}  // namespace
}  // namespace nb
