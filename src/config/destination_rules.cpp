/*
 * Reads deny and allow rules from text, prints them back and decides for a flow whether it is
 * refused. The parser yields one rule at a time, and the DestinationRules constructor joins the
 * default list, the deny rules and the allow rules in one vector that refuses() scans for the
 * longest matching prefix. Addresses are compared as 32-bit numbers, the first octet highest. The
 * parser refuses an address with bits beyond its prefix, and matching relies on that.
 */
#include "config/destination_rules.hpp"

#include <charconv>

namespace nb {

namespace {

// Shifting a 32-bit value by 32 is undefined, so length 0 is answered apart; `len` must not exceed
// 32. For /20 the result is ~0 << 12, 0xFFFFF000.
uint32_t prefixMask(uint8_t len) { return len == 0 ? 0 : ~uint32_t(0) << (32 - len); }

// A decimal number of at most `max`, all of `text`.
std::optional<uint32_t> decimal(std::string_view text, uint32_t max) {
  // Five digits hold 65535, the largest `max` asked for, and keep the value far from overflowing.
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops without an error at the first character that is no digit, so only the test of
  // `end` refuses "80x".
  if (ec != std::errc() || end != text.data() + text.size() || v > max) return std::nullopt;
  return v;
}

std::optional<uint32_t> dottedQuad(std::string_view text) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    // The last part is whatever remains, so "1.2.3.4.5" leaves "4.5" for it, which decimal()
    // refuses.
    size_t dot = i < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view part = text.substr(0, dot);
    if (part.size() > 3) return std::nullopt;
    auto octet = decimal(part, 255);
    if (!octet) return std::nullopt;
    v = v << 8 | *octet;
    text.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  return v;
}

}  // namespace

bool DestinationRule::matches(FlowProtocol flow, uint32_t ip, uint16_t port) const {
  // `network` is compared as it stands, so a rule with bits beyond its prefix would match nothing.
  return (ip & prefixMask(prefixLen)) == network && port >= portLow && port <= portHigh &&
         (!protocol || *protocol == flow);
}

std::string DestinationRule::text() const {
  std::string out = ipText(u32ToIp(network)) + "/" + std::to_string(prefixLen);
  // A protocol needs a port part before it, so a TCP rule for every port prints ":0-65535/tcp",
  // which the parser reads back.
  if (portLow == 0 && portHigh == 65535 && !protocol) return out;
  out += ":" + std::to_string(portLow);
  if (portHigh != portLow) out += "-" + std::to_string(portHigh);
  if (protocol) out += *protocol == FlowProtocol::Tcp ? "/tcp" : "/udp";
  return out;
}

std::optional<std::string> parseDestinationRule(std::string_view text, bool allow,
                                                DestinationRule& out) {
  // Built apart and copied to `out` at the end, so a refused text leaves the caller's rule as it
  // was.
  DestinationRule r;
  r.allow = allow;
  std::string_view address = text.substr(0, text.find_first_of("/:"));
  std::string_view rest = text.substr(address.size());
  auto ip = dottedQuad(address);
  if (!ip) return "not an IPv4 address: \"" + std::string(address) + "\"";
  r.prefixLen = 32;
  if (!rest.empty() && rest[0] == '/') {
    // In "/24:80" the colon is at 3, which gives two characters. Without a colon the count is huge
    // and substr stops at the end of the text.
    std::string_view len = rest.substr(1, rest.find(':') - 1);
    auto n = decimal(len, 32);
    if (!n) return "not a prefix length from 0 to 32: \"" + std::string(len) + "\"";
    r.prefixLen = uint8_t(*n);
    rest.remove_prefix(1 + len.size());
  }
  if ((*ip & ~prefixMask(r.prefixLen)) != 0)
    return "address " + std::string(address) + " has bits beyond its /" +
           std::to_string(r.prefixLen) + " prefix";
  r.network = *ip;
  if (!rest.empty()) {
    // rest is ":PORT" or ":LOW-HIGH", either followed by "/tcp" or "/udp"
    std::string_view ports = rest.substr(1);
    if (size_t slash = ports.find('/'); slash != std::string_view::npos) {
      std::string_view protocol = ports.substr(slash + 1);
      if (protocol == "tcp") {
        r.protocol = FlowProtocol::Tcp;
      } else if (protocol == "udp") {
        r.protocol = FlowProtocol::Udp;
      } else {
        return "not a protocol (tcp or udp): \"" + std::string(protocol) + "\"";
      }
      ports = ports.substr(0, slash);
    }
    size_t dash = ports.find('-');
    auto low = decimal(ports.substr(0, dash), 65535);
    // A single port is a range of one. "6000-" leaves an empty upper end, which decimal() refuses.
    auto high = dash == std::string_view::npos ? low : decimal(ports.substr(dash + 1), 65535);
    if (!low || !high) return "not a port or port range: \"" + std::string(ports) + "\"";
    if (*low > *high) return "port range ends before it begins: \"" + std::string(ports) + "\"";
    r.portLow = uint16_t(*low);
    r.portHigh = uint16_t(*high);
  }
  out = r;
  return std::nullopt;
}

