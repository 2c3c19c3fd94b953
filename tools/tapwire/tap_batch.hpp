// A batch of frames read from the TAP, each already framed in place as a
// masked binary WebSocket message, ready for one gathered write.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "packet/bytes.hpp"
#include "tapwire/limits.hpp"

namespace tapwire {

class TapBatch {
 public:
  TapBatch();

  struct ReadResult {
    size_t frames = 0;     // frames now in the batch
    size_t oversized = 0;  // frames longer than the gateway accepts, dropped
    int error = 0;         // errno of a failed read other than "no more frames"
  };
  // Reads frames from the non-blocking TAP until it has none left or the
  // batch is full, and frames them. Replaces the previous batch.
  ReadResult readFrom(int fd);

  size_t size() const { return count_; }
  // Header and masked payload of frame i, contiguous.
  nb::ByteSpan message(size_t i) const { return messages_[i]; }
  size_t payloadBytes() const { return payloadBytes_; }

  // The next masking key, from a pool of kernel random bytes fetched many
  // keys at a time: one getrandom call serves many batches. Control frames
  // take theirs from here too.
  std::array<uint8_t, 4> nextKey();

  // Reads and discards what the TAP holds, while there is no connection.
  // Returns the number of frames dropped, or -errno.
  long drain(int fd);

 private:
  // Each slot keeps room for the longest masked header before the payload,
  // so the header is written in front of the payload without a copy.
  static constexpr size_t headerRoom = 8;  // 2 + 2 extended length + 4 mask
  static constexpr size_t slotSize = headerRoom + tapReadRoom;

  uint8_t* slot(size_t i) { return storage_.data() + i * slotSize; }
  void frame(size_t i, size_t payloadLen, const std::array<uint8_t, 4>& key);
  std::vector<uint8_t> storage_;
  std::array<nb::ByteSpan, batchFrames> messages_{};
  std::array<uint16_t, batchFrames> lengths_{};
  static constexpr size_t keyPoolBytes = 4096;
  std::array<uint8_t, keyPoolBytes> keys_{};
  size_t keysUsed_ = keyPoolBytes;
  size_t count_ = 0;
  size_t payloadBytes_ = 0;
};

}  // namespace tapwire
