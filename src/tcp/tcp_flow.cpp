// A flow's life: open, dial, and the ways it ends.
#include "tcp/tcp_flow.hpp"

#include <boost/asio/error.hpp>

#include "port/guest_port.hpp"
#include "tcp/tcp_dial_failure.hpp"
#include "tcp/tcp_flows.hpp"

namespace nb {

TcpFlow::TcpFlow(GuestPort& guest, TcpFlows& table, const FlowKey& key, const MAC& guestMAC,
                 const TcpSegment& syn, uint32_t iss)
    : guest_(guest),
      table_(table),
      memory_(guest.memory),
      rate_(guest.rate),
      key_(key),
      guestMAC_(guestMAC),
      lastActive_(guest.clock.now()),
      tuning_(guest.tcpOptions ? agreedTuning(parseTcpSynOptions(syn.options)) : fixedTuning()),
      irs_(syn.seq),
      rcvNxt_(syn.seq + 1),
      iss_(iss),
      sndUna_(iss),
      sndNxt_(iss),
      sndMax_(iss),
      bufSeq_(iss + 1),
      sndWnd_(syn.window),
      retransmitTimer_(guest.clock.makeTimer()) {}

TcpFlow::TcpFlow(GuestPort& guest, TcpFlows& table, const FlowKey& key, uint32_t iss,
                 std::unique_ptr<HostStream>&& client, std::string clientText)
    : guest_(guest),
      table_(table),
      memory_(guest.forwardedMemory),
      rate_(guest.forwardedRate),
      key_(key),
      guestMAC_{},
      clientText_(std::move(clientText)),
      lastActive_(guest.clock.now()),
      state_(TcpState::SynSent),
      host_(HostState::Connected),
      // Until the guest answers: what our SYN offers.
      tuning_(guest.tcpOptions ? agreedTuning(ourSynOffer()) : fixedTuning()),
      irs_(0),
      rcvNxt_(0),
      iss_(iss),
      sndUna_(iss),
      sndNxt_(iss),
      sndMax_(iss),
      bufSeq_(iss + 1),
      sndWnd_(0),
      retransmitTimer_(guest.clock.makeTimer()),
      stream_(std::move(client)) {}

TcpFlow::~TcpFlow() {
  // Only the table destroys a live flow (when the guest goes away); the
  // socket must not outlive the buffers it may be filling.
  if (stream_) stream_->close();
}

void TcpFlow::sendFirstSyn() {
  synSent_ = true;
  sendAt(iss_, 0);
  sndNxt_ = sndMax_ = iss_ + 1;
  timing_ = true;
  timedSeq_ = sndNxt_;
  timedAt_ = guest_.clock.now();
  armRetransmit(true);
}

void TcpFlow::connectToGuest() {
  sendFirstSyn();
  openTimer_ = guest_.clock.makeTimer();
  openTimer_->start(tcplimit::guestAnswerLimit, [this] {
    auto self = shared_from_this();
    refuseForwarded("no answer from the guest in 10 s");
  });
}

void TcpFlow::handleSynSent(const TcpSegment& seg) {
  // Only what acknowledges our SYN belongs to this connection.
  if (!seg.has(tcpflag::ACK)) return guest_.drops.count(Drop::TcpOutOfWindow);
  if (seg.ack != iss_ + 1) {
    // An acknowledgment of something else: most likely the guest's earlier
    // connection on the same ports (from before a restart of ours) waiting
    // out its TIME-WAIT, which answers our SYN so. A reset ends it (RFC
    // 9293), and our SYN goes again at once.
    guest_.drops.count(Drop::TcpOutOfWindow);
    if (seg.has(tcpflag::RST)) return;
    if (const MAC* mac = guest_.guestMAC()) guestMAC_ = *mac;
    sendSegment(seg.ack, tcpflag::RST, {});
    timing_ = false;
    sendAt(iss_, 0);
    return;
  }
  if (seg.has(tcpflag::RST)) return refuseForwarded("refused by the guest");
  if (!seg.has(tcpflag::SYN)) return guest_.drops.count(Drop::TcpOutOfWindow);
  openTimer_.reset();
  irs_ = seg.seq;
  rcvNxt_ = seg.seq + 1;
  if (tuning_.withOptions) agree(parseTcpSynOptions(seg.options));
  // The acknowledgment establishes the flow and lets the host be read;
  // data that goes out at once carries our ACK, else a bare one does.
  ackOwed_ = true;
  takeAck(seg);
  if (ackOwed_ && !ended_) sendAck();
}

void TcpFlow::agree(const TcpSynOptions& guestOptions) {
  // Nothing is buffered or in flight yet: the buffers start afresh.
  tuning_ = agreedTuning(guestOptions);
  toHost_.setChunkSize(tuning_.bufferChunk);
  toGuest_.setChunkSize(tuning_.bufferChunk);
  held_.setLimits({tuning_.windowLimit, tcplimit::maxHeldRanges});
  cwnd_ = tcplimit::initialCwndSegments * mss();
  ssthresh_ = tuning_.initialSsthresh;
  lastWindow_ = tuning_.windowLimit;
}

void TcpFlow::refuseForwarded(const char* why) {
  if (ended_) return;
  if (auto note = guest_.logLimiter().mayWrite(LogKind::ForwardReset))
    guest_.log.printf("TCP %s -> guest port %d (forwarded): reset, %s%s", clientText_.c_str(),
                      key_.guestPort, why, note->c_str());
  end();
}

void TcpFlow::open(const DatagramQuote& syn) {
  if (guest_.connectFirst) {
    synQuote_ = syn;
  } else {
    sendFirstSyn();
  }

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
    return failDial(ec);
  }
  openTimer_ = guest_.clock.makeTimer();
  openTimer_->start(tcplimit::dialLimit, [this] {
    auto self = shared_from_this();
    failDial(boost::asio::error::timed_out);
  });
}

