/*
 * Turns the command line into an Options value, or into an error message or a request for help.
 * The table optionDefs ties each option's name to its kind, help text and setter; parseOptions()
 * looks an argument up there, settles its value by the kind and calls the setter, which stores it
 * or returns the problem that ends parsing. After the last option, the guest profile fills in what
 * was not given, and then the rules that span two options are checked. usageText() prints the same
 * table, so a new option needs a setter and an entry there.
 */
#include "config/options.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "config/memory_budgets.hpp"
#include "base/run_loop.hpp"

namespace nb {

namespace {

// How an option takes its value. A Bool option is set by its name alone
// (or "-name=true|false"); the others take the next argument or "=value".
enum class Kind { Text, Int, Bool };

// Stores one value; returns the problem, or nothing.
using Setter = std::optional<std::string> (*)(Options&, std::string_view name, const std::string& value);

// One row of the table. `set` is a plain function pointer, which lets the table be constexpr.
// `defaultText` is only printed: no code here applies it, so a changed default has to be changed
// in this text as well as where the value itself is initialised.
struct OptionDef {
  std::string_view name;
  Kind kind;
  std::string_view help;
  std::string_view defaultText;  // empty: no default shown
  Setter set;
};

// `name` comes without its dash, which is added here. List options may pass the one bad item as
// `value`, so that the message points at it and not at the whole list.
std::string invalidValue(std::string_view name, const std::string& value, std::string_view why) {
  return "invalid value \"" + value + "\" for option -" + std::string(name) + ": " + std::string(why);
}

// A Bool option's value: given alone it means true.
std::optional<bool> parseBool(std::string_view text) {
  // Only these spellings count, so "yes" or "tRUE" is refused. The setters of Bool options
  // dereference this result without a test and rely on parseOptions() having refused other text
  // first.
  if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" || text == "True")
    return true;
  if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" || text == "False")
    return false;
  return std::nullopt;
}

std::optional<std::string> setBusyPoll(Options& o, std::string_view name, const std::string& value) {
  // parseInt64() writes straight into the option, and the range is tested on what it stored. A
  // refused value such as -5 therefore stays there, and the caller has to go by the returned
  // problem.
  if (!parseInt64(value, o.busyPollMicros) || o.busyPollMicros < 0 ||
      o.busyPollMicros > maxBusyPoll.count())
    return invalidValue(name, value,
                        "not a number of microseconds from 0 to " + std::to_string(maxBusyPoll.count()));
  return std::nullopt;
}

std::optional<std::string> addForwards(Options& o, std::string_view name, const std::string& value) {
  // Items are appended, so a repeated -forward adds to the earlier ones. An empty value yields no
  // items and is accepted without effect. When an item is bad, those before it have already been
  // added.
  for (const std::string& item : splitList(value)) {
    std::string problem;
    auto forward = parseForwardedPort(item, problem);
    if (!forward) return invalidValue(name, item, problem);
    o.forwards.push_back(*forward);
  }
  return std::nullopt;
}

std::optional<std::string> setGuests(Options& o, std::string_view name, const std::string& value) {
  if (!parseInt64(value, o.guests) || o.guests < 1 || o.guests > maxGuests)
    return invalidValue(name, value, "not a number of guests from 1 to " + std::to_string(maxGuests));
  return std::nullopt;
}

std::optional<std::string> setHost(Options& o, std::string_view, const std::string& value) {
  o.host = value;
  return std::nullopt;
}

std::optional<std::string> setOrigins(Options& o, std::string_view, const std::string& value) {
  // Assigned, not appended: of several -origin options the last one counts, unlike -forward,
  // -deny, -allow and -trust-proxy, which add up.
  o.origins = splitList(value);
  return std::nullopt;
}

// The items of a -deny or -allow list, added to those given before. In a
// -deny list, "none" removes the default deny list and may stand beside
// other items.
std::optional<std::string> addRules(Options& o, std::string_view name, const std::string& value,
                                    bool allow) {
  for (const std::string& item : splitList(value)) {
    if (!allow && item == "none") {
      o.rules.denyNone = true;
      continue;
    }
    DestinationRule rule;
    if (auto problem = parseDestinationRule(item, allow, rule))
      return invalidValue(name, value, *problem);
    (allow ? o.rules.allow : o.rules.deny).push_back(rule);
  }
  return std::nullopt;
}

// This wrapper and the next exist because a Setter has no parameter for `allow`.
std::optional<std::string> setAllow(Options& o, std::string_view name, const std::string& value) {
  return addRules(o, name, value, true);
}

std::optional<std::string> setDeny(Options& o, std::string_view name, const std::string& value) {
  return addRules(o, name, value, false);
}

std::optional<std::string> setMaxPerIp(Options& o, std::string_view name, const std::string& value) {
  if (!parseInt64(value, o.maxPerIp) || o.maxPerIp < 1 || o.maxPerIp > maxPerIpLimit)
    return invalidValue(name, value,
                        "not a number of connections from 1 to " + std::to_string(maxPerIpLimit));
  return std::nullopt;
}

std::optional<std::string> addTrustedProxies(Options& o, std::string_view name,
                                             const std::string& value) {
  std::vector<std::string> items = splitList(value);
  // An empty value or a lone comma gets an error here; otherwise the option would be accepted and
  // name no proxy.
  if (items.empty()) return invalidValue(name, value, "no address prefix");
  for (const std::string& item : items) {
    std::string problem;
    auto prefix = parseAddressPrefix(item, problem);
    if (!prefix) return invalidValue(name, item, problem);
    o.trustedProxies.push_back(*prefix);
  }
  return std::nullopt;
}

std::optional<std::string> setTokenFile(Options& o, std::string_view, const std::string& value) {
  o.tokenFile = value;
  return std::nullopt;
}

std::optional<std::string> setTlsCert(Options& o, std::string_view name, const std::string& value) {
  // An empty name means "not given" to tlsPairProblem(). Without this test, empty values for both
  // TLS options would pass there as if neither had been used. The key's setter has the same test
  // for the same reason.
  if (value.empty()) return invalidValue(name, value, "empty file name");
  o.tlsCert = value;
  return std::nullopt;
}

std::optional<std::string> setTlsKey(Options& o, std::string_view name, const std::string& value) {
  if (value.empty()) return invalidValue(name, value, "empty file name");
  o.tlsKey = value;
  return std::nullopt;
}

// A certificate without its key, or a key without its certificate.
std::optional<std::string> tlsPairProblem(const Options& o) {
  // This can only be judged after the last argument, since the certificate and the key may come in
  // either order.
  if (o.tlsCert.empty() && !o.tlsKey.empty())
    return "option -tls-cert is missing: -tls-key needs the certificate (chain) it belongs to";
  if (!o.tlsCert.empty() && o.tlsKey.empty())
    return "option -tls-key is missing: -tls-cert needs its private key";
  return std::nullopt;
}

std::optional<std::string> setPort(Options& o, std::string_view name, const std::string& value) {
  // Only the syntax is checked here, not the range of a port. The prefixes of parseInt64() apply,
  // so 0x1F90 is 8080.
  if (!parseInt64(value, o.port)) return invalidValue(name, value, "not a 64-bit integer");
  return std::nullopt;
}

std::optional<std::string> setVersion(Options& o, std::string_view, const std::string& value) {
  // The dereference needs a value that parseBool() accepts. parseOptions() sees to that: it
  // refuses other text for a Bool option and passes "true" when the name stands alone; the profile
  // passes "true" as well. The other Bool setters lean on the same rule, so a new caller of a
  // setter has to keep it.
  o.version = *parseBool(value);
  return std::nullopt;
}

std::optional<std::string> setMetrics(Options& o, std::string_view, const std::string& value) {
  o.metrics = *parseBool(value);
  return std::nullopt;
}

std::optional<std::string> setTcpOptions(Options& o, std::string_view, const std::string& value) {
  o.tcpOptions = *parseBool(value);
  return std::nullopt;
}

std::optional<std::string> setLogLevel(Options& o, std::string_view name, const std::string& value) {
  if (value == "events")
    o.logLevel = LogLevel::Events;
  else if (value == "quiet")
    o.logLevel = LogLevel::Quiet;
  else
    return invalidValue(name, value, "not events or quiet");
  return std::nullopt;
}

std::optional<std::string> setPing(Options& o, std::string_view, const std::string& value) {
  o.ping = *parseBool(value);
  return std::nullopt;
}

std::optional<std::string> setUdpErrors(Options& o, std::string_view, const std::string& value) {
  o.udpErrors = *parseBool(value);
  return std::nullopt;
}

std::optional<std::string> setSandbox(Options& o, std::string_view, const std::string& value) {
  o.sandbox = *parseBool(value);
  return std::nullopt;
}

std::optional<std::string> setUser(Options& o, std::string_view name, const std::string& value) {
  // parseOptions() takes an empty user as "not given" and would then skip its test that -user
  // comes with -sandbox.
  if (value.empty()) return invalidValue(name, value, "empty user name");
  o.user = value;
  return std::nullopt;
}

std::optional<std::string> setDnsAll(Options& o, std::string_view, const std::string& value) {
  o.dnsAll = *parseBool(value);
  return std::nullopt;
}

std::optional<std::string> setConnectFirst(Options& o, std::string_view, const std::string& value) {
  o.connectFirst = *parseBool(value);
  return std::nullopt;
}

// -tcp-idle and -udp-idle.
std::optional<std::string> setIdle(std::optional<Duration>& to, std::string_view name,
                                   const std::string& value) {
  // Parsed into a local first, so a refused value leaves the option unset. The optional keeps "not
  // given" apart from any duration that was.
  Duration d{};
  if (!parseDuration(value, d))
    return invalidValue(name, value, "not a duration such as 90s, 10m or 2h4m");
  // Both ends are allowed. The message spells the bounds out, so it has to change together with
  // the two constants.
  if (d < minFlowIdle || d > maxFlowIdle)
    return invalidValue(name, value, "not from 1s to 168h");
  to = d;
  return std::nullopt;
}

std::optional<std::string> setTcpIdle(Options& o, std::string_view name, const std::string& value) {
  return setIdle(o.tcpIdle, name, value);
}

std::optional<std::string> setUdpIdle(Options& o, std::string_view name, const std::string& value) {
  return setIdle(o.udpIdle, name, value);
}

// Only records the choice. The settings behind it are applied after the last argument, by
// applyProfile(), so the place of -guest-profile on the command line does not matter.
std::optional<std::string> setGuestProfile(Options& o, std::string_view name,
                                           const std::string& value) {
  if (value == "classic")
    o.guestProfile = GuestProfile::Classic;
  else if (value == "modern")
    o.guestProfile = GuestProfile::Modern;
  else
    return invalidValue(name, value, "not classic or modern");
  return std::nullopt;
}

std::optional<std::string> setPcap(Options& o, std::string_view name, const std::string& value) {
  if (value.empty()) return invalidValue(name, value, "empty file name");
  o.pcap = value;
  return std::nullopt;
}

std::optional<std::string> setPcapLimit(Options& o, std::string_view name, const std::string& value) {
  // The limit is signed, so the one comparison with 24 below also refuses negative values; 24
  // itself passes.
  if (!parseInt64(value, o.pcapLimit)) return invalidValue(name, value, "not a 64-bit integer");
  // The file header alone takes 24 bytes.
  if (o.pcapLimit < 24) return invalidValue(name, value, "less than the 24 bytes of the file header");
  return std::nullopt;
}

// -guest-memory and -gateway-memory.
std::optional<std::string> setMemory(uint64_t& to, std::string_view name, const std::string& value) {
  // memoryBudgets() reads 0 as "not given". The minimum below refuses a typed 0, so it cannot be
  // mistaken for the default.
  if (!parseByteSize(value, to)) return invalidValue(name, value, "not a size in bytes (K, M or G)");
  if (to < minMemoryBudget)
    return invalidValue(name, value, "less than the 1 MiB that a few flows need");
  return std::nullopt;
}

std::optional<std::string> setGuestMemory(Options& o, std::string_view name, const std::string& value) {
  return setMemory(o.guestMemory, name, value);
}

std::optional<std::string> setGatewayMemory(Options& o, std::string_view name,
                                            const std::string& value) {
  return setMemory(o.gatewayMemory, name, value);
}

// -guest-rate: one rate for both directions, or two, towards the guest
// and from it; each a size a second, or off.
std::optional<std::string> setGuestRate(Options& o, std::string_view name, const std::string& value) {
  std::vector<std::string> items = splitList(value);
  if (items.empty() || items.size() > 2)
    return invalidValue(name, value, "not RATE or TO,FROM (bytes a second, or off)");
  // Both rates start at 0, which is also what "off" stores, so an "off" item needs no more than to
  // be skipped. A typed 0 is refused by the minimum instead. The options are written only after
  // both items have passed: "10M,off" ends as 10485760 towards the guest and 0 from it.
  uint64_t rates[2] = {};
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i] == "off") continue;
    if (!parseByteSize(items[i], rates[i]))
      return invalidValue(name, items[i], "not bytes a second (K, M or G), or off");
    if (rates[i] < minGuestRate)
      return invalidValue(name, items[i], "less than 64K, which the largest datagram needs");
  }
  o.rates.toGuest = rates[0];
  // A single item counts for both directions.
  o.rates.fromGuest = items.size() == 2 ? rates[1] : rates[0];
  return std::nullopt;
}

