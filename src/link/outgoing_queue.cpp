/*
 * Producers add bytes at the tail chunk while the writer gathers and consumes from the front. A
 * frame takes two steps, reserve and commit, and the queue must not be changed in between, because
 * the commit extends whichever chunk is last. Only committed bytes count towards the size and its
 * limits.
 */
#include "link/outgoing_queue.hpp"

#include <cassert>
#include <cstring>

#include "link/websocket_frame.hpp"

namespace nb {

MutableByteSpan OutgoingQueue::reserveFrame(size_t maxLen) {
  // Any earlier reservation lapses here, so a commit after a refused one does nothing.
  reserved_ = nullptr;
  if (maxLen > maxFramePayload) return {};
  size_t header = ws::wsHeaderLen(maxLen);
  if (size_ + header + maxLen > limits_.hard) return {};
  Chunk& tail = tailWithRoom(header + maxLen);
  reserved_ = tail.data.get() + tail.end;
  reservedHeader_ = header;
  reservedMax_ = maxLen;
  return {reserved_ + header, maxLen};
}

void OutgoingQueue::commitFrame(uint8_t opcode, size_t len) {
  if (!reserved_) return;
  assert(len <= reservedMax_);
  size_t header = ws::wsHeaderLen(len);
  // The payload sits behind room for the longest header; a shorter header
  // (only ever for a payload under 126 bytes) moves the payload up to it.
  if (header < reservedHeader_) std::memmove(reserved_ + header, reserved_ + reservedHeader_, len);
  ws::wsWriteHeader(reserved_, opcode, len);
  reserved_ = nullptr;

  chunks_.back().end += header + len;
  size_ += header + len;
  checkHighWater();
}

void OutgoingQueue::append(ByteSpan raw) {
  while (!raw.empty()) {
    // Raw bytes may be split between chunks, unlike frames. Asking for one free byte guarantees
    // progress in each round.
    Chunk& tail = tailWithRoom(1);
    size_t n = std::min(raw.size(), chunkSize - tail.end);
    std::memcpy(tail.data.get() + tail.end, raw.data(), n);
    tail.end += n;
    size_ += n;
    raw = raw.subspan(n);
  }
  checkHighWater();
}

void OutgoingQueue::gather(std::vector<boost::asio::const_buffer>& out) const {
  out.clear();
  for (const Chunk& c : chunks_)
    if (c.end > c.begin) out.emplace_back(c.data.get() + c.begin, c.end - c.begin);
}

bool OutgoingQueue::consume(size_t n) {
  assert(n <= size_);
  size_ -= n;
  while (n > 0 && !chunks_.empty()) {
    Chunk& front = chunks_.front();
    size_t take = std::min(n, front.end - front.begin);
    front.begin += take;
    n -= take;
    // The last chunk is kept even when empty. With a full first chunk, consuming 70000 bytes
    // recycles its 65536 and takes 4464 from the second.
    if (front.begin == front.end && chunks_.size() > 1) {
      recycle(std::move(front.data));
      chunks_.pop_front();
    }
  }
  // A written-out tail chunk starts over from its beginning.
  if (chunks_.size() == 1 && chunks_.front().begin == chunks_.front().end)
    chunks_.front().begin = chunks_.front().end = 0;

  // Between the two marks the state stays as it was, so producers are not switched on and off by
  // small changes.
  if (congested_ && size_ <= limits_.low) {
    congested_ = false;
    return true;
  }
  return false;
}

void OutgoingQueue::checkHighWater() {
  if (congested_ || size_ < limits_.high) return;
  congested_ = true;
  if (highWaterEvents_) ++*highWaterEvents_;
}

OutgoingQueue::Chunk& OutgoingQueue::tailWithRoom(size_t n) {
  // A chunk with too little room is left as it is; its end mark keeps the unused rest from being
  // sent.
  if (!chunks_.empty() && chunkSize - chunks_.back().end >= n) return chunks_.back();
  Chunk c;
  if (!spare_.empty()) {
    c.data = std::move(spare_.back());
    spare_.pop_back();
  } else {
    c.data = std::make_unique<uint8_t[]>(chunkSize);
  }
  chunks_.push_back(std::move(c));
  return chunks_.back();
}

void OutgoingQueue::recycle(std::unique_ptr<uint8_t[]> data) {
  if (spare_.size() < maxSpareChunks) spare_.push_back(std::move(data));
}

}  // namespace nb
