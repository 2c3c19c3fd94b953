// How fast each guest's flows may go (guest_rate.hpp): the limits, their
// defaults, and the line said after the banner.
//
// A single guest on loopback has no limit unless given: its own user is
// the only one who could be slowed. A shared gateway (listening beyond
// loopback, or serving several guests) limits each guest by default:
// - 100 new flows a second (TCP connections, UDP flows, echo sockets).
//   Loading a heavy page opens a few dozen connections in its first
//   second, and a guest's names are looked up by the gateway, not through
//   flows of its own; a guest that scans or floods opens thousands.
// - 10 MiB a second (84 Mbit/s) each way. A browser's emulated machine
//   moves a few MiB a second at its best, so its page loads and downloads
//   never meet this; a guest with a kernel behind tapwire can move 2 Gbit/s
//   and would otherwise take the whole of a host's uplink (or flood a
//   stranger's network from the host's address).
// Both allow a burst of one second's worth after a quiet while.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.hpp"

namespace nb {

// What a guest's flows may carry: bytes a second towards the guest (its
// downloads) and from it (its uploads), and new flows a second; 0: no
// limit.
struct RateLimits {
  uint64_t toGuest = 0;
  uint64_t fromGuest = 0;
  uint64_t flows = 0;
  bool operator==(const RateLimits&) const = default;
};

// The defaults of a shared gateway (see above).
inline constexpr uint64_t sharedGuestRate = uint64_t(10) << 20;  // bytes a second, each way
inline constexpr uint64_t sharedGuestFlowRate = 100;             // new flows a second
// The most a guest may save up while quiet: this long at its rate.
inline constexpr Duration rateBurst = 1s;
// The least -guest-rate takes (bytes a second): a second's burst must hold
// the largest datagram, or it would never pass.
inline constexpr uint64_t minGuestRate = uint64_t(64) << 10;
// The most -guest-flow-rate takes (flows a second).
inline constexpr uint64_t maxGuestFlowRate = 1'000'000;
// A flow held back by the rate waits until this long's worth of bytes has
// come back, and at least a few segments: each resumption then reads or
// announces a useful amount, some fifty times a second.
inline constexpr Duration rateResumeInterval = 20ms;
// (The least is two of the largest segments a TCP flow sends, 1460 bytes
// with -tcp-options: tcp_limits.hpp, which checks that they agree.)
inline constexpr size_t rateResumeLeast = 2 * 1460;  // bytes

// What -guest-rate and -guest-flow-rate say; nothing: not given, so the
// default applies; 0: no limit.
struct RateOptions {
  std::optional<uint64_t> toGuest;
  std::optional<uint64_t> fromGuest;
  std::optional<uint64_t> flows;
};

// The limits of each guest, from the options and, on a shared gateway, the
// defaults above.
RateLimits rateLimits(bool shared, const RateOptions& options);
// Whether the gateway says its limits after the banner: when shared, or
// when an option gave one.
bool rateLimitsSaid(bool shared, const RateOptions& options);
// "each guest may carry 10 MiB a second each way and open 100 new flows a
// second (bursts of one second); set with -guest-rate and -guest-flow-rate";
// `forwarding`: forwarded ports have limits of their own as well.
std::string rateLimitsLine(const RateLimits& limits, bool forwarding);

}  // namespace nb
