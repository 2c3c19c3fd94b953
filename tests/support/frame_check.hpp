// What every frame the gateway sends to the guest must look like, however
// hostile the input that caused it: at least the Ethernet minimum, from the
// gateway's MAC, and for IPv4 a correct header checksum, a packet that fits
// the frame and the link MTU, and (unless it is a fragment) a correct UDP,
// TCP or ICMP checksum. Returns what is wrong, or nothing.
#pragma once

#include <optional>
#include <string>

#include "packet/addressing.hpp"
#include "packet/checksum.hpp"

namespace nb::test {

inline std::optional<std::string> frameFault(ByteSpan f) {
  if (f.size() < minFrameLen) return "frame shorter than 60 bytes";
  if (!std::equal(gatewayMAC.begin(), gatewayMAC.end(), f.begin() + 6)) return "source MAC";
  uint16_t etherType = be16(f.data() + 12);
  if (etherType == etherTypeARP) return f.size() == minFrameLen ? std::nullopt
                                                                : std::optional<std::string>("ARP length");
  if (etherType != etherTypeIPv4) return "EtherType";
  ByteSpan ip = f.subspan(ethernetHeaderLen);
  if (ip[0] != 0x45) return "IPv4 version or header length";
  size_t total = be16(ip.data() + 2);
  // An echo reply mirrors a request the guest sent in one frame, which may
  // be as large as the link's largest; everything else fits the MTU.
  size_t largest = ip[9] == protoICMP ? maxGuestFrame - ethernetHeaderLen : linkMTU;
  if (total < ipv4HeaderLen || total > ip.size() || total > largest) return "IPv4 total length";
  if (checksum(ip.first(ipv4HeaderLen)) != 0) return "IPv4 header checksum";
  uint16_t flagsAndOffset = be16(ip.data() + 6);
  if (flagsAndOffset & 0x4000) return "DF set";
  bool fragment = (flagsAndOffset & 0x3fff) != 0;
  if (fragment) return std::nullopt;
  IPv4 src, dst;
  std::copy(ip.begin() + 12, ip.begin() + 16, src.begin());
  std::copy(ip.begin() + 16, ip.begin() + 20, dst.begin());
  ByteSpan seg = ip.subspan(ipv4HeaderLen, total - ipv4HeaderLen);
  switch (ip[9]) {
    case protoTCP:
      if (seg.size() < tcpHeaderLen) return "TCP too short";
      // Summed with its checksum field filled in, a correct segment comes
      // out as zero.
      if (transportChecksum(protoTCP, src, dst, seg) != 0) return "TCP checksum";
      return std::nullopt;
    case protoUDP: {
      if (seg.size() < udpHeaderLen) return "UDP too short";
      if (be16(seg.data() + 4) != seg.size()) return "UDP length";
      if (be16(seg.data() + 6) != 0 && transportChecksum(protoUDP, src, dst, seg) != 0)
        return "UDP checksum";
      return std::nullopt;
    }
    case protoICMP:
      if (seg.size() < 8) return "ICMP too short";
      if (checksum(seg) != 0) return "ICMP checksum";
      return std::nullopt;
    default:
      return "IP protocol";
  }
}

}  // namespace nb::test
