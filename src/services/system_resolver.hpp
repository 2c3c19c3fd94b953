// The host's resolver (getaddrinfo) run on a pool of threads, so that a
// slow lookup never holds up the loop, and shared fairly among the guests,
// so that no guest's slow names hold up another guest's lookups. How, and
// what a lookup that can no longer be called off costs: the theory of
// operation in system_resolver.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "services/dns_limits.hpp"
#include "services/host_lookup.hpp"
#include "services/name_servers.hpp"
#include "services/resolver.hpp"

namespace boost::asio {
class io_context;
}

namespace nb {

struct ResolverLimits {
  size_t threads = resolverThreads;  // started with the pool
  // Grown to while lookups wait that a thread could take at once.
  size_t maxThreads = resolverMaxThreads;
  size_t queue = resolverQueue;  // lookups waiting for a thread, of every queue
  // Threads the lookups of one queue may hold at once, those nobody waits
  // for any more included.
  size_t threadsPerGuest = SIZE_MAX;
};

// The pool for `guests` guests that may each wait for `lookupsPerGuest`
// lookups at once: room in the queue for every guest's whole share, and
// with several guests, each held to its share of the threads.
ResolverLimits resolverLimitsFor(size_t guests, size_t lookupsPerGuest);

class SystemResolver final : public Resolver {
 public:
  // Looks one name up, for as long as that takes; called on the pool's
  // threads only.
  using BlockingLookup = std::function<LookupResult(const std::string& name)>;
  // Asks the host's name servers one question, likewise.
  using BlockingQuestion = std::function<LookupResult(const DnsServerQuestion& question)>;

  explicit SystemResolver(boost::asio::io_context& io, ResolverLimits limits = {},
                          BlockingLookup lookup = hostLookup,
                          BlockingQuestion question = askNameServers);
  ~SystemResolver() override;
  std::unique_ptr<LookupQueue> open() override;

  size_t threads() const;
  // Lookups waiting for a thread.
  size_t queued() const;

 private:
  struct Pool;
  class Queue;
  std::shared_ptr<Pool> pool_;
};

}  // namespace nb
