// Answers the guest's DNS queries with the host's resolver.
//
// A lookup may take seconds, so it never holds up the loop: each query that
// needs the resolver waits in a table of pending queries, keeping a copy of
// what its response is built from, while every other frame goes on being
// handled. A query is answered exactly once: by the resolver's result, or
// with a server failure when the time limit passes first (the lookup is
// then abandoned: it gives up its place in the resolver's queue, and a
// late result is never delivered), when the resolver has no room for it,
// or when the table (the guest's share of lookups) is full. A name
// answered lately is answered again from the cache, at once. The guest's
// lookups go through a queue of its own in the resolver, which serves the
// guests in turn.
#pragma once

#include <array>
#include <memory>
#include <span>
#include <unordered_map>

#include "clock.hpp"
#include "metrics/latency_histogram.hpp"
#include "packet/ipv4.hpp"
#include "services/dns.hpp"
#include "services/dns_cache.hpp"
#include "services/dns_limits.hpp"
#include "services/resolver.hpp"

namespace nb {

class Guest;

// Why a lookup gave the guest no addresses.
enum class DnsFailure : uint8_t { NotFound, Failed, TimedOut, Refused, Count };

struct DnsCounters {
  uint64_t queries = 0;    // every query that reached the relay
  uint64_t cacheHits = 0;  // answered from the cache
  uint64_t lookups = 0;    // handed to the resolver
  std::array<uint64_t, size_t(DnsFailure::Count)> failures{};
  LatencyHistogram latency;  // of lookups the resolver answered

  DnsCounters& operator+=(const DnsCounters& o) {
    queries += o.queries;
    cacheHits += o.cacheHits;
    lookups += o.lookups;
    for (size_t i = 0; i < failures.size(); ++i) failures[i] += o.failures[i];
    latency += o.latency;
    return *this;
  }
};

class DnsRelay {
 public:
  explicit DnsRelay(Guest& guest);
  ~DnsRelay();
  DnsRelay(const DnsRelay&) = delete;
  DnsRelay& operator=(const DnsRelay&) = delete;

  void handle(const ipv4Packet& packet, uint16_t srcPort, ByteSpan data);
  size_t pendingLookups() const { return pending_.size(); }
  size_t cachedNames() const { return cache_.size(); }
  const DnsCounters& counters() const { return counters_; }

 private:
  // Where the response goes, and the address it comes from.
  struct Asker {
    MAC mac;
    IPv4 ip;
    uint16_t port;
    IPv4 server;
    // The largest frame the response may take before it is cut into
    // fragments: a query the guest sent in fragments caps it at the
    // largest of them.
    size_t maxFrameLen;
  };
  struct Pending {
    Bytes query;  // header and first question: all the response echoes
    DnsQuestion question;
    Asker asker;
    std::unique_ptr<Timer> timer;
    TimePoint started;
    LookupQueue::Ticket ticket = LookupQueue::refused;
  };

  void finish(uint64_t id, const LookupResult& result);
  void expire(uint64_t id);
  std::unique_ptr<Pending> take(uint64_t id);
  void respond(ByteSpan query, const DnsQuestion& q, const Asker& to,
               std::span<const IPv4> addresses, uint8_t rcode);

  Guest& guest_;
  DnsCache cache_;
  std::unordered_map<uint64_t, std::unique_ptr<Pending>> pending_;
  uint64_t nextId_ = 1;
  DnsCounters counters_;
  // Declared last, so that it goes first: its lookups are abandoned before
  // the table they answer is destroyed.
  std::unique_ptr<LookupQueue> lookups_;
};

}  // namespace nb
