// The reader of the kernel's address list: which addresses of an rtnetlink
// dump are the host's, where the dump ends or fails, and datagrams that
// are cut short or carry what is not ours to read.
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "host/destination_netlink.hpp"

namespace nb {
namespace {

// Builds netlink datagrams byte by byte and checks what readAddressDump makes of them, with no
// socket and no kernel involved. The small builders nest: append lays down raw structs, message
// wraps a body in a netlink header, newAddress, done and error make the bodies, and joined strings
// whole messages into one datagram. The tests pass the result with this sequence number, which the
// builders also use by default, so a message counts as another dump's only where a case passes a
// different one.
constexpr uint32_t dumpSeq = 7;

// Copies the object's bytes as they lie in memory, so T must be trivially copyable; numbers land
// in host byte order, which netlink headers use.
template <class T>
void append(Bytes& out, const T& v) {
  size_t at = out.size();
  out.resize(at + sizeof v);
  std::memcpy(out.data() + at, &v, sizeof v);
}

// Rounds the size up to netlink's 4-byte alignment: 5 becomes 8, while 8 stays 8.
void pad(Bytes& out) { out.resize((out.size() + 3) & ~size_t(3)); }

struct Attribute {
  uint16_t type;
  IPv4 ip;
};

// One netlink message of `type` with `body` behind its header.
Bytes message(uint16_t type, const Bytes& body, uint32_t seq = dumpSeq) {
  Bytes out;
  nlmsghdr h{};
  // The length is taken before padding, because netlink counts header and body but not the filler
  // up to the next message.
  h.nlmsg_len = uint32_t(NLMSG_HDRLEN + body.size());
  h.nlmsg_type = type;
  h.nlmsg_flags = NLM_F_MULTI;
  h.nlmsg_seq = seq;
  append(out, h);
  out.insert(out.end(), body.begin(), body.end());
  pad(out);
  return out;
}

Bytes newAddress(std::vector<Attribute> attributes, uint8_t family = AF_INET,
                 uint32_t seq = dumpSeq) {
  Bytes body;
  ifaddrmsg a{};
  a.ifa_family = family;
  a.ifa_prefixlen = 24;
  a.ifa_index = 2;
  append(body, a);
  for (const Attribute& attr : attributes) {
    rtattr r{};
    // The 4 is the size of an IPv4 address, giving a length of 8 with the header; being a multiple
    // of 4, it lets the next attribute follow without padding.
    r.rta_len = uint16_t(sizeof(rtattr) + 4);
    r.rta_type = attr.type;
    append(body, r);
    append(body, attr.ip);
  }
  return message(RTM_NEWADDR, body, seq);
}

Bytes done(uint32_t seq = dumpSeq) { return message(NLMSG_DONE, Bytes(4, 0), seq); }

// The kernel sends the errno negated, followed by the header of the request it answers; zero in
// that place is an acknowledgement.
Bytes error(int errnoValue) {
  Bytes body;
  append(body, int32_t(-errnoValue));
  nlmsghdr original{};
  append(body, original);
  return message(NLMSG_ERROR, body);
}

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(AddressDump, request_asks_the_kernel_for_every_ipv4_address) {
  Bytes request = addressDumpRequest(dumpSeq);
  // Must stop the test on a mismatch, since the copies below read that many bytes from the
  // request.
  ASSERT_EQ(request.size(), NLMSG_LENGTH(sizeof(ifaddrmsg)));
  nlmsghdr h;
  std::memcpy(&h, request.data(), sizeof h);
  EXPECT_EQ(h.nlmsg_len, request.size());
  EXPECT_EQ(h.nlmsg_type, RTM_GETADDR);
  EXPECT_EQ(h.nlmsg_flags, NLM_F_REQUEST | NLM_F_DUMP);
  EXPECT_EQ(h.nlmsg_seq, dumpSeq);
  ifaddrmsg a;
  std::memcpy(&a, request.data() + NLMSG_HDRLEN, sizeof a);
  EXPECT_EQ(a.ifa_family, AF_INET);
}

TEST(AddressDump, reads_the_hosts_addresses_and_where_the_dump_ends) {
  const IPv4 lan{192, 0, 2, 1}, lanBroadcast{192, 0, 2, 255}, tunnel{198, 51, 100, 3},
      tunnelPeer{198, 51, 100, 4};
  struct Case {
    std::string name;
    Bytes datagram;
    std::vector<IPv4> addresses;
    bool done;
    int error;
  } cases[] = {
      {"a LAN address with its broadcast",
       newAddress({{IFA_ADDRESS, lan}, {IFA_LOCAL, lan}, {IFA_BROADCAST, lanBroadcast}}),
       {lan, lanBroadcast}, false, 0},
      {"point-to-point: the local end, not the peer",
       newAddress({{IFA_ADDRESS, tunnelPeer}, {IFA_LOCAL, tunnel}}), {tunnel}, false, 0},
      {"an address alone", newAddress({{IFA_ADDRESS, lan}}), {lan}, false, 0},
      {"several messages, then the end",
       joined({newAddress({{IFA_LOCAL, lan}}), newAddress({{IFA_LOCAL, tunnel}}), done()}),
       {lan, tunnel}, true, 0},
      {"the end alone", done(), {}, true, 0},
      {"IPv6 passed over", newAddress({{IFA_ADDRESS, lan}}, AF_INET6), {}, false, 0},
      {"another dump's answer passed over",
       joined({newAddress({{IFA_LOCAL, lan}}, AF_INET, dumpSeq - 1), done(dumpSeq - 1)}), {},
       false, 0},
      {"refused by the kernel", error(EPERM), {}, false, EPERM},
      {"an acknowledgement is no error", error(0), {}, false, 0},
      {"other attributes passed over", newAddress({{IFA_LABEL, {'l', 'o', 0, 0}}, {IFA_LOCAL, lan}}),
       {lan}, false, 0},
  };
  for (const Case& c : cases) {
    std::vector<IPv4> found;
    AddressDumpProgress progress = readAddressDump(c.datagram, dumpSeq, found);
    EXPECT_EQ(found, c.addresses) << c.name;
    EXPECT_EQ(progress.done, c.done) << c.name;
    EXPECT_EQ(progress.error, c.error) << c.name;
  }
}

TEST(AddressDump, datagram_cut_short_anywhere_reads_nothing_beyond_its_end) {
  Bytes whole = joined({newAddress({{IFA_LOCAL, {192, 0, 2, 1}}, {IFA_BROADCAST, {192, 0, 2, 255}}}),
                        done()});
  // The address message fills bytes 0 to 39 and the end message 40 to 59, so no prefix holds a
  // complete end. From 40 bytes on, both addresses may rightly be found, hence the upper bound
  // instead of an exact count.
  for (size_t len = 0; len < whole.size(); ++len) {
    std::vector<IPv4> found;
    AddressDumpProgress progress = readAddressDump(ByteSpan(whole.data(), len), dumpSeq, found);
    EXPECT_FALSE(progress.done) << len;
    EXPECT_LE(found.size(), 2u) << len;
  }
  // Lengths that lie: a message longer than the datagram, an attribute
  // longer than its message, an attribute shorter than its own header.
  Bytes longMessage = newAddress({{IFA_LOCAL, {192, 0, 2, 1}}});
  // The message is 32 bytes long and now claims 132; the length is the header's first field, so
  // the copy goes to the very start.
  uint32_t tooLong = uint32_t(longMessage.size() + 100);
  std::memcpy(longMessage.data(), &tooLong, sizeof tooLong);
  Bytes longAttribute = newAddress({{IFA_LOCAL, {192, 0, 2, 1}}});
  uint16_t attributeLen = 200;
  // Skips the 16-byte message header and the 8-byte address header to reach the attribute's length
  // field at byte 24. It claims 200 bytes where 8 remain.
  std::memcpy(longAttribute.data() + NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifaddrmsg)), &attributeLen,
              sizeof attributeLen);
  Bytes shortAttribute = longAttribute;
  // Less than the 4 bytes of an attribute header, so a reader stepping by this length would land
  // inside the same attribute.
  attributeLen = 2;
  std::memcpy(shortAttribute.data() + NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifaddrmsg)), &attributeLen,
              sizeof attributeLen);
  for (const Bytes& lying : {longMessage, longAttribute, shortAttribute}) {
    std::vector<IPv4> found;
    EXPECT_FALSE(readAddressDump(lying, dumpSeq, found).done);
    // The address bytes themselves are intact in all three, yet an address under a false length
    // must not be reported.
    EXPECT_TRUE(found.empty());
  }
}

}  // namespace
}  // namespace nb
