// Parsing of guest IPv4 frames.
#pragma once

#include <optional>

#include "packet/bytes.hpp"
#include "packet/drops.hpp"

namespace nb {

// The parsed view of one guest IPv4 frame. The payload refers to the frame
// (or to a reassembly buffer) and is valid only while the frame is being
// handled; whatever outlives the handler is copied.
struct ipv4Packet {
  MAC srcMAC{};
  MAC dstMAC{};
  IPv4 srcIP{};
  IPv4 dstIP{};
  uint8_t proto = 0;
  uint16_t id = 0;
  uint16_t fragmentOffset = 0;  // in bytes
  bool moreFragments = false;
  ByteSpan payload;

  bool isFragment() const { return moreFragments || fragmentOffset != 0; }
};

// Checks the Ethernet and IPv4 headers of a frame and returns its packet,
// or nothing with the reason in `why`.
std::optional<ipv4Packet> parseIPv4(ByteSpan frame, Drop* why = nullptr);

}  // namespace nb
