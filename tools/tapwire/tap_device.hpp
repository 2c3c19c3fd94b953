// Creation of the TAP device, optionally inside another network namespace.
#pragma once

#include <optional>
#include <string>

#include "packet/bytes.hpp"

namespace tapwire {

struct TapConfig {
  std::string name;
  std::optional<nb::MAC> mac;  // empty: keep the kernel's random address
  std::string netns;           // empty: the current namespace
  int mtu = 0;
  bool offload = true;  // checksum and TCP segmentation offload (offload.hpp)
};

struct TapDevice {
  int fd = -1;        // non-blocking; one read or write is one frame
  std::string error;  // set when fd is -1
};

// Creates the TAP (IFF_TAP | IFF_NO_PI; with offloads also IFF_VNET_HDR, so
// every frame carries a virtio header both ways), sets its MAC and MTU and
// brings it up. With a namespace, the calling thread enters it for the
// creation and returns to its own namespace before this returns; call it
// before any other thread exists.
TapDevice openTap(const TapConfig& config);

}  // namespace tapwire
