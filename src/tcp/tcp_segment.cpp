#include "tcp/tcp_segment.hpp"

#include "packet/addressing.hpp"

namespace nb {

std::optional<TcpSegment> parseTcpSegment(ByteSpan segment, Drop* why) {
  auto fail = [&](Drop d) -> std::optional<TcpSegment> {
    if (why) *why = d;
    return std::nullopt;
  };
  Reader r(segment);
  if (!r.has(0, tcpHeaderLen)) return fail(Drop::TcpTooShort);
  size_t headerLen = size_t(*r.u8(12) >> 4) * 4;
  if (headerLen < tcpHeaderLen || headerLen > r.size()) return fail(Drop::TcpBadHeaderLength);

  TcpSegment s;
  s.srcPort = *r.u16(0);
  s.dstPort = *r.u16(2);
  s.seq = *r.u32(4);
  s.ack = *r.u32(8);
  s.flags = *r.u8(13);
  s.window = *r.u16(14);
  s.options = *r.slice(tcpHeaderLen, headerLen - tcpHeaderLen);
  s.data = *r.slice(headerLen, r.size() - headerLen);
  return s;
}

}  // namespace nb
