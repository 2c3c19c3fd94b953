// A host resolver for the resolver pool's threads whose lookups of names
// that begin with "slow" block until the test releases them, as lookups of
// names whose server never answers do; every other name is found at once,
// at 192.0.2.7. It keeps count of the lookups blocked in it, in all and per
// tag (a name's last label: "slow.3.alice" has the tag "alice"), and of the
// most there ever were at once. Every wait has a bound.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "services/resolver.hpp"

namespace nb::test {

class GatedHostLookup {
 public:
  // Passed to the pool as its BlockingLookup: std::ref(gate).
  LookupResult operator()(const std::string& name) {
    ++calls_;
    if (name.rfind("slow", 0) != 0)
      return {LookupResult::Status::Found, {boost::asio::ip::make_address("192.0.2.7")}, {}};
    std::unique_lock lock(mu_);
    if (open_) return {LookupResult::Status::Failed, {}, {}};
    std::string tag = name.substr(name.rfind('.') + 1);
    started_.insert(name);
    ++blocked_;
    ++perTag_[tag];
    peak_ = std::max(peak_, blocked_);
    peakPerTag_[tag] = std::max(peakPerTag_[tag], perTag_[tag]);
    changed_.notify_all();
    uint64_t round = round_;
    // Released by the test, or, if it never does, given up on as the
    // host's resolver would.
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return round_ != round; });
    --blocked_;
    --perTag_[tag];
    changed_.notify_all();
    return {LookupResult::Status::Failed, {}, {}};
  }

  // Waits until `n` lookups are blocked; false if that does not happen
  // within ten seconds.
  bool waitBlocked(size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return blocked_ == n; });
  }
  // Waits until a lookup of `name` has blocked; false if none does within
  // ten seconds.
  bool waitStarted(const std::string& name) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return started_.count(name) > 0; });
  }
  // Ends every lookup blocked now: each fails, as at the end of the host's
  // time-outs.
  void releaseAll() {
    std::lock_guard lock(mu_);
    ++round_;
    changed_.notify_all();
  }

  // Ends every blocked lookup and blocks none from now on: for the end of
  // a test, before the pool joins its threads.
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    ++round_;
    changed_.notify_all();
  }

  size_t blocked() const { return read(blocked_); }
  size_t peak() const { return read(peak_); }
  size_t blockedFor(const std::string& tag) const { return read(perTag_, tag); }
  size_t peakFor(const std::string& tag) const { return read(peakPerTag_, tag); }
  // Every lookup the pool made, slow or not.
  size_t calls() const { return calls_; }

 private:
  size_t read(const size_t& count) const {
    std::lock_guard lock(mu_);
    return count;
  }
  size_t read(const std::map<std::string, size_t>& counts, const std::string& tag) const {
    std::lock_guard lock(mu_);
    auto it = counts.find(tag);
    return it == counts.end() ? 0 : it->second;
  }

  mutable std::mutex mu_;
  std::condition_variable changed_;
  size_t blocked_ = 0, peak_ = 0;
  std::map<std::string, size_t> perTag_, peakPerTag_;
  std::set<std::string> started_;
  uint64_t round_ = 0;
  bool open_ = false;
  std::atomic<size_t> calls_{0};
};

}  // namespace nb::test
