// With -connect-first the guest hears of a failed host connection as it
// would from the destination or a router on the way, rather than from a
// connection we had already accepted.
//
// - Refused (the destination answered with a reset, or an ICMP port
//   unreachable that the host's kernel reports alike): RST-ACK, which every
//   stack takes at once as "connection refused". An ICMP port unreachable
//   would say the same to Linux, but Windows ignores ICMP errors while it
//   connects and would wait out its SYN retries instead.
// - No route to the network: ICMP net unreachable from the gateway, as a
//   router without a route sends it.
// - The host unreachable, or no answer within the dial's time limit:
//   ICMP host unreachable from the gateway, as a router that cannot
//   deliver sends it. The guest's connect() fails at once with "no route
//   to host" (Linux and BSD stacks end a connection still being opened on
//   it), instead of waiting out its own SYN retries for about two minutes,
//   and a client with several addresses moves on to the next.
// - Anything else (the host's own refusal: no descriptor or local port, a
//   firewall of the host's): RST-ACK, as for a destination the rules
//   refuse.
#pragma once

#include <cstdint>

#include "host/host_network.hpp"

namespace nb {

enum class DialFailureAnswer { Reset, NetUnreachable, HostUnreachable };

DialFailureAnswer answerForDialFailure(const ErrorCode& ec);

}  // namespace nb
