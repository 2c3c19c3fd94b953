#include "tapwire/tap_batch.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "link/websocket_frame.hpp"

namespace tapwire {

static_assert(maxGuestFrame <= 0xffff, "masked header room assumes a 16-bit length");

TapBatch::TapBatch() : storage_(batchFrames * slotSize) {}

TapBatch::ReadResult TapBatch::readFrom(int fd) {
  ReadResult result;
  count_ = 0;
  payloadBytes_ = 0;
  while (count_ < batchFrames) {
    ssize_t n = ::read(fd, slot(count_) + headerRoom, tapReadRoom);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) result.error = errno;
      break;
    }
    if (size_t(n) > maxGuestFrame) {
      ++result.oversized;
      continue;
    }
    lengths_[count_++] = uint16_t(n);
  }
  if (count_ == 0) return result;

  for (size_t i = 0; i < count_; ++i) frame(i, lengths_[i], nextKey());
  result.frames = count_;
  return result;
}

std::array<uint8_t, 4> TapBatch::nextKey() {
  if (keysUsed_ + 4 > keys_.size()) {
    size_t got = 0;
    while (got < keys_.size()) {
      ssize_t n = getrandom(keys_.data() + got, keys_.size() - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // cannot happen once the kernel's pool is ready
      got += size_t(n);
    }
    keysUsed_ = 0;
  }
  std::array<uint8_t, 4> key;
  std::memcpy(key.data(), keys_.data() + keysUsed_, 4);
  keysUsed_ += 4;
  return key;
}

void TapBatch::frame(size_t i, size_t payloadLen, const std::array<uint8_t, 4>& key) {
  uint8_t* payload = slot(i) + headerRoom;
  size_t headerLen = nb::ws::wsHeaderLen(payloadLen, true);
  uint8_t* start = payload - headerLen;
  nb::ws::wsWriteHeader(start, nb::ws::opBinary, payloadLen, &key);
  nb::ws::wsMask(nb::MutableByteSpan(payload, payloadLen), key);
  messages_[i] = nb::ByteSpan(start, headerLen + payloadLen);
  payloadBytes_ += payloadLen;
}

long TapBatch::drain(int fd) {
  long dropped = 0;
  for (size_t i = 0; i < 4 * batchFrames; ++i) {
    ssize_t n = ::read(fd, slot(0), slotSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      return -errno;
    }
    ++dropped;
  }
  return dropped;
}

}  // namespace tapwire
