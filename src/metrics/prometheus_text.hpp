// Writes the Prometheus text exposition format, version 0.0.4: a HELP and
// a TYPE line for each metric family, then its samples.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "base/latency_histogram.hpp"

namespace nb {

class PrometheusText {
 public:
  using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

  // Starts a family; `type` is "counter", "gauge" or "histogram".
  void family(std::string_view name, std::string_view type, std::string_view help);
  void sample(std::string_view name, Labels labels, uint64_t value);
  void sample(std::string_view name, Labels labels, double value);
  // A whole histogram family: cumulative buckets, sum and count.
  void histogram(std::string_view name, std::string_view help, const LatencyHistogram& h);

  const std::string& text() const { return out_; }

 private:
  void name(std::string_view name, Labels labels);

  std::string out_;
};

}  // namespace nb
