// A bridge on real host sockets with the scripted guest on its link: the
// setting of the loopback integration tests. Time comes from `clock`, which
// may be the real one or a ManualClock while the sockets stay real.
#pragma once

#include <boost/asio/io_context.hpp>

#include "guest/guest.hpp"
#include "host/asio_host_network.hpp"
#include "support/capture_log.hpp"
#include "support/fake_resolver.hpp"
#include "support/guest_stack.hpp"

namespace nb::test {

struct LoopbackRig {
  LoopbackRig(boost::asio::io_context& io, Clock& clock, uint64_t seed = 7)
      : net(io), br(io, clock, net, resolver, log), guest(br, clock, seed) {}
  AsioHostNetwork net;
  FakeResolver resolver;
  CaptureLog log;
  Guest br;
  GuestStack guest;
};

}  // namespace nb::test
