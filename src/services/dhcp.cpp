/*
 * Answers a guest's DHCP messages with one fixed configuration, written over a copy of the guest's
 * own fixed header. The handler checks length and cookie first, because later reads of fixed
 * fields rely on those 240 bytes being there. It then turns aside RELEASE and DECLINE, builds the
 * reply, derives the destination IP and MAC from the request, sends, and only then asks the
 * limiter whether to log. Nothing is remembered between messages, so a repeated request gets the
 * same configuration again.
 */
#include "services/dhcp.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "port/guest_port.hpp"
#include "packet/addressing.hpp"
#include "packet/builders.hpp"

namespace nb {
namespace {

// Byte offsets into the fixed BOOTP part. The file field runs from 108 up to the cookie at 236, so
// a boot file name has 128 bytes of room.
constexpr size_t flagsAt = 10;
constexpr size_t ciaddrAt = 12;
constexpr size_t yiaddrAt = 16;
constexpr size_t siaddrAt = 20;
constexpr size_t fileAt = 108;
constexpr size_t cookieAt = 236;
constexpr uint8_t magicCookie[4] = {99, 130, 83, 99};
constexpr uint16_t broadcastFlag = 0x8000;
constexpr uint8_t bootReply = 2;

constexpr uint8_t optPad = 0;
constexpr uint8_t optEnd = 255;
constexpr uint8_t optSubnetMask = 1;
constexpr uint8_t optRouter = 3;
constexpr uint8_t optDNSServer = 6;
constexpr uint8_t optDomainName = 15;
constexpr uint8_t optBroadcastAddress = 28;
constexpr uint8_t optNetBIOSNameServer = 44;
constexpr uint8_t optNetBIOSNodeType = 46;
constexpr uint8_t optNetBIOSScope = 47;
constexpr uint8_t optLeaseTime = 51;
constexpr uint8_t netBIOSHybridNode = 8;

// The guest's boot loader finds its image by this name in the file field.
constexpr std::string_view bootFileName = "wq583";
constexpr std::string_view domainName = "local";

ByteSpan bytesOf(std::string_view s) {
  return ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Appends options to a reply under construction.
class OptionWriter {
 public:
  // The buffer is neither grown nor checked here: `out` must already have room from `at` on for
  // all that will be appended.
  OptionWriter(Bytes& out, size_t at) : out_(out), at_(at) {}
  void dhcpOpt(uint8_t code, ByteSpan value) {
    out_[at_] = code;
    // The length field is a single byte, so a value may hold at most 255 bytes.
    out_[at_ + 1] = uint8_t(value.size());
    std::memcpy(out_.data() + at_ + 2, value.data(), value.size());
    at_ += 2 + value.size();
  }
  void end() { out_[at_++] = optEnd; }
  size_t size() const { return at_; }

 private:
  Bytes& out_;
  size_t at_;
};

}  // namespace

// Walks code, length, value triples from offset 240. With the bytes 53, 1, 3 there, a search for
// 53 returns the one byte 3, while a search for another code goes on at 243. The result is a view
// into `message`, valid only as long as its bytes are.
ByteSpan dhcpOption(ByteSpan message, uint8_t code) {
  Reader r(message);
  size_t at = dhcpFixedLen;
  while (at < r.size()) {
    uint8_t c = *r.u8(at);
    if (c == optPad) {
      // A pad is a lone byte without a length; reading one would take the next option's code for a
      // length.
      ++at;
      continue;
    }
    if (c == optEnd) return {};
    auto len = r.u8(at + 1);
    if (!len) return {};
    // A value that runs past the end ends the walk even when it is the
    // wanted option.
    auto value = r.slice(at + 2, *len);
    if (!value) return {};
    if (c == code) return *value;
    at += 2 + *len;
  }
  return {};
}

uint8_t dhcpType(ByteSpan message) {
  ByteSpan v = dhcpOption(message, dhcpOptMessageType);
  return v.empty() ? 0 : v[0];
}

uint16_t dhcpFlags(ByteSpan message) { return Reader(message).u16(flagsAt).value_or(0); }

bool dhcpBroadcast(ByteSpan message) { return (dhcpFlags(message) & broadcastFlag) != 0; }

IPv4 dhcpReplyIP(ByteSpan message) {
  // A client without an address yet sends ciaddr zero and cannot be reached by unicast IP, so the
  // reply is broadcast even if the flag is clear. A renewing client with ciaddr set and no flag is
  // answered at that address.
  IPv4 ciaddr = Reader(message).array<4>(ciaddrAt).value_or(zeroIP);
  if (ciaddr == zeroIP || dhcpBroadcast(message)) return broadcastIP;
  return ciaddr;
}

MAC dhcpReplyMAC(const Ipv4Packet& packet, ByteSpan message) {
  // Only the flag decides here, not ciaddr: a guest with ciaddr zero and no flag gets a broadcast
  // IP address inside a frame sent to its own card.
  return dhcpBroadcast(message) ? broadcastMAC : packet.srcMAC;
}

std::string dhcpOptionIPText(ByteSpan value) {
  if (value.size() != sizeof(IPv4)) return "-";
  IPv4 ip;
  std::copy(value.begin(), value.end(), ip.begin());
  return ipText(ip);
}

std::string dhcpOptionListText(ByteSpan value) {
  if (value.empty()) return "-";
  std::string out;
  for (uint8_t code : value) {
    if (!out.empty()) out.push_back(',');
    out += std::to_string(code);
  }
  return out;
}

Bytes dhcpReply(ByteSpan request, uint8_t type) {
  Bytes reply(dhcpReplyLen, 0);
  // Copying the request's fixed part carries over the transaction id, flags and client hardware
  // address, by which the client recognises its reply. The guest's options lie beyond these 240
  // bytes and are not copied.
  std::memcpy(reply.data(), request.data(), std::min(request.size(), dhcpFixedLen));
  reply[0] = bootReply;
  std::memcpy(reply.data() + yiaddrAt, leaseIP.data(), 4);
  std::memcpy(reply.data() + siaddrAt, gatewayIP.data(), 4);
  // Only the name's own bytes are written: the rest of the request's file
  // field stays as it came.
  std::memcpy(reply.data() + fileAt, bootFileName.data(), bootFileName.size());
  std::memcpy(reply.data() + cookieAt, magicCookie, 4);

  uint8_t leaseTime[4];
  put32(leaseTime, dhcpLeaseSeconds);
  // The options must fill dhcpReplyLen exactly. Each takes its value plus 2 bytes: two of 3 bytes,
  // seven of 6 and two of 7 (the name "local") make 62, and the end byte 63, so 240 + 63 = 303.
  // Adding an option or changing the domain name means changing that constant too.
  OptionWriter opts(reply, dhcpFixedLen);
  opts.dhcpOpt(dhcpOptMessageType, ByteSpan(&type, 1));
  opts.dhcpOpt(optSubnetMask, subnetMask);
  opts.dhcpOpt(optRouter, gatewayIP);
  opts.dhcpOpt(optDNSServer, gatewayIP);
  opts.dhcpOpt(dhcpOptServerID, gatewayIP);
  opts.dhcpOpt(optLeaseTime, leaseTime);
  opts.dhcpOpt(optDomainName, bytesOf(domainName));
  opts.dhcpOpt(optBroadcastAddress, subnetBroadcastIP);
  opts.dhcpOpt(optNetBIOSNameServer, gatewayIP);
  opts.dhcpOpt(optNetBIOSNodeType, ByteSpan(&netBIOSHybridNode, 1));
  opts.dhcpOpt(optNetBIOSScope, bytesOf(domainName));
  opts.end();
  return reply;
}

// A guest may send these without end, so the line is said at most once a
// second per kind.
void DhcpServer::noteUnanswered(const Ipv4Packet& packet, ByteSpan message) {
  bool release = dhcpType(message) == dhcpRelease;
  Drop kind = release ? Drop::DhcpRelease : Drop::DhcpDecline;
  // Counted before the limiter is asked, so the drop count includes messages whose log line is
  // held back.
  guest_.drops.count(kind);
  uint64_t heldBack = 0;
  if (!guest_.logLimiter().allow(kind, &heldBack)) return;
  IPv4 ciaddr = *Reader(message).array<4>(ciaddrAt);
  ByteSpan requested = dhcpOption(message, dhcpOptRequestedIP);
  guest_.log.printf("DHCP %s from %s ciaddr=%s requested=%s: not answered%s", release ? "RELEASE" : "DECLINE",
             macText(packet.srcMAC).c_str(), ipText(ciaddr).c_str(),
             dhcpOptionIPText(requested).c_str(), heldBackNote(heldBack).c_str());
}

void DhcpServer::handle(const Ipv4Packet& packet, ByteSpan data) {
  Reader r(data);
  // This check must stay first: the cookie comparison and the dereferenced ciaddr reads, here and
  // in noteUnanswered, have no other bounds check.
  if (!r.has(0, dhcpFixedLen)) return guest_.drops.count(Drop::DhcpTooShort);
  if (!std::equal(magicCookie, magicCookie + 4, data.begin() + cookieAt)) {
    return guest_.drops.count(Drop::DhcpBadCookie);
  }

  uint8_t requestType = dhcpType(data);
  if (requestType == dhcpRelease || requestType == dhcpDecline) return noteUnanswered(packet, data);
  // Only type 3 is acknowledged. Other types that get this far, and a message without option 53
  // (type 0), are answered with an OFFER.
  uint8_t replyType = requestType == dhcpRequest ? dhcpAck : dhcpOffer;
  // Read for the log only: whatever address or server the guest asks for,
  // it gets the one lease there is.
  ByteSpan requested = dhcpOption(data, dhcpOptRequestedIP);
  ByteSpan server = dhcpOption(data, dhcpOptServerID);
  ByteSpan paramList = dhcpOption(data, dhcpOptParameterList);

  Bytes reply = dhcpReply(data, replyType);
  IPv4 dstIP = dhcpReplyIP(data);
  MAC dstMAC = dhcpReplyMAC(packet, data);
  guest_.sendFrame(udpFrameLen(reply.size()), [&](MutableByteSpan room) {
    return writeUdpFrame(room, dstMAC, gatewayIP, dstIP, dhcpServerPort, dhcpClientPort, reply);
  });

  // The limiter governs the log lines only; the reply has already been handed to sendFrame.
  auto note = guest_.logLimiter().mayWrite(LogKind::Dhcp);
  if (!note) return;
  IPv4 ciaddr = *r.array<4>(ciaddrAt);
  guest_.log.printf("DHCP %s %s to %s msg=%d ciaddr=%s requested=%s server=%s dst=%s/%s%s",
             replyType == dhcpAck ? "ACK" : "OFFER", ipText(leaseIP).c_str(),
             macText(packet.srcMAC).c_str(), requestType, ipText(ciaddr).c_str(),
             dhcpOptionIPText(requested).c_str(), dhcpOptionIPText(server).c_str(),
             ipText(dstIP).c_str(), macText(dstMAC).c_str(), note->c_str());
  guest_.log.printf("DHCP flags=0x%04x prl=%s", dhcpFlags(data), dhcpOptionListText(paramList).c_str());
}

}  // namespace nb