std::optional<std::string> setGuestFlowRate(Options& o, std::string_view name,
                                            const std::string& value) {
  // Stored as 0, and the number 0 is refused below, so "off" is the only way to write it.
  if (value == "off") {
    o.rates.flows = 0;
    return std::nullopt;
  }
  int64_t n = 0;
  // The lower bound is tested while the number is still signed; cast first, -1 would become an
  // enormous rate.
  if (!parseInt64(value, n) || n < 1 || n > int64_t(maxGuestFlowRate))
    return invalidValue(name, value,
                        "not a number of flows a second from 1 to " + std::to_string(maxGuestFlowRate) +
                            ", or off");
  o.rates.flows = uint64_t(n);
  return std::nullopt;
}

// In the order of the usage listing (alphabetical).
constexpr std::array optionDefs{
    OptionDef{"allow", Kind::Text,
              "guest destinations let through despite -deny (comma-separated "
              "A.B.C.D/LEN[:PORT[-PORT][/PROTO]])",
              "", setAllow},
    OptionDef{"busy-poll", Kind::Int,
              "microseconds the gateway keeps polling for events after the last one before it "
              "sleeps: lower latency for a core kept busy that long after each burst (0: off)",
              "0", setBusyPoll},
    OptionDef{"connect-first", Kind::Bool,
              "answer a guest's SYN only once the host's connection is made: a refusal with "
              "RST-ACK, an unreachable destination with ICMP (default: SYN-ACK at once)",
              "", setConnectFirst},
    OptionDef{"deny", Kind::Text,
              "guest destinations refused (comma-separated A.B.C.D/LEN[:PORT[-PORT][/PROTO]], PROTO "
              "tcp or udp; none: drop the default list of a gateway shared beyond loopback or "
              "among guests)",
              "", setDeny},
    OptionDef{"dns-all", Kind::Bool,
              "answer every DNS question (MX, TXT, SRV, PTR, ...) from the host's name servers in "
              "/etc/resolv.conf, over UDP and TCP; A still through the host's resolver (default: "
              "only A records, other questions answered empty)",
              "", setDnsAll},
    OptionDef{"forward", Kind::Text,
              "carry a host port to the guest: PROTO:[ADDR:]HOSTPORT:GUESTPORT, e.g. tcp:8080:80 "
              "(repeatable, or comma-separated)",
              "", addForwards},
    OptionDef{"gateway-memory", Kind::Text,
              "bytes the flow buffers of all guests may hold together (K, M, G: KiB, MiB, GiB; "
              "default: a quarter of the memory this process may use)",
              "", setGatewayMemory},
    OptionDef{"guest-flow-rate", Kind::Text,
              "new flows (TCP connections, UDP flows, echo sockets) each guest may open a second, "
              "a second's worth at once; off: no limit (default: none for one local guest, 100 on "
              "a shared gateway)",
              "", setGuestFlowRate},
    OptionDef{"guest-memory", Kind::Text,
              "bytes the flow buffers of one guest may hold (K, M, G: KiB, MiB, GiB; default: all "
              "of -gateway-memory for one guest, 64M or an equal share, at least 4M, for several)",
              "", setGuestMemory},
    OptionDef{"guest-profile", Kind::Text,
              "what guests may rely on: classic (the defaults) or modern (-tcp-options -ping "
              "-udp-errors -connect-first -tcp-idle 2h4m -udp-idle 2m -dns-all; an option given "
              "beside it wins)",
              "\"classic\"", setGuestProfile},
    OptionDef{"guest-rate", Kind::Text,
              "bytes a second each guest's flows may carry: RATE both ways, or TO,FROM (towards "
              "the guest, from it); K, M, G: KiB, MiB, GiB, at least 64K; off: no limit; a second's "
              "worth at once (default: none for one local guest, 10M on a shared gateway)",
              "", setGuestRate},
    OptionDef{"guests", Kind::Int,
              "guests served at once; above 1, ws://HOST:PORT/NAME names the guest", "1",
              setGuests},
    OptionDef{"host", Kind::Text, "listen address", "\"127.0.0.1\"", setHost},
    OptionDef{"log", Kind::Text,
              "lines to write: events (one per event) or quiet (start-up, browsers, limits and "
              "failures; no ARP, DHCP, DNS or flow lines)",
              "\"events\"", setLogLevel},
    OptionDef{"max-per-ip", Kind::Int,
              "browser connections one client address may hold at once; beyond them upgrades get "
              "429 (default: any number)",
              "", setMaxPerIp},
    OptionDef{"metrics", Kind::Bool, "serve Prometheus metrics at GET /metrics", "", setMetrics},
    OptionDef{"origin", Kind::Text, "extra allowed browser origins (comma-separated, or *)", "", setOrigins},
    OptionDef{"pcap", Kind::Text, "write every frame in both directions to this pcap file", "", setPcap},
    OptionDef{"pcap-limit", Kind::Int, "bytes of all pcap files together at which the capture ends",
              "1073741824", setPcapLimit},
    OptionDef{"ping", Kind::Bool,
              "relay pings beyond 10.0.0.254 through the host's ICMP echo sockets, the gateway "
              "counting as one hop (default: only 10.0.0.254 answers)",
              "", setPing},
    OptionDef{"port", Kind::Int, "listen port", "8765", setPort},
    OptionDef{"sandbox", Kind::Bool,
              "once the listener and files are open: no new privileges, -user when root, and a "
              "filter of the system calls the gateway makes",
              "", setSandbox},
    OptionDef{"tcp-idle", Kind::Text,
              "how long a TCP flow may go without a guest segment, e.g. 2h4m; at its share of "
              "sockets a guest's longest-idle flow then makes way (default: 120 s)",
              "", setTcpIdle},
    OptionDef{"tcp-options", Kind::Bool,
              "agree MSS and window scaling with the guest's TCP, for speed (default: no TCP options)",
              "", setTcpOptions},
    OptionDef{"tls-cert", Kind::Text,
              "PEM file of the certificate (and its chain) for TLS: the listener then speaks only "
              "wss:// and https://; needs -tls-key; read again on SIGHUP and when replaced",
              "", setTlsCert},
    OptionDef{"tls-key", Kind::Text, "PEM file of the private key of -tls-cert", "", setTlsKey},
    OptionDef{"token-file", Kind::Text,
              "file of access tokens, one per line; an upgrade then needs ?token=TOKEN", "",
              setTokenFile},
    OptionDef{"trust-proxy", Kind::Text,
              "proxies whose PROXY protocol header or X-Forwarded-For names the client "
              "(comma-separated A.B.C.D/LEN or X:X::X/LEN; repeatable)",
              "", addTrustedProxies},
    OptionDef{"udp-errors", Kind::Bool,
              "pass the ICMP errors the host receives for UDP flows (port unreachable, time "
              "exceeded) on to the guest, the gateway counting as one hop (default: none)",
              "", setUdpErrors},
    OptionDef{"udp-idle", Kind::Text,
              "how long a UDP flow may go without a datagram either way, e.g. 2m (default: 60 s "
              "after the guest's last datagram)",
              "", setUdpIdle},
    OptionDef{"user", Kind::Text, "the user -sandbox switches to when started as root",
              "\"nobody\"", setUser},
    OptionDef{"version", Kind::Bool, "print the version and exit", "", setVersion},
};

