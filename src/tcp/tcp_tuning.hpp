// How a flow's TCP speaks to the guest: the fixed format (no options,
// 1200-byte segments, a window of at most 8192 bytes), or, with
// -tcp-options, what the SYN exchange agreed with the guest: MSS and window
// scaling (RFC 7323), and the larger buffers that make them worth having.
#pragma once

#include <cstddef>
#include <cstdint>

#include "packet/tcp_options.hpp"

namespace nb {

struct TcpTuning {
  // The agreed format: our SYN or SYN-ACK carries options (MSS, and window
  // scale if agreed). Its congestion window also grows by the bytes each
  // acknowledgment covers (RFC 3465, without its limit; a guest behind
  // receive offload acknowledges dozens of segments at once) and only while
  // the flow fills it (RFC 7661), and what it holds for the guest follows
  // the windows (TcpFlow::sendBufferLimit).
  bool withOptions = false;
  // Largest payload of a segment to the guest (bytes).
  uint32_t segment;
  // Largest window we advertise (bytes), and the shift the window field
  // carries it with; -1 when our SYN-ACK offers no window scale.
  uint32_t windowLimit;
  int ourScale = -1;
  // The shift of the guest's window field (0 without scaling).
  int guestScale = 0;
  // Bytes of guest data waiting for the host; of host data held for the
  // guest; taken by one host read; free in the latter before a read.
  size_t hostWriteBuffer;
  size_t guestSendBuffer;
  size_t hostReadBurst;
  size_t hostReadMinRoom;
  // Unit in which both buffers are allocated.
  size_t bufferChunk;
  // The congestion window grows no further than this, and starts in slow
  // start up to the threshold.
  uint32_t maxCwnd;
  uint32_t initialSsthresh;
  // What is kept of the window after a loss that duplicate ACKs show, in
  // tenths: 5 is NewReno's halving (RFC 5681); 7 is CUBIC's (RFC 9438),
  // for a guest that scales its window, where a halved megabyte window
  // takes many round trips to grow back.
  uint32_t lossKeepTenths = 5;
  // A window that reopens past this after having been advertised below
  // it is announced at once (a window update).
  uint32_t windowUpdateMark;

  // The shift applied to our window field.
  int receiveShift() const { return ourScale < 0 ? 0 : ourScale; }
};

// The fixed format, for every flow when -tcp-options is not given.
TcpTuning fixedTuning();

// What we agree with a guest whose SYN (or SYN-ACK, for a connection we
// open) carried `guest`: MSS min(guest's, 1460); window scaling both ways
// only when the guest offered it.
TcpTuning agreedTuning(const TcpSynOptions& guest);

// The options of our SYN for a connection we open with -tcp-options: our
// MSS and our window scale, which count only if the guest answers with a
// window scale of its own.
TcpSynOptions ourSynOffer();

}  // namespace nb
