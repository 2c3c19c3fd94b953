// Guests on scripted stacks (guest_stack.hpp) with fake hosts that accept
// every dial and a manual clock: the setting of tests that run whole
// transfers through the TCP relay and watch a guest's bounds and rates.
// `Rig` is OneStack for one guest, or GatewayRig under tests that hold
// several guests of their own.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "support/fake_host_network.hpp"
#include "support/guest_rig.hpp"
#include "support/guest_stack.hpp"
#include "support/tcp_relay_rig.hpp"

namespace nb::test {

constexpr uint16_t firstServerPort = 8000;

// A guest's TCP in either format: with options it offers what a kernel
// does (MSS 1460, window scale 7) and a 4 MiB receive buffer.
inline GuestTcpKnobs knobsFor(bool options) {
  GuestTcpKnobs k;
  if (options) {
    k.windowScale = 7;
    k.window = 4 << 20;
  }
  return k;
}

// One guest with the scripted stack as its link.
struct OneStack : GuestRig<FakeHostNetwork, CaptureLog, GuestStack> {
  GuestStack& guest = link;
};

template <class Rig>
class GuestStackRig : public ::testing::Test, public Rig {
 protected:
  GuestStackRig() { this->net.autoAccept = true; }

  // Lets `d` of guest time pass in steps, the loop running between.
  void pass(Duration d, Duration step = 50ms) {
    for (Duration t{}; t < d; t += step) this->advance(step);
  }

  // `count` connections from `stack`, each to its own server port, through
  // the handshake.
  std::vector<GuestTcp*> connect(GuestStack& stack, size_t count, GuestTcpKnobs knobs) {
    std::vector<GuestTcp*> out;
    for (size_t i = 0; i < count; ++i)
      out.push_back(&stack.connect(server, uint16_t(firstServerPort + out.size()), knobs));
    this->settle();
    for (GuestTcp* c : out) EXPECT_TRUE(c->established());
    return out;
  }
  FakeConnection& hostOf(size_t i) { return *this->net.connections.at(i); }
};

}  // namespace nb::test
