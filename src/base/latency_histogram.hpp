// A latency histogram with fixed bucket bounds, counted on the loop
// thread with a few comparisons and additions per observation.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

namespace nb {

class LatencyHistogram {
 public:
  // Upper bounds of the buckets, in seconds; a last bucket takes the rest.
  static constexpr std::array<double, 12> bounds{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                 0.1,   0.25,   0.5,   1.0,  2.5,   5.0};

  void observe(std::chrono::nanoseconds took) {
    double seconds = std::chrono::duration<double>(took).count();
    size_t i = 0;
    while (i < bounds.size() && seconds > bounds[i]) ++i;
    ++buckets_[i];
    ++count_;
    sum_ += seconds;
  }

  // Adds another histogram's observations (the gateway's total over guests).
  LatencyHistogram& operator+=(const LatencyHistogram& o) {
    for (size_t i = 0; i < buckets_.size(); ++i) buckets_[i] += o.buckets_[i];
    count_ += o.count_;
    sum_ += o.sum_;
    return *this;
  }

  // Observations in bucket `i` alone (not cumulative); index bounds.size()
  // is the bucket above the last bound.
  uint64_t bucket(size_t i) const { return buckets_[i]; }
  uint64_t count() const { return count_; }
  double sum() const { return sum_; }  // seconds

 private:
  std::array<uint64_t, bounds.size() + 1> buckets_{};
  uint64_t count_ = 0;
  double sum_ = 0;
};

}  // namespace nb
