// A whole bridge with every edge faked: frames in through handleEthernet,
// frames out into a FakeLink, time from a ManualClock, names from a
// FakeResolver, and a host network that refuses every socket.
#pragma once

#include <boost/asio/io_context.hpp>

#include "guest/guest.hpp"
#include "support/capture_log.hpp"
#include "support/fake_link.hpp"
#include "support/fake_resolver.hpp"
#include "support/manual_clock.hpp"
#include "support/refusing_host_network.hpp"

namespace nb::test {

struct BridgeFixture {
  BridgeFixture() { br.attachLink(&link); }
  ~BridgeFixture() { br.attachLink(nullptr); }

  void feed(ByteSpan frame) { br.handleEthernet(frame); }
  // The oldest frame sent to the guest, or empty when none is left.
  Bytes sent() { return link.take(); }
  bool nothingSent() const { return link.frames.empty(); }

  boost::asio::io_context io;
  ManualClock clock;
  RefusingHostNetwork net;
  FakeResolver resolver;
  CaptureLog log;
  FakeLink link;
  Guest br{io, clock, net, resolver, log};
};

}  // namespace nb::test
