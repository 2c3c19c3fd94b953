#include "tapwire/offload.hpp"

#include <algorithm>
#include <cstring>

#include "packet/addressing.hpp"
#include "packet/builders.hpp"
#include "packet/checksum.hpp"

namespace tapwire {

namespace {

using nb::ethernetHeaderLen;
namespace tcpflag = nb::tcpflag;

// The virtio header is in the machine's byte order.
uint16_t native16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
void putNative16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

// Offsets of the headers of a TCP/IPv4 frame, checked against its length.
struct Tcp4Headers {
  size_t ipLen = 0;   // IP header, options included
  size_t tcpLen = 0;  // TCP header, options included
  size_t total() const { return ethernetHeaderLen + ipLen + tcpLen; }
};

std::optional<Tcp4Headers> tcp4Headers(nb::ByteSpan frame) {
  if (frame.size() < ethernetHeaderLen + 20) return std::nullopt;
  if (nb::be16(frame.data() + 12) != nb::etherTypeIPv4) return std::nullopt;
  const uint8_t* ip = frame.data() + ethernetHeaderLen;
  if (ip[0] >> 4 != 4) return std::nullopt;
  Tcp4Headers h;
  h.ipLen = size_t(ip[0] & 0x0f) * 4;
  if (h.ipLen < 20 || ip[9] != nb::protoTCP) return std::nullopt;
  // A large send carries the IP header of its first segment; the total
  // length may be zero when the send is over 64 KiB, so trust the frame.
  if (frame.size() < ethernetHeaderLen + h.ipLen + 20) return std::nullopt;
  h.tcpLen = size_t(ip[h.ipLen + 12] >> 4) * 4;
  if (h.tcpLen < 20 || frame.size() < h.total()) return std::nullopt;
  return h;
}

}  // namespace

VnetHeader parseVnetHeader(const uint8_t* p) {
  VnetHeader h;
  h.flags = p[0];
  h.gsoType = p[1];
  h.headerLen = native16(p + 2);
  h.gsoSize = native16(p + 4);
  h.checksumStart = native16(p + 6);
  h.checksumOffset = native16(p + 8);
  return h;
}

void VnetHeader::write(uint8_t* p) const {
  p[0] = flags;
  p[1] = gsoType;
  putNative16(p + 2, headerLen);
  putNative16(p + 4, gsoSize);
  putNative16(p + 6, checksumStart);
  putNative16(p + 8, checksumOffset);
}

bool completeChecksum(nb::MutableByteSpan frame, uint16_t start, uint16_t offset) {
  size_t field = size_t(start) + offset;
  if (start >= frame.size() || field + 2 > frame.size()) return false;
  uint16_t sum = nb::checksumFinish(nb::checksumAdd(0, frame.subspan(start)));
  // UDP sends an all-zero result as all ones (zero means "no checksum"); for
  // TCP the two are the same number.
  if (sum == 0) sum = 0xffff;
  nb::put16(frame.data() + field, sum);
  return true;
}

std::optional<SegmentLayout> planTcp4Segments(nb::ByteSpan frame, size_t mss, size_t gap) {
  std::optional<Tcp4Headers> h = tcp4Headers(frame);
  if (!h || mss < minSegmentPayload) return std::nullopt;
  size_t payload = frame.size() - h->total();
  SegmentLayout layout;
  layout.count = std::max<size_t>(1, (payload + mss - 1) / mss);
  layout.gap = gap;
  layout.stride = gap + h->total() + mss;
  layout.lastLen = h->total() + (payload - (layout.count - 1) * mss);
  return layout;
}

void segmentTcp4(nb::ByteSpan frame, const SegmentLayout& layout, uint8_t* out) {
  Tcp4Headers h = *tcp4Headers(frame);
  const size_t mss = layout.stride - layout.gap - h.total();
  const uint8_t* ip0 = frame.data() + ethernetHeaderLen;
  const uint16_t id0 = nb::be16(ip0 + 4);
  const uint32_t seq0 = nb::be32(ip0 + h.ipLen + 4);
  const uint8_t flags0 = ip0[h.ipLen + 13];
  nb::IPv4 src, dst;
  std::memcpy(src.data(), ip0 + 12, 4);
  std::memcpy(dst.data(), ip0 + 16, 4);

  for (size_t i = 0; i < layout.count; ++i) {
    uint8_t* seg = out + i * layout.stride + layout.gap;
    size_t len = layout.length(i);
    size_t dataLen = len - h.total();
    std::memcpy(seg, frame.data(), h.total());
    std::memcpy(seg + h.total(), frame.data() + h.total() + i * mss, dataLen);

    uint8_t* ip = seg + ethernetHeaderLen;
    nb::put16(ip + 2, uint16_t(h.ipLen + h.tcpLen + dataLen));
    nb::put16(ip + 4, uint16_t(id0 + i));
    nb::put16(ip + 10, 0);
    nb::put16(ip + 10, nb::checksum(nb::ByteSpan(ip, h.ipLen)));

    uint8_t* tcp = ip + h.ipLen;
    nb::put32(tcp + 4, uint32_t(seq0 + i * mss));
    uint8_t flags = flags0;
    if (i > 0) flags &= uint8_t(~tcpflag::CWR);
    if (i + 1 < layout.count) flags &= uint8_t(~(tcpflag::FIN | tcpflag::PSH));
    tcp[13] = flags;
    nb::put16(tcp + 16, 0);
    nb::put16(tcp + 16, nb::transportChecksum(nb::protoTCP, src, dst,
                                              nb::ByteSpan(tcp, h.tcpLen + dataLen)));
  }
}

}  // namespace tapwire