// Names must match exactly, with no abbreviations and with case counting. The pointer leads into
// the constant table and stays valid for the whole run, which lets parseOptions() keep views of
// the names found.
const OptionDef* findOption(std::string_view name) {
  for (const auto& def : optionDefs)
    if (def.name == name) return &def;
  return nullptr;
}

// -guest-profile modern: every option that a guest's stack can rely on,
// as a kernel's (behind tapwire, in a VM or a container) expects of its
// network. Each is applied as if given, unless the command line gives it
// too: that value wins, before or after the profile.
struct ProfileSetting {
  // Must be a name in optionDefs, without the dash: applyProfile() uses what findOption() returns
  // without testing for nullptr.
  std::string_view option;
  // Written as on the command line. The setter's answer is not looked at, so a value it refuses
  // would go unnoticed, and a Bool option needs a spelling that parseBool() knows.
  std::string_view value;
};
constexpr ProfileSetting modernProfile[] = {
    {"tcp-options", "true"},
    {"ping", "true"},
    {"udp-errors", "true"},
    {"connect-first", "true"},
    // The least that RFC 5382 (REQ-5) and RFC 4787 (REQ-5) ask of a NAT.
    {"tcp-idle", "2h4m"},
    {"udp-idle", "2m"},
    {"dns-all", "true"},
};

