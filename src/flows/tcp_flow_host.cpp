// A flow's host connection: reads into the send buffer, writes from the
// guest's data, and the pauses that keep both bounded.
#include "bridge.hpp"
#include "flows/tcp_flow.hpp"

namespace nb {

void tcpFlow::readHost() {
  if (host_ != HostState::Connected || reading_ || hostEof_) return;
  // Nothing can be sent before the guest has acknowledged our SYN-ACK, so
  // a half-open flow lends the socket no buffer: a SYN flood against a
  // host that answers at once would otherwise cost a chunk per flow. The
  // acknowledgment starts the reading.
  if (!synAcked_) return;
  // Back-pressure on the host: its kernel buffers fill and its sender
  // waits while the guest or the browser link is behind.
  if (toGuest_.size() >= tcplimit::guestSendBuffer) return;  // acks resume
  if (br_.linkCongested()) return waitForLink();

  reading_ = true;
  MutableByteSpan room = toGuest_.reserve(tcplimit::maxSegment);
  std::weak_ptr<tcpFlow> weak = weak_from_this();
  stream_->read(room, [weak](const ErrorCode& ec, size_t n) {
    if (auto self = weak.lock()) self->onHostRead(ec, n);
  });
}

void tcpFlow::onHostRead(const ErrorCode& ec, size_t n) {
  reading_ = false;
  if (ended_) return;
  toGuest_.commit(n);
  // Any read error ends the host's stream like an orderly close: what was
  // read goes to the guest, then our FIN.
  if (ec) hostEof_ = true;
  trySend();
  readHost();
  maybeFinish();
}

void tcpFlow::writeHost() {
  if (host_ != HostState::Connected || writing_ || toHost_.empty()) return;
  writing_ = true;
  std::weak_ptr<tcpFlow> weak = weak_from_this();
  stream_->write(toHost_.peek(0, toHost_.size()), [weak](const ErrorCode& ec, size_t n) {
    if (auto self = weak.lock()) self->onHostWritten(ec, n);
  });
}

void tcpFlow::onHostWritten(const ErrorCode& ec, size_t n) {
  writing_ = false;
  if (ended_) return;
  if (ec) {
    // The host connection is broken; its reader sees the same error and
    // ends our direction with a FIN. What is queued can never arrive.
    hostWriteFailed_ = true;
    toHost_.clear();
  } else {
    toHost_.consume(n);
  }
  if (lastWindow_ < tcplimit::maxWindow && windowField() == tcplimit::maxWindow && !guestFin_) {
    // The guest saw a closing window; tell it at once that it is open.
    sendAck();
  }
  writeHost();
  maybeShutdownHost();
  maybeFinish();
}

void tcpFlow::maybeShutdownHost() {
  if (!guestFin_ || hostSendShut_ || host_ != HostState::Connected) return;
  if (writing_ || !toHost_.empty()) return;
  hostSendShut_ = true;
  stream_->shutdownSend();
}

void tcpFlow::waitForLink() {
  if (waitingForLink_) return;
  waitingForLink_ = true;
  std::weak_ptr<tcpFlow> weak = weak_from_this();
  br_.whenLinkReady([weak] {
    auto self = weak.lock();
    if (!self || self->ended_) return;
    self->waitingForLink_ = false;
    self->trySend();
    self->readHost();
  });
}

}  // namespace nb
