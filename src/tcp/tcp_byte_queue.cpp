#include "tcp/tcp_byte_queue.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>

#include "port/guest_memory.hpp"

namespace nb {

ByteQueue::~ByteQueue() { dropChunks(chunks_.begin(), chunks_.end()); }

void ByteQueue::setChunkSize(size_t chunkSize) {
  assert(chunks_.empty());
  chunkSize_ = chunkSize;
}

ByteQueue::Chunk* ByteQueue::addChunk() {
  std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[chunkSize_]);
  if (!bytes) return nullptr;
  try {
    chunks_.push_back(Chunk{std::move(bytes), 0, 0});
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  if (memory_) memory_->take(chunkSize_);
  return &chunks_.back();
}

void ByteQueue::dropChunks(std::vector<Chunk>::iterator first, std::vector<Chunk>::iterator last) {
  if (memory_) memory_->give(size_t(last - first) * chunkSize_);
  chunks_.erase(first, last);
}

size_t ByteQueue::append(ByteSpan data) {
  assert(!reserved_);
  size_t stored = 0;
  while (stored < data.size()) {
    Chunk* last =
        (chunks_.empty() || chunks_.back().end == chunkSize_) ? addChunk() : &chunks_.back();
    if (!last) break;
    size_t n = std::min(data.size() - stored, chunkSize_ - last->end);
    std::memcpy(last->bytes.get() + last->end, data.data() + stored, n);
    last->end += n;
    stored += n;
  }
  size_ += stored;
  return stored;
}

size_t ByteQueue::reserveMany(size_t maxBytes, std::span<MutableByteSpan> out) {
  assert(!reserved_);
  size_t used = 0;
  size_t room = 0;
  firstReserved_ = chunks_.size();
  reserved_ = true;
  // An empty span would read as the end of the stream.
  if (maxBytes == 0) return 0;
  if (!chunks_.empty() && chunks_.back().end < chunkSize_ && !out.empty()) {
    Chunk& last = chunks_.back();
    out[used++] = MutableByteSpan(last.bytes.get() + last.end, chunkSize_ - last.end);
    room += chunkSize_ - last.end;
    firstReserved_ = chunks_.size() - 1;
  }
  while (room < maxBytes && used < out.size()) {
    // Chunks never move their bytes, so earlier spans stay valid as the
    // vector grows.
    Chunk* c = addChunk();
    if (!c) break;
    out[used++] = MutableByteSpan(c->bytes.get(), chunkSize_);
    room += chunkSize_;
  }
  // Offer no more than asked, so a read never passes the caller's bound.
  if (room > maxBytes && used > 0) {
    MutableByteSpan& lastSpan = out[used - 1];
    lastSpan = lastSpan.first(lastSpan.size() - (room - maxBytes));
  }
  return used;
}

void ByteQueue::commitMany(size_t n) {
  assert(reserved_);
  reserved_ = false;
  size_ += n;
  for (size_t i = firstReserved_; i < chunks_.size() && n > 0; ++i) {
    size_t take = std::min(n, chunkSize_ - chunks_[i].end);
    chunks_[i].end += take;
    n -= take;
  }
  assert(n == 0);
  // Chunks the read did not reach hold nothing.
  auto unused = chunks_.end();
  while (unused != chunks_.begin() && (unused - 1)->begin == (unused - 1)->end) --unused;
  dropChunks(unused, chunks_.end());
}

ByteSpan ByteQueue::peek(size_t offset, size_t maxLen) const {
  if (offset >= size_) return {};
  // Only the front chunk starts late and only the last one ends early, so
  // the chunk that holds a byte follows from its offset: a send from deep
  // in a large buffer costs no walk over the chunks before it.
  size_t at = chunks_.front().begin + offset;
  const Chunk& c = chunks_[at / chunkSize_];
  at %= chunkSize_;
  assert(at >= c.begin && at < c.end);
  return ByteSpan(c.bytes.get() + at, std::min(c.end - at, maxLen));
}

void ByteQueue::consume(size_t n) {
  assert(n <= size_);
  size_ -= n;
  while (n > 0) {
    Chunk& front = chunks_.front();
    size_t take = std::min(n, front.end - front.begin);
    front.begin += take;
    n -= take;
    releaseFront();
  }
}

void ByteQueue::releaseFront() {
  if (chunks_.empty()) return;
  Chunk& front = chunks_.front();
  if (front.begin != front.end) return;
  bool lentToRead = reserved_ && chunks_.size() == 1;
  if (!lentToRead) dropChunks(chunks_.begin(), chunks_.begin() + 1);
}

void ByteQueue::clear() {
  if (reserved_) {
    // Keep the last chunk: its free room belongs to a pending read.
    Chunk& last = chunks_.back();
    last.begin = last.end;
    dropChunks(chunks_.begin(), chunks_.end() - 1);
  } else {
    dropChunks(chunks_.begin(), chunks_.end());
  }
  size_ = 0;
}

}  // namespace nb
