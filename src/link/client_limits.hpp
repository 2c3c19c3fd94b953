// What the gateway counts per client (client_address.hpp): the access
// tokens it presented that were not accepted, and its browser connections
// open now. Plain tables of the loop's thread, bounded (link_limits.hpp).
#pragma once

#include <map>
#include <optional>

#include "base/clock.hpp"
#include "config/client_address.hpp"

namespace nb {

class TokenTries {
 public:
  explicit TokenTries(const Clock& clock) : clock_(clock) {}

  // How much longer upgrades from `client` are refused; nothing when they
  // are not.
  std::optional<Duration> lockedOut(const ClientKey& client);
  // Counts a token not accepted. True when it is the try that starts a
  // lockout.
  bool failed(const ClientKey& client);

  size_t tracked() const { return entries_.size(); }

 private:
  struct Entry {
    TimePoint windowStart;
    unsigned failures = 0;
    std::optional<TimePoint> lockedUntil;
  };
  // The client's entry, made when new; the shared one when the table is
  // full of clients still counting.
  Entry& entryFor(const ClientKey& client, TimePoint now);
  bool expired(const Entry& e, TimePoint now) const;

  const Clock& clock_;
  std::map<ClientKey, Entry> entries_;
  Entry overflow_;
  std::optional<TimePoint> lastPrune_;
};

// Browser connections open per client. A Hold is one of them: it counts
// while it lives.
class ClientConnections {
 public:
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& o) noexcept : table_(std::exchange(o.table_, nullptr)), client_(o.client_) {}
    Hold& operator=(Hold&& o) noexcept;
    ~Hold() { release(); }
    void release();

   private:
    friend class ClientConnections;
    Hold(ClientConnections* table, ClientKey client) : table_(table), client_(client) {}
    ClientConnections* table_ = nullptr;
    ClientKey client_;
  };

  Hold hold(const ClientKey& client);
  size_t open(const ClientKey& client) const;

 private:
  std::map<ClientKey, size_t> open_;
};

}  // namespace nb
