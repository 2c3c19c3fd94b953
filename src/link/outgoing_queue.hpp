// The bytes waiting to be written to the browser: WebSocket frames built in
// place, in order, in a few large chunks.
//
// A frame is reserved with room for the largest header its size could
// need, built by the caller straight into the chunk, and committed with its
// real length; the header is then written right in front of the payload so
// that every chunk holds one unbroken run of frames. Chunks that have been
// written are kept for reuse, so a busy link allocates nothing per frame.
//
// The queue is bounded: above `high` bytes it reports itself congested
// until it has drained to `low`; past `hard` it refuses new frames.
#pragma once

#include <boost/asio/buffer.hpp>
#include <deque>
#include <memory>
#include <vector>

#include "packet/bytes.hpp"

namespace nb {

struct QueueLimits {
  size_t high = 1024 * 1024;       // bytes: congested from here
  size_t low = 256 * 1024;         // bytes: drained again at or below this
  size_t hard = 16 * 1024 * 1024;  // bytes: frames beyond this are refused
};

class OutgoingQueue {
 public:
  static constexpr size_t chunkSize = 64 * 1024;  // bytes
  // Chunks kept for reuse once written: enough for a queue at its
  // high-water mark, so steady traffic never allocates.
  static constexpr size_t maxSpareChunks = 16;
  // The largest frame payload: a frame never spans two chunks.
  static constexpr size_t maxFramePayload = chunkSize - 4;

  // `highWaterEvents`, when given, counts each rise to the high-water mark.
  explicit OutgoingQueue(QueueLimits limits = {}, uint64_t* highWaterEvents = nullptr)
      : limits_(limits), highWaterEvents_(highWaterEvents) {}

  // Room for a payload of up to `maxLen` bytes, or an empty span when the
  // frame would pass the hard limit (or cannot fit a chunk).
  MutableByteSpan reserveFrame(size_t maxLen);
  // Queues the first `len` bytes of the last reservation as one frame.
  void commitFrame(uint8_t opcode, size_t len);
  // Queues bytes that are sent as they are (the handshake answer).
  void append(ByteSpan raw);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool congested() const { return congested_; }

  // Every queued byte, oldest first, as one buffer per chunk. The buffers
  // stay valid while later frames are queued behind them.
  void gather(std::vector<boost::asio::const_buffer>& out) const;
  // Drops the first `n` bytes, which have been written. Returns true when
  // this ends a congestion (the queue fell to the low-water mark).
  bool consume(size_t n);

 private:
  struct Chunk {
    std::unique_ptr<uint8_t[]> data;
    size_t begin = 0;  // first byte not yet written
    size_t end = 0;    // end of the queued bytes
  };

  Chunk& tailWithRoom(size_t n);
  void checkHighWater();
  void recycle(std::unique_ptr<uint8_t[]> data);

  QueueLimits limits_;
  uint64_t* highWaterEvents_;
  std::deque<Chunk> chunks_;
  std::vector<std::unique_ptr<uint8_t[]>> spare_;
  size_t size_ = 0;
  bool congested_ = false;
  uint8_t* reserved_ = nullptr;  // start of the reserved frame, header first
  size_t reservedHeader_ = 0;
  size_t reservedMax_ = 0;
};

}  // namespace nb
