// Guest data that arrived after a gap, held until the gap is filled: a few
// disjoint byte ranges, in stream order, as kernels keep their
// out-of-order queue.
//
// Ranges that overlap or touch are merged, so a byte is held once however
// often the guest sends it, and the number of ranges is bounded as well as
// the bytes: a guest that scatters one-byte segments past a gap reaches
// the range bound after `maxRanges` segments, and every later segment is
// refused at the cost of a binary search. Merging moves the smaller of two
// ranges into the larger, at either end (a deque takes bytes at both), so
// however the segments are ordered a byte is copied O(log n) times.
//
// Positions are 64-bit stream offsets (bytes since the stream began), so
// that ranges never have to be compared modulo 2^32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "packet/bytes.hpp"

namespace nb {

class GuestMemory;

class HeldRanges {
 public:
  // Memory a range costs beyond its bytes (bytes): the deque's partly
  // filled blocks at both ends and its map.
  static constexpr size_t rangeOverhead = 1024;

  struct Limits {
    size_t maxBytes;
    size_t maxRanges;
  };

  // `memory` is charged for what is held (nullptr: nobody is).
  HeldRanges(Limits limits, GuestMemory* memory) : limits_(limits), memory_(memory) {}
  ~HeldRanges();
  HeldRanges(const HeldRanges&) = delete;
  HeldRanges& operator=(const HeldRanges&) = delete;

  enum class Outcome {
    Held,             // new bytes stored
    Duplicate,        // every byte was held already
    TooManyRanges,    // it would need a range beyond maxRanges
    TooManyBytes,     // it would hold more than maxBytes
    OverBudget,       // its memory is more than `room`
    AllocationFailed,
  };
  // Holds `data`, found at stream offset `at`, spending at most `room`
  // bytes of memory on it. Nothing changes unless it returns Held.
  Outcome hold(uint64_t at, ByteSpan data, size_t room);

  // Hands the held bytes that continue the stream at `next` to `take`, in
  // pieces, until it accepts less than a whole piece or a gap remains; it
  // returns how many of a piece it took. What lies before `next` is
  // dropped, as it was taken already. Returns the bytes taken.
  size_t takeFrom(uint64_t next, const std::function<size_t(ByteSpan)>& take);

  void clear();
  bool empty() const { return ranges_.empty(); }
  size_t bytes() const { return bytes_; }
  size_t ranges() const { return ranges_.size(); }
  // What holding them costs (bytes), as charged to the guest's memory.
  size_t memory() const { return bytes_ + ranges_.size() * rangeOverhead; }
  const Limits& limits() const { return limits_; }
  void setLimits(Limits limits) { limits_ = limits; }

 private:
  struct Range {
    uint64_t start;
    std::deque<uint8_t> bytes;
    uint64_t end() const { return start + bytes.size(); }
  };

  // Drops what lies before `next`.
  void dropBefore(uint64_t next);
  // The charge follows memory() from `before`.
  void recharge(size_t before);

  Limits limits_;
  GuestMemory* memory_;
  std::vector<Range> ranges_;
  size_t bytes_ = 0;
};

}  // namespace nb
