// Guest data held after a gap: each byte once however often it comes, the
// ranges and the bytes within their bounds whatever the order, and the
// stream intact once the gap fills.
#include "tcp/tcp_held_ranges.hpp"

#include <gtest/gtest.h>

#include <map>

#include "support/guest_frames.hpp"
#include "support/prng.hpp"

namespace nb {
namespace {

using test::bytesOf;

constexpr size_t unlimited = SIZE_MAX;

Bytes streamBytes(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + i / 251);
  return b;
}

// Takes everything that continues the stream at `next` into `out`.
size_t drain(HeldRanges& h, uint64_t next, Bytes& out) {
  return h.takeFrom(next, [&](ByteSpan piece) {
    out.insert(out.end(), piece.begin(), piece.end());
    return piece.size();
  });
}

TEST(HeldRanges, overlapping_touching_and_repeated_segments_merge_into_one_copy) {
  const Bytes s = streamBytes(64);
  auto seg = [&](size_t from, size_t len) { return ByteSpan(s).subspan(from, len); };
  struct Step {
    size_t from, len;
    HeldRanges::Outcome outcome;
    size_t ranges, bytes;
  } steps[] = {
      {10, 4, HeldRanges::Outcome::Held, 1, 4},        // [10,14)
      {10, 4, HeldRanges::Outcome::Duplicate, 1, 4},   // the same again
      {20, 2, HeldRanges::Outcome::Held, 2, 6},        // [20,22)
      {14, 2, HeldRanges::Outcome::Held, 2, 8},        // touches [10,14): [10,16)
      {8, 2, HeldRanges::Outcome::Held, 2, 10},        // touches in front: [8,16)
      {12, 12, HeldRanges::Outcome::Held, 1, 16},      // bridges both: [8,24)
      {9, 5, HeldRanges::Outcome::Duplicate, 1, 16},   // inside
      {30, 1, HeldRanges::Outcome::Held, 2, 17},
      {4, 30, HeldRanges::Outcome::Held, 1, 30},       // covers all: [4,34)
  };
  HeldRanges h({unlimited, 8}, nullptr);
  for (const Step& st : steps) {
    SCOPED_TRACE(testing::Message() << st.from << "+" << st.len);
    EXPECT_EQ(h.hold(st.from, seg(st.from, st.len), unlimited), st.outcome);
    EXPECT_EQ(h.ranges(), st.ranges);
    EXPECT_EQ(h.bytes(), st.bytes);
  }
  Bytes out;
  EXPECT_EQ(drain(h, 3, out), 0u) << "a gap remains before 4";
  EXPECT_EQ(drain(h, 4, out), 30u);
  EXPECT_EQ(out, Bytes(s.begin() + 4, s.begin() + 34));
  EXPECT_TRUE(h.empty());
}

// Bytes held first are kept: a segment that overlaps them only fills the
// gaps around them.
TEST(HeldRanges, bytes_held_first_are_kept_where_a_later_segment_overlaps) {
  HeldRanges h({unlimited, 8}, nullptr);
  h.hold(2, bytesOf("BB"), unlimited);
  h.hold(6, bytesOf("DD"), unlimited);
  h.hold(0, bytesOf("aabbccddee"), unlimited);
  Bytes out;
  drain(h, 0, out);
  EXPECT_EQ(out, bytesOf("aaBBccDDee"));
}

TEST(HeldRanges, bounds_on_ranges_bytes_and_memory_refuse_and_change_nothing) {
  const Bytes s = streamBytes(100);
  HeldRanges h({20, 3}, nullptr);
  h.hold(10, ByteSpan(s).subspan(10, 2), unlimited);
  h.hold(20, ByteSpan(s).subspan(20, 2), unlimited);
  h.hold(30, ByteSpan(s).subspan(30, 2), unlimited);
  EXPECT_EQ(h.hold(40, ByteSpan(s).subspan(40, 2), unlimited), HeldRanges::Outcome::TooManyRanges);
  // Merging needs no new range.
  EXPECT_EQ(h.hold(12, ByteSpan(s).subspan(12, 2), unlimited), HeldRanges::Outcome::Held);
  EXPECT_EQ(h.hold(0, ByteSpan(s).subspan(0, 30), unlimited), HeldRanges::Outcome::TooManyBytes);
  EXPECT_EQ(h.hold(22, ByteSpan(s).subspan(22, 2), 1), HeldRanges::Outcome::OverBudget);
  EXPECT_EQ(h.ranges(), 3u);
  EXPECT_EQ(h.bytes(), 8u);
  EXPECT_EQ(h.memory(), 8 + 3 * HeldRanges::rangeOverhead);

  // Merging two ranges frees one range's overhead, which pays for bytes.
  EXPECT_EQ(h.hold(14, ByteSpan(s).subspan(14, 6), 6), HeldRanges::Outcome::Held);
  EXPECT_EQ(h.ranges(), 2u);

  // Without a bound on memory, a merge of any size is held.
  const Bytes big = streamBytes(8000);
  HeldRanges unbounded({unlimited, 8}, nullptr);
  unbounded.hold(100, ByteSpan(big).subspan(100, 10), unlimited);
  unbounded.hold(7000, ByteSpan(big).subspan(7000, 10), unlimited);
  EXPECT_EQ(unbounded.hold(50, ByteSpan(big).subspan(50, 7900), unlimited),
            HeldRanges::Outcome::Held);
  EXPECT_EQ(unbounded.ranges(), 1u);
  EXPECT_EQ(unbounded.bytes(), 7900u);
}

// The flood that a list of segments took quadratic time and sixty bytes a
// byte for: 100,000 one-byte segments past a gap, scattered, repeated and
// in reverse. The ranges and bytes stay within their bounds throughout;
// what the range bound refused comes again, as a guest resends what is
// not acknowledged, and once the gap fills the stream comes out whole.
TEST(HeldRanges, hundred_thousand_one_byte_segments_stay_bounded_and_deliver_the_stream) {
  constexpr size_t n = 100'000;
  constexpr size_t maxRanges = 64;
  const Bytes s = streamBytes(n);
  HeldRanges h({n, maxRanges}, nullptr);
  size_t refused = 0, sent = 0;
  auto one = [&](size_t at) {
    auto outcome = h.hold(at, ByteSpan(s).subspan(at, 1), unlimited);
    refused += outcome == HeldRanges::Outcome::TooManyRanges;
    ++sent;
    ASSERT_LE(h.ranges(), maxRanges);
    ASSERT_LE(h.bytes(), n);
    ASSERT_EQ(h.memory(), h.bytes() + h.ranges() * HeldRanges::rangeOverhead);
  };
  // Every 1000th byte: more scattered ranges than are kept.
  for (size_t at = 1000; at < n; at += 1000) one(at);
  EXPECT_EQ(h.ranges(), maxRanges);
  EXPECT_EQ(refused, 99 - maxRanges);
  // Then every byte but the first, from the far end, each twice: beyond
  // the byte after the last range kept they find no range free, the rest
  // merge.
  const size_t kept = maxRanges * 1000 + 1;
  for (size_t at = n - 1; at >= 1; --at) {
    one(at);
    one(at);
  }
  EXPECT_GE(sent, 2 * (n - 1));
  EXPECT_EQ(h.ranges(), 1u);
  EXPECT_EQ(h.bytes(), kept);

  Bytes out{s[0]};
  EXPECT_EQ(drain(h, 1, out), kept);
  for (size_t at = n - 1; at > kept; --at) one(at);
  EXPECT_EQ(h.ranges(), 1u);
  EXPECT_EQ(drain(h, kept + 1, out), n - 1 - kept);
  EXPECT_EQ(out, s);
  EXPECT_EQ(h.memory(), 0u);
}

// Random segments against a byte-for-byte model: whatever the order, the
// bytes held are exactly those sent, and what a receiver that takes only
// part of each piece gets is the stream in order.
TEST(HeldRanges, random_segments_match_a_byte_model) {
  constexpr size_t span = 4096;
  const Bytes s = streamBytes(span);
  test::Prng rng(11);
  for (int round = 0; round < 50; ++round) {
    HeldRanges h({span, 16}, nullptr);
    std::map<size_t, uint8_t> model;
    for (int i = 0; i < 200; ++i) {
      size_t at = 1 + size_t(rng.next() % (span - 1));
      size_t len = 1 + size_t(rng.next() % std::min<size_t>(64, span - at));
      if (h.hold(at, ByteSpan(s).subspan(at, len), unlimited) != HeldRanges::Outcome::Held)
        continue;
      for (size_t k = at; k < at + len; ++k) model[k] = s[k];
    }
    ASSERT_EQ(h.bytes(), model.size()) << round;
    size_t expected = 0;
    while (model.count(1 + expected)) ++expected;
    Bytes out;
    size_t taken = h.takeFrom(1, [&](ByteSpan piece) {
      size_t part = std::min<size_t>(piece.size(), 5);  // a receiver short of room
      out.insert(out.end(), piece.begin(), piece.begin() + ptrdiff_t(part));
      return part;
    });
    ASSERT_LE(taken, expected) << round;
    EXPECT_EQ(out, Bytes(s.begin() + 1, s.begin() + 1 + ptrdiff_t(taken))) << round;
    // What remains is held from where the receiver stopped.
    Bytes rest;
    drain(h, 1 + taken, rest);
    EXPECT_EQ(taken + rest.size(), expected) << round;
  }
}

}  // namespace
}  // namespace nb
