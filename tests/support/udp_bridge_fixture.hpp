// A whole bridge whose host UDP sockets are FakeUdpSockets: frames in
// through handleEthernet, frames out into a FakeLink, time from a
// ManualClock.
#pragma once

#include <boost/asio/io_context.hpp>

#include "guest/guest.hpp"
#include "support/capture_log.hpp"
#include "support/fake_link.hpp"
#include "support/fake_resolver.hpp"
#include "support/fake_udp_network.hpp"
#include "support/manual_clock.hpp"
#include "support/received_frames.hpp"

namespace nb::test {

struct UdpBridgeFixture {
  UdpBridgeFixture() { br.attachLink(&link); }
  ~UdpBridgeFixture() { br.attachLink(nullptr); }

  void feed(ByteSpan frame) { br.handleEthernet(frame); }
  // Runs every handler that is ready, as the loop would between frames.
  void poll() {
    io.restart();
    io.poll();
  }

  boost::asio::io_context io;
  ManualClock clock;
  FakeUdpNetwork net{io};
  FakeResolver resolver;
  CaptureLog log;
  FakeLink link;
  Guest br{io, clock, net, resolver, log};
};

}  // namespace nb::test
