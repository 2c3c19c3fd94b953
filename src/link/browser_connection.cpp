#include "link/browser_connection.hpp"

#include <boost/asio/post.hpp>
#include <cstring>
#include <utility>

#include "guest/guest.hpp"
#include "link/link_limits.hpp"

namespace nb {

namespace asio = boost::asio;
using boost::system::error_code;

BrowserConnection::BrowserConnection(Guest& guest, asio::ip::tcp::socket socket, QueueLimits limits,
                                     ClientConnections::Hold client,
                                     std::unique_ptr<TlsSession> tls)
    : guest_(guest),
      socket_(std::move(socket)),
      tls_(std::move(tls)),
      client_(std::move(client)),
      queue_(limits, &guest.traffic.queueHighWater) {}

void BrowserConnection::start(std::string_view handshake, ByteSpan early) {
  self_ = shared_from_this();
  error_code ignored;
  // Frames are small and latency-bound; never hold one back.
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  socket_.non_blocking(true, ignored);

  queue_.append(ByteSpan(reinterpret_cast<const uint8_t*>(handshake.data()), handshake.size()));
  scheduleWrite();

  readBuf_.resize(
      std::max(link::browserReadBuffer, early.size() + ws::maxHeaderLen + ws::maxReadPayload));
  if (!early.empty()) std::memcpy(readBuf_.data(), early.data(), early.size());
  readEnd_ = early.size();

  guest_.attachLink(this);
  if (auto note = guest_.logLimiter().mayWrite(LogKind::BrowserConnected))
    guest_.log.printf("browser connected%s", note->c_str());
  // Frames that came with the request are handled from the loop, after
  // the caller has finished replacing the previous connection.
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    if (!self->closed_) self->handleBuffered();
  });
}

void BrowserConnection::close() {
  if (closed_) return;
  closed_ = true;
  // Released at the end of this call, not in the middle of it.
  auto keep = std::move(self_);
  if (guest_.link() == this) guest_.attachLink(nullptr);
  client_.release();
  if (tls_) tls_->shutdown();
  error_code ignored;
  socket_.close(ignored);
  if (auto note = guest_.logLimiter().mayWrite(LogKind::BrowserDisconnected))
    guest_.log.printf("browser disconnected%s", note->c_str());
}

// --- Reading -----------------------------------------------------------------

void BrowserConnection::readMore() {
  reading_ = true;
  if (tls_) return readTls();
  socket_.async_read_some(asio::buffer(readBuf_.data() + readEnd_, readBuf_.size() - readEnd_),
                          [self = shared_from_this()](const error_code& ec, size_t n) {
                            self->bytesRead(ec, n);
                          });
}

void BrowserConnection::readTls() {
  // A record at a time, until the buffer is full or the socket empty: as
  // much per turn as one plain read takes.
  MutableByteSpan room(readBuf_.data() + readEnd_, readBuf_.size() - readEnd_);
  size_t got = 0;
  TlsSession::Io io;
  while (got < room.size()) {
    io = tls_->read(room.subspan(got));
    if (io.bytes == 0) break;
    got += io.bytes;
  }
  if (got == 0 && io.wait != TlsSession::Wait::None) {
    auto ready = io.wait == TlsSession::Wait::Readable ? asio::ip::tcp::socket::wait_read
                                                       : asio::ip::tcp::socket::wait_write;
    socket_.async_wait(ready, [self = shared_from_this()](const error_code& ec) {
      if (ec || self->closed_) return self->bytesRead(ec, 0);
      self->readTls();
    });
    return;
  }
  // An error after some bytes is met again on the next read.
  error_code ec = got > 0 ? error_code() : io.error;
  asio::post(socket_.get_executor(),
             [self = shared_from_this(), ec, got] { self->bytesRead(ec, got); });
}

void BrowserConnection::bytesRead(const error_code& ec, size_t n) {
  reading_ = false;
  if (closed_) return;
  if (ec) {
    close();
    return;
  }
  readEnd_ += n;
  handleBuffered();
}

void BrowserConnection::handleBuffered() {
  handling_ = true;
  bool readOn = handleFrames();
  handling_ = false;
  // What the frames made us send leaves now, in one write, ahead of the
  // next read: a reply does not wait for another turn of the loop.
  if (std::exchange(flushAfterHandling_, false)) writeQueued();
  if (readOn) readMore();
}

