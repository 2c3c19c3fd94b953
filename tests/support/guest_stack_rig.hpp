// Guests on scripted stacks (guest_stack.hpp) with fake hosts that accept
// every dial and a manual clock: the setting of tests that run whole
// transfers through the TCP relay and watch a guest's bounds and rates.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <vector>

#include "support/capture_log.hpp"
#include "support/fake_host_network.hpp"
#include "support/fake_resolver.hpp"
#include "support/guest_stack.hpp"
#include "support/manual_clock.hpp"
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

class GuestStackRig : public ::testing::Test {
 protected:
  GuestStackRig() { net.autoAccept = true; }

  void settle() {
    for (int i = 0; i < 1'000'000; ++i) {
      io.restart();
      if (io.poll() == 0) return;
    }
    FAIL() << "the loop never went quiet";
  }
  // Lets `d` of guest time pass in steps, the loop running between.
  void pass(Duration d, Duration step = 50ms) {
    for (Duration t{}; t < d; t += step) {
      clock.advance(step);
      settle();
    }
  }

  // `count` connections from `stack`, each to its own server port, through
  // the handshake.
  std::vector<GuestTcp*> connect(GuestStack& stack, size_t count, GuestTcpKnobs knobs) {
    std::vector<GuestTcp*> out;
    for (size_t i = 0; i < count; ++i)
      out.push_back(&stack.connect(server, uint16_t(firstServerPort + out.size()), knobs));
    settle();
    for (GuestTcp* c : out) EXPECT_TRUE(c->established());
    return out;
  }
  FakeConnection& hostOf(size_t i) { return *net.connections.at(i); }

  boost::asio::io_context io;
  ManualClock clock;
  FakeHostNetwork net{io};
  FakeResolver resolver;
  CaptureLog log;
};

}  // namespace nb::test
