// Byte sequences, addresses and big-endian field access.
//
// Every read of guest bytes goes through `Reader`, which answers "nothing"
// when the range lies outside the buffer, so a parser can never read past
// the end of a frame.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace nb {

using Bytes = std::vector<uint8_t>;
using ByteSpan = std::span<const uint8_t>;
using MutableByteSpan = std::span<uint8_t>;
using IPv4 = std::array<uint8_t, 4>;
using MAC = std::array<uint8_t, 6>;

// Unchecked big-endian access; callers have already checked the range.
inline uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// Bounds-checked view of received bytes.
class Reader {
 public:
  explicit Reader(ByteSpan data) : data_(data) {}

  size_t size() const { return data_.size(); }
  ByteSpan bytes() const { return data_; }

  bool has(size_t offset, size_t len) const {
    return offset <= data_.size() && len <= data_.size() - offset;
  }
  std::optional<uint8_t> u8(size_t offset) const {
    if (!has(offset, 1)) return std::nullopt;
    return data_[offset];
  }
  std::optional<uint16_t> u16(size_t offset) const {
    if (!has(offset, 2)) return std::nullopt;
    return be16(data_.data() + offset);
  }
  std::optional<uint32_t> u32(size_t offset) const {
    if (!has(offset, 4)) return std::nullopt;
    return be32(data_.data() + offset);
  }
  std::optional<ByteSpan> slice(size_t offset, size_t len) const {
    if (!has(offset, len)) return std::nullopt;
    return data_.subspan(offset, len);
  }
  template <size_t N>
  std::optional<std::array<uint8_t, N>> array(size_t offset) const {
    if (!has(offset, N)) return std::nullopt;
    std::array<uint8_t, N> out;
    std::memcpy(out.data(), data_.data() + offset, N);
    return out;
  }

 private:
  ByteSpan data_;
};

// Dotted decimal text of an IPv4 address.
std::string ipText(const IPv4& ip);
// Lower-case, colon-separated hexadecimal text of a MAC address.
std::string macText(const MAC& mac);
// Parses dotted-decimal IPv4 text (also accepts an IPv4-mapped IPv6 text).
std::optional<IPv4> parseIPv4Text(const std::string& text);

inline uint32_t ipToU32(const IPv4& ip) { return be32(ip.data()); }
inline IPv4 u32ToIp(uint32_t v) {
  IPv4 ip;
  put32(ip.data(), v);
  return ip;
}

}  // namespace nb
