#include "tcp/tcp_byte_queue.hpp"

#include <gtest/gtest.h>

#include <array>

namespace nb {
namespace {

constexpr size_t chunk = 8192;

size_t total(std::span<const MutableByteSpan> spans) {
  size_t n = 0;
  for (auto s : spans) n += s.size();
  return n;
}

// A gathered host read must never be offered more room than the caller
// allows: that bound is what keeps a flow's send buffer at its limit.
TEST(ByteQueue, gathered_read_offers_exactly_the_room_asked_for) {
  struct Case {
    const char* what;
    size_t stored;
    size_t maxBytes;
    size_t spanLimit;
    size_t offered;
  } cases[] = {
      {"whole chunks", 0, 8 * chunk, 9, 8 * chunk},
      {"part of a fresh chunk", 0, 10000, 9, 10000},
      {"rest of the tail, then fresh chunks", 100, 20000, 9, 20000},
      {"less than the tail's free room", 100, 50, 9, 50},
      {"span count binds first", 0, 1 << 20, 3, 3 * chunk},
      {"nothing asked", 100, 0, 9, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ByteQueue q(chunk);
    Bytes before(c.stored, 0x11);
    q.append(before);
    std::array<MutableByteSpan, 9> spans;
    size_t used = q.reserveMany(c.maxBytes, std::span(spans.data(), c.spanLimit));
    EXPECT_EQ(total(std::span(spans.data(), used)), c.offered);
    for (size_t i = 0; i < used; ++i) EXPECT_FALSE(spans[i].empty());

    // Fill the room as a read would, and read it back in order.
    uint8_t next = 0;
    for (size_t i = 0; i < used; ++i)
      for (uint8_t& b : spans[i]) b = next++;
    q.commitMany(c.offered);
    ASSERT_EQ(q.size(), c.stored + c.offered);
    Bytes out;
    for (size_t at = 0; at < q.size();) {
      ByteSpan s = q.peek(at, q.size());
      out.insert(out.end(), s.begin(), s.end());
      at += s.size();
    }
    Bytes expected = before;
    for (size_t i = 0; i < c.offered; ++i) expected.push_back(uint8_t(i));
    EXPECT_EQ(out, expected);
  }
}

TEST(ByteQueue, short_read_leaves_no_empty_chunks) {
  ByteQueue q(chunk);
  std::array<MutableByteSpan, 9> spans;
  size_t used = q.reserveMany(8 * chunk, spans);
  ASSERT_EQ(used, 8u);
  q.commitMany(10);
  EXPECT_EQ(q.size(), 10u);
  EXPECT_EQ(q.allocated(), chunk);
  used = q.reserveMany(4 * chunk, spans);
  q.commitMany(0);
  EXPECT_EQ(q.allocated(), chunk);
}

// A FIFO against a plain vector through appends, gathered reads and
// consumes of odd sizes: every byte must be found at its offset, whatever
// chunk it lies in and however far the front chunk has been consumed.
TEST(ByteQueue, peek_finds_every_byte_at_its_offset) {
  ByteQueue q(64);
  Bytes model;
  uint8_t next = 0;
  std::array<MutableByteSpan, 9> spans;
  for (int round = 0; round < 300; ++round) {
    if (round % 3 == 0) {
      size_t used = q.reserveMany(size_t(round % 7) * 23 + 1, spans);
      size_t n = 0;
      for (size_t i = 0; i < used; ++i)
        for (uint8_t& b : spans[i]) b = uint8_t(next + n++);
      size_t kept = n - n / 3;  // a read that fills only part of its room
      q.commitMany(kept);
      for (size_t i = 0; i < kept; ++i) model.push_back(uint8_t(next + i));
      next = uint8_t(next + kept);
    } else {
      Bytes more(size_t(round % 11) * 9 + 1);
      for (uint8_t& b : more) b = next++;
      q.append(more);
      model.insert(model.end(), more.begin(), more.end());
    }
    size_t drop = std::min(model.size(), size_t(round % 5) * 17);
    q.consume(drop);
    model.erase(model.begin(), model.begin() + long(drop));
    ASSERT_EQ(q.size(), model.size());
    for (size_t at = 0; at < model.size(); ++at) {
      ByteSpan s = q.peek(at, 1000);
      ASSERT_FALSE(s.empty()) << round << " " << at;
      ASSERT_LE(at + s.size(), model.size());
      ASSERT_TRUE(std::equal(s.begin(), s.end(), model.begin() + long(at))) << round << " " << at;
    }
    EXPECT_TRUE(q.peek(model.size(), 1).empty());
  }
}

}  // namespace
}  // namespace nb
