// Reasons for which a guest frame is dropped without an answer. Every
// silent drop on the intake path counts one of these, so a test (or an
// operator) can tell which check refused a frame. The reasons, grouped
// by the layer that counts them, are listed in drop_reasons.inc.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace nb {

// Each reason's last column in drop_reasons.inc.
enum class DropKind : uint8_t { Check, Limit };

// How many reasons drop_reasons.inc lists.
inline constexpr size_t dropReasonCount = 0
#define NB_DROP(reason, number, name, kind) +1
#include "packet/drop_reasons.inc"
#undef NB_DROP
    ;

// The reasons of every layer in one enum, so that one array of counters
// (DropCounters) and one of log windows (LogLimiter) serve them all.
enum class Drop : uint8_t {
#define NB_DROP(reason, number, name, kind) reason = number,
#include "packet/drop_reasons.inc"
#undef NB_DROP
  Count = dropReasonCount
};

std::string_view dropName(Drop d);

// Reasons that mean a bound was reached (a table, a buffer, the host's
// descriptors) rather than that a frame was malformed. A flood shows up as
// one of these, so each is also reported in the log.
constexpr bool isLimit(Drop d) {
  switch (d) {
#define NB_DROP(reason, number, name, kind) \
  case Drop::reason: return DropKind::kind == DropKind::Limit;
#include "packet/drop_reasons.inc"
#undef NB_DROP
    case Drop::Count: break;
  }
  return false;
}

class DropCounters {
 public:
  void count(Drop d) {
    counts_[size_t(d)]++;
    if (isLimit(d) && onLimit_) onLimit_(d);
  }
  // `report` runs on every count of a limit reason.
  void onLimit(std::function<void(Drop)> report) { onLimit_ = std::move(report); }
  uint64_t operator[](Drop d) const { return counts_[size_t(d)]; }
  DropCounters& operator+=(const DropCounters& o) {
    for (size_t i = 0; i < counts_.size(); ++i) counts_[i] += o.counts_[i];
    return *this;
  }
  uint64_t total() const {
    uint64_t t = 0;
    for (auto c : counts_) t += c;
    return t;
  }

 private:
  std::array<uint64_t, size_t(Drop::Count)> counts_{};
  std::function<void(Drop)> onLimit_;
};

}  // namespace nb
