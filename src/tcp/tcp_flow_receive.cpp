// What a guest segment tells a flow: its acknowledgment and window, its
// data and its FIN.
#include <algorithm>

#include "port/guest_port.hpp"
#include "tcp/tcp_flow.hpp"
#include "tcp/tcp_flows.hpp"

namespace nb {

void TcpFlow::takeAck(const TcpSegment& seg) {
  if (!seg.has(tcpflag::ACK)) return;
  // An acknowledgment older than one already seen, or of something never
  // sent, says nothing about the stream.
  if (seqBefore(seg.ack, sndUna_) || seqBefore(sndMax_, seg.ack)) return;

  uint32_t oldWindow = sndWnd_;
  // The window of a SYN-ACK is never scaled (RFC 7323).
  sndWnd_ = seg.has(tcpflag::SYN) ? seg.window : uint32_t(seg.window) << tuning_.guestScale;
  if (seg.ack != sndUna_) {
    onNewAck(seg.ack);
  } else {
    // A guest with a small receive buffer shrinks its window as it queues
    // segments that arrived after a hole, so a smaller window still counts.
    bool duplicate = seg.data.empty() && !seg.has(tcpflag::FIN) && sndWnd_ <= oldWindow &&
                     sndWnd_ > 0 && sndNxt_ != sndUna_;
    if (duplicate) onDuplicateAck();
  }
  // The window may have opened (resume, with a fresh timeout for what is
  // sent now) or closed (probe instead).
  trySend();
  armRetransmit(oldWindow == 0 && sndWnd_ > 0);
  // With options the buffer for the guest follows its window: one that
  // opened lets the host be read.
  if (tuning_.withOptions && sndWnd_ > oldWindow) readHost();
}

void TcpFlow::onNewAck(uint32_t ack) {
  uint32_t acked = ack - sndUna_;
  uint32_t flight = sndMax_ - sndUna_;
  bool synNewlyAcked = !synAcked();

  if (seqBefore(bufSeq_, ack)) {
    size_t data = std::min<size_t>(ack - bufSeq_, toGuest_.size());
    toGuest_.consume(data);
    bufSeq_ += uint32_t(data);
  }
  bool finNewlyAcked = hostEof_ && ack == dataEnd() + 1;

  sndUna_ = ack;
  progressAt_ = guest_.clock.now();
  if (synNewlyAcked) {
    // The SYN is the first number of our sequence space: the first new
    // acknowledgment covers it.
    synAcked_ = true;
    advance(TcpEvent::SynAcked);
  }
  if (finNewlyAcked) advance(TcpEvent::FinAcked);
  if (seqBefore(sndNxt_, ack)) sndNxt_ = ack;
  if (timing_ && seqAtOrBefore(timedSeq_, ack)) {
    rto_.sample(guest_.clock.now() - timedAt_);
    timing_ = false;
  } else {
    rto_.progress();
  }
  expiries_ = 0;
  growWindow(ack, acked, flight);

  armRetransmit(true);
  readHost();
  maybeFinish();
}

void TcpFlow::takeData(const TcpSegment& seg) {
  ByteSpan data = seg.data;
  bool fin = seg.has(tcpflag::FIN);
  if (data.empty() && !fin) {
    // A bare segment below rcvNxt_ is the guest's keep-alive or probe of
    // our closed window: it wants our acknowledgment and window.
    if (seqBefore(seg.seq, rcvNxt_)) sendAck();
    return;
  }
  // Anything after the guest's FIN is a retransmission: most likely of the
  // FIN itself, whose acknowledgment was lost. It gets the same one again.
  if (guestFinReceived(state_)) {
    if (state_ == TcpState::TimeWait) timeWaitTimer_->start(tcplimit::timeWait, [this] { onTimeWaitOver(); });
    return sendAck();
  }

  uint32_t seq = seg.seq;
  if (seqBefore(seq, rcvNxt_)) {
    uint32_t old = rcvNxt_ - seq;
    // Wholly a retransmission (a retransmitted FIN would lie beyond
    // rcvNxt_, and the FIN has not been taken).
    if (old > data.size()) return sendAck();
    data = data.subspan(old);
    seq = rcvNxt_;
    // Nothing new: the guest resent after a lost or late ACK.
    if (data.empty() && !fin) return sendAck();
  }
  if (seq != rcvNxt_) {
    // After a gap: held for later (a FIN is taken in order only); the
    // duplicate ACK asks for the missing bytes either way.
    if (fin) {
      guest_.drops.count(Drop::TcpOutOfWindow);
    } else {
      holdAfterGap(seq, data);
    }
    return sendAck();
  }

  // Short of memory, what is held after a gap (never acknowledged, so the
  // guest sends it again) makes way for the bytes that continue the stream.
  // (Held bytes count towards no rate until they are taken.)
  size_t hostRoom = tuning_.hostWriteBuffer - toHost_.size();
  if (!held_.empty() && toHost_.fitting(memory_.room()) < std::min(hostRoom, data.size()))
    held_.clear();
  Drop why{};
  size_t take = takeInOrder(data, why);
  if (take < data.size()) guest_.drops.count(why);
  if (fin && take == data.size()) {
    rcvNxt_ += 1;
    advance(TcpEvent::FinReceived);
  }
  // Held data lies beyond this segment: after the guest's FIN there is
  // none, so whatever is held was never part of the stream.
  if (guestFinReceived(state_)) {
    held_.clear();
  } else if (!held_.empty()) {
    takeHeld();
  }
  // Plain in-order data inside a batch waits for the batch's end, where
  // one host write and one ACK cover every segment of the burst. A FIN may
  // end the flow before the batch does, and a closed window must be known
  // at once.
  if (guest_.inBatch() && !fin && advertisedWindow() > 0) {
    ackOwed_ = true;
    if (!batchOwed_) {
      batchOwed_ = true;
      table_.owesBatchEnd(shared_from_this());
    }
    return;
  }
  sendAck();
  writeHost();
  maybeShutdownHost();
}

size_t TcpFlow::takeInOrder(ByteSpan data, Drop& why) {
  size_t room = tuning_.hostWriteBuffer - toHost_.size();
  size_t take = std::min(room, data.size());
  why = Drop::TcpBufferFull;
  // After a failed write the host connection is gone: the bytes are
  // acknowledged and dropped, and the reader's error ends the flow.
  if (take > 0 && !hostWriteFailed_) {
    if (size_t fits = fitting(toHost_); fits < take) {
      take = fits;
      why = refusal(toHost_);
      waitForRoom(why);
    }
    if (size_t stored = toHost_.append(data.first(take)); stored < take) {
      take = stored;
      why = Drop::OutOfMemory;
      waitForRoom(why);
    }
    passed(toHost_, take);
  }
  rcvNxt_ += uint32_t(take);
  received_ += take;
  return take;
}

void TcpFlow::holdAfterGap(uint32_t seq, ByteSpan data) {
  // Only what lies inside the window we advertised: a guest cannot make
  // us keep more than one window of data.
  uint32_t offset = seq - rcvNxt_;
  uint32_t window = advertisedWindow();
  if (offset >= window) return guest_.drops.count(Drop::TcpOutOfWindow);
  data = data.first(std::min<size_t>(data.size(), window - offset));
  switch (held_.hold(received_ + offset, data, memory_.room())) {
    case HeldRanges::Outcome::Held:
    case HeldRanges::Outcome::Duplicate:
      return;
    case HeldRanges::Outcome::TooManyRanges:
      return guest_.drops.count(Drop::TcpHeldRangesFull);
    case HeldRanges::Outcome::TooManyBytes:
      return guest_.drops.count(Drop::TcpOutOfWindow);
    case HeldRanges::Outcome::OverBudget:
      return guest_.drops.count(memory_.refusal());
    case HeldRanges::Outcome::AllocationFailed:
      return guest_.drops.count(Drop::OutOfMemory);
  }
}

void TcpFlow::takeHeld() {
  Drop why{};
  bool stopped = false;
  held_.takeFrom(received_, [&](ByteSpan piece) {
    size_t took = takeInOrder(piece, why);
    stopped = took < piece.size();
    return took;
  });
  // The host buffer is full (or memory short): the rest stays held, and
  // the guest, not acknowledged for it, sends it again meanwhile.
  if (stopped) guest_.drops.count(why);
}

void TcpFlow::finishBatch() {
  batchOwed_ = false;
  if (ended_) return;
  writeHost();
  if (ackOwed_) sendAck();
}

uint32_t TcpFlow::freeWindow() const {
  size_t free = tuning_.hostWriteBuffer - toHost_.size();
  size_t window = std::min<size_t>(free, tuning_.windowLimit);
  // Short of memory, what still fits; less than a segment is offered as
  // nothing, so that the guest does not send a trickle of small segments
  // (RFC 9293, 3.8.6.2.2).
  if (size_t fits = fitting(toHost_); fits < window && !hostWriteFailed_)
    window = fits < tuning_.segment ? 0 : fits;
  return uint32_t(window);
}

}  // namespace nb
