/*
 * Keeps two tables per client: token tries with their lockouts, and open connections counted by
 * move-only holds. failed() opens a window, counts in it and sets the lockout that lockedOut()
 * reports. Lapsed entries stay until the table is full and room is needed.
 */
#include "link/client_limits.hpp"

#include "link/link_limits.hpp"
#include "base/log_limits.hpp"

namespace nb {

bool TokenTries::expired(const Entry& e, TimePoint now) const {
  if (e.lockedUntil) return now >= *e.lockedUntil;
  return now - e.windowStart >= link::tokenTryWindow;
}

TokenTries::Entry& TokenTries::entryFor(const ClientKey& client, TimePoint now) {
  if (auto it = entries_.find(client); it != entries_.end()) return it->second;
  if (entries_.size() >= link::maxTrackedClients) {
    // Looking for room costs a pass over the table: at most once a second.
    if (!lastPrune_ || now - *lastPrune_ >= logging::lineWindow) {
      lastPrune_ = now;
      std::erase_if(entries_, [&](const auto& kv) { return expired(kv.second, now); });
    }
    // With the table still full, further new clients share one entry: their tries add up, and a
    // lockout started by one covers them all.
    if (entries_.size() >= link::maxTrackedClients) return overflow_;
  }
  return entries_[client];
}

std::optional<Duration> TokenTries::lockedOut(const ClientKey& client) {
  TimePoint now = clock_.now();
  const Entry* e = nullptr;
  if (auto it = entries_.find(client); it != entries_.end()) e = &it->second;
  else if (entries_.size() >= link::maxTrackedClients) e = &overflow_;
  if (!e || !e->lockedUntil || now >= *e->lockedUntil) return std::nullopt;
  return *e->lockedUntil - now;
}

bool TokenTries::failed(const ClientKey& client) {
  TimePoint now = clock_.now();
  Entry& e = entryFor(client, now);
  // A new or lapsed entry starts over with its window at now, and the current try counts as its
  // first.
  if (e.failures == 0 || expired(e, now)) e = Entry{now};
  // Tries during a running lockout neither extend it nor report it again.
  if (e.lockedUntil) return false;
  if (++e.failures < link::tokenTriesPerWindow) return false;
  e.lockedUntil = now + link::tokenLockout;
  return true;
}

ClientConnections::Hold& ClientConnections::Hold::operator=(Hold&& o) noexcept {
  if (this != &o) {
    release();
    // Emptying the source keeps its destructor from lowering the count a second time.
    table_ = std::exchange(o.table_, nullptr);
    client_ = o.client_;
  }
  return *this;
}

void ClientConnections::Hold::release() {
  if (!table_) return;
  auto it = table_->open_.find(client_);
  if (--it->second == 0) table_->open_.erase(it);
  table_ = nullptr;
}

ClientConnections::Hold ClientConnections::hold(const ClientKey& client) {
  ++open_[client];
  return Hold(this, client);
}

size_t ClientConnections::open(const ClientKey& client) const {
  auto it = open_.find(client);
  return it == open_.end() ? 0 : it->second;
}

}  // namespace nb
