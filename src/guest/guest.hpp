// One guest machine as the gateway serves it. A Guest is the port its
// protocols speak through (guest_port.hpp: its link, its frames out, what
// it shares) and owns those protocols: the gateway's services, the
// reassembly table, the DNS relay, the TCP and UDP flow tables and the
// echo relay. Each of them sees only the port; the guest's own work is to
// hand every frame from the guest to the one that takes it.
//
// Guest frames come in through handleEthernet(). It is only ever touched
// from the loop's thread, so nothing in it is locked.
#pragma once

#include <memory>

#include "packet/ipv4.hpp"
#include "port/guest_port.hpp"
#include "services/arp.hpp"
#include "services/dhcp.hpp"
#include "services/icmp.hpp"

namespace nb {

class Reassembler;
class DnsRelay;
class UdpFlows;
class TcpFlows;
class IcmpEchoRelay;

class Guest final : public GuestPort {
 public:
  Guest(boost::asio::io_context& io, Clock& clock, HostNetwork& net, Resolver& resolver, Log& log);
  ~Guest() override;

  // --- Intake -------------------------------------------------------------
  void handleEthernet(ByteSpan frame);

  UdpFlows& udpFlows() { return *udp_; }
  const UdpFlows& udpFlows() const { return *udp_; }
  TcpFlows& tcpFlows() { return *tcp_; }
  const TcpFlows& tcpFlows() const { return *tcp_; }
  Reassembler& reassembler() { return *reassembler_; }
  DnsRelay& dnsRelay() { return *dns_; }
  const DnsRelay& dnsRelay() const { return *dns_; }
  IcmpEchoRelay& echoRelay() { return *echo_; }
  const IcmpEchoRelay& echoRelay() const { return *echo_; }

  size_t hostSockets() const override;
  size_t forwardedFlows() const override;

 private:
  // A whole (reassembled) IPv4 datagram.
  void handleIPv4(const Ipv4Packet& packet);
  void handleUDP(const Ipv4Packet& packet);
  void finishBatch() override;

  std::unique_ptr<Reassembler> reassembler_;
  std::unique_ptr<DnsRelay> dns_;
  std::unique_ptr<UdpFlows> udp_;
  std::unique_ptr<TcpFlows> tcp_;
  std::unique_ptr<IcmpEchoRelay> echo_;
  ArpResponder arp_{*this};
  IcmpResponder icmp_{*this, *echo_};
  DhcpServer dhcp_{*this};
};

}  // namespace nb
