// The host's name resolver, asked off the loop.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <functional>
#include <string>
#include <vector>

namespace nb {

struct LookupResult {
  enum class Status { Found, NotFound, Failed };
  Status status = Status::Failed;
  // In the resolver's order, each address once.
  std::vector<boost::asio::ip::address> addresses;
};

class Resolver {
 public:
  using Handler = std::function<void(LookupResult)>;
  virtual ~Resolver() = default;
  // Starts a lookup of all addresses of `name`; `done` runs later on the
  // loop. Returns false, and never calls `done`, when the lookup is refused
  // because too many are in progress.
  virtual bool lookup(const std::string& name, Handler done) = 0;
};

}  // namespace nb
