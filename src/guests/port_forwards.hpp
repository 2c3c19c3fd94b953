// Forwarded ports: host ports whose connections and datagrams are carried
// to a port of the guest, the way in for services that run in the guest.
//
// TCP. Each accepted connection becomes a flow in the TCP table that we
// open towards the guest (tcp_flow.hpp, "Forwarded flows").
//
// UDP. One socket bound to the host port serves every client. Each client
// (address and port) is a flow in the UDP table with its 60 s idle rule;
// it stands in for the host socket of an outgoing flow, so that the guest's
// replies go back to that client from the bound socket.
//
// Who the guest sees. A client's own IPv4 address and port, unless that
// address would mean something else on the guest's network (loopback,
// 0.0.0.0/8, 10.0.0.0/8) or has no IPv4 form; such clients appear as the
// gateway 10.0.0.254 with a port of its own for each, chosen so that no
// two flows share a key.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "packet/flow_key.hpp"
#include "config/forwarded_port.hpp"
#include "host/host_network.hpp"

namespace nb {

class Guest;
struct UdpForward;

// Gateway ports that stand for clients the guest cannot see as they are.
inline constexpr uint16_t firstMappedPort = 49152;
inline constexpr uint16_t lastMappedPort = 65535;
// Datagrams from one UDP client held while its flow cannot send them on
// (the browser link is congested); beyond this they are dropped.
inline constexpr size_t forwardedClientQueue = 64;

// The client's own address, when the guest can be shown it.
std::optional<IPv4> visibleClientAddress(const boost::asio::ip::address& ip);
// "127.0.0.1:54321", "[::1]:54321"
std::string peerText(const HostPeer& peer);

class PortForwards {
 public:
  // `guest` gives the guest that forwarded traffic goes to, at the time
  // it arrives.
  PortForwards(boost::asio::io_context& io, HostNetwork& net, std::function<Guest&()> guest,
               std::vector<ForwardedPort> forwardedPorts);
  ~PortForwards();
  PortForwards(const PortForwards&) = delete;
  PortForwards& operator=(const PortForwards&) = delete;

  // Binds every forwarded port and starts serving them; on the first
  // failure, a message that names the forward.
  std::string open();

 private:
  void accept(const ForwardedPort& port, std::unique_ptr<HostStream> client, const HostPeer& peer);
  void waitUdp(const std::shared_ptr<UdpForward>& forward);
  void readUdp(const std::shared_ptr<UdpForward>& forward);
  void fromUdpClient(const std::shared_ptr<UdpForward>& forward, const HostPeer& from, ByteSpan data);
  // The key under which the guest sees `peer` at `guestPort`; nothing when
  // every gateway port is taken.
  template <class InUse>
  std::optional<FlowKey> guestKey(const HostPeer& peer, uint16_t guestPort, InUse inUse);

  boost::asio::io_context& io_;
  HostNetwork& net_;
  std::function<Guest&()> guest_;
  std::vector<ForwardedPort> forwardedPorts_;
  std::vector<std::unique_ptr<HostListener>> listeners_;
  std::vector<std::shared_ptr<UdpForward>> udp_;
  uint16_t nextMappedPort_ = firstMappedPort;
  Bytes receiveBuffer_;
};

}  // namespace nb
