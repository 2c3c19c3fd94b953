// Frames and a link for the micro-benchmarks: a sink that reuses one
// buffer, so that what is timed is the gateway's own work, not the test
// link's allocations.
#pragma once

#include <vector>

#include "port/guest_link.hpp"
#include "packet/bytes.hpp"

namespace nb::bench {

class SinkLink final : public GuestLink {
 public:
  MutableByteSpan reserveFrame(size_t maxLen) override {
    if (room_.size() < maxLen) room_.resize(maxLen);
    return MutableByteSpan(room_.data(), maxLen);
  }
  void commitFrame(size_t len) override {
    ++frames;
    bytes += len;
  }
  bool congested() const override { return false; }
  size_t queuedBytes() const override { return 0; }
  void close() override { closed_ = true; }
  bool closed() const override { return closed_; }

  uint64_t frames = 0;
  uint64_t bytes = 0;

 private:
  std::vector<uint8_t> room_;
  bool closed_ = false;
};

// Deterministic filler so that checksums see varied words.
inline Bytes patternBytes(size_t n) {
  Bytes b(n);
  uint32_t x = 0x12345678;
  for (auto& v : b) {
    x = x * 1664525u + 1013904223u;
    v = uint8_t(x >> 24);
  }
  return b;
}

}  // namespace nb::bench
