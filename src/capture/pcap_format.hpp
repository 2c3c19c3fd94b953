// The classic pcap file format, as pure functions: a 24-byte file header
// and a 16-byte header in front of every frame. Timestamps are in
// nanoseconds (the 0xa1b23c4d magic) and the link type is Ethernet.
// Everything is written little-endian; readers recognise the byte order
// from the magic.
#pragma once

#include <array>
#include <cstdint>

namespace nb::pcap {

inline constexpr uint32_t magicNanoseconds = 0xa1b23c4d;
inline constexpr uint32_t linkTypeEthernet = 1;
// Frames are never longer than a WebSocket message of the outgoing queue;
// the snapshot length only has to cover them.
inline constexpr uint32_t snapLength = 65535;  // bytes
inline constexpr size_t fileHeaderLen = 24;    // bytes
inline constexpr size_t recordHeaderLen = 16;  // bytes

std::array<uint8_t, fileHeaderLen> fileHeader(uint32_t snapLen = snapLength);

// `captured` bytes follow the header; `original` is the frame's length on
// the wire, larger when only part of it was kept.
std::array<uint8_t, recordHeaderLen> recordHeader(uint64_t unixNanoseconds, uint32_t captured,
                                                  uint32_t original);

}  // namespace nb::pcap
