// The host's resolver on its thread pool. Only names the machine answers
// by itself are asked: the hosts file's "localhost", and names that cannot
// be put in a DNS query at all, so no test depends on a DNS server.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <optional>

#include "services/system_resolver.hpp"

namespace nb {
namespace {

namespace ip = boost::asio::ip;

// A label longer than 63 bytes under the reserved .invalid domain: no query
// can carry it, so the answer never leaves the machine.
const std::string unresolvable = std::string(70, 'a') + ".invalid";

// Runs the loop until `done` holds, for at most about ten seconds. Lookups
// in progress keep the loop from running out of work.
template <class Done>
bool runUntil(boost::asio::io_context& io, Done done) {
  for (int i = 0; i < 1000 && !done(); ++i) {
    io.restart();
    io.run_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST(SystemResolver, localhost_found_with_each_address_once) {
  boost::asio::io_context io;
  SystemResolver resolver(io);
  std::optional<LookupResult> result;
  ASSERT_TRUE(resolver.lookup("localhost", [&](LookupResult r) { result = std::move(r); }));
  ASSERT_TRUE(runUntil(io, [&] { return result.has_value(); }));

  EXPECT_EQ(result->status, LookupResult::Status::Found);
  ASSERT_FALSE(result->addresses.empty());
  for (const auto& a : result->addresses) {
    EXPECT_TRUE(a == ip::make_address("127.0.0.1") || a == ip::make_address("::1")) << a;
    EXPECT_EQ(std::count(result->addresses.begin(), result->addresses.end(), a), 1) << a;
  }
}

TEST(SystemResolver, impossible_names_not_found) {
  boost::asio::io_context io;
  SystemResolver resolver(io);
  struct Case {
    std::string name;
    bool mayFail;  // the host's resolver may call it a failure instead
  } cases[] = {
      {unresolvable, true},
      {"", false},
      // getaddrinfo would stop at the zero byte and find "localhost".
      {std::string("localhost\0.invalid", 18), false},
  };
  std::vector<std::optional<LookupResult>> results(std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_TRUE(resolver.lookup(cases[i].name, [&, i](LookupResult r) { results[i] = std::move(r); }));
  }
  ASSERT_TRUE(runUntil(io, [&] {
    return std::all_of(results.begin(), results.end(), [](auto& r) { return r.has_value(); });
  }));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(results[i]->addresses.empty());
    if (cases[i].mayFail) {
      EXPECT_NE(results[i]->status, LookupResult::Status::Found);
    } else {
      EXPECT_EQ(results[i]->status, LookupResult::Status::NotFound);
    }
  }
}

TEST(SystemResolver, many_lookups_all_answered_on_the_loop_thread) {
  boost::asio::io_context io;
  SystemResolver resolver(io, 4, 256);
  const auto loopThread = std::this_thread::get_id();
  int answered = 0;
  bool allOnLoop = true;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(resolver.lookup(i % 2 ? "localhost" : unresolvable, [&](LookupResult) {
      ++answered;
      allOnLoop = allOnLoop && std::this_thread::get_id() == loopThread;
    }));
  }
  ASSERT_TRUE(runUntil(io, [&] { return answered == 100; }));
  EXPECT_TRUE(allOnLoop);
}

TEST(SystemResolver, full_queue_refuses_lookup) {
  boost::asio::io_context io;
  SystemResolver resolver(io, 1, 0);
  bool called = false;
  EXPECT_FALSE(resolver.lookup("localhost", [&](LookupResult) { called = true; }));
  io.poll();
  EXPECT_FALSE(called);
}

TEST(SystemResolver, destroyed_with_lookups_queued_and_running) {
  boost::asio::io_context io;
  int answered = 0;
  {
    SystemResolver resolver(io, 2, 64);
    for (int i = 0; i < 64; ++i) {
      ASSERT_TRUE(resolver.lookup("localhost", [&](LookupResult) { ++answered; }));
    }
  }
  // Results posted before the destructor stopped the pool may still run;
  // nothing else does, and nothing touches the destroyed pool.
  io.restart();
  io.poll();
  EXPECT_LE(answered, 64);
}

}  // namespace
}  // namespace nb
