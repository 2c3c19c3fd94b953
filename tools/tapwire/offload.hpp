// The work a NIC with checksum and TCP segmentation offload does for its
// host, done for the guest behind the TAP.
//
// With offloads on, the guest's kernel hands over TCP sends of up to 64 KiB
// in one frame and leaves checksums for the device to fill in; each TAP read
// starts with a virtio header saying which. One read then carries what took
// a read per segment before. What goes on the wire must still be ordinary
// frames, so a large send is cut into frames of the guest's MSS here, with
// every checksum complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "packet/bytes.hpp"

namespace tapwire {

// struct virtio_net_hdr, in the machine's byte order (the TAP's default).
struct VnetHeader {
  static constexpr size_t size = 10;
  static constexpr uint8_t needsChecksum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
  static constexpr uint8_t gsoNone = 0;
  static constexpr uint8_t gsoTcp4 = 1;
  static constexpr uint8_t gsoEcn = 0x80;

  uint8_t flags = 0;
  uint8_t gsoType = gsoNone;
  uint16_t headerLen = 0;
  uint16_t gsoSize = 0;
  uint16_t checksumStart = 0;
  uint16_t checksumOffset = 0;

  void write(uint8_t* p) const;
};

VnetHeader parseVnetHeader(const uint8_t* p);

// Completes a checksum the guest left to the device: the field at
// start + offset holds the pseudo-header sum, and the one's-complement sum
// runs from start to the end of the frame. False when the place lies
// outside the frame.
bool completeChecksum(nb::MutableByteSpan frame, uint16_t start, uint16_t offset);

// Smallest MSS accepted for segmentation; below it the number of segments
// per send would outgrow what a batch reserves for one read.
inline constexpr size_t minSegmentPayload = 64;

// Where the segments of one large send go: segment i starts at
// out + i * stride + gap, so the caller can put a header of up to `gap`
// bytes in front of each; every segment but the last is `stride - gap`
// bytes long.
struct SegmentLayout {
  size_t count = 0;
  size_t stride = 0;
  size_t gap = 0;
  size_t lastLen = 0;
  size_t length(size_t i) const { return i + 1 == count ? lastLen : stride - gap; }
};

// The layout segmentTcp4 will use, or nothing when the frame is not a
// TCP/IPv4 frame it can cut at `mss` bytes of payload.
std::optional<SegmentLayout> planTcp4Segments(nb::ByteSpan frame, size_t mss, size_t gap);
// Cuts the frame as planned, as a NIC does: each segment repeats the
// headers with its own sequence number, IP identifier (counting up), IP
// total length and complete checksums; FIN and PSH stay on the last
// segment only, CWR on the first. `out` must hold count * stride bytes.
void segmentTcp4(nb::ByteSpan frame, const SegmentLayout& layout, uint8_t* out);

}  // namespace tapwire
