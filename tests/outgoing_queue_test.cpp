#include "link/outgoing_queue.hpp"

#include <gtest/gtest.h>

#include "link/websocket_frame.hpp"

namespace nb {
namespace {

// Everything queued, as the writer would send it.
Bytes queued(const OutgoingQueue& q) {
  std::vector<boost::asio::const_buffer> bufs;
  q.gather(bufs);
  Bytes out;
  for (auto b : bufs) {
    auto p = static_cast<const uint8_t*>(b.data());
    out.insert(out.end(), p, p + b.size());
  }
  return out;
}

// Reserves `maxLen`, fills `len` bytes with `fill` and commits them.
bool push(OutgoingQueue& q, size_t maxLen, size_t len, uint8_t fill) {
  MutableByteSpan room = q.reserveFrame(maxLen);
  if (room.empty()) return false;
  std::fill_n(room.begin(), len, fill);
  q.commitFrame(ws::opBinary, len);
  return true;
}

// Parses the byte stream back into payloads; fails the test on leftovers.
std::vector<Bytes> frames(Bytes stream) {
  std::vector<Bytes> out;
  MutableByteSpan in(stream);
  while (!in.empty()) {
    ws::ParsedFrame f = ws::wsParseFrame(in, 1 << 20);
    EXPECT_EQ(f.status, ws::ParseStatus::Frame);
    if (f.status != ws::ParseStatus::Frame) break;
    out.emplace_back(f.payload.begin(), f.payload.end());
    in = in.subspan(f.consumed);
  }
  return out;
}

TEST(OutgoingQueue, short_frame_in_long_reservation_has_no_gap) {
  // Reserving 1500 leaves room for a 4-byte header; a 60-byte frame needs
  // only 2, and the stream must not carry the 2 unused bytes.
  OutgoingQueue q;
  ASSERT_TRUE(push(q, 1500, 60, 0x11));
  ASSERT_TRUE(push(q, 1500, 1500, 0x22));
  ASSERT_TRUE(push(q, 125, 125, 0x33));
  ASSERT_TRUE(push(q, 200, 0, 0));
  ASSERT_TRUE(push(q, 126, 126, 0x44));
  Bytes stream = queued(q);
  EXPECT_EQ(stream.size(), q.size());
  EXPECT_EQ(stream.size(), (2 + 60) + (4 + 1500) + (2 + 125) + 2 + (4 + 126));
  std::vector<Bytes> got = frames(stream);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], Bytes(60, 0x11));
  EXPECT_EQ(got[1], Bytes(1500, 0x22));
  EXPECT_EQ(got[2], Bytes(125, 0x33));
  EXPECT_EQ(got[3], Bytes{});
  EXPECT_EQ(got[4], Bytes(126, 0x44));
}

TEST(OutgoingQueue, frames_stay_whole_and_ordered_across_chunks) {
  OutgoingQueue q;
  const std::string hello = "HTTP/1.1 101 Switching Protocols\r\n\r\n";
  q.append(ByteSpan(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()));
  const size_t count = 300;  // about seven chunks
  for (size_t i = 0; i < count; ++i) ASSERT_TRUE(push(q, 1514, 1000 + i, uint8_t(i)));
  const Bytes whole = queued(q);
  ASSERT_EQ(whole.size(), q.size());

  // Written back in uneven pieces, as partial writes would.
  Bytes written;
  size_t step = 777;
  while (!q.empty()) {
    Bytes now = queued(q);
    size_t n = std::min(step, now.size());
    written.insert(written.end(), now.begin(), now.begin() + n);
    q.consume(n);
    step = step * 3 % 5003 + 1;
  }
  EXPECT_EQ(written, whole);

  ASSERT_EQ(std::string(whole.begin(), whole.begin() + hello.size()), hello);
  std::vector<Bytes> got = frames(Bytes(whole.begin() + hello.size(), whole.end()));
  ASSERT_EQ(got.size(), count);
  for (size_t i = 0; i < count; ++i) EXPECT_EQ(got[i], Bytes(1000 + i, uint8_t(i))) << i;
}

TEST(OutgoingQueue, frames_queued_during_a_write_follow_it) {
  OutgoingQueue q;
  ASSERT_TRUE(push(q, 100, 100, 1));
  size_t inFlight = queued(q).size();
  // Queued behind the write in flight, into the same chunk.
  ASSERT_TRUE(push(q, 100, 50, 2));
  q.consume(inFlight);
  std::vector<Bytes> got = frames(queued(q));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], Bytes(50, 2));
  q.consume(q.size());
  // The emptied chunk starts over and keeps working.
  ASSERT_TRUE(push(q, 10, 10, 3));
  EXPECT_EQ(frames(queued(q)), std::vector<Bytes>{Bytes(10, 3)});
}

TEST(OutgoingQueue, congested_from_high_water_until_low_water) {
  uint64_t highWaterEvents = 0;
  OutgoingQueue q({.high = 10'000, .low = 4'000, .hard = 20'000}, &highWaterEvents);
  while (!q.congested()) ASSERT_TRUE(push(q, 1000, 1000, 7));
  EXPECT_GE(q.size(), 10'000u);
  // Counted once per rise, not once per frame above the mark.
  ASSERT_TRUE(push(q, 1000, 1000, 7));
  EXPECT_EQ(highWaterEvents, 1u);
  EXPECT_FALSE(q.consume(q.size() - 5'000));
  EXPECT_TRUE(q.congested());
  EXPECT_TRUE(q.consume(1'000));
  EXPECT_FALSE(q.congested());
  EXPECT_FALSE(q.consume(q.size()));
  while (!q.congested()) ASSERT_TRUE(push(q, 1000, 1000, 7));
  EXPECT_EQ(highWaterEvents, 2u);
}

TEST(OutgoingQueue, hard_limit_refuses_frames_until_written) {
  OutgoingQueue q({.high = 10'000, .low = 4'000, .hard = 20'000});
  size_t accepted = 0;
  while (push(q, 1000, 1000, 7)) ASSERT_LT(++accepted, 100u);
  EXPECT_LE(q.size(), 20'000u);
  EXPECT_EQ(accepted, 19u);
  EXPECT_TRUE(q.reserveFrame(1).size() == 1);  // a small frame still fits
  q.commitFrame(ws::opBinary, 1);
  q.consume(q.size());
  EXPECT_TRUE(push(q, 1000, 1000, 8));
}

TEST(OutgoingQueue, frame_larger_than_a_chunk_refused) {
  OutgoingQueue q;
  EXPECT_TRUE(q.reserveFrame(OutgoingQueue::maxFramePayload + 1).empty());
  q.commitFrame(ws::opBinary, 10);  // nothing reserved: nothing queued
  EXPECT_TRUE(q.empty());
  ASSERT_TRUE(push(q, OutgoingQueue::maxFramePayload, OutgoingQueue::maxFramePayload, 5));
  EXPECT_EQ(frames(queued(q)), std::vector<Bytes>{Bytes(OutgoingQueue::maxFramePayload, 5)});
}

}  // namespace
}  // namespace nb