// Applies the profile's settings for the options not among `given`.
void applyProfile(Options& o, const std::vector<std::string_view>& given) {
  // Runs once the command line has been read. With "-guest-profile modern -tcp-idle 10m",
  // "tcp-idle" is among `given` and is skipped, and the other six settings are applied.
  // "-ping=false" counts as given too and keeps pings off.
  if (o.guestProfile != GuestProfile::Modern) return;
  for (const ProfileSetting& setting : modernProfile) {
    if (std::find(given.begin(), given.end(), setting.option) != given.end()) continue;
    findOption(setting.option)->set(o, setting.option, std::string(setting.value));
  }
}

// Letters run on from 10 to 35, and any other character gets 99, above every base in use. The
// caller's single test against the base thus refuses stray characters as well as digits too large
// for it, such as '8' in octal or 'g' in hexadecimal.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

}  // namespace

// Empty items are dropped, so "a, ,b," gives "a" and "b", and an empty text gives an empty list.
// Only spaces are trimmed, not tabs. There is no way to quote a comma, so an item cannot contain
// one.
std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> items;
  while (true) {
    size_t comma = text.find(',');
    // On the last item `comma` is npos, and substr then takes all that is left.
    std::string_view item = text.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) items.emplace_back(item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return items;
}

// Reads an optional sign, then decimal digits, or another base by prefix: 0x, 0o, 0b, or a bare
// leading 0 for octal. `out` is written only on success.
bool parseInt64(std::string_view text, int64_t& out) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  // The size test keeps "0" itself decimal. "010" is 8, and "08" is refused because 8 is no octal
  // digit.
  if (text.size() >= 2 && text[0] == '0') {
    switch (text[1]) {
      case 'x': case 'X': base = 16; text.remove_prefix(2); break;
      case 'o': case 'O': base = 8; text.remove_prefix(2); break;
      case 'b': case 'B': base = 2; text.remove_prefix(2); break;
      default: base = 8; text.remove_prefix(1); break;
    }
  }
  // Catches an empty text, a lone sign and a prefix with no digits after it, such as "0x".
  if (text.empty()) return false;
  // Accumulate the magnitude unsigned, so that the most negative value
  // (one more than the largest positive) still fits.
  const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  uint64_t v = 0;
  for (char c : text) {
    int d = digitValue(c);
    if (d >= base) return false;
    // Tested before multiplying, because v * base + d could wrap. At v = 922337203685477580 in
    // base 10, a 7 still fits the positive limit and an 8 does not; with a minus sign the limit is
    // one higher, so the 8 fits.
    if (v > (limit - uint64_t(d)) / uint64_t(base)) return false;
    v = v * uint64_t(base) + uint64_t(d);
  }
  // The subtraction is done unsigned, where it wraps by rule. For the most negative value, 2^63
  // stays 2^63 and converts to INT64_MIN, while negating it as int64_t would overflow.
  out = negative ? int64_t(0 - v) : int64_t(v);
  return true;
}

