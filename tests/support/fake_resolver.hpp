// A resolver that answers only when the test says so.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <deque>
#include <initializer_list>
#include <string>
#include <vector>

#include "services/resolver.hpp"

namespace nb::test {

class FakeResolver final : public Resolver {
 public:
  struct Lookup {
    std::string name;
    Handler done;
  };

  bool lookup(const std::string& name, Handler done) override {
    asked.push_back(name);
    if (refuse) return false;
    waiting.push_back({name, std::move(done)});
    return true;
  }

  // Completes the oldest waiting lookup of `name`, as the loop would run
  // its handler. False when no lookup of that name is waiting.
  bool answer(const std::string& name, LookupResult result) {
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
      if (it->name != name) continue;
      Handler done = std::move(it->done);
      waiting.erase(it);
      done(std::move(result));
      return true;
    }
    return false;
  }

  static LookupResult found(std::initializer_list<const char*> addresses) {
    LookupResult r{LookupResult::Status::Found, {}};
    for (const char* a : addresses) r.addresses.push_back(boost::asio::ip::make_address(a));
    return r;
  }
  static LookupResult notFound() { return {LookupResult::Status::NotFound, {}}; }
  static LookupResult failed() { return {LookupResult::Status::Failed, {}}; }

  std::vector<std::string> asked;  // every name asked, refused ones too
  std::deque<Lookup> waiting;
  bool refuse = false;
};

}  // namespace nb::test
