// The fuzzer's bytes read as a script: numbers and byte runs taken from the
// front, zeros once the input is used up, so every input is a valid script.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "packet/bytes.hpp"

// An invariant of a harness: broken, the run ends like a crash, and the
// input is kept as a finding.
#define FUZZ_CHECK(cond)           \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)

namespace nb::fuzz {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return at_ >= size_; }
  size_t left() const { return size_ - at_; }

  uint8_t u8() { return empty() ? 0 : data_[at_++]; }
  uint16_t u16() { return uint16_t(u8() << 8 | u8()); }
  uint32_t u32() { return uint32_t(u16()) << 16 | u16(); }
  bool flag() { return u8() & 1; }
  // A run of up to `n` bytes (fewer at the end of the input).
  ByteSpan bytes(size_t n) {
    n = std::min(n, left());
    ByteSpan out(data_ + at_, n);
    at_ += n;
    return out;
  }
  // The rest of the input.
  ByteSpan rest() { return bytes(left()); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace nb::fuzz
