// Loss on the way to the guest: drops a given share of the frames it
// receives, chosen by a seeded generator, so a run repeats exactly.
#pragma once

#include <cstdint>

namespace nbguest {

class FrameDropper {
 public:
  explicit FrameDropper(double percent, uint64_t seed = 0x6e62677565737421)
      : threshold_(percent >= 100 ? ~uint64_t(0) : uint64_t(percent / 100 * 0x1p64)),
        state_(seed),
        active_(percent > 0) {}

  // True when the next frame is to be dropped.
  bool drop() {
    if (!active_) return false;
    ++seen_;
    bool d = next() < threshold_;
    dropped_ += d;
    return d;
  }
  uint64_t seen() const { return seen_; }
  uint64_t dropped() const { return dropped_; }

 private:
  // splitmix64
  uint64_t next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
  }

  uint64_t threshold_;
  uint64_t state_;
  bool active_;
  uint64_t seen_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace nbguest
