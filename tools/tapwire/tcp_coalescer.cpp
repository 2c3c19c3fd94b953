/*
 * Joins in-order TCP segments of one flow into a single TAP write that the kernel takes as one
 * large receive. offer checks a frame with startsRun, compares it with the run through continues
 * and records it; pieces then builds one header and points at the payloads. Payloads are not
 * copied, so offered frames must stay in place until the pieces are written. A refusal leaves the
 * run unchanged, so the caller can flush it and offer the frame again in order.
 */
#include "tapwire/tcp_coalescer.hpp"

#include <cstring>

#include "packet/addressing.hpp"
#include "packet/builders.hpp"
#include "packet/checksum.hpp"

namespace tapwire {

namespace {

constexpr size_t ethLen = nb::ethernetHeaderLen;
constexpr size_t ipLen = nb::ipv4HeaderLen;  // runs carry no IP options
constexpr uint8_t tcpPsh = nb::tcpflag::PSH;
constexpr size_t maxIpTotal = 0xffff;

}  // namespace

bool TcpCoalescer::startsRun(nb::ByteSpan frame, Segment& seg) {
  if (frame.size() < ethLen + ipLen + 20) return false;
  if (nb::be16(frame.data() + 12) != nb::etherTypeIPv4) return false;
  const uint8_t* ip = frame.data() + ethLen;
  // The mask covers the more-fragments bit and the fragment offset, but lets don't-fragment pass.
  if (ip[0] != 0x45 || ip[9] != nb::protoTCP || (nb::be16(ip + 6) & 0x3fff) != 0) return false;
  size_t total = nb::be16(ip + 2);
  if (total < ipLen + 20 || ethLen + total > frame.size()) return false;
  const uint8_t* tcp = ip + ipLen;
  size_t tcpLen = size_t(tcp[12] >> 4) * 4;
  if ((tcp[12] & 0x0f) != 0 || tcpLen < 20 || ipLen + tcpLen >= total) return false;
  if ((tcp[13] & uint8_t(~tcpPsh)) != nb::tcpflag::ACK) return false;
  // A joined run gets new checksums in place of the segments' own, so a damaged segment must be
  // refused here or the guest would take it as good.
  if (nb::checksum(nb::ByteSpan(ip, ipLen)) != 0) return false;
  nb::IPv4 src, dst;
  std::memcpy(src.data(), ip + 12, 4);
  std::memcpy(dst.data(), ip + 16, 4);
  nb::ByteSpan segment(tcp, total - ipLen);
  if (nb::transportChecksum(nb::protoTCP, src, dst, segment) != 0) return false;
  // The payload length comes from the IP total, not the frame size: a 60-byte frame with a total
  // of 41 has 54 header bytes, 1 payload byte and 5 bytes of padding that must stay out of a run.
  seg = {frame.data(), frame.size(), ethLen + ipLen + tcpLen, total - ipLen - tcpLen};
  return true;
}

bool TcpCoalescer::continues(const Segment& seg) const {
  const Segment& first = segs_[0];
  if (closed_ || count_ == maxSegments || seg.headerLen != first.headerLen) return false;
  if (seg.payloadLen > first.payloadLen) return false;
  // With 40 bytes of IP and TCP headers and 1460-byte payloads, 44 segments make 64280 bytes and a
  // 45th would pass the limit.
  if (seg.headerLen - ethLen + payloadTotal_ + seg.payloadLen > maxIpTotal) return false;
  const uint8_t* a = first.frame;
  const uint8_t* b = seg.frame;
  const uint8_t* ipA = a + ethLen;
  const uint8_t* ipB = b + ethLen;
  const uint8_t* tcpA = ipA + ipLen;
  const uint8_t* tcpB = ipB + ipLen;
  size_t tcpLen = seg.headerLen - ethLen - ipLen;
  // The IP ID and both checksums are not compared, as they may differ between segments of one
  // flow.
  return std::memcmp(a, b, ethLen) == 0 &&                // addresses, type
         std::memcmp(ipA, ipB, 2) == 0 &&                  // version, length, TOS
         std::memcmp(ipA + 8, ipB + 8, 2) == 0 &&          // TTL, protocol
         std::memcmp(ipA + 12, ipB + 12, 8) == 0 &&        // addresses
         std::memcmp(tcpA, tcpB, 4) == 0 &&                // ports
         nb::be32(tcpB + 4) == nextSeq_ &&                 // in sequence
         std::memcmp(tcpA + 8, tcpB + 8, 5) == 0 &&        // ACK number, offset
         (tcpA[13] & ~tcpPsh) == (tcpB[13] & ~tcpPsh) &&   // flags
         std::memcmp(tcpA + 14, tcpB + 14, 2) == 0 &&      // window
         std::memcmp(tcpA + 18, tcpB + 18, tcpLen - 18) == 0;  // urgent, options
}

bool TcpCoalescer::offer(nb::ByteSpan frame) {
  Segment seg;
  if (!startsRun(frame, seg)) return false;
  if (count_ == 0) {
    payloadTotal_ = 0;
    closed_ = false;
  } else if (!continues(seg)) {
    return false;
  }
  segs_[count_++] = seg;
  payloadTotal_ += seg.payloadLen;
  const uint8_t* tcp = seg.frame + ethLen + ipLen;
  nextSeq_ = nb::be32(tcp + 4) + uint32_t(seg.payloadLen);
  // The run is described by a single segment size, so only its last segment may be shorter: after
  // 1460, 1460 and 100 bytes nothing more can join.
  if (seg.payloadLen < segs_[0].payloadLen) closed_ = true;
  return true;
}

// Needs a run of at least one segment. The entries point into vnet_, header_ and the offered
// frames, so they must be written before the next call rebuilds the headers.
size_t TcpCoalescer::pieces(std::array<iovec, maxPieces>& out) {
  VnetHeader{}.write(vnet_.data());
  out[0] = {vnet_.data(), vnet_.size()};
  const Segment& first = segs_[0];
  if (count_ == 1) {
    out[1] = {const_cast<uint8_t*>(first.frame), first.frameLen};
    return 2;
  }

  // Headers of the whole receive: the first segment's, with the total
  // length, the last segment's PSH, and the TCP checksum left partial (the
  // pseudo-header sum), as a sender with segmentation offload leaves it.
  size_t headerLen = first.headerLen;
  std::memcpy(header_.data(), first.frame, headerLen);
  uint8_t* ip = header_.data() + ethLen;
  uint8_t* tcp = ip + ipLen;
  size_t tcpTotal = headerLen - ethLen - ipLen + payloadTotal_;
  nb::put16(ip + 2, uint16_t(ipLen + tcpTotal));
  nb::put16(ip + 10, 0);
  nb::put16(ip + 10, nb::checksum(nb::ByteSpan(ip, ipLen)));
  tcp[13] |= segs_[count_ - 1].frame[ethLen + ipLen + 13] & tcpPsh;
  uint64_t pseudo = nb::checksumAdd(0, nb::ByteSpan(ip + 12, 8)) + nb::protoTCP + tcpTotal;
  // A partial checksum is the plain folded sum, so the final inversion is undone here.
  nb::put16(tcp + 16, uint16_t(~nb::checksumFinish(pseudo)));

  VnetHeader vnet;
  vnet.flags = VnetHeader::needsChecksum;
  vnet.gsoType = VnetHeader::gsoTcp4;
  vnet.headerLen = uint16_t(headerLen);
  vnet.gsoSize = uint16_t(first.payloadLen);
  vnet.checksumStart = uint16_t(ethLen + ipLen);
  vnet.checksumOffset = 16;  // the TCP checksum field
  vnet.write(vnet_.data());
  out[1] = {header_.data(), headerLen};
  for (size_t i = 0; i < count_; ++i)
    out[2 + i] = {const_cast<uint8_t*>(segs_[i].frame + segs_[i].headerLen), segs_[i].payloadLen};
  return 2 + count_;
}

}  // namespace tapwire
