// A bridge on real host sockets with the scripted guest on its link: the
// setting of the loopback integration tests. Time is the loop's own
// (AsioClock), or a ManualClock while the sockets stay real.
#pragma once

#include "host/asio_host_network.hpp"
#include "support/guest_rig.hpp"
#include "support/guest_stack.hpp"

namespace nb::test {

template <class Time = ManualClock>
struct LoopbackRig : GuestRig<AsioHostNetwork, CaptureLog, GuestStack, Time> {
  LoopbackRig() : GuestRig<AsioHostNetwork, CaptureLog, GuestStack, Time>(uint64_t(7)) {}
  GuestStack& guest = this->link;
};

}  // namespace nb::test
