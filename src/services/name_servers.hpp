// One question asked of the host's own name servers through the system's
// resolver library (res_nsend of libresolv): the servers, time-outs,
// retries, rotation and TCP fallback of /etc/resolv.conf, with the
// environment's RES_OPTIONS, as every program on the host gets them. Each
// thread keeps its own resolver state and reads the file again when it
// has changed. Blocks for as long as the servers take, so it is only ever
// called on the resolver pool's threads.
#pragma once

#include <cstdint>

#include "packet/bytes.hpp"
#include "services/resolver.hpp"

namespace nb {

// The UDP answer size the gateway offers the servers: what passes most
// paths without fragments (the DNS flag day of 2020). A larger answer
// comes back truncated and the resolver library asks again over TCP.
inline constexpr uint16_t dnsServerPayload = 1232;

// Found with the servers' whole answer in `answer`, of any rcode; Failed
// when none came (no server, every server silent or unreachable).
LookupResult askNameServers(const DnsServerQuestion& question);

// The query askNameServers sends for `question` under `id`, with an OPT
// record of ours unless `withEdns` is false.
Bytes dnsServerQuery(const DnsServerQuestion& question, uint16_t id, bool withEdns);

}  // namespace nb
