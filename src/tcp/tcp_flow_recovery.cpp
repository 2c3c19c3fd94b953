// Loss recovery towards the guest and the congestion window.
//
// The guest's link never reorders frames (they travel in order over one
// WebSocket), so a duplicate ACK always means a lost segment. Losses come
// in bursts when the guest's card ring overflows, which is why the window
// is halved on each loss: sending a whole window at once again would
// overflow it again.
//
// The scheme is NewReno (RFC 5681, 6582) with limited transmit (RFC 3042)
// and early retransmit (RFC 5827), so that a loss in a small window is
// repaired by duplicate ACKs rather than by the 200 ms floor of the timer.
// Because the link keeps order, a resent segment that is lost again shows
// as more duplicates than there were segments in flight when it was resent;
// it is then resent once more instead of waiting for the timer.
#include <algorithm>

#include "tcp/tcp_flow.hpp"

namespace nb {

uint32_t TcpFlow::sendWindow() const {
  // Limited transmit: each of the first duplicates lets one new segment
  // out, so that enough duplicates follow to show the loss.
  if (!inRecovery_ && dupAcks_ > 0) return cwnd_ + uint32_t(std::min(dupAcks_, 2)) * mss();
  return cwnd_;
}

int TcpFlow::dupAckThreshold() const {
  uint32_t inFlight = segmentsOf(sndMax_ - sndUna_);
  bool moreToCome = dataUnsent() && sndNxt_ - sndUna_ < std::min(sndWnd_, sendWindow());
  if (inFlight < 4 && !moreToCome) return std::max<int>(1, int(inFlight) - 1);
  return tcplimit::dupAckThreshold;
}

void TcpFlow::growWindow(uint32_t ack, uint32_t acked, uint32_t flight) {
  dupAcks_ = 0;
  if (inRecovery_) {
    if (seqBefore(ack, recover_)) {
      // A partial acknowledgment: the next hole of the same burst. The
      // window shrinks by what left the network, less the resent segment.
      cwnd_ = (cwnd_ > acked ? cwnd_ - acked : 0) + mss();
      resendHole();
      return;
    }
    inRecovery_ = false;
    cwnd_ = ssthresh_;
    return;
  }
  bool bytes = tuning_.withOptions;
  // A window the flow does not fill (its guest, host or browser link holds
  // it back) has shown nothing about the path and does not grow (RFC
  // 7661); with options it would otherwise reach megabytes, and the buffer
  // for the guest with it.
  if (bytes && 2 * uint64_t(flight) < cwnd_) return;
  if (cwnd_ < ssthresh_) {
    cwnd_ += bytes ? acked : std::min(acked, mss());
  } else {
    // About one segment per window's worth acknowledged.
    uint64_t growth = uint64_t(mss()) * (bytes ? acked : mss()) / cwnd_;
    cwnd_ += std::max<uint32_t>(1, uint32_t(std::min<uint64_t>(growth, mss())));
  }
  cwnd_ = std::min(cwnd_, tuning_.maxCwnd);
}

void TcpFlow::onDuplicateAck() {
  ++dupAcks_;
  if (inRecovery_) {
    // One more segment has left the network: another may take its place.
    cwnd_ = std::min(cwnd_ + mss(), tuning_.maxCwnd);
    if (dupAcks_ > resendDupLimit_) resendHole();
    return;
  }
  if (dupAcks_ < dupAckThreshold()) return;
  uint32_t flight = sndMax_ - sndUna_;
  uint32_t kept = uint32_t(uint64_t(flight) * tuning_.lossKeepTenths / 10);
  ssthresh_ = std::max(kept, tcplimit::minSsthreshSegments * mss());
  cwnd_ = std::min(ssthresh_ + uint32_t(dupAcks_) * mss(), tuning_.maxCwnd);
  inRecovery_ = true;
  recover_ = sndMax_;
  resendHole();
}

void TcpFlow::resendHole() {
  retransmitOldest();
  // Every segment in flight behind the hole may still bring a duplicate;
  // more than that, and the resent segment was lost as well.
  dupAcks_ = 0;
  resendDupLimit_ = int(segmentsOf(sndMax_ - sndUna_)) + 1;
  armRetransmit(true);
}

}  // namespace nb
