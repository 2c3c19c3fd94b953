// The command line: the only configuration of the gateway.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "config/forwarded_port.hpp"
#include "config/destination_rules.hpp"
#include "base/log_limits.hpp"
#include "config/client_address.hpp"
#include "config/rate_limits.hpp"

namespace nb {

// The most guests one gateway serves; each costs little while idle, but
// every one gets an equal share of the descriptors.
inline constexpr int64_t maxGuests = 10000;
// The highest -max-per-ip; a browser connection costs a descriptor.
inline constexpr int64_t maxPerIpLimit = 1000000;
// -tcp-idle and -udp-idle: from a second to a week. A week is far beyond
// what any stack waits between keep-alives, and keeps every deadline far
// from the clock's range.
inline constexpr Duration minFlowIdle = 1s;
inline constexpr Duration maxFlowIdle = std::chrono::hours(7 * 24);

// -guest-profile: which of the options below a guest may rely on at once.
enum class GuestProfile { Classic, Modern };

struct Options {
  std::string host = "127.0.0.1";
  // Not range-checked here: the listener refuses what it cannot use.
  int64_t port = 8765;
  // Browser origins allowed beyond the loopback ones; "*" allows any.
  std::vector<std::string> origins;
  // Guests served at once; above 1 the request path names the guest.
  int64_t guests = 1;
  // Host ports carried to the guest, in the order given.
  std::vector<ForwardedPort> forwards;
  // -deny and -allow, each given any number of times.
  RuleOptions rules;
  // With a file, an upgrade needs one of its tokens; empty: no file.
  std::string tokenFile;
  // With both, the listener speaks only TLS with this certificate chain
  // and key (PEM); both empty: plain HTTP. One alone is refused.
  std::string tlsCert, tlsKey;
  // Peers whose PROXY protocol header or X-Forwarded-For names the client.
  std::vector<AddressPrefix> trustedProxies;
  // Browser connections one client address may hold at once; 0: any.
  int64_t maxPerIp = 0;
  // Print the version and exit instead of running.
  bool version = false;
  // Capture file for every frame in both directions; empty: no capture.
  std::string pcap;
  // bytes: the capture ends before its files together pass this
  int64_t pcapLimit = int64_t(1) << 30;
  // Serve GET /metrics on the HTTP endpoint.
  bool metrics = false;
  // TCP flows agree MSS and window scaling with the guest, with buffers to
  // match; without it no segment carries an option.
  bool tcpOptions = false;
  // -log quiet: only the gateway's life, its limits and failures.
  LogLevel logLevel = LogLevel::Events;
  // Pings beyond the gateway go out through the host's ICMP echo sockets.
  bool ping = false;
  // UDP flows count the gateway as a hop and pass the host's ICMP errors
  // about them on to the guest.
  bool udpErrors = false;
  // A guest's SYN is answered only once the host's connection is made, and
  // a failed connection as the host failed it.
  bool connectFirst = false;
  // How long a TCP flow may go without a guest segment, and a UDP flow
  // without a datagram either way; nothing: the default rules (120 s, and
  // 60 s after the guest's last datagram).
  std::optional<Duration> tcpIdle;
  std::optional<Duration> udpIdle;
  // The profile asked for; the options it turns on are set above already,
  // except those given on the command line beside it.
  GuestProfile guestProfile = GuestProfile::Classic;
  // Bytes each guest's flow buffers may hold, and all guests' together;
  // 0: the defaults of memory_budgets.hpp.
  uint64_t guestMemory = 0;
  uint64_t gatewayMemory = 0;
  // us the loop keeps polling for events after the last one before it
  // sleeps (run_loop.hpp); 0: it sleeps at once.
  int64_t busyPollMicros = 0;
  // Once everything is open, confine the process (src/sandbox/sandbox.hpp).
  bool sandbox = false;
  // The user -sandbox switches to when started as root; empty: nobody.
  std::string user;
  // DNS answers every question as the host's name servers do (A still
  // through the host's resolver), over UDP and TCP.
  bool dnsAll = false;
  // -guest-rate (bytes a second towards each guest and from it) and
  // -guest-flow-rate (new flows a second); not given: the defaults of
  // rate_limits.hpp.
  RateOptions rates;
};

struct OptionsResult {
  Options options;
  bool help = false;
  // One line naming the problem when the command line is refused.
  std::string error;
};

// Parses the arguments after the program name. Options take one or two
// dashes and their value after '=' or as the next argument; parsing stops
// at "--" or the first argument that is not an option.
OptionsResult parseOptions(const std::vector<std::string>& args);

// The usage listing, headed by the program name as invoked.
std::string usageText(std::string_view program);

// Splits a comma-separated list, trimming spaces and skipping empty items.
std::vector<std::string> splitList(std::string_view text);

// Signed 64-bit integer in decimal or with a base prefix: 0x, 0o, 0b, or a
// leading 0 for octal. Returns false when the text is not such a number or
// does not fit.
bool parseInt64(std::string_view text, int64_t& out);

// A length of time: whole numbers each followed by its unit, h, m or s,
// the larger units first and each at most once ("90s", "10m", "2h4m",
// "1h0m30s"). Returns false when the text is not such a duration or does
// not fit.
bool parseDuration(std::string_view text, Duration& out);

// A number of bytes: an integer as parseInt64 reads it, optionally
// followed by K, M or G (KiB, MiB, GiB; "KiB", "MiB", "GiB" too). Returns
// false when the text is not such a size, is negative or does not fit.
bool parseByteSize(std::string_view text, uint64_t& out);

}  // namespace nb
