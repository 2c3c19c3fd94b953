/*
 * Turns rule text into a network, a prefix length and a port range, and decides from a list of
 * such rules whether a destination is refused. parseDestinationRule() cuts the text from left to
 * right, and its helpers accept a piece only when it is a number to its last character. The
 * constructor joins the default, deny and allow lists once; refusing() then scans the result
 * without changing it. Addresses are host-order integers here, so masks apply to them directly.
 */
#include "flows/destination_rules.hpp"

#include <charconv>

namespace nb {

namespace {

// A /8 gives 0xFF000000. Length 0 is a case of its own because shifting a 32-bit value by 32 is
// undefined; its mask of 0 lets a /0 rule match every address.
uint32_t prefixMask(uint8_t len) { return len == 0 ? 0 : ~uint32_t(0) << (32 - len); }

// A decimal number of at most `max`, all of `text`.
std::optional<uint32_t> decimal(std::string_view text, uint32_t max) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v > max) return std::nullopt;
  return v;
}

std::optional<uint32_t> dottedQuad(std::string_view text) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    // The last octet takes all that is left, so "1.2.3.4.5" ends with the part "4.5", which
    // decimal() refuses.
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

bool DestinationRule::matches(uint32_t ip, uint16_t port) const {
  return (ip & prefixMask(prefixLen)) == network && port >= portLow && port <= portHigh;
}

std::string DestinationRule::text() const {
  std::string out = ipText(u32ToIp(network)) + "/" + std::to_string(prefixLen);
  if (portLow == 0 && portHigh == 65535) return out;
  out += ":" + std::to_string(portLow);
  if (portHigh != portLow) out += "-" + std::to_string(portHigh);
  return out;
}

std::optional<std::string> parseDestinationRule(std::string_view text, bool allow,
                                                DestinationRule& out) {
  DestinationRule r;
  r.allow = allow;
  std::string_view address = text.substr(0, text.find_first_of("/:"));
  std::string_view rest = text.substr(address.size());
  auto ip = dottedQuad(address);
  if (!ip) return "not an IPv4 address: \"" + std::string(address) + "\"";
  r.prefixLen = 32;
  if (!rest.empty() && rest[0] == '/') {
    // For "/8:53" the colon is at 2, so one character is taken. Without a colon the count is huge
    // and substr() stops at the end.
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
    // rest is ":PORT" or ":LOW-HIGH"
    std::string_view ports = rest.substr(1);
    size_t dash = ports.find('-');
    auto low = decimal(ports.substr(0, dash), 65535);
    // A single port becomes a range of one: ":53" gives 53 to 53.
    auto high = dash == std::string_view::npos ? low : decimal(ports.substr(dash + 1), 65535);
    if (!low || !high) return "not a port or port range: \"" + std::string(ports) + "\"";
    if (*low > *high) return "port range ends before it begins: \"" + std::string(ports) + "\"";
    r.portLow = uint16_t(*low);
    r.portHigh = uint16_t(*high);
  }
  out = r;
  return std::nullopt;
}

std::vector<DestinationRule> defaultDenyRules() {
  return {
      {0x7F000000, 8, 0, 65535, false},   // 127.0.0.0/8
      {0x00000000, 8, 0, 65535, false},   // 0.0.0.0/8
      {0xA9FE0000, 16, 0, 65535, false},  // 169.254.0.0/16
      {0xE0000000, 4, 0, 65535, false},   // 224.0.0.0/4
  };
}

DestinationRules::DestinationRules(const RuleOptions& options, bool shared)
    : defaultApplies_(shared && !options.denyNone) {
  if (defaultApplies_) rules_ = defaultDenyRules();
  rules_.insert(rules_.end(), options.deny.begin(), options.deny.end());
  rules_.insert(rules_.end(), options.allow.begin(), options.allow.end());
}

const DestinationRule* DestinationRules::refusing(const IPv4& ip, uint16_t port) const {
  uint32_t addr = ipToU32(ip);
  const DestinationRule* best = nullptr;
  for (const DestinationRule& r : rules_) {
    if (!r.matches(addr, port)) continue;
    if (!best || r.prefixLen > best->prefixLen ||
        (r.prefixLen == best->prefixLen && r.allow && !best->allow))
      best = &r;
  }
  // The pointer leads into rules_, so it is valid only while this object lives unchanged.
  return best && !best->allow ? best : nullptr;
}

std::string DestinationRules::text() const {
  std::string deny, allow;
  for (const DestinationRule& r : rules_) {
    std::string& list = r.allow ? allow : deny;
    list += (list.empty() ? "" : ", ") + r.text();
  }
  std::string out;
  if (!deny.empty()) out = "deny " + deny;
  if (!allow.empty()) out += (out.empty() ? "allow " : "; allow ") + allow;
  return out;
}

}  // namespace nb
