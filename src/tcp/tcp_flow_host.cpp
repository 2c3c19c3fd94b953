// A flow's host connection: reads into the send buffer, writes from the
// guest's data, and the pauses that keep both bounded.
#include <algorithm>
#include <array>
#include <boost/asio/error.hpp>

#include "port/guest_port.hpp"
#include "tcp/tcp_flow.hpp"

namespace nb {

void TcpFlow::readHost() {
  if (host_ != HostState::Connected || reading_ || hostEof_) return;
  // While no wait is queued, news from the socket is not kept: whatever
  // arrives during a pause is looked for with a read before the next wait.
  // Nothing can be sent before the guest has acknowledged our SYN-ACK, so
  // a half-open flow does not read yet; the acknowledgment starts it.
  if (!synAcked()) {
    hostMayHaveMore_ = true;
    return;
  }
  // Back-pressure on the host: its kernel buffers fill and its sender
  // waits while the guest or the browser link is behind. Everything held
  // is unacknowledged, so acknowledgments (or retransmissions) resume.
  if (toGuest_.size() + tuning_.hostReadMinRoom > sendBufferLimit()) {
    hostMayHaveMore_ = true;
    return;
  }
  if (guest_.linkCongested()) {
    hostMayHaveMore_ = true;
    return waitForLink();
  }
  // Likewise while the guest's memory budget, or its rate, has no room
  // for a segment.
  if (!memoryForRead()) {
    hostMayHaveMore_ = true;
    return;
  }

  if (hostMayHaveMore_) {
    // Bytes that a read filling all its room left behind, or that came
    // during a pause, announce themselves no more: take them now rather
    // than wait. Each round either fills more of the bounded buffer or
    // finds the socket empty.
    if (!takeHostData()) return;
    trySend();
    return readHost();
  }
  reading_ = true;
  std::weak_ptr<TcpFlow> weak = weak_from_this();
  stream_->waitReadable([weak](const ErrorCode& ec) {
    if (auto self = weak.lock()) self->onHostReadable(ec);
  });
}

void TcpFlow::onHostReadable(const ErrorCode& ec) {
  reading_ = false;
  if (ended_) return;
  // Any error ends the host's stream like an orderly close: what was read
  // goes to the guest, then our FIN.
  bool read = true;
  if (ec) {
    hostEof_ = true;
  } else {
    read = takeHostData();
  }
  trySend();
  if (read) readHost();
  maybeFinish();
}

bool TcpFlow::takeHostData() {
  hostMayHaveMore_ = false;
  size_t limit = sendBufferLimit();
  if (toGuest_.size() >= limit) return true;
  size_t room = std::min({tuning_.hostReadBurst, limit - toGuest_.size(), fitting(toGuest_)});
  std::array<MutableByteSpan, tcplimit::hostReadSpans> spans;
  size_t count = toGuest_.reserveMany(room, spans);
  if (count == 0) {
    // Not even one chunk: the socket keeps its bytes until memory frees.
    toGuest_.commitMany(0);
    hostMayHaveMore_ = true;
    holdBack(room == 0 ? refusal(toGuest_) : Drop::OutOfMemory);
    return false;
  }
  size_t offered = 0;
  for (size_t i = 0; i < count; ++i) offered += spans[i].size();
  ErrorCode ec;
  size_t n = stream_->tryRead(std::span(spans.data(), count), ec);
  toGuest_.commitMany(ec ? 0 : n);
  if (!ec) passed(toGuest_, n);
  if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) return true;
  if (ec) {
    hostEof_ = true;  // eof, or an error that ends the stream the same way
    return true;
  }
  hostMayHaveMore_ = n == offered;
  return true;
}

size_t TcpFlow::sendBufferLimit() const {
  if (!tuning_.withOptions) return tuning_.guestSendBuffer;
  // What the windows let fly, and one read more so that the next
  // acknowledgment finds data waiting; never more than the buffer.
  size_t flyable = std::min<size_t>(sndWnd_, cwnd_);
  return std::min(flyable + tuning_.hostReadBurst, tuning_.guestSendBuffer);
}

void TcpFlow::writeHost() {
  if (host_ != HostState::Connected || writing_ || toHost_.empty()) return;
  writing_ = true;
  std::weak_ptr<TcpFlow> weak = weak_from_this();
  stream_->write(toHost_.peek(0, toHost_.size()), [weak](const ErrorCode& ec, size_t n) {
    if (auto self = weak.lock()) self->onHostWritten(ec, n);
  });
}

void TcpFlow::onHostWritten(const ErrorCode& ec, size_t n) {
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
  if (lastWindow_ < tuning_.windowUpdateMark && advertisedWindow() >= tuning_.windowUpdateMark &&
      !guestFinReceived(state_)) {
    // The guest saw a closing window; tell it at once that it is open.
    sendAck();
  }
  writeHost();
  maybeShutdownHost();
  maybeFinish();
}

void TcpFlow::maybeShutdownHost() {
  if (!guestFinReceived(state_) || hostSendShut_ || host_ != HostState::Connected) return;
  if (writing_ || !toHost_.empty()) return;
  hostSendShut_ = true;
  stream_->shutdownSend();
}

void TcpFlow::waitForLink() {
  if (waitingForLink_) return;
  waitingForLink_ = true;
  std::weak_ptr<TcpFlow> weak = weak_from_this();
  guest_.whenLinkReady([weak] {
    auto self = weak.lock();
    if (!self || self->ended_) return;
    self->waitingForLink_ = false;
    self->trySend();
    self->readHost();
  });
}

}  // namespace nb