void TcpFlow::openServed(std::unique_ptr<HostStream> served) {
  sendFirstSyn();
  stream_ = std::move(served);
  host_ = HostState::Connected;
}

void TcpFlow::onDialed(const ErrorCode& ec) {
  if (ended_ || host_ != HostState::Dialling) return;
  if (ec) return failDial(ec);
  openTimer_.reset();
  host_ = HostState::Connected;
  table_.dialFinished();
  if (!synSent_) sendFirstSyn();
  // Guest data queued while dialling goes first, in order.
  writeHost();
  maybeShutdownHost();
  readHost();
}

void TcpFlow::failDial(const ErrorCode& ec) {
  if (!synSent_) return answerFailedDial(ec);
  reset(sndNxt_);
}

void TcpFlow::answerFailedDial(const ErrorCode& ec) {
  uint8_t code = icmp::hostUnreachable;
  switch (answerForDialFailure(ec)) {
    case DialFailureAnswer::Reset:
      table_.refuse(guestMAC_, key_, irs_);
      return end();
    case DialFailureAnswer::NetUnreachable:
      code = icmp::netUnreachable;
      break;
    case DialFailureAnswer::HostUnreachable:
      break;
  }
  guest_.sendIcmp(guestMAC_, gatewayIP, key_.guestIP,
                  icmpErrorMessage(icmp::unreachable, code, 0, synQuote_));
  end();
}

void TcpFlow::reset(uint32_t seq) {
  sendSegment(seq, tcpflag::RST | tcpflag::ACK, {});
  end();
}

void TcpFlow::handleSegment(const TcpSegment& seg) {
  if (ended_) return;
  lastActive_ = guest_.clock.now();
  table_.noteActive(*this);
  if (state_ == TcpState::SynSent) return handleSynSent(seg);
  // A reset aborts both directions at once: whatever the segment carries
  // would only be thrown away with the host connection.
  if (seg.has(tcpflag::RST)) return end();
  // Before our SYN-ACK nothing but a reset can be part of the connection.
  if (!synSent_) return guest_.drops.count(Drop::TcpOutOfWindow);
  takeAck(seg);
  if (ended_) return;
  takeData(seg);
  maybeFinish();
}

void TcpFlow::handleRepeatedSyn() {
  if (ended_) return;
  // -connect-first: the answer waits for the dial, which is under way.
  if (!synSent_) return guest_.drops.count(Drop::TcpSynWhileDialling);
  if (!synAcked()) {
    // Our SYN-ACK was lost or is late: the same one again, never a new
    // number, or the two ends would disagree about the stream by a byte.
    timing_ = false;
    sendAt(iss_, 0);
    return;
  }
  sendAck();
}

void TcpFlow::abandon() { end(); }

void TcpFlow::abortForMemory() {
  if (ended_) return;
  reset(sndNxt_);
}

void TcpFlow::expireIdle() {
  if (ended_) return;
  sendSegment(finSent() ? dataEnd() : sndMax_, tcpflag::FIN | tcpflag::ACK, {});
  end();
}

void TcpFlow::evict() {
  if (ended_) return;
  // Neither end may take the cut for the end of the stream.
  if (stream_ && host_ != HostState::Closed) stream_->abort();
  reset(sndMax_);
}

bool TcpFlow::stalled(TimePoint now) const {
  return !ended_ && awaitingGuest() && now - progressAt_ > tcplimit::guestStallLimit;
}

void TcpFlow::resetStalled() {
  if (ended_) return;
  guest_.drops.count(Drop::TcpGuestStalled);
  reset(sndUna_);
}

void TcpFlow::advance(TcpEvent event) {
  TcpState next = nextState(state_, event);
  if (next == state_) return;
  state_ = next;
  if (next == TcpState::TimeWait) {
    timeWaitTimer_ = guest_.clock.makeTimer();
    timeWaitTimer_->start(tcplimit::timeWait, [this] { onTimeWaitOver(); });
  }
}

void TcpFlow::onTimeWaitOver() {
  auto self = shared_from_this();
  advance(TcpEvent::TimeWaitOver);
  maybeFinish();
}

void TcpFlow::maybeFinish() {
  if (ended_) return;
  bool hostHasAll = toHost_.empty() && !writing_;
  if (!hostHasAll) return;
  if (state_ == TcpState::Closed) return end();
  if (state_ == TcpState::TimeWait && hostSendShut_ && host_ == HostState::Connected) {
    // Both streams are over; the host is told so by its socket's close, as
    // it would have been had the flow ended here.
    host_ = HostState::Closed;
    stream_->close();
  }
}

void TcpFlow::end() {
  if (ended_) return;
  ended_ = true;
  bool orderly = state_ == TcpState::Closed;
  advance(TcpEvent::Abort);
  if (host_ == HostState::Dialling) table_.dialFinished();
  host_ = HostState::Closed;
  // A forwarded connection that did not end in order is reset, so that its
  // client does not take the cut for the end of the stream.
  if (stream_ && forwarded() && !orderly) stream_->abort();
  if (stream_) stream_->close();
  openTimer_.reset();
  timeWaitTimer_.reset();
  retransmitTimer_->stop();
  toHost_.clear();
  toGuest_.clear();
  held_.clear();
  // Last: the table may hold the final reference (callers keep their own).
  table_.remove(*this);
}

}  // namespace nb
