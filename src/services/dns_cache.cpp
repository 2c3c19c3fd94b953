/*
 * Keeps entries in a hash table by key, with a second index ordered by expiry time. Both lookups
 * sweep out expired entries before searching, so whatever they find is still fresh. Both stores go
 * through put, which makes room and links the two indexes; erase keeps table, index and byte total
 * in step.
 */
#include "services/dns_cache.hpp"

namespace nb {
namespace {

// Address entries are keyed apart from questions' (dnsQuestionKey's "q").
std::string addressKey(std::string_view name) { return "a" + dnsNameKey(name); }

size_t recordBytes(const DnsMessage& m) {
  size_t n = m.qname.size();
  for (const auto* section : {&m.answers, &m.authority, &m.additional})
    for (const DnsRecord& rr : *section) n += rr.name.size() + rr.data.size() + sizeof(DnsRecord);
  return n;
}

}  // namespace

std::optional<std::vector<IPv4>> DnsCache::find(std::string_view name) {
  Entry* e = fresh(addressKey(name), clock_.now());
  if (!e) return std::nullopt;
  return e->addresses;
}

void DnsCache::store(std::string_view name, std::vector<IPv4> addresses) {
  TimePoint now = clock_.now();
  Entry e;
  e.addresses = std::move(addresses);
  e.stored = now;
  put(addressKey(name), std::move(e), now + dnsCacheLifetime);
}

std::optional<DnsCache::KeptAnswer> DnsCache::findAnswer(const std::string& key) {
  TimePoint now = clock_.now();
  Entry* e = fresh(key, now);
  if (!e) return std::nullopt;
  if (!e->message) return std::nullopt;
  return KeptAnswer{e->message.get(), now - e->stored};
}

void DnsCache::storeAnswer(const std::string& key, DnsMessage message, Duration lifetime) {
  if (lifetime <= Duration::zero()) return;
  TimePoint now = clock_.now();
  Entry e;
  // Counted before the move below empties the message.
  e.bytes = recordBytes(message);
  // put's eviction loop relies on this: a larger answer would not fit even in an empty table.
  if (e.bytes > dnsCacheMaxAnswerBytes) return;
  e.message = std::make_unique<const DnsMessage>(std::move(message));
  e.stored = now;
  put(key, std::move(e), now + std::min(lifetime, dnsCacheLifetime));
}

DnsCache::Entry* DnsCache::fresh(const std::string& key, TimePoint now) {
  dropExpired(now);
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

void DnsCache::put(std::string key, Entry entry, TimePoint expires) {
  dropExpired(entry.stored);
  // Two lookups of one name may be in flight at once: the later answer
  // replaces the earlier one, and lives from its own store.
  if (auto it = entries_.find(key); it != entries_.end()) erase(it);
  // Address entries count zero bytes, so only the entry limit makes them evict: with 4096 entries
  // kept, a new name pushes out the soonest to expire.
  while (!entries_.empty() && (entries_.size() >= dnsCacheMaxNames ||
                               answerBytes_ + entry.bytes > dnsCacheMaxAnswerBytes))
    erase(entries_.find(byExpiry_.begin()->second));
  // Copies the key, since the table takes the original below.
  entry.expiry = byExpiry_.emplace(expires, key);
  answerBytes_ += entry.bytes;
  entries_.emplace(std::move(key), std::move(entry));
}

void DnsCache::erase(std::unordered_map<std::string, Entry>::iterator it) {
  answerBytes_ -= it->second.bytes;
  // The expiry iterator lives in the table entry, so the index must go first.
  byExpiry_.erase(it->second.expiry);
  entries_.erase(it);
}

void DnsCache::dropExpired(TimePoint now) {
  while (!byExpiry_.empty() && byExpiry_.begin()->first <= now)
    erase(entries_.find(byExpiry_.begin()->second));
}

}  // namespace nb
