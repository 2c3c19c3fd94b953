/*
 * Fills one arena with TAP frames and turns each accepted one, in place, into a masked WebSocket
 * message. readFrom resets the arena, then loops: readFrame puts the bytes behind some header
 * room, takeFrame completes a checksum or cuts up a large send, and addMessage writes the header
 * and masks. messages_ holds spans into the arena, so a batch must be on the socket before the
 * next readFrom or drain overwrites it.
 */
#include "tapwire/tap_batch.hpp"

#include <sys/random.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "link/websocket_frame.hpp"
#include "tapwire/offload.hpp"

namespace tapwire {

namespace {

// A longer payload would need a 14-byte header instead of 8, and addMessage would write beyond the
// room in front of the frame.
static_assert(maxGuestFrame <= 0xffff, "masked header room assumes a 16-bit length");

// The most segments one read can become, and the arena bytes they take
// beyond the read itself: headers of at most 14 + 60 + 60 bytes each.
constexpr size_t maxSegmentsPerRead = (65535 + minSegmentPayload - 1) / minSegmentPayload;
constexpr size_t maxSegmentBytes(size_t headerRoom) {
  return maxSegmentsPerRead * (headerRoom + 14 + 60 + 60 + minSegmentPayload);
}

// Enough for a batch of full frames, or for a few large sends.
constexpr size_t arenaReads = 4;

}  // namespace

// The sizes build on each other, so the class must keep declaring readRoom_, readReserve_ and
// arena_ in this order.
TapBatch::TapBatch(bool offload)
    : offload_(offload),
      readRoom_(offload ? offloadReadRoom : tapReadRoom),
      readReserve_(headerRoom + readRoom_ + (offload ? maxSegmentBytes(headerRoom) : 0)),
      arena_(offload ? arenaReads * readReserve_ : batchFrames * readReserve_) {
  messages_.reserve(batchFrames + (offload ? maxSegmentsPerRead : 0));
}

TapBatch::ReadResult TapBatch::readFrom(int fd) {
  ReadResult result;
  messages_.clear();
  used_ = 0;
  payloadBytes_ = 0;
  uint8_t vnet[VnetHeader::size];
  for (;;) {
    // Both limits are checked before a read, so the segments of one large send may take the count
    // past batchFrames.
    if (messages_.size() >= batchFrames || arena_.size() - used_ < readReserve_) {
      result.full = true;
      break;
    }
    long n = readFrame(fd, arena_.data() + used_ + headerRoom, readRoom_, vnet);
    if (n == -EAGAIN) break;
    if (n < 0) {
      result.error = int(-n);
      break;
    }
    // A refused frame leaves used_ alone, so the next read overwrites it.
    if (n == 0 || !takeFrame(size_t(n), vnet)) ++result.dropped;
  }
  result.frames = messages_.size();
  return result;
}

long TapBatch::readFrame(int fd, uint8_t* at, size_t room, uint8_t* vnet) {
  for (;;) {
    ssize_t n;
    if (offload_) {
      iovec parts[2] = {{vnet, VnetHeader::size}, {at, room}};
      n = ::readv(fd, parts, 2);
      if (n >= 0) n = n < ssize_t(VnetHeader::size) ? 0 : n - ssize_t(VnetHeader::size);
    } else {
      n = ::read(fd, at, room);
    }
    if (n >= 0) return long(n);
    if (errno != EINTR) return -errno;
  }
}

bool TapBatch::takeFrame(size_t len, const uint8_t* vnetBytes) {
  uint8_t* frame = arena_.data() + used_ + headerRoom;
  if (!offload_) {
    if (len > maxGuestFrame) return false;
    addMessage(frame, len);
    used_ += headerRoom + len;
    return true;
  }

  VnetHeader vnet = parseVnetHeader(vnetBytes);
  uint8_t gso = vnet.gsoType & uint8_t(~VnetHeader::gsoEcn);
  if (gso == VnetHeader::gsoNone) {
    if (len > maxGuestFrame) return false;
    // The checksum has to be completed before addMessage masks the bytes it covers.
    if ((vnet.flags & VnetHeader::needsChecksum) &&
        !completeChecksum(nb::MutableByteSpan(frame, len), vnet.checksumStart, vnet.checksumOffset))
      return false;
    addMessage(frame, len);
    used_ += headerRoom + len;
    return true;
  }
  if (gso != VnetHeader::gsoTcp4) return false;

  // The segments go behind the large send, each with header room in front.
  nb::ByteSpan send(frame, len);
  std::optional<SegmentLayout> layout = planTcp4Segments(send, vnet.gsoSize, headerRoom);
  if (!layout || layout->stride - headerRoom > maxGuestFrame) return false;
  // With 1514-byte segments the stride is 1522, so each 8-byte header starts where the message
  // before it ends and the relay can merge them into one buffer. A last segment of 125 bytes or
  // less needs only 6 header bytes, which leaves a gap of 2.
  uint8_t* out = frame + len;
  segmentTcp4(send, *layout, out);
  for (size_t i = 0; i < layout->count; ++i)
    addMessage(out + i * layout->stride + headerRoom, layout->length(i));
  used_ += headerRoom + len + layout->count * layout->stride;
  return true;
}

void TapBatch::addMessage(uint8_t* payload, size_t len) {
  std::array<uint8_t, 4> key = nextKey();
  uint8_t* start = payload - nb::ws::wsHeaderLen(len, true);
  nb::ws::wsWriteHeader(start, nb::ws::opBinary, len, &key);
  nb::ws::wsMask(nb::MutableByteSpan(payload, len), key);
  messages_.push_back(nb::ByteSpan(start, size_t(payload + len - start)));
  payloadBytes_ += len;
}

// The pool starts out used up, so the first call fills it; 4096 bytes then serve 1024 keys.
std::array<uint8_t, 4> TapBatch::nextKey() {
  if (keysUsed_ + 4 > keys_.size()) {
    size_t got = 0;
    while (got < keys_.size()) {
      ssize_t n = getrandom(keys_.data() + got, keys_.size() - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // cannot happen once the kernel's pool is ready
      got += size_t(n);
    }
    keysUsed_ = 0;
  }
  std::array<uint8_t, 4> key;
  std::memcpy(key.data(), keys_.data() + keysUsed_, 4);
  keysUsed_ += 4;
  return key;
}

// The bound on reads gives control back to the event loop even when the TAP never runs empty; the
// rest waits for the next call.
long TapBatch::drain(int fd) {
  long dropped = 0;
  uint8_t vnet[VnetHeader::size];
  for (size_t i = 0; i < 4 * batchFrames; ++i) {
    long n = readFrame(fd, arena_.data(), readRoom_, vnet);
    if (n == -EAGAIN) break;
    if (n < 0) return n;
    ++dropped;
  }
  return dropped;
}

}  // namespace tapwire
