// Which destinations a guest may open flows to: -deny and -allow rules of
// IPv4 prefixes, each optionally narrowed to a port or a port range, and
// that to TCP or UDP.
//
// A destination is refused when the matching rule with the longest prefix
// is a deny rule; when an allow and a deny rule match with prefixes of the
// same length, allow wins. A destination no rule matches is allowed, so an
// empty rule set lets everything through, as the gateway always has.
//
// When others than the host's owner can reach the gateway (it listens
// beyond loopback, or serves more than one guest), the default deny list
// keeps guests off the host itself (its loopback, and every address its
// interfaces hold: its services, the gateway's own listener and forwarded
// ports), the networks it sits on (private, shared and link-local ranges,
// where cloud metadata services, databases and routers answer), multicast
// and broadcast, and off mail (TCP port 25 anywhere), unless the operator
// allows them; "-deny none" removes it. The host's addresses are a /32
// deny rule each, so an -allow of a wider prefix around one leaves that
// address refused; an -allow of it alone (a /32) opens it.
//
// Everything here is pure: no I/O, no log.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/destination_host_addresses.hpp"
#include "packet/bytes.hpp"

namespace nb {

// What a rule may name, and what a flow is. An ICMP echo (-ping) has no
// port: its key's remote port is 0, and rules narrowed to ports that leave
// out 0, or to TCP or UDP, do not apply to it.
enum class FlowProtocol { Tcp, Udp, Icmp };

struct DestinationRule {
  uint32_t network = 0;  // host order, no bits beyond the prefix
  uint8_t prefixLen = 0;
  uint16_t portLow = 0;
  uint16_t portHigh = 65535;
  bool allow = false;
  std::optional<FlowProtocol> protocol;  // nothing: TCP and UDP alike

  bool matches(FlowProtocol flow, uint32_t ip, uint16_t port) const;
  // "127.0.0.0/8", "127.0.0.1/32:5432", "0.0.0.0/0:6000-6100", "0.0.0.0/0:25/tcp"
  std::string text() const;
  bool operator==(const DestinationRule&) const = default;
};

// One rule of a -deny or -allow list: "A.B.C.D[/LEN][:PORT[-PORT][/tcp|/udp]]";
// an address without a length is a /32. Returns the problem, or nothing.
std::optional<std::string> parseDestinationRule(std::string_view text, bool allow,
                                                DestinationRule& out);

// The default deny list of a shared gateway, but for the host's addresses
// (DestinationRules adds those): this host (127.0.0.0/8, 0.0.0.0/8),
// link-local (169.254.0.0/16, where cloud metadata services answer),
// multicast (224.0.0.0/4), the private and shared networks (10.0.0.0/8,
// 172.16.0.0/12, 192.168.0.0/16, 100.64.0.0/10, 192.0.0.0/24), the
// reserved block and broadcast (240.0.0.0/4, 255.255.255.255/32), and mail
// to anywhere (0.0.0.0/0:25/tcp).
std::vector<DestinationRule> defaultDenyRules();

// The rules as the command line gave them.
struct RuleOptions {
  std::vector<DestinationRule> deny;
  std::vector<DestinationRule> allow;
  bool denyNone = false;  // "-deny none": no default list
};

class DestinationRules {
 public:
  DestinationRules() = default;
  // `shared`: the gateway can be used by others than the host's owner
  // (see gatewayShared()); the default deny list then applies unless
  // "-deny none" was given. Copies share one set of host addresses.
  DestinationRules(const RuleOptions& options, bool shared);

  // Whether a flow of `protocol` to ip:port is refused.
  bool refuses(FlowProtocol protocol, const IPv4& ip, uint16_t port) const;
  bool empty() const { return rules_.empty() && !hostAddresses_; }
  bool defaultApplies() const { return defaultApplies_; }
  // The host's addresses the default list refuses, for the watch that
  // keeps them current; nullptr when the default list does not apply.
  HostAddresses* hostAddresses() const { return hostAddresses_.get(); }
  // "deny 127.0.0.0/8, 0.0.0.0/8, ..., the host's addresses; allow 127.0.0.1/32:5432"
  std::string text() const;

 private:
  std::vector<DestinationRule> rules_;
  std::shared_ptr<HostAddresses> hostAddresses_;
  bool defaultApplies_ = false;
};

// Whether people other than the host's owner may drive guests: the
// listener is reachable beyond loopback, or more than one guest is served.
// The one condition under which the default deny list applies.
inline bool gatewayShared(bool nonLoopbackListener, int64_t guests = 1) {
  return nonLoopbackListener || guests > 1;
}

}  // namespace nb
