/*
 * Turns each frame into a pcap record and passes it to the owning GatewayCapture, counting by the
 * answer whether it was queued or left out.
 */
#include "capture/packet_capture.hpp"

#include <algorithm>
#include <chrono>

#include "capture/gateway_capture.hpp"
#include "capture/pcap_format.hpp"

namespace nb {

PacketCapture::~PacketCapture() {
  if (owner_) owner_->release(*this);
}

bool PacketCapture::ended() const { return failed_ || !owner_ || owner_->ended(); }

void PacketCapture::record(ByteSpan frame) { record(frame, frame.size()); }

void PacketCapture::record(ByteSpan frame, size_t originalLen) {
  // Also guards the use of owner_ below, which is null once the gateway's capture is gone.
  if (ended()) return;
  // A frame of 70000 bytes is cut to 65535, while the header still gives originalLen as its length
  // on the wire.
  const size_t kept = std::min<size_t>(frame.size(), pcap::snapLength);
  const uint64_t now = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
  auto header = pcap::recordHeader(now, uint32_t(kept),
                                   uint32_t(std::min<size_t>(originalLen, UINT32_MAX)));
  switch (owner_->take(*this, header, frame.first(kept))) {
    case GatewayCapture::Taken::Queued: ++captured_; break;
    case GatewayCapture::Taken::LeftOut: ++leftOut_; break;
    case GatewayCapture::Taken::Ended: break;
  }
}

}  // namespace nb
