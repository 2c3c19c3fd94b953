// IPv4 fragments both ways: a guest frame cut as the guest's stack would
// cut it, and the datagram a guest would join from fragments the bridge
// sent, checked to be standard fragments on the way.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "packet/addressing.hpp"
#include "packet/builders.hpp"
#include "packet/checksum.hpp"

namespace nb::test {

// The IPv4 frame `whole` (20-byte header, no options) cut into fragments
// carrying `lens` payload bytes each, in order; the last one carries the
// rest. Every length but the last is a multiple of 8.
inline std::vector<Bytes> cutIntoFragments(const Bytes& whole, std::vector<size_t> lens) {
  const uint8_t* ip = whole.data() + ethernetHeaderLen;
  ByteSpan payload = ByteSpan(whole).subspan(ethernetHeaderLen + ipv4HeaderLen,
                                             be16(ip + 2) - ipv4HeaderLen);
  std::vector<Bytes> out;
  size_t offset = 0;
  for (size_t i = 0; offset < payload.size(); ++i) {
    size_t len = i < lens.size() ? std::min(lens[i], payload.size() - offset)
                                 : payload.size() - offset;
    bool more = offset + len < payload.size();
    Bytes f(whole.begin(), whole.begin() + ethernetHeaderLen);
    f.resize(ethernetHeaderLen + ipv4HeaderLen + len);
    writeIPv4Header(f.data() + ethernetHeaderLen, IPv4(*Reader(whole).array<4>(26)),
                    IPv4(*Reader(whole).array<4>(30)), ip[9], uint16_t(ipv4HeaderLen + len),
                    be16(ip + 4), uint16_t((more ? 0x2000 : 0) | offset / 8));
    std::copy_n(payload.begin() + ptrdiff_t(offset), len,
                f.begin() + ethernetHeaderLen + ipv4HeaderLen);
    out.push_back(std::move(f));
    offset += len;
  }
  return out;
}

// The IPv4 payload joined from `frames`, after checking that they are the
// fragments of one datagram in order, each IPv4 packet at most
// `maxPacketLen` bytes. More than one frame is expected.
inline Bytes joinFragments(const std::vector<Bytes>& frames, size_t maxPacketLen) {
  Bytes payload;
  EXPECT_GT(frames.size(), 1u) << "sent whole, not in fragments";
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "fragment " << i);
    const Bytes& f = frames[i];
    if (f.size() < ethernetHeaderLen + ipv4HeaderLen) {
      ADD_FAILURE() << "frame too short";
      return {};
    }
    const uint8_t* ip = f.data() + ethernetHeaderLen;
    size_t totalLen = be16(ip + 2);
    uint16_t flags = be16(ip + 6);
    bool more = (flags & 0x2000) != 0;
    EXPECT_LE(totalLen, maxPacketLen);
    EXPECT_EQ(f.size(), std::max(minFrameLen, ethernetHeaderLen + totalLen));
    EXPECT_EQ(checksum(ByteSpan(ip, ipv4HeaderLen)), 0);
    EXPECT_EQ(be16(ip + 4), be16(frames[0].data() + ethernetHeaderLen + 4));
    EXPECT_EQ(size_t(flags & 0x1fff) * 8, payload.size());
    EXPECT_EQ(more, i + 1 < frames.size());
    if (more) {
      EXPECT_EQ((totalLen - ipv4HeaderLen) % 8, 0u);
    }
    payload.insert(payload.end(), f.begin() + ethernetHeaderLen + ipv4HeaderLen,
                   f.begin() + ethernetHeaderLen + totalLen);
  }
  return payload;
}

}  // namespace nb::test
