// Segments to the guest: new data within the windows, retransmission and
// zero-window probes.
#include <algorithm>

#include "port/guest_port.hpp"
#include "tcp/tcp_flow.hpp"

namespace nb {

void TcpFlow::sendSegment(uint32_t seq, uint8_t flags, ByteSpan payload, ByteSpan more) {
  // The window of a SYN is never scaled (RFC 7323).
  bool syn = (flags & tcpflag::SYN) != 0;
  uint16_t window = syn ? uint16_t(std::min<uint32_t>(freeWindow(), 0xffff)) : windowField();
  lastWindow_ = syn ? window : advertisedWindow();
  noteWindowEdge();
  // A window that memory or the rate keeps low is announced again once
  // there is room.
  if (lastWindow_ < tuning_.windowUpdateMark && windowShortOfMemory()) holdBack(refusal(toHost_));
  // Every segment acknowledges rcvNxt_: nothing is owed after this one.
  ackOwed_ = false;
  uint8_t options[maxTcpSynOptionsLen];
  size_t optionsLen = syn ? synOptions(options) : 0;
  TcpHeaderFields h{guestMAC_, key_.remoteIP, key_.guestIP, key_.remotePort, key_.guestPort,
                    seq,       rcvNxt_,       flags,        window,        ByteSpan(options, optionsLen)};
  // The payload is copied once, from the send buffer into the frame.
  guest_.sendFrame(tcpFrameLen(payload.size() + more.size(), optionsLen),
                [&](MutableByteSpan room) { return writeTcpFrame(room, h, payload, more); });
}

size_t TcpFlow::synOptions(uint8_t* out) const {
  if (!tuning_.withOptions) return 0;
  return writeTcpSynOptions(out, uint16_t(tcplimit::agreed::maxSegment), tuning_.ourScale);
}

uint32_t TcpFlow::sendAt(uint32_t seq, size_t maxLen) {
  if (!synAcked() && seq == iss_) {
    if (state_ != TcpState::SynSent) {
      sendSegment(iss_, tcpflag::SYN | tcpflag::ACK, {});
    } else if (const MAC* mac = guest_.guestMAC()) {
      guestMAC_ = *mac;
      sendSegment(iss_, tcpflag::SYN, {});
    } else {
      // No guest frame since our start: ask where its card is, and send
      // the SYN as soon as it says, not a retransmission later.
      guest_.findGuestMAC([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || self->ended_ || self->state_ != TcpState::SynSent) return;
        self->timing_ = false;  // the wait for the answer is no round trip
        self->sendAt(self->iss_, 0);
      });
    }
    return 1;
  }
  if (seqBefore(seq, dataEnd()) && !seqBefore(seq, bufSeq_)) {
    size_t want = std::min<size_t>(maxLen, mss());
    ByteSpan payload = toGuest_.peek(seq - bufSeq_, want);
    if (payload.empty()) return 0;
    // A segment that reaches the end of a chunk goes on into the next one
    // rather than leaving a short segment behind.
    ByteSpan more;
    if (payload.size() < want) more = toGuest_.peek(seq - bufSeq_ + payload.size(), want - payload.size());
    sendSegment(seq, tcpflag::PSH | tcpflag::ACK, payload, more);
    return uint32_t(payload.size() + more.size());
  }
  if (hostEof_ && seq == dataEnd()) {
    sendSegment(seq, tcpflag::FIN | tcpflag::ACK, {});
    advance(TcpEvent::FinSent);
    return 1;
  }
  return 0;
}

void TcpFlow::trySend() {
  if (ended_ || !synAcked()) return;
  for (;;) {
    uint32_t flight = sndNxt_ - sndUna_;
    uint32_t sent = 0;
    if (dataUnsent()) {
      uint32_t window = std::min(sndWnd_, sendWindow());
      if (flight >= window) break;
      size_t usable = window - flight;
      size_t unsent = dataEnd() - sndNxt_;
      // No silly small segments while acknowledgments that will open the
      // window further are still to come.
      if (flight > 0 && usable < std::min<size_t>(unsent, mss())) break;
      if (guest_.linkCongested()) {
        waitForLink();
        break;
      }
      sent = sendAt(sndNxt_, usable);
    } else if (hostEof_ && sndNxt_ == dataEnd()) {
      sent = sendAt(sndNxt_, 0);
    }
    if (sent == 0) break;
    if (sndMax_ == sndUna_) progressAt_ = guest_.clock.now();

    // Only a segment sent for the first time may be timed (Karn).
    if (!timing_ && seqAtOrBefore(sndMax_, sndNxt_)) {
      timing_ = true;
      timedSeq_ = sndNxt_ + sent;
      timedAt_ = guest_.clock.now();
    }
    sndNxt_ += sent;
    if (seqBefore(sndMax_, sndNxt_)) sndMax_ = sndNxt_;
  }
  armRetransmit(false);
  noteAwaiting();
}

void TcpFlow::noteAwaiting() {
  bool awaiting = awaitingGuest();
  if (awaiting && !awaiting_) progressAt_ = guest_.clock.now();
  awaiting_ = awaiting;
}

void TcpFlow::retransmitOldest() {
  timing_ = false;
  uint32_t sent = sendAt(sndUna_, mss());
  uint32_t end = sndUna_ + sent;
  if (seqBefore(sndNxt_, end)) sndNxt_ = end;
  if (seqBefore(sndMax_, end)) sndMax_ = end;
}

void TcpFlow::armRetransmit(bool restart) {
  if (ended_) return;
  bool outstanding = sndMax_ != sndUna_;
  bool waitingForWindow = synAcked() && sndWnd_ == 0 && dataUnsent();
  if (!outstanding && !waitingForWindow) return retransmitTimer_->stop();
  if (!restart && retransmitTimer_->armed()) return;
  retransmitTimer_->start(rto_.current(), [this] {
    auto self = shared_from_this();
    onRetransmitTimeout();
  });
}

void TcpFlow::onRetransmitTimeout() {
  if (ended_) return;
  if (synAcked() && sndWnd_ == 0 && seqBefore(sndUna_, dataEnd())) {
    // The guest's window is closed. Whatever was in flight is sent again
    // once it opens; meanwhile an old sequence number makes the guest
    // answer with its current window. A guest that keeps answering is
    // alive, so probes do not count towards giving up.
    sndNxt_ = sndUna_;
    inRecovery_ = false;
    dupAcks_ = 0;
    timing_ = false;
    sendSegment(sndUna_ - 1, tcpflag::ACK, {});
    rto_.backoff();
    return armRetransmit(true);
  }
  if (sndMax_ == sndUna_) return;
  if (++expiries_ >= tcplimit::maxExpiries) return reset(sndUna_);

  rto_.backoff();
  uint32_t flight = sndMax_ - sndUna_;
  ssthresh_ = std::max<uint32_t>(flight / 2, tcplimit::minSsthreshSegments * mss());
  cwnd_ = mss();
  inRecovery_ = false;
  dupAcks_ = 0;
  // Go back: everything after the oldest byte is sent again as the
  // acknowledgments come in, starting from one segment.
  sndNxt_ = sndUna_;
  retransmitOldest();
  armRetransmit(true);
}

}  // namespace nb
