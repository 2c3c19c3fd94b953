/*
 * Lays out the pcap headers byte by byte, so the result does not depend on the host's byte order.
 */
#include "capture/pcap_format.hpp"

namespace nb::pcap {
namespace {

void putLE32(uint8_t* p, uint32_t v) {
  // Lowest byte first: 0xa1b23c4d is stored as 4d 3c b2 a1.
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void putLE16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

}  // namespace

std::array<uint8_t, fileHeaderLen> fileHeader(uint32_t snapLen) {
  std::array<uint8_t, fileHeaderLen> h{};
  putLE32(&h[0], magicNanoseconds);
  putLE16(&h[4], 2);  // version 2.4
  putLE16(&h[6], 4);
  // Bytes 8-15: time zone offset and accuracy, both always zero.
  putLE32(&h[16], snapLen);
  putLE32(&h[20], linkTypeEthernet);
  return h;
}

std::array<uint8_t, recordHeaderLen> recordHeader(uint64_t unixNanoseconds, uint32_t captured,
                                                  uint32_t original) {
  std::array<uint8_t, recordHeaderLen> h{};
  // Whole seconds, then the rest in nanoseconds: 1'500'000'000 gives 1 and 500'000'000.
  putLE32(&h[0], uint32_t(unixNanoseconds / 1'000'000'000));
  putLE32(&h[4], uint32_t(unixNanoseconds % 1'000'000'000));
  putLE32(&h[8], captured);
  putLE32(&h[12], original);
  return h;
}

}  // namespace nb::pcap
