// Answers found lately, kept for as long as they may be given again.
//
// A guest that asks the same again within that time gets what it would
// have been told to keep anyway, without another trip to the resolver's
// threads. Two kinds of entry share the table: the addresses of a name
// the host's resolver found (only names that resolved: a failure or
// NXDOMAIN is asked again, so a name that comes into existence is seen at
// once), kept for the TTL we hand out; and with -dns-all, the name
// servers' answers to other questions, kept for their own TTL (at most
// as long), negative ones as long as their SOA allows. When the table is
// full (in entries, or in the bytes of the servers' answers), the entry
// that would expire first gives way.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.hpp"
#include "packet/bytes.hpp"
#include "services/dns.hpp"
#include "services/dns_message.hpp"

namespace nb {

inline constexpr Duration dnsCacheLifetime = std::chrono::seconds(dnsAnswerTTLSeconds);
inline constexpr size_t dnsCacheMaxNames = 4096;
// The servers' answers one guest's cache holds at most (bytes of their
// records): room for a few thousand ordinary answers.
inline constexpr size_t dnsCacheMaxAnswerBytes = 512 * 1024;

class DnsCache {
 public:
  explicit DnsCache(Clock& clock) : clock_(clock) {}

  // The addresses kept for `name` (in any letter case), if still fresh.
  std::optional<std::vector<IPv4>> find(std::string_view name);
  void store(std::string_view name, std::vector<IPv4> addresses);

  struct KeptAnswer {
    const DnsMessage* message;  // valid until the cache is next changed
    Duration age;               // since it was stored
  };
  // The servers' answer kept under `key` (dnsQuestionKey), if still fresh.
  std::optional<KeptAnswer> findAnswer(const std::string& key);
  // Keeps `message` under `key` for `lifetime`.
  void storeAnswer(const std::string& key, DnsMessage message, Duration lifetime);

  size_t size() const { return entries_.size(); }
  size_t answerBytes() const { return answerBytes_; }

 private:
  using Expiry = std::multimap<TimePoint, std::string>;
  struct Entry {
    std::vector<IPv4> addresses;
    // Only the servers' answers have one: an address entry stays small.
    std::unique_ptr<const DnsMessage> message;
    size_t bytes = 0;  // of `message`'s records
    TimePoint stored;
    Expiry::iterator expiry;
  };

  Entry* fresh(const std::string& key, TimePoint now);
  void put(std::string key, Entry entry, TimePoint expires);
  void erase(std::unordered_map<std::string, Entry>::iterator it);
  void dropExpired(TimePoint now);

  Clock& clock_;
  std::unordered_map<std::string, Entry> entries_;
  Expiry byExpiry_;  // every entry once, the soonest to expire first
  size_t answerBytes_ = 0;
};

}  // namespace nb
