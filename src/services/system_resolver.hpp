// The host's resolver (getaddrinfo) run on a small pool of threads, so
// that a slow lookup never holds up the loop.
#pragma once

#include <memory>

#include "services/resolver.hpp"

namespace boost::asio {
class io_context;
}

namespace nb {

class SystemResolver final : public Resolver {
 public:
  static constexpr size_t defaultQueue = 256;
  SystemResolver(boost::asio::io_context& io, size_t threads = 4, size_t maxQueued = defaultQueue);
  ~SystemResolver() override;
  bool lookup(const std::string& name, Handler done) override;

 private:
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

}  // namespace nb
