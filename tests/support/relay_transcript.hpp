// Every frame a fresh guest's TCP relay sends over one fixed exchange: a
// handshake, a 100 KiB upload, a 200 KiB download and three seconds after,
// on a fake host and a manual clock of its own. Two transcripts that differ
// show a bound or a rate that changed the wire where it should not have.
#pragma once

#include <boost/asio/io_context.hpp>
#include <deque>
#include <functional>

#include "guest/guest.hpp"
#include "support/fake_host_network.hpp"
#include "support/fake_link.hpp"
#include "support/manual_clock.hpp"
#include "support/tcp_relay_rig.hpp"

namespace nb::test {

// `options`: the guest's SYN offers options and the gateway agrees them;
// `configure` sets the guest up before its first frame.
inline std::deque<Bytes> relayTranscript(Resolver& resolver, Log& log, bool options,
                                         const std::function<void(Guest&)>& configure) {
  boost::asio::io_context io;
  ManualClock clock;
  FakeHostNetwork net{io};
  net.autoAccept = true;
  Guest g{io, clock, net, resolver, log};
  g.tcpOptions = options;
  configure(g);
  FakeLink link;
  g.attachLink(&link);
  auto settle = [&] {
    for (int i = 0; i < 100000 && (io.restart(), io.poll() > 0); ++i) {
    }
  };
  Bytes synOptions = options ? linuxSynOptions : Bytes{};
  g.handleEthernet(guestTCP(leaseIP, 999, server, 80, 100, 0, SYN, {}, 65535, synOptions));
  settle();
  uint32_t ours = firstISS + 1;
  g.handleEthernet(guestTCP(leaseIP, 999, server, 80, 101, ours, ACK));
  Bytes up = pattern(100 * 1024, 5);
  for (size_t at = 0; at < up.size(); at += 1400)
    g.handleEthernet(guestTCP(leaseIP, 999, server, 80, uint32_t(101 + at), ours, PSHACK,
                              ByteSpan(up).subspan(at, std::min<size_t>(1400, up.size() - at))));
  settle();
  net.lastConnection().deliver(pattern(200 * 1024, 6));
  settle();
  clock.advance(3s);
  settle();
  std::deque<Bytes> frames = std::move(link.frames);
  g.attachLink(nullptr);
  return frames;
}

}  // namespace nb::test
