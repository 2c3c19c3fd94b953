#include "tcp/tcp_tuning.hpp"

#include <algorithm>

#include "tcp/tcp_limits.hpp"

namespace nb {
namespace {

// The smallest shift that lets the window field carry `bytes`.
int scaleFor(size_t bytes) {
  int shift = 0;
  while ((bytes >> shift) > 0xffff && shift < tcpoption::maxWindowScale) ++shift;
  return shift;
}

}  // namespace

TcpTuning fixedTuning() {
  TcpTuning t;
  t.segment = tcplimit::maxSegment;
  t.windowLimit = tcplimit::maxWindow;
  t.hostWriteBuffer = tcplimit::hostWriteBuffer;
  t.guestSendBuffer = tcplimit::guestSendBuffer;
  t.hostReadBurst = tcplimit::hostReadBurst;
  t.hostReadMinRoom = tcplimit::hostReadMinRoom;
  t.bufferChunk = tcplimit::bufferChunk;
  // More than the largest window a guest without scaling offers is of no use.
  t.maxCwnd = 2 * 65535;
  t.initialSsthresh = 65535;
  t.windowUpdateMark = tcplimit::maxWindow;
  return t;
}

TcpTuning agreedTuning(const TcpSynOptions& guest) {
  namespace agreed = tcplimit::agreed;
  TcpTuning t;
  t.withOptions = true;
  size_t mss = guest.mss == 0 ? agreed::defaultSegment : guest.mss;
  t.segment = uint32_t(std::clamp(mss, agreed::minSegment, agreed::maxSegment));
  t.hostWriteBuffer = agreed::hostWriteBuffer;
  t.guestSendBuffer = agreed::guestSendBuffer;
  t.hostReadBurst = agreed::hostReadBurst;
  t.hostReadMinRoom = agreed::hostReadMinRoom;
  t.bufferChunk = agreed::bufferChunk;
  t.maxCwnd = uint32_t(agreed::guestSendBuffer);
  // Slow start all the way: a threshold of 64 KiB would leave a fast
  // guest's window to grow one segment per round trip.
  t.initialSsthresh = t.maxCwnd;
  t.lossKeepTenths = 7;
  if (guest.windowScale >= 0) {
    t.ourScale = scaleFor(agreed::hostWriteBuffer);
    t.guestScale = guest.windowScale;
    t.windowLimit = uint32_t(agreed::hostWriteBuffer);
  } else {
    // Without scaling either way (RFC 7323): what one field can say.
    t.windowLimit = 0xffff;
  }
  t.windowUpdateMark = t.windowLimit / 2;
  return t;
}

TcpSynOptions ourSynOffer() {
  TcpSynOptions offer;
  offer.mss = uint16_t(tcplimit::agreed::maxSegment);
  offer.windowScale = scaleFor(tcplimit::agreed::hostWriteBuffer);
  return offer;
}

}  // namespace nb
