// Every frame a fresh guest's TCP relay sends over one fixed exchange: a
// handshake, a 100 KiB upload, a 200 KiB download and three seconds after,
// on a rig of its own. Two transcripts that differ show a bound or a rate
// that changed the wire where it should not have.
#pragma once

#include <deque>
#include <functional>

#include "support/tcp_relay_rig.hpp"

namespace nb::test {

// `options`: the guest's SYN offers options and the gateway agrees them;
// `configure` sets the guest up before its first frame.
inline std::deque<Bytes> relayTranscript(bool options, const std::function<void(Guest&)>& configure) {
  GuestRig<FakeHostNetwork> rig;
  rig.net.autoAccept = true;
  Guest& g = rig.br;
  g.tcpOptions = options;
  configure(g);
  Bytes synOptions = options ? linuxSynOptions : Bytes{};
  g.handleEthernet(guestTCP(leaseIP, 999, server, 80, 100, 0, SYN, {}, 65535, synOptions));
  rig.settle();
  uint32_t ours = firstISS + 1;
  g.handleEthernet(guestTCP(leaseIP, 999, server, 80, 101, ours, ACK));
  Bytes up = pattern(100 * 1024, 5);
  for (size_t at = 0; at < up.size(); at += 1400)
    g.handleEthernet(guestTCP(leaseIP, 999, server, 80, uint32_t(101 + at), ours, PSHACK,
                              ByteSpan(up).subspan(at, std::min<size_t>(1400, up.size() - at))));
  rig.settle();
  rig.net.lastConnection().deliver(pattern(200 * 1024, 6));
  rig.settle();
  rig.clock.advance(3s);
  rig.settle();
  return std::move(rig.link.frames);
}

}  // namespace nb::test
