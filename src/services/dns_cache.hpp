// Answers the resolver found lately, kept for as long as the TTL we hand out.
//
// A guest that asks for the same name again within that time gets the same
// addresses it would have been told to keep anyway, without another trip to
// the resolver's threads. Only names that resolved are kept: a failure or
// NXDOMAIN is asked again, so a name that comes into existence is seen at
// once. Every entry lives the same time, so the order of insertion is the
// order of expiry, and the oldest entry is the one to give up when full.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "clock.hpp"
#include "packet/bytes.hpp"
#include "services/dns.hpp"

namespace nb {

inline constexpr Duration dnsCacheLifetime = std::chrono::seconds(dnsAnswerTTLSeconds);
inline constexpr size_t dnsCacheMaxNames = 4096;

class DnsCache {
 public:
  explicit DnsCache(Clock& clock) : clock_(clock) {}

  // The addresses kept for `name` (in any letter case), if still fresh.
  std::optional<std::vector<IPv4>> find(std::string_view name);
  void store(std::string_view name, std::vector<IPv4> addresses);
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::vector<IPv4> addresses;
    TimePoint expires;
  };
  struct Stored {
    std::string key;
    TimePoint expires;
  };

  void dropExpired(TimePoint now);
  void dropOldest();

  Clock& clock_;
  std::unordered_map<std::string, Entry> entries_;
  std::deque<Stored> order_;  // oldest first; may hold keys stored again since
};

}  // namespace nb
