// The host's resolver (getaddrinfo) run on a small pool of threads, so
// that a slow lookup never holds up the loop.
#pragma once

#include <memory>

#include "services/dns_limits.hpp"
#include "services/resolver.hpp"

namespace boost::asio {
class io_context;
}

namespace nb {

class SystemResolver final : public Resolver {
 public:
  SystemResolver(boost::asio::io_context& io, size_t threads = resolverThreads,
                 size_t maxQueued = resolverQueue);
  ~SystemResolver() override;
  bool lookup(const std::string& name, Handler done) override;

 private:
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

}  // namespace nb
