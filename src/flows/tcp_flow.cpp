// A flow's life: open, dial, and the ways it ends.
#include "flows/tcp_flow.hpp"

#include "guest.hpp"
#include "flows/tcp_flows.hpp"

namespace nb {

TcpFlow::TcpFlow(Guest& guest, TcpFlows& table, const FlowKey& key, const MAC& guestMAC,
                 const TcpSegment& syn, uint32_t iss)
    : guest_(guest),
      table_(table),
      key_(key),
      guestMAC_(guestMAC),
      lastActive_(guest.clock.now()),
      irs_(syn.seq),
      rcvNxt_(syn.seq + 1),
      iss_(iss),
      sndUna_(iss),
      sndNxt_(iss),
      sndMax_(iss),
      bufSeq_(iss + 1),
      sndWnd_(syn.window),
      retransmitTimer_(guest.clock.makeTimer()) {}

TcpFlow::~TcpFlow() {
  // Only the table destroys a live flow (when the bridge goes away); the
  // socket must not outlive the buffers it may be filling.
  if (stream_) stream_->close();
}

void TcpFlow::open() {
  sendAt(iss_, 0);
  sndNxt_ = sndMax_ = iss_ + 1;
  timing_ = true;
  timedSeq_ = sndNxt_;
  timedAt_ = guest_.clock.now();
  armRetransmit(true);

  table_.dialStarted();
  ErrorCode ec;
  std::weak_ptr<TcpFlow> weak = weak_from_this();
  stream_ = guest_.net.dialTCP(
      key_.remoteIP, key_.remotePort,
      [weak](const ErrorCode& ec) {
        if (auto self = weak.lock()) self->onDialed(ec);
      },
      ec);
  // The host refused even a socket (too many open files): the same answer
  // as a refused connection, and every other flow goes on.
  if (!stream_) {
    guest_.drops.count(Drop::TcpNoSocket);
    return failDial();
  }
  dialTimer_ = guest_.clock.makeTimer();
  dialTimer_->start(tcplimit::dialLimit, [this] {
    auto self = shared_from_this();
    failDial();
  });
}

void TcpFlow::onDialed(const ErrorCode& ec) {
  if (ended_ || host_ != HostState::Dialling) return;
  if (ec) return failDial();
  dialTimer_.reset();
  host_ = HostState::Connected;
  table_.dialFinished();
  // Guest data queued while dialling goes first, in order.
  writeHost();
  maybeShutdownHost();
  readHost();
}

void TcpFlow::failDial() { reset(sndNxt_); }

void TcpFlow::reset(uint32_t seq) {
  sendSegment(seq, tcpflag::RST | tcpflag::ACK, {});
  end();
}

void TcpFlow::handleSegment(const TcpSegment& seg) {
  if (ended_) return;
  lastActive_ = guest_.clock.now();
  // A reset aborts both directions at once: whatever the segment carries
  // would only be thrown away with the host connection.
  if (seg.has(tcpflag::RST)) return end();
  takeAck(seg);
  if (ended_) return;
  takeData(seg);
  maybeFinish();
}

void TcpFlow::handleRepeatedSyn() {
  if (ended_) return;
  if (!synAcked_) {
    // Our SYN-ACK was lost or is late: the same one again, never a new
    // number, or the two ends would disagree about the stream by a byte.
    timing_ = false;
    sendAt(iss_, 0);
    return;
  }
  sendAck();
}

void TcpFlow::abandon() { end(); }

void TcpFlow::expireIdle() {
  if (ended_) return;
  sendSegment(finSent() ? dataEnd() : sndMax_, tcpflag::FIN | tcpflag::ACK, {});
  end();
}

void TcpFlow::maybeFinish() {
  if (ended_) return;
  if (guestFin_ && finAcked_ && toHost_.empty() && !writing_) end();
}

void TcpFlow::end() {
  if (ended_) return;
  ended_ = true;
  if (host_ == HostState::Dialling) table_.dialFinished();
  host_ = HostState::Closed;
  if (stream_) stream_->close();
  dialTimer_.reset();
  retransmitTimer_->stop();
  toHost_.clear();
  toGuest_.clear();
  // Last: the table may hold the final reference (callers keep their own).
  table_.remove(*this);
}

}  // namespace nb
