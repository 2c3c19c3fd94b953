// The key of a relayed flow: the guest's address and port and the remote
// address and port it talks to. TCP and UDP keep separate tables, so one
// key can name a flow of each.
#pragma once

#include <functional>
#include <string>

#include "packet/bytes.hpp"

namespace nb {

struct FlowKey {
  IPv4 guestIP{};
  uint16_t guestPort = 0;
  IPv4 remoteIP{};
  uint16_t remotePort = 0;

  bool operator==(const FlowKey&) const = default;
  // "10.0.0.1:999>192.0.2.7:80"
  std::string text() const {
    return ipText(guestIP) + ":" + std::to_string(guestPort) + ">" + ipText(remoteIP) + ":" +
           std::to_string(remotePort);
  }
};

struct FlowKeyHash {
  size_t operator()(const FlowKey& k) const {
    uint64_t a = uint64_t(ipToU32(k.guestIP)) << 16 | k.guestPort;
    uint64_t b = uint64_t(ipToU32(k.remoteIP)) << 16 | k.remotePort;
    // A 64-bit mix, so that flows differing only in a port spread over the
    // buckets.
    uint64_t h = a * 0x9E3779B97F4A7C15ull ^ (b + 0x632BE59BD9B4E019ull + (a << 6) + (a >> 2));
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
    return size_t(h);
  }
};

}  // namespace nb
