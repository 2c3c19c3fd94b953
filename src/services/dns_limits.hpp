// The bounds of name lookups: the relay's, and the resolver pool's, which
// all guests share. What one guest may have waiting at once is its
// budget's (guest_budget.hpp).
#pragma once

#include <cstddef>

#include "base/clock.hpp"

namespace nb {

// How long a guest waits for an answer from us before it gets a failure.
inline constexpr Duration dnsLookupTimeout = 5s;

// DNS over TCP (-dns-all). A connection that has had no query waiting for
// 10 s is ended by the gateway, as RFC 7766 6.2.3 lets a server do.
inline constexpr Duration dnsTcpIdleLimit = 10s;
// Queries of one connection in the gateway at once, those whose answers
// the guest has not read yet included: beyond them the connection's bytes
// wait in the TCP flow, whose window then closes. Each answer is at most
// 64 KiB, so a connection holds at most 1 MiB.
inline constexpr size_t dnsTcpMaxQueries = 16;

// getaddrinfo blocks for as long as the host's resolver takes, with its own
// time-outs and retries (10 s for a name its server never answers, with
// the defaults), and cannot be called off. So the pool starts a few
// threads and grows, while lookups wait that a thread could take, up to a
// bound: each thread in a lookup may hold a socket or two of the
// descriptors kept back from the guests.
inline constexpr size_t resolverThreads = 4;
inline constexpr size_t resolverMaxThreads = 16;
// Lookups waiting for a thread, of all guests together, at the least: the
// queue is made larger where every guest's whole share needs more room
// (resolverLimitsFor), and 256 are shared out among several guests.
inline constexpr size_t resolverQueue = 256;
// Threads one guest's lookups may hold at once when the gateway has
// several guests, counting lookups whose guest has already been told they
// failed: a guest that asks for names that never resolve holds this many
// threads and no more.
inline constexpr size_t resolverThreadsPerGuest = 2;

}  // namespace nb
