/*
 * Appends metric lines to one growing string, out_, which text() hands out by reference. A caller
 * opens a family and then adds its samples, while histogram() does both in one call. A sample line
 * is the output of name(), which writes the metric and its labels, then the value and a newline.
 */
#include "metrics/prometheus_text.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace nb {
namespace {

// The shortest text that reads back as the same number, so that bucket
// bounds read as written ("0.005", not "0.0050000000000000001").
std::string number(double v) {
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // NaN never equals itself, so the round-trip test below could not recognise it.
  if (std::isnan(v)) return "NaN";
  char buf[32];
  // Seventeen significant digits identify any finite double, so a match is found by then: 0.25
  // fails as "0.2" and stops at precision 2.
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*g", precision, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  return buf;
}

}  // namespace

void PrometheusText::family(std::string_view name, std::string_view type, std::string_view help) {
  // HELP text escapes only backslash and newline; ours has neither.
  out_.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void PrometheusText::name(std::string_view name, Labels labels) {
  out_.append(name);
  if (labels.size() == 0) return;
  out_.push_back('{');
  bool first = true;
  for (const auto& [key, value] : labels) {
    if (!first) out_.push_back(',');
    first = false;
    out_.append(key).append("=\"");
    for (char c : value) {
      if (c == '\\' || c == '"') out_.push_back('\\');
      if (c == '\n') {
        out_.append("\\n");
        continue;
      }
      out_.push_back(c);
    }
    out_.push_back('"');
  }
  out_.push_back('}');
}

void PrometheusText::sample(std::string_view metric, Labels labels, uint64_t value) {
  name(metric, labels);
  out_.append(" ").append(std::to_string(value)).append("\n");
}

void PrometheusText::sample(std::string_view metric, Labels labels, double value) {
  name(metric, labels);
  out_.append(" ").append(number(value)).append("\n");
}

void PrometheusText::histogram(std::string_view metric, std::string_view help,
                               const LatencyHistogram& h) {
  family(metric, "histogram", help);
  const std::string bucket = std::string(metric) + "_bucket";
  uint64_t cumulative = 0;
  for (size_t i = 0; i < LatencyHistogram::bounds.size(); ++i) {
    // Each le line includes the buckets below it: 2 and then 3 print as 2 and 5.
    cumulative += h.bucket(i);
    std::string le = number(LatencyHistogram::bounds[i]);
    sample(bucket, {{"le", le}}, cumulative);
  }
  // The format wants the +Inf bucket equal to _count, so both print h.count().
  sample(bucket, {{"le", "+Inf"}}, h.count());
  sample(std::string(metric) + "_sum", {}, h.sum());
  sample(std::string(metric) + "_count", {}, h.count());
}

}  // namespace nb