// The mail rule has the shortest prefix there is, so an allow rule that matches the same flow
// beats it, even a /0 by the tie.
std::vector<DestinationRule> defaultDenyRules() {
  return {
      {0x7F000000, 8, 0, 65535, false},    // 127.0.0.0/8
      {0x00000000, 8, 0, 65535, false},    // 0.0.0.0/8
      {0xA9FE0000, 16, 0, 65535, false},   // 169.254.0.0/16
      {0xE0000000, 4, 0, 65535, false},    // 224.0.0.0/4
      {0x0A000000, 8, 0, 65535, false},    // 10.0.0.0/8
      {0xAC100000, 12, 0, 65535, false},   // 172.16.0.0/12
      {0xC0A80000, 16, 0, 65535, false},   // 192.168.0.0/16
      {0x64400000, 10, 0, 65535, false},   // 100.64.0.0/10
      {0xC0000000, 24, 0, 65535, false},   // 192.0.0.0/24
      {0xF0000000, 4, 0, 65535, false},    // 240.0.0.0/4
      {0xFFFFFFFF, 32, 0, 65535, false},   // 255.255.255.255/32
      {0x00000000, 0, 25, 25, false, FlowProtocol::Tcp},  // 0.0.0.0/0:25/tcp
  };
}

// The set of host addresses is created empty here, to be filled through hostAddresses(). A null
// pointer means that no host address is refused on its own account. The order of the rules shapes
// only text(), since refuses() goes by prefix length.
DestinationRules::DestinationRules(const RuleOptions& options, bool shared)
    : defaultApplies_(shared && !options.denyNone) {
  if (defaultApplies_) {
    rules_ = defaultDenyRules();
    hostAddresses_ = std::make_shared<HostAddresses>();
  }
  rules_.insert(rules_.end(), options.deny.begin(), options.deny.end());
  rules_.insert(rules_.end(), options.allow.begin(), options.allow.end());
}

bool DestinationRules::refuses(FlowProtocol protocol, const IPv4& ip, uint16_t port) const {
  uint32_t addr = ipToU32(ip);
  const DestinationRule* best = nullptr;
  for (const DestinationRule& r : rules_) {
    if (!r.matches(protocol, addr, port)) continue;
    if (!best || r.prefixLen > best->prefixLen ||
        (r.prefixLen == best->prefixLen && r.allow && !best->allow))
      best = &r;
  }
  // A host address is a /32 deny rule: only an -allow of that address
  // itself, which wins the tie, lets a flow through to it.
  if (hostAddresses_ && hostAddresses_->contains(ip) && !(best && best->prefixLen == 32))
    return true;
  return best && !best->allow;
}

std::string DestinationRules::text() const {
  std::string deny, allow;
  for (const DestinationRule& r : rules_) {
    std::string& list = r.allow ? allow : deny;
    list += (list.empty() ? "" : ", ") + r.text();
  }
  if (hostAddresses_) deny += (deny.empty() ? "" : ", ") + std::string("the host's addresses");
  std::string out;
  if (!deny.empty()) out = "deny " + deny;
  if (!allow.empty()) out += (out.empty() ? "allow " : "; allow ") + allow;
  return out;
}

}  // namespace nb
