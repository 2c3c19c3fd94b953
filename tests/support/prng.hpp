// A small deterministic generator for test data and fault injection, so a
// failing run repeats exactly with the same seed.
#pragma once

#include <cstdint>
#include <cstring>

#include "packet/bytes.hpp"

namespace nb::test {

class Prng {
 public:
  explicit Prng(uint64_t seed) : s_(seed) {}

  // splitmix64: every seed, zero included, gives a full-period stream.
  uint64_t next() {
    uint64_t z = (s_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, 1).
  double unit() { return double(next() >> 11) * 0x1.0p-53; }
  bool chance(double p) { return p > 0 && unit() < p; }

  void fill(MutableByteSpan out) {
    size_t i = 0;
    for (; i + 8 <= out.size(); i += 8) {
      uint64_t v = next();
      std::memcpy(out.data() + i, &v, 8);
    }
    if (i < out.size()) {
      uint64_t v = next();
      std::memcpy(out.data() + i, &v, out.size() - i);
    }
  }

 private:
  uint64_t s_;
};

// `n` bytes of the stream that `seed` starts.
inline Bytes randomBytes(size_t n, uint64_t seed) {
  Bytes b(n);
  Prng(seed).fill(b);
  return b;
}

}  // namespace nb::test
