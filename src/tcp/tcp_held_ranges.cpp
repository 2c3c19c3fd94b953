#include "tcp/tcp_held_ranges.hpp"

#include <algorithm>
#include <array>
#include <new>

#include "port/guest_memory.hpp"

namespace nb {
namespace {

// The bytes [from, to) of a merge: those of `ranges` (held first, so kept
// as they are), and of the segment `data` at `at` in the gaps between them.
// The union of the ranges and the segment has no gap, so the segment
// covers every byte no range holds.
template <class It>
Bytes assemble(uint64_t from, uint64_t to, It first, It last, uint64_t at, ByteSpan data) {
  Bytes out;
  out.reserve(to - from);
  uint64_t pos = from;
  auto fromData = [&](uint64_t until) {
    if (pos >= until) return;
    auto begin = data.begin() + ptrdiff_t(pos - at);
    out.insert(out.end(), begin, begin + ptrdiff_t(until - pos));
    pos = until;
  };
  for (It r = first; r != last; ++r) {
    fromData(r->start);
    out.insert(out.end(), r->bytes.begin(), r->bytes.end());
    pos = r->end();
  }
  fromData(to);
  return out;
}

}  // namespace

HeldRanges::~HeldRanges() { clear(); }

HeldRanges::Outcome HeldRanges::hold(uint64_t at, ByteSpan data, size_t room) {
  if (data.empty()) return Outcome::Duplicate;
  const uint64_t end = at + data.size();
  // The ranges that overlap the segment or touch it are merged with it.
  auto first = std::partition_point(ranges_.begin(), ranges_.end(),
                                    [&](const Range& r) { return r.end() < at; });
  auto last = std::partition_point(first, ranges_.end(),
                                   [&](const Range& r) { return r.start <= end; });
  const size_t before = memory();

  if (first == last) {
    if (ranges_.size() >= limits_.maxRanges) return Outcome::TooManyRanges;
    if (bytes_ + data.size() > limits_.maxBytes) return Outcome::TooManyBytes;
    if (data.size() + rangeOverhead > room) return Outcome::OverBudget;
    try {
      ranges_.insert(first, Range{at, std::deque<uint8_t>(data.begin(), data.end())});
    } catch (const std::bad_alloc&) {
      return Outcome::AllocationFailed;
    }
    bytes_ += data.size();
    recharge(before);
    return Outcome::Held;
  }

  const uint64_t start = std::min(at, first->start);
  const uint64_t stop = std::max(end, (last - 1)->end());
  size_t held = 0;
  for (auto r = first; r != last; ++r) held += r->bytes.size();
  const size_t fresh = size_t(stop - start) - held;
  if (fresh == 0) return Outcome::Duplicate;
  if (bytes_ + fresh > limits_.maxBytes) return Outcome::TooManyBytes;
  // The merge frees the overhead of all but one range.
  const size_t freedOverhead = size_t(last - first - 1) * rangeOverhead;
  if (fresh > freedOverhead && fresh - freedOverhead > room) return Outcome::OverBudget;

  // The largest range takes the others' bytes and the segment's at its
  // two ends: each byte moves into a range at least as large as its own.
  auto base = std::max_element(first, last, [](const Range& a, const Range& b) {
    return a.bytes.size() < b.bytes.size();
  });
  try {
    Bytes left = assemble(start, base->start, first, base, at, data);
    Bytes right = assemble(base->end(), stop, base + 1, last, at, data);
    std::deque<uint8_t>& bytes = base->bytes;
    bytes.insert(bytes.begin(), left.begin(), left.end());
    try {
      bytes.insert(bytes.end(), right.begin(), right.end());
    } catch (const std::bad_alloc&) {
      bytes.erase(bytes.begin(), bytes.begin() + ptrdiff_t(left.size()));
      throw;
    }
  } catch (const std::bad_alloc&) {
    return Outcome::AllocationFailed;
  }
  base->start = start;
  std::swap(*first, *base);
  ranges_.erase(first + 1, last);
  bytes_ += fresh;
  recharge(before);
  return Outcome::Held;
}

size_t HeldRanges::takeFrom(uint64_t next, const std::function<size_t(ByteSpan)>& take) {
  size_t before = memory();
  dropBefore(next);
  size_t taken = 0;
  // Merged ranges never touch: at most one continues the stream.
  if (!ranges_.empty() && ranges_.front().start == next) {
    Range& r = ranges_.front();
    std::array<uint8_t, 4096> piece;
    while (!r.bytes.empty()) {
      size_t n = std::min(piece.size(), r.bytes.size());
      std::copy_n(r.bytes.begin(), n, piece.begin());
      size_t took = take(ByteSpan(piece.data(), n));
      r.bytes.erase(r.bytes.begin(), r.bytes.begin() + ptrdiff_t(took));
      r.start += took;
      bytes_ -= took;
      taken += took;
      if (took < n) break;
      // What moved on is given back at once, for the next piece to use.
      recharge(before);
      before = memory();
    }
    if (r.bytes.empty()) ranges_.erase(ranges_.begin());
  }
  recharge(before);
  return taken;
}

void HeldRanges::dropBefore(uint64_t next) {
  auto gone = std::partition_point(ranges_.begin(), ranges_.end(),
                                   [&](const Range& r) { return r.end() <= next; });
  for (auto r = ranges_.begin(); r != gone; ++r) bytes_ -= r->bytes.size();
  ranges_.erase(ranges_.begin(), gone);
  if (ranges_.empty() || ranges_.front().start >= next) return;
  Range& r = ranges_.front();
  size_t old = size_t(next - r.start);
  r.bytes.erase(r.bytes.begin(), r.bytes.begin() + ptrdiff_t(old));
  r.start = next;
  bytes_ -= old;
}

void HeldRanges::clear() {
  const size_t before = memory();
  ranges_.clear();
  bytes_ = 0;
  recharge(before);
}

void HeldRanges::recharge(size_t before) {
  if (!memory_) return;
  size_t after = memory();
  if (after > before) memory_->take(after - before);
  if (after < before) memory_->give(before - after);
}

}  // namespace nb
