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
//
// Without -dns-all only the addresses of a name (A, and ANY) are looked
// up, through the host's resolver; every other question gets an empty
// NOERROR. With -dns-all (dns_answer.hpp says which way each question
// goes) A still goes to the host's resolver, so that the hosts file and
// nsswitch keep answering, and every other question goes to the host's
// name servers through the same queue, within the same share and time
// limit, their answers kept in the same cache. Queries come over UDP, and
// with -dns-all over TCP too (dns_tcp_stream.hpp), whose answers go back
// to the connection they came on and are never cut to a UDP size.
#pragma once

#include <array>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>

#include "base/clock.hpp"
#include "base/latency_histogram.hpp"
#include "packet/ipv4.hpp"
#include "services/dns.hpp"
#include "services/dns_cache.hpp"
#include "services/dns_limits.hpp"
#include "services/dns_message.hpp"
#include "services/resolver.hpp"

namespace nb {

class GuestPort;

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

// Where the answers of one DNS-over-TCP connection go.
class DnsAnswerSink {
 public:
  virtual ~DnsAnswerSink() = default;
  virtual void answer(Bytes message) = 0;
};

class DnsRelay {
 public:
  explicit DnsRelay(GuestPort& guest);
  ~DnsRelay();
  DnsRelay(const DnsRelay&) = delete;
  DnsRelay& operator=(const DnsRelay&) = delete;

  // A query over UDP, to port 53 of any address.
  void handle(const Ipv4Packet& packet, uint16_t srcPort, ByteSpan data);
  // A query that came over TCP to `server` (-dns-all): its answer goes to
  // `to` while it lives. False when it gets none (not a query at all).
  bool handleStream(ByteSpan query, const IPv4& server, std::weak_ptr<DnsAnswerSink> to);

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
    // -dns-all over TCP: the connection, instead of the UDP port.
    std::weak_ptr<DnsAnswerSink> stream{};
    bool overTcp = false;
    // -dns-all: the longest answer the guest takes (bytes).
    size_t answerLimit = dnsMaxMessageLen;
  };
  // How a pending query is answered.
  enum class Way : uint8_t { Addresses, HostResolver, NameServers };
  struct Pending {
    Bytes query;  // header and first question: all the response echoes
    DnsQuestion question;
    Asker asker;
    std::unique_ptr<Timer> timer;
    TimePoint started;
    LookupQueue::Ticket ticket = LookupQueue::refused;
    Way way = Way::Addresses;
    // -dns-all: the query as read, and the cache's key for its answer.
    DnsMessage asked{};
    std::string key{};
  };

  // --- Without -dns-all (dns_relay.cpp) ---
  void finish(uint64_t id, const LookupResult& result);
  void expire(uint64_t id);
  std::unique_ptr<Pending> take(uint64_t id);
  // Puts `entry` in the table and starts its time limit; its id.
  uint64_t await(std::unique_ptr<Pending> entry);
  // The guest's share of waiting lookups is full: counted.
  bool shareFull();
  // The resolver had no room for the lookup of pending query `id`.
  void refuseLookup(uint64_t id);
  // Answers a pending query with a server failure.
  void fail(const Pending& p);
  void respond(ByteSpan query, const DnsQuestion& q, const Asker& to,
               std::span<const IPv4> addresses, uint8_t rcode);

  // --- With -dns-all (dns_relay_all.cpp) ---
  // False when the query gets no answer (counted).
  bool answerAll(ByteSpan query, Asker to);
  void lookUpAll(DnsMessage asked, Asker to, Way way);
  void finishAll(Pending& p, const LookupResult& result);
  // `asked`'s answer with `addresses` as its A records.
  static DnsMessage addressAnswer(const DnsMessage& asked, std::span<const IPv4> addresses);
  // Writes `reply` within the asker's size and sends it, with its log line.
  void send(const DnsMessage& reply, const Asker& to);

  GuestPort& guest_;
  DnsCache cache_;
  std::unordered_map<uint64_t, std::unique_ptr<Pending>> pending_;
  uint64_t nextId_ = 1;
  DnsCounters counters_;
  // Declared last, so that it goes first: its lookups are abandoned before
  // the table they answer is destroyed.
  std::unique_ptr<LookupQueue> lookups_;
};

}  // namespace nb