bool BrowserConnection::handleFrames() {
  // Every frame of this read is one batch for the guest (see
  // Guest::beginBatch), closed on every way out of here.
  struct Batch {
    Guest& guest;
    explicit Batch(Guest& g) : guest(g) { guest.beginBatch(); }
    ~Batch() { guest.endBatch(); }
  } batch(guest_);
  while (!closed_) {
    if (queue_.congested()) {
      paused_ = true;
      return false;
    }
    ws::ParsedFrame f =
        ws::wsParseFrame(MutableByteSpan(readBuf_.data() + readStart_, readEnd_ - readStart_));
    if (f.status == ws::ParseStatus::NeedMore) break;
    if (f.status == ws::ParseStatus::TooLarge) {
      if (f.opcode == ws::opBinary) guest_.captureRefused(f.payload, f.announcedLen);
      close();
      return false;
    }
    if (!handleFrame(f)) {
      close();
      return false;
    }
    readStart_ += f.consumed;
  }
  if (closed_) return false;
  // What is left is less than one frame: move it to the front so the
  // buffer always has room for the rest of it.
  size_t left = readEnd_ - readStart_;
  if (readStart_ > 0 && left > 0) std::memmove(readBuf_.data(), readBuf_.data() + readStart_, left);
  readStart_ = 0;
  readEnd_ = left;
  return true;
}

bool BrowserConnection::handleFrame(const ws::ParsedFrame& frame) {
  switch (frame.opcode) {
    case ws::opBinary:
      guest_.handleEthernet(frame.payload);
      return true;
    case ws::opClose:
      return false;
    case ws::opPing:
      sendPong(frame.payload);
      return true;
    default:
      return true;  // text, continuation, pong, reserved: nothing to do
  }
}

void BrowserConnection::sendPong(ByteSpan payload) {
  MutableByteSpan room = queue_.reserveFrame(payload.size());
  if (room.data() == nullptr) {
    guest_.drops.count(Drop::LinkQueueFull);
    return;
  }
  if (!payload.empty()) std::memcpy(room.data(), payload.data(), payload.size());
  queue_.commitFrame(ws::opPong, payload.size());
  scheduleWrite();
}

// --- Writing -----------------------------------------------------------------

MutableByteSpan BrowserConnection::reserveFrame(size_t maxLen) {
  if (closed_) return {};
  return queue_.reserveFrame(maxLen);
}

void BrowserConnection::commitFrame(size_t len) {
  if (closed_) return;
  queue_.commitFrame(ws::opBinary, len);
  scheduleWrite();
}

void BrowserConnection::scheduleWrite() {
  if (writing_ || closed_) return;
  writing_ = true;
  // Started once the current handler is done, so that every frame it
  // queues leaves in the same write: right after the batch of browser
  // frames being handled, or else from the loop.
  if (handling_) {
    flushAfterHandling_ = true;
    return;
  }
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->writeQueued(); });
}

void BrowserConnection::writeQueued() {
  // The socket is non-blocking and a loopback write nearly always goes
  // through at once: writing here costs one system call and no trip
  // through the loop. Only what does not fit waits for the socket.
  while (!closed_) {
    queue_.gather(writeBufs_);
    if (writeBufs_.empty()) {
      writing_ = false;
      return;
    }
    error_code ec;
    TlsSession::Wait wait = TlsSession::Wait::Writable;
    size_t n = tls_ ? writeTls(ec, wait) : socket_.write_some(writeBufs_, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      socket_.async_wait(wait == TlsSession::Wait::Readable ? asio::ip::tcp::socket::wait_read
                                                           : asio::ip::tcp::socket::wait_write,
                         [self = shared_from_this()](const error_code& ec) {
                           if (self->closed_) return;
                           if (ec) {
                             self->close();
                             return;
                           }
                           self->writeQueued();
                         });
      return;
    }
    if (ec) {
      close();
      return;
    }
    // Producers and the paused reader resume from the loop, not from
    // inside whatever handler is writing now.
    if (queue_.consume(n)) {
      asio::post(socket_.get_executor(), [self = shared_from_this()] {
        if (!self->closed_) self->drained();
      });
    }
  }
}

size_t BrowserConnection::writeTls(error_code& ec, TlsSession::Wait& wait) {
  size_t written = 0;
  for (size_t i = 0; i < writeBufs_.size(); ++i) {
    const asio::const_buffer& b = writeBufs_[i];
    ByteSpan left(static_cast<const uint8_t*>(b.data()), b.size());
    const bool lastBuffer = i + 1 == writeBufs_.size();
    while (!left.empty()) {
      TlsSession::Io io = tls_->write(left, !lastBuffer);
      if (io.bytes == 0) {
        // What was written counts now; the wait comes with the next try.
        if (written == 0) {
          wait = io.wait;
          ec = io.wait != TlsSession::Wait::None ? error_code(asio::error::would_block) : io.error;
        }
        return written;
      }
      written += io.bytes;
      left = left.subspan(io.bytes);
    }
  }
  return written;
}

void BrowserConnection::drained() {
  if (paused_ && !reading_) {
    paused_ = false;
    handleBuffered();
  }
  if (!closed_ && guest_.link() == this) guest_.linkDrained();
}

}  // namespace nb
