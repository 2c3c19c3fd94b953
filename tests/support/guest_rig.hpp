// The setting of every in-process test of the gateway: one loop, a clock,
// a host network, a resolver and a log, each a seam the test drives
// (GatewayRig); and for a test of one guest, that Guest with a link on the
// far side of it (GuestRig). A test file's fixture derives from or holds
// one of them and adds only what its own tests need.
//
// The parameters name the fakes:
// - Net: RefusingHostNetwork (no socket ever opens), FakeHostNetwork (the
//   test plays every host), or AsioHostNetwork (real sockets on loopback);
// - Log: CaptureLog keeps every line, CountingLog counts them for floods;
// - Link: FakeLink keeps every frame sent to the guest; GuestStack is the
//   scripted guest, answering on the loop;
// - Clock: ManualClock moves only when the test says so; AsioClock is the
//   loop's own time.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <type_traits>
#include <utility>

#include "guest/guest.hpp"
#include "support/capture_log.hpp"
#include "support/fake_link.hpp"
#include "support/fake_resolver.hpp"
#include "support/manual_clock.hpp"

namespace nb::test {

// A seam that runs on the loop is made with it; one that needs nothing,
// without.
template <class T>
T makeOnLoop(boost::asio::io_context& io) {
  if constexpr (std::is_constructible_v<T, boost::asio::io_context&>) {
    return T(io);
  } else {
    return T();
  }
}

template <class Net, class Log = CaptureLog, class Time = ManualClock>
class GatewayRig {
 public:
  // Runs every handler that is ready, and those they make ready, as the
  // loop would between frames.
  void settle() {
    for (int i = 0; i < 1'000'000; ++i) {
      io.restart();
      if (io.poll() == 0) return;
    }
    ADD_FAILURE() << "the loop never went quiet";
  }
  // Moves time on and lets what fell due run.
  void advance(Duration d) {
    clock.advance(d);
    settle();
  }

  boost::asio::io_context io;
  Time clock = makeOnLoop<Time>(io);
  Net net = makeOnLoop<Net>(io);
  FakeResolver resolver;
  Log log;
};

template <class Net, class Log = CaptureLog, class Link = FakeLink, class Time = ManualClock>
class GuestRig : public GatewayRig<Net, Log, Time> {
 public:
  // `linkArgs` follow the guest and the clock into the link's constructor
  // when it takes them (GuestStack's seed).
  template <class... LinkArgs>
  explicit GuestRig(LinkArgs... linkArgs) : link(makeLink(linkArgs...)) {
    // A GuestStack attaches itself; a FakeLink is attached here.
    if (br.link() != &link) br.attachLink(&link);
  }
  ~GuestRig() {
    if (br.link() == &link) br.attachLink(nullptr);
  }
  GuestRig(const GuestRig&) = delete;
  GuestRig& operator=(const GuestRig&) = delete;

  void feed(ByteSpan frame) { br.handleEthernet(frame); }
  // The oldest frame sent to the guest, or empty when none is left.
  Bytes sent() { return link.take(); }
  bool nothingSent() const { return link.frames.empty(); }

  Guest br{this->io, this->clock, this->net, this->resolver, this->log};
  Link link;

 private:
  template <class... LinkArgs>
  Link makeLink(LinkArgs... linkArgs) {
    if constexpr (std::is_constructible_v<Link, Guest&, Time&, LinkArgs...>) {
      return Link(br, this->clock, linkArgs...);
    } else {
      return Link(linkArgs...);
    }
  }
};

}  // namespace nb::test