bool parseByteSize(std::string_view text, uint64_t& out) {
  struct Suffix {
    std::string_view text;
    int shift;
  };
  // Units are powers of two, and of the lower-case letters only "k" is known. With "64m" or "64KB"
  // no suffix is taken off, and the number parser then refuses the letters.
  constexpr Suffix suffixes[] = {{"KiB", 10}, {"MiB", 20}, {"GiB", 30}, {"K", 10},
                                 {"M", 20},   {"G", 30},   {"k", 10}};
  int shift = 0;
  for (const Suffix& s : suffixes) {
    // The suffix must be shorter than the text, so "K" alone stays whole and fails as a number.
    if (text.size() > s.text.size() && text.ends_with(s.text)) {
      text.remove_suffix(s.text.size());
      shift = s.shift;
      break;
    }
  }
  int64_t n = 0;
  if (!parseInt64(text, n) || n < 0) return false;
  // Checks that the shift loses no bits: with G, the largest count is UINT64_MAX >> 30,
  // 17179869183.
  if (uint64_t(n) > (UINT64_MAX >> shift)) return false;
  out = uint64_t(n) << shift;
  return true;
}

bool parseDuration(std::string_view text, Duration& out) {
  struct Unit {
    char name;
    std::chrono::seconds length;
  };
  // From longest to shortest, because the order of this table is the order in which units must
  // appear in the text.
  constexpr Unit units[] = {{'h', 1h}, {'m', 1min}, {'s', 1s}};
  // The whole seconds that a Duration can hold. Keeping the sum within this makes the conversion
  // at the end free of overflow.
  constexpr int64_t most = std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count();
  if (text.empty()) return false;
  int64_t seconds = 0;
  size_t allowed = 0;  // the first unit that may still come
  while (!text.empty()) {
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // A number without its unit, or a unit without its number.
    if (digits == 0 || digits == text.size()) return false;
    // The search starts behind the last unit used, so each unit comes at most once and in falling
    // order. "2h4m" finds h, then m, and gives 7200 + 240 = 7440 seconds; in "4m2h" the h is no
    // longer within reach and the text is refused.
    size_t unit = allowed;
    while (unit < std::size(units) && units[unit].name != text[digits]) ++unit;
    if (unit == std::size(units)) return false;  // unknown, repeated or out of order
    const int64_t length = units[unit].length.count();
    int64_t n = 0;
    for (char c : text.substr(0, digits)) {
      // Stops before n * 10 plus the digit would pass INT64_MAX.
      if (n > (INT64_MAX - (c - '0')) / 10) return false;
      n = n * 10 + (c - '0');
    }
    // `seconds` is never above `most`, so the difference is not negative; dividing it by the
    // unit's length tests n * length without computing a product that might overflow.
    if (n > (most - seconds) / length) return false;
    seconds += n * length;
    allowed = unit + 1;
    text.remove_prefix(digits + 1);
  }
  // Zero, as in "0s", is accepted here; limits are up to the caller, as in setIdle().
  out = std::chrono::seconds(seconds);
  return true;
}

