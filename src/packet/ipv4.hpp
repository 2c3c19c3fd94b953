// Parsing of guest IPv4 frames.
#pragma once

#include <optional>

#include "packet/bytes.hpp"
#include "packet/drops.hpp"

namespace nb {

// The parsed view of one guest IPv4 frame. The payload refers to the frame
// (or to a reassembly buffer) and is valid only while the frame is being
// handled; whatever outlives the handler is copied.
struct Ipv4Packet {
  MAC srcMAC{};
  MAC dstMAC{};
  IPv4 srcIP{};
  IPv4 dstIP{};
  uint8_t proto = 0;
  uint16_t id = 0;
  // Hops the guest allows the packet (of the first fragment, once joined).
  uint8_t ttl = 0;
  uint16_t fragmentOffset = 0;  // in bytes
  bool moreFragments = false;
  ByteSpan payload;
  // The largest guest frame the packet arrived in, counted from the
  // Ethernet header to the end of the IPv4 packet (padding left out), and
  // whether it arrived in fragments. A reply sized by the request keeps to
  // frames the guest's card has shown it takes.
  size_t largestFrame = 0;
  bool reassembled = false;

  bool isFragment() const { return moreFragments || fragmentOffset != 0; }
};

// Checks the Ethernet and IPv4 headers of a frame and returns its packet,
// or nothing with the reason in `why`.
std::optional<Ipv4Packet> parseIPv4(ByteSpan frame, Drop* why = nullptr);

}  // namespace nb
