// Joins a run of TCP segments from the gateway into one large receive for
// the guest's kernel, as a NIC's receive offload does.
//
// A bulk download arrives as a stream of full-sized segments of one flow.
// Written to the TAP one by one, each costs a system call and a pass
// through the guest's whole receive path. Consecutive segments of one flow,
// in sequence and alike in every header field but their sequence number
// and PSH, are instead written once, behind a virtio header that says they
// are a single send cut at the first segment's size. A run ends at anything
// else: another flow, a gap, a flag other than ACK and PSH, a short segment
// (which joins and closes it), or 64 KiB. PSH does not end a run: the
// gateway sets it on every segment, and a receiver that is handed the data
// at once anyway has nothing to wait for.
//
// Only frames whose IP and TCP checksums verify join a run: the guest's
// kernel does not check a joined receive again, and a frame that failed
// would otherwise reach it as good. Anything that does not join is left to
// the caller to write alone, and the guest checks it as usual.
//
// The coalescer copies no payload: the run refers to the frames where they
// lie, which must stay put until the run is written.
#pragma once

#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "packet/bytes.hpp"
#include "tapwire/offload.hpp"

namespace tapwire {

class TcpCoalescer {
 public:
  // Most segments in one run: a 64 KiB receive of segments as small as the
  // 536-byte default MSS.
  static constexpr size_t maxSegments = 128;
  // iovecs a run needs: virtio header, joined headers, one per segment.
  static constexpr size_t maxPieces = 2 + maxSegments;

  // Adds the frame to the run when it continues it, or starts a run with it
  // when none is pending. False when the frame belongs in no run, or when
  // it does not continue the pending one: write out the run and offer it
  // again.
  bool offer(nb::ByteSpan frame);
  bool pending() const { return count_ > 0; }
  size_t segments() const { return count_; }

  // The pending run as one TAP write: a virtio header and headers of the
  // joined receive (built here), then every segment's payload in place. A
  // run of one segment is its frame alone, behind an all-zero virtio
  // header. Valid until the next offer or clear.
  size_t pieces(std::array<iovec, maxPieces>& out);
  void clear() { count_ = 0; }

 private:
  struct Segment {
    const uint8_t* frame;
    size_t frameLen;
    size_t headerLen;  // Ethernet + IP + TCP
    size_t payloadLen;
  };
  static bool startsRun(nb::ByteSpan frame, Segment& seg);
  bool continues(const Segment& seg) const;

  std::array<Segment, maxSegments> segs_{};
  size_t count_ = 0;
  size_t payloadTotal_ = 0;
  uint32_t nextSeq_ = 0;
  bool closed_ = false;  // ended by a short segment

  static constexpr size_t maxHeaderLen = 14 + 20 + 60;
  std::array<uint8_t, VnetHeader::size> vnet_{};
  std::array<uint8_t, maxHeaderLen> header_{};
};

}  // namespace tapwire
