// Which destinations a guest may open flows to: -deny and -allow rules of
// IPv4 prefixes, each optionally narrowed to a port or a port range.
//
// A destination is refused when the matching rule with the longest prefix
// is a deny rule; when an allow and a deny rule match with prefixes of the
// same length, allow wins. A destination no rule matches is allowed, so an
// empty rule set lets everything through, as the gateway always has.
//
// When others than the host's owner can reach the gateway (it listens
// beyond loopback, or serves more than one guest), the default deny list
// keeps guests off the host's own services and the link-local metadata
// address unless the operator allows them; "-deny none" removes it.
//
// Everything here is pure: no I/O, no log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packet/bytes.hpp"

namespace nb {

struct DestinationRule {
  uint32_t network = 0;  // host order, no bits beyond the prefix
  uint8_t prefixLen = 0;
  uint16_t portLow = 0;
  uint16_t portHigh = 65535;
  bool allow = false;

  bool matches(uint32_t ip, uint16_t port) const;
  // "127.0.0.0/8", "127.0.0.1/32:5432", "0.0.0.0/0:6000-6100"
  std::string text() const;
  bool operator==(const DestinationRule&) const = default;
};

// One rule of a -deny or -allow list: "A.B.C.D[/LEN][:PORT[-PORT]]"; an
// address without a length is a /32. Returns the problem, or nothing.
std::optional<std::string> parseDestinationRule(std::string_view text, bool allow,
                                                DestinationRule& out);

// The default deny list: this host (127.0.0.0/8, 0.0.0.0/8), link-local
// (169.254.0.0/16, where cloud metadata services answer) and multicast
// (224.0.0.0/4).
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
  // "-deny none" was given.
  DestinationRules(const RuleOptions& options, bool shared);

  // The rule that refuses this destination, or nullptr when it is allowed.
  const DestinationRule* refusing(const IPv4& ip, uint16_t port) const;
  bool empty() const { return rules_.empty(); }
  bool defaultApplies() const { return defaultApplies_; }
  // "deny 127.0.0.0/8, 0.0.0.0/8; allow 127.0.0.1/32:5432"
  std::string text() const;

 private:
  std::vector<DestinationRule> rules_;
  bool defaultApplies_ = false;
};

// Whether people other than the host's owner may drive guests: the
// listener is reachable beyond loopback, or more than one guest is served.
// The one condition under which the default deny list applies.
inline bool gatewayShared(bool nonLoopbackListener, int64_t guests = 1) {
  return nonLoopbackListener || guests > 1;
}

}  // namespace nb
