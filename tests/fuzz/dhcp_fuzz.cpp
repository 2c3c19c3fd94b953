// The DHCP option walk and reply builder on arbitrary messages (the UDP
// data of a guest's DHCP packet). The walk must stay inside the message and
// find only what is really there; a reply, when one is made, must carry
// the fixed configuration whatever the request held.
#include <algorithm>
#include <cstring>

#include "fuzz/fuzz_input.hpp"
#include "packet/addressing.hpp"
#include "services/dhcp.hpp"

namespace {

using namespace nb;

void checkOption(ByteSpan msg, uint8_t code) {
  ByteSpan v = dhcpOption(msg, code);
  if (v.empty()) return;
  // Pad and end carry no value and are never returned.
  FUZZ_CHECK(code != 0 && code != 255);
  FUZZ_CHECK(v.data() >= msg.data() + dhcpFixedLen + 2);
  FUZZ_CHECK(v.data() + v.size() <= msg.data() + msg.size());
  // The value sits behind its code and length bytes.
  FUZZ_CHECK(v.data()[-2] == code);
  FUZZ_CHECK(v.data()[-1] == v.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteSpan msg(data, size);
  // The options we read, pad and end, and whatever codes the message
  // itself holds where options begin.
  for (uint8_t code : {0, 1, 50, 53, 54, 55, 255}) checkOption(msg, code);
  for (size_t at = dhcpFixedLen; at < std::min<size_t>(size, dhcpFixedLen + 16); ++at) {
    checkOption(msg, data[at]);
  }

  uint8_t type = dhcpType(msg);
  ByteSpan typeValue = dhcpOption(msg, dhcpOptMessageType);
  FUZZ_CHECK(type == (typeValue.empty() ? 0 : typeValue[0]));
  (void)dhcpOptionIPText(dhcpOption(msg, dhcpOptRequestedIP));
  (void)dhcpOptionListText(dhcpOption(msg, dhcpOptParameterList));
  IPv4 to = dhcpReplyIP(msg);
  FUZZ_CHECK(size >= 16 || to == broadcastIP);

  if (size < dhcpFixedLen) return 0;
  uint8_t replyType = type == dhcpRequest ? dhcpAck : dhcpOffer;
  Bytes reply = dhcpReply(msg, replyType);
  FUZZ_CHECK(reply.size() == dhcpReplyLen);
  FUZZ_CHECK(reply[0] == 2);
  // Transaction id, flags and client address come back as sent.
  FUZZ_CHECK(std::memcmp(reply.data() + 4, data + 4, 8) == 0);
  FUZZ_CHECK(std::memcmp(reply.data() + 28, data + 28, 16) == 0);
  FUZZ_CHECK(std::memcmp(reply.data() + 16, leaseIP.data(), 4) == 0);
  // Our own reply walks cleanly to the values we put in.
  ByteSpan t = dhcpOption(reply, dhcpOptMessageType);
  FUZZ_CHECK(t.size() == 1 && t[0] == replyType);
  ByteSpan server = dhcpOption(reply, dhcpOptServerID);
  FUZZ_CHECK(server.size() == 4 && std::memcmp(server.data(), gatewayIP.data(), 4) == 0);
  FUZZ_CHECK(reply.back() == 255);
  return 0;
}
