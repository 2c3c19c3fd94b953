// The bounds of name lookups: the relay's, per guest, and the resolver
// pool's, which all guests share.
#pragma once

#include <cstddef>

#include "clock.hpp"

namespace nb {

// How long a guest waits for an answer from us before it gets a failure.
inline constexpr Duration dnsLookupTimeout = 5s;
// Queries waiting for the resolver at once; later ones fail at once.
inline constexpr size_t dnsMaxPendingLookups = 1024;

// getaddrinfo blocks for as long as the host's resolver takes, with its own
// time-outs and retries, so it runs on threads of the pool's own.
inline constexpr size_t resolverThreads = 4;
// Lookups waiting for a thread, of all guests together.
inline constexpr size_t resolverQueue = 256;

}  // namespace nb