// Stops at the first problem and returns it with whatever was stored up to then, so a caller must
// look at `error` and `help` before it uses the options.
OptionsResult parseOptions(const std::vector<std::string>& args) {
  OptionsResult r;
  // The options given, so that a profile leaves them as they were set.
  std::vector<std::string_view> given;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" is too short to be an option and ends the options like any other word; what
    // follows is not read.
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-option
    if (arg == "--") break;

    std::string_view body(arg);
    // One dash or two mean the same, so "--port" is "-port". A third dash, or "=" without a name,
    // is a syntax error.
    body.remove_prefix(arg[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      r.error = "bad option syntax: " + arg;
      return r;
    }
    // Only the first "=" separates, so a value may contain more of them: "-token-file=a=b" names
    // the file "a=b".
    size_t eq = body.find('=');
    std::string_view name = body.substr(0, eq);
    const OptionDef* def = findOption(name);
    if (!def) {
      // Tested only after the table has no such name. Options before it have been handled by then,
      // so an error in one of them comes back instead of the help.
      if (name == "h" || name == "help") {
        r.help = true;
        return r;
      }
      r.error = "unknown option: -" + std::string(name);
      return r;
    }

    std::string value;
    if (eq != std::string_view::npos) {
      value = body.substr(eq + 1);
      // The one place where a Bool value is checked; the setters dereference parseBool() on the
      // strength of it.
      if (def->kind == Kind::Bool && !parseBool(value)) {
        r.error = invalidValue(name, value, "not a boolean");
        return r;
      }
    } else if (def->kind == Kind::Bool) {
      // A Bool option does not take the next argument. In "-ping false", ping is switched on and
      // "false" ends the options as the first word without a dash.
      value = "true";
    } else if (i + 1 < args.size()) {
      // Advancing `i` here keeps the loop from reading the value as an option. "-pcap-limit -5"
      // thus reaches the setter, which refuses it with its own message.
      value = args[++i];  // taken even when it begins with a dash
    } else {
      r.error = "option needs a value: -" + std::string(name);
      return r;
    }
    if (auto problem = def->set(r.options, name, value)) {
      r.error = *problem;
      return r;
    }
    // The view is of the name in the constant table, spelt as the profile's settings spell it, so
    // applyProfile() can compare the two directly.
    given.push_back(def->name);
  }
  // Must come after the loop, when `given` is complete; applied any earlier, the profile could not
  // know of options still to come.
  applyProfile(r.options, given);
  // Without the sandbox nothing switches user, and a -user that did nothing
  // would let the operator believe the gateway runs as that user.
  if (!r.options.user.empty() && !r.options.sandbox) r.error = "option -user needs -sandbox";
  // When this and the -user rule are both broken, the TLS message replaces the other, and only one
  // is reported.
  if (auto problem = tlsPairProblem(r.options)) r.error = *problem;
  return r;
}

// Lists the options in table order. The entry for -port comes out as "  -port int", then on a line
// of its own the help and "(default 8765)". Bool options show no type, since they need no value.
std::string usageText(std::string_view program) {
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const auto& def : optionDefs) {
    out.append("  -").append(def.name);
    if (def.kind != Kind::Bool) out.append(def.kind == Kind::Int ? " int" : " string");
    out.append("\n    \t").append(def.help);
    if (!def.defaultText.empty()) out.append(" (default ").append(def.defaultText).append(")");
    out.push_back('\n');
  }
  return out;
}

}  // namespace nb
