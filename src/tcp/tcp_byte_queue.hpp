// A byte FIFO kept in fixed-size chunks, for the two buffers of a TCP flow:
// guest data waiting for the host, and host data waiting for the guest's
// acknowledgment.
//
// Chunks are allocated as bytes arrive and freed as soon as they are
// consumed; every chunk but the front one starts at its first byte and
// every one but the last is full. A quiet flow holds at most the one chunk
// lent to a pending host read. Bytes never move once stored: a span handed
// to the host socket (a write from the front, a read into the tail) stays
// valid until the operation ends.
//
// Every chunk is charged to the guest's memory (guest_memory.hpp) while it
// is held, and allocated without throwing: when the allocator has nothing
// left, fewer bytes are stored or offered, and the caller refuses the rest.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "packet/bytes.hpp"

namespace nb {

class GuestMemory;

class ByteQueue {
 public:
  // `memory` is charged for the chunks (nullptr: nobody is).
  explicit ByteQueue(size_t chunkSize, GuestMemory* memory = nullptr)
      : chunkSize_(chunkSize), memory_(memory) {}
  ~ByteQueue();
  ByteQueue(const ByteQueue&) = delete;
  ByteQueue& operator=(const ByteQueue&) = delete;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t chunkSize() const { return chunkSize_; }
  // Only while no chunk is held.
  void setChunkSize(size_t chunkSize);
  // Memory currently held for bytes, stored or reserved.
  size_t allocated() const { return chunks_.size() * chunkSize_; }
  // Bytes that fit without another chunk.
  size_t tailRoom() const {
    return chunks_.empty() ? 0 : chunkSize_ - chunks_.back().end;
  }
  // Bytes that fit in `memory` more bytes of memory: the tail's room and
  // as many whole chunks as it pays for.
  size_t fitting(size_t memory) const { return tailRoom() + memory / chunkSize_ * chunkSize_; }

  // Stores a copy of `data` at the tail; returns how much of it, less than
  // all only when a chunk could not be allocated.
  size_t append(ByteSpan data);

  // Room at the tail for one gathered read done at once: the rest of the
  // last chunk and as many fresh chunks as it takes to offer `maxBytes`
  // (the last span cut so no more is offered), at most out.size() spans,
  // fewer when a chunk could not be allocated. Returns the spans used;
  // commitMany() stores the first `n` bytes and frees the chunks left
  // empty.
  size_t reserveMany(size_t maxBytes, std::span<MutableByteSpan> out);
  void commitMany(size_t n);

  // The stored bytes from `offset` on that lie in one chunk, at most
  // `maxLen` of them; empty when `offset` is at or past the end.
  ByteSpan peek(size_t offset, size_t maxLen) const;
  // Drops `n` bytes from the front.
  void consume(size_t n);
  // Drops everything not lent to a pending read.
  void clear();

 private:
  struct Chunk {
    std::unique_ptr<uint8_t[]> bytes;
    size_t begin = 0;  // first stored byte
    size_t end = 0;    // one past the last stored byte
  };

  // nullptr when the allocator refused.
  Chunk* addChunk();
  void dropChunks(std::vector<Chunk>::iterator first, std::vector<Chunk>::iterator last);
  // Frees the front chunk once all its bytes are consumed, unless a read
  // still owns its free room.
  void releaseFront();

  size_t chunkSize_;
  GuestMemory* memory_;
  size_t size_ = 0;
  bool reserved_ = false;
  size_t firstReserved_ = 0;  // chunk where reserveMany()'s room starts
  std::vector<Chunk> chunks_;
};

}  // namespace nb
