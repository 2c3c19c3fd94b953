// A batch of frames read from the TAP, each already framed as a masked
// binary WebSocket message, ready for one gathered write.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "packet/bytes.hpp"
#include "tapwire/limits.hpp"

namespace tapwire {

class TapBatch {
 public:
  // With `offload`, every TAP read starts with a virtio header and may hold
  // a large TCP send to be cut into frames (offload.hpp).
  explicit TapBatch(bool offload);

  struct ReadResult {
    size_t frames = 0;   // messages now in the batch
    size_t dropped = 0;  // frames the gateway would not take: too long, or
                         // an offload request that cannot be carried out
    bool full = false;   // reading stopped at the batch's limit, not at an
                         // empty TAP
    int error = 0;       // errno of a failed read other than "no more frames"
  };
  // Reads frames from the non-blocking TAP until it has none left or the
  // batch is full, and frames them. Replaces the previous batch.
  ReadResult readFrom(int fd);

  size_t size() const { return messages_.size(); }
  // Header and masked payload of message i, contiguous. Consecutive
  // messages often lie back to back in memory, which a gathered write can
  // use to send them as one buffer.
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
  // Room kept in front of every payload for the longest masked header, so
  // the header goes in front of a frame read in place without a copy.
  static constexpr size_t headerRoom = 8;  // 2 + 2 extended length + 4 mask

  // One frame from the TAP into `at`; its length, 0 for a frame to skip, or
  // -errno.
  long readFrame(int fd, uint8_t* at, size_t room, uint8_t* vnet);
  // Takes a frame read in place at arena_[used_ + headerRoom] into the
  // batch, cutting and completing it as its virtio header asks.
  bool takeFrame(size_t len, const uint8_t* vnet);
  void addMessage(uint8_t* payload, size_t len);

  const bool offload_;
  const size_t readRoom_;     // bytes one TAP read may fill
  const size_t readReserve_;  // arena bytes one read may end up using
  std::vector<uint8_t> arena_;
  size_t used_ = 0;
  std::vector<nb::ByteSpan> messages_;
  size_t payloadBytes_ = 0;

  static constexpr size_t keyPoolBytes = 4096;
  std::array<uint8_t, keyPoolBytes> keys_{};
  size_t keysUsed_ = keyPoolBytes;
};

}  // namespace tapwire
