// The host's name resolver, asked off the loop. Each guest asks through a
// queue of its own, so that the resolver can serve the guests in turn and
// keep count of what each one holds. A queue looks up the addresses of a
// name (the host's resolver: hosts file, nsswitch), and with -dns-all
// also sends any other question to the host's name servers.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "packet/bytes.hpp"

namespace nb {

struct LookupResult {
  enum class Status { Found, NotFound, Failed };
  Status status = Status::Failed;
  // In the resolver's order, each address once.
  std::vector<boost::asio::ip::address> addresses;
  // A question's answer: the servers' whole message, as it came.
  Bytes answer;
};

// One question for the host's name servers.
struct DnsServerQuestion {
  Bytes name;  // wire form
  uint16_t type = 0;
  uint16_t klass = 0;
  bool dnssecOk = false;          // DO: DNSSEC records wanted
  bool checkingDisabled = false;  // CD: the servers are not to validate
};

// One guest's lookups. Only ever used on the loop's thread.
class LookupQueue {
 public:
  using Handler = std::function<void(LookupResult)>;
  // Names one lookup; never 0.
  using Ticket = uint64_t;
  static constexpr Ticket refused = 0;

  virtual ~LookupQueue() = default;
  // Starts a lookup of all addresses of `name`; `done` runs later on the
  // loop, once. Returns `refused`, and never calls `done`, when the
  // resolver has no room for another lookup.
  virtual Ticket lookup(const std::string& name, Handler done) = 0;
  // Sends `question` to the host's name servers, likewise; `done` gets
  // their answer (Found) or a failure.
  virtual Ticket ask(const DnsServerQuestion& question, Handler done) = 0;
  // The answer is no longer wanted: `done` is never called, and the lookup
  // gives up its place in the resolver if it has not started yet.
  virtual void abandon(Ticket ticket) = 0;
};

class Resolver {
 public:
  virtual ~Resolver() = default;
  // A queue for one guest; when it is destroyed, its lookups are abandoned.
  // A queue that outlives its resolver refuses every lookup.
  virtual std::unique_ptr<LookupQueue> open() = 0;
};

}  // namespace nb
