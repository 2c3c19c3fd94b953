/*
 * Cuts an outgoing IPv4 payload into Ethernet frames, one fragment per call, with no state kept
 * between calls. A caller chooses a unit, derives the number of fragments from the payload length
 * and writes each index in turn. Payload, unit and identification must stay the same for all
 * indexes, or the pieces will not join up.
 */
#include "packet/fragment.hpp"

#include <algorithm>
#include <cstring>

#include "packet/builders.hpp"
#include "packet/checksum.hpp"

namespace nb {

namespace {
constexpr uint16_t moreFragmentsFlag = 0x2000;
}

size_t fragmentPayloadLenFor(size_t maxFrameLen) {
  size_t room = maxFrameLen > ethernetHeaderLen + ipv4HeaderLen
                    ? maxFrameLen - ethernetHeaderLen - ipv4HeaderLen
                    : 0;
  // A limit of 600 leaves 566 bytes after the 14 and 20 header bytes, rounded down to 560.
  return std::max<size_t>(8, room / 8 * 8);
}

size_t fragmentCount(size_t payloadLen, size_t unit) {
  return std::max<size_t>(1, (payloadLen + unit - 1) / unit);
}

static size_t fragmentLen(size_t payloadLen, size_t index, size_t unit) {
  size_t offset = index * unit;
  // The index must be below fragmentCount(), since an offset past the payload would wrap the
  // unsigned subtraction.
  return std::min(unit, payloadLen - offset);
}

size_t fragmentFrameLen(size_t payloadLen, size_t index, size_t unit) {
  return frameLen(ipv4HeaderLen + fragmentLen(payloadLen, index, unit));
}

void writeUdpHeader(uint8_t* out, const IPv4& src, const IPv4& dst, uint16_t srcPort,
                    uint16_t dstPort, ByteSpan data) {
  put16(out, srcPort);
  put16(out + 2, dstPort);
  put16(out + 4, uint16_t(udpHeaderLen + data.size()));
  // The sum covers this field too, so it must be zero before the checksum is taken.
  put16(out + 6, 0);
  put16(out + 6, transportChecksum(protoUDP, src, dst, ByteSpan(out, udpHeaderLen), data));
}

size_t writeFragmentFrame(MutableByteSpan out, const MAC& dstMAC, const IPv4& src, const IPv4& dst,
                          uint8_t proto, uint16_t id, ByteSpan head, ByteSpan body, size_t index,
                          size_t unit) {
  size_t payloadLen = head.size() + body.size();
  size_t offset = index * unit;
  size_t len = fragmentLen(payloadLen, index, unit);
  bool last = offset + len == payloadLen;

  uint8_t* f = out.data();
  writeEthernetHeader(f, dstMAC, gatewayMAC, etherTypeIPv4);
  // With unit 1480, index 1 starts at byte 1480, stored as 185; with more to follow the field is
  // 0x20b9.
  uint16_t flagsAndOffset = uint16_t((last ? 0 : moreFragmentsFlag) | offset / 8);
  writeIPv4Header(f + ethernetHeaderLen, src, dst, proto, uint16_t(ipv4HeaderLen + len), id,
                  flagsAndOffset);

  // The fragment's bytes [offset, offset + len) of head‖body.
  uint8_t* p = f + ethernetHeaderLen + ipv4HeaderLen;
  size_t end = offset + len;
  if (offset < head.size()) {
    size_t n = std::min(end, head.size()) - offset;
    std::memcpy(p, head.data() + offset, n);
    p += n;
  }
  // One fragment can straddle both spans: with an 8-byte head and unit 1480, index 0 ends with
  // body bytes 0 to 1471 and index 1 goes on at 1472.
  if (end > head.size()) {
    size_t bodyFrom = std::max(offset, head.size()) - head.size();
    std::memcpy(p, body.data() + bodyFrom, end - head.size() - bodyFrom);
  }
  return padFrame(f, ethernetHeaderLen + ipv4HeaderLen + len);
}

}  // namespace nb
