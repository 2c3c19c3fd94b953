#include "services/dns_cache.hpp"

namespace nb {

std::optional<std::vector<IPv4>> DnsCache::find(std::string_view name) {
  TimePoint now = clock_.now();
  dropExpired(now);
  auto it = entries_.find(dnsNameKey(name));
  if (it == entries_.end() || it->second.expires <= now) return std::nullopt;
  return it->second.addresses;
}

void DnsCache::store(std::string_view name, std::vector<IPv4> addresses) {
  TimePoint now = clock_.now();
  dropExpired(now);
  std::string key = dnsNameKey(name);
  TimePoint expires = now + dnsCacheLifetime;
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    while (entries_.size() >= dnsCacheMaxNames) dropOldest();
    entries_.emplace(key, Entry{std::move(addresses), expires});
  } else {
    it->second = Entry{std::move(addresses), expires};
  }
  order_.push_back(Stored{std::move(key), expires});
}

void DnsCache::dropExpired(TimePoint now) {
  while (!order_.empty() && order_.front().expires <= now) dropOldest();
}

// Removes the front of the order, and its entry unless that was stored
// again later (then a later record in the order stands for it).
void DnsCache::dropOldest() {
  if (order_.empty()) return;
  const Stored& s = order_.front();
  auto it = entries_.find(s.key);
  if (it != entries_.end() && it->second.expires == s.expires) entries_.erase(it);
  order_.pop_front();
}

}  // namespace nb
