#include "tapwire/relay.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "link/websocket_frame.hpp"
#include "tapwire/handshake.hpp"
#include "tapwire/limits.hpp"
#include "tapwire/note.hpp"
#include "tapwire/offload.hpp"

namespace tapwire {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

// Control frames carry at most 125 bytes; a few may wait at once.
constexpr size_t maxControlPayload = 125;
constexpr size_t controlQueueBytes = 4 * (nb::ws::maxHeaderLen + maxControlPayload);

constexpr uint16_t closeNormal = 1000;
constexpr uint16_t closeNoStatus = 1005;

double seconds(std::chrono::milliseconds d) { return double(d.count()) / 1000.0; }

}  // namespace

Relay::Relay(asio::io_context& io, int tapFd, const Options& options)
    : io_(io),
      options_(options),
      tap_(io, tapFd),
      resolver_(io),
      socket_(io),
      deadline_(io),
      retry_(io),
      retryDelay_(firstRetryDelay),
      batch_(options.offload),
      readBuf_(socketReadBuffer) {
  controlQueued_.reserve(controlQueueBytes);
  controlInFlight_.reserve(controlQueueBytes);
  writeBuffers_.reserve(batchFrames + 1);
}

void Relay::start() {
  armTap();
  connect();
}

// ---- Connection life ------------------------------------------------------

void Relay::connect() {
  uint64_t gen = ++generation_;
  state_ = State::Connecting;
  deadline_.expires_after(handshakeTimeout);
  deadline_.async_wait([this, gen](error_code ec) {
    if (ec || gen != generation_) return;
    fail("no WebSocket connection within " + std::to_string(seconds(handshakeTimeout)).substr(0, 3) +
         " s");
  });
  resolver_.async_resolve(
      options_.url.host, options_.url.port,
      [this, gen](error_code ec, tcp::resolver::results_type endpoints) {
        if (gen != generation_) return;
        if (ec) return fail("cannot resolve " + options_.url.host + ": " + ec.message());
        asio::async_connect(socket_, endpoints, [this, gen](error_code ec, const tcp::endpoint&) {
          if (gen != generation_) return;
          if (ec) return fail("cannot connect to " + options_.shownUrl + ": " + ec.message());
          socket_.set_option(tcp::no_delay(true), ec);
          key_ = newHandshakeKey();
          request_ = upgradeRequest(options_.url, key_, options_.origin, cookieHeader());
          asio::async_write(socket_, asio::buffer(request_), [this, gen](error_code ec, size_t) {
            if (gen != generation_) return;
            if (ec) return fail("upgrade request not sent: " + ec.message());
            readHandshake(gen);
          });
        });
      });
}

void Relay::readHandshake(uint64_t gen) {
  response_.clear();
  asio::async_read_until(
      socket_, asio::dynamic_buffer(response_, maxResponseHeader), "\r\n\r\n",
      [this, gen](error_code ec, size_t headerLen) {
        if (gen != generation_) return;
        if (ec) return fail("no upgrade response: " + ec.message());
        std::string_view header = std::string_view(response_).substr(0, headerLen);
        if (int status = responseStatus(header); refusedForGood(status))
          return readRefusal(gen, headerLen, status);
        std::string why = checkUpgradeResponse(header, key_);
        if (!why.empty()) return fail(why);
        keepCookies(header);
        // Bytes after the header already belong to the frame stream.
        readLen_ = response_.size() - headerLen;
        std::memcpy(readBuf_.data(), response_.data() + headerLen, readLen_);
        opened();
      });
}

void Relay::readRefusal(uint64_t gen, size_t headerLen, int status) {
  std::string_view header = std::string_view(response_).substr(0, headerLen);
  size_t want = std::min(contentLength(header).value_or(0), maxRefusalBody);
  size_t have = response_.size() - headerLen;
  if (have >= want) return refused(headerLen, status);
  deadline_.expires_after(closeGrace);
  deadline_.async_wait([this, gen, headerLen, status](error_code ec) {
    if (!ec && gen == generation_) refused(headerLen, status);
  });
  asio::async_read(socket_, asio::dynamic_buffer(response_, headerLen + want),
                   asio::transfer_exactly(want - have),
                   [this, gen, headerLen, status](error_code, size_t) {
                     if (gen == generation_) refused(headerLen, status);
                   });
}

void Relay::refused(size_t headerLen, int status) {
  std::string_view header = std::string_view(response_).substr(0, headerLen);
  std::string_view statusLine = header.substr(0, header.find("\r\n"));
  std::string code = printableLine(statusLine.substr(statusLine.find(' ') + 1), 100);
  std::string said = printableLine(std::string_view(response_).substr(headerLen), 200);
  const char* hint =
      status == 403 ? "the gateway does not let this client in (netbridge: check --origin)"
      : !options_.token.empty() || options_.tokenInUrl
          ? "the access token was not accepted: check --token-file or TAPWIRE_TOKEN"
          : "the gateway needs an access token: give it with --token-file or TAPWIRE_TOKEN";
  note("upgrade refused for good: %s%s%s; %s; not retrying", code.c_str(), said.empty() ? "" : ": ",
       said.c_str(), hint);
  exitCode_ = exitRefused;
  shutdownAll();
}

void Relay::keepCookies(std::string_view header) {
  for (std::string& pair : setCookies(header)) {
    std::string_view name = std::string_view(pair).substr(0, pair.find('=') + 1);
    auto same = std::find_if(cookies_.begin(), cookies_.end(),
                             [&](const std::string& c) { return c.starts_with(name); });
    if (same != cookies_.end()) *same = std::move(pair);
    else if (cookies_.size() < maxCookies) cookies_.push_back(std::move(pair));
  }
}

std::string Relay::cookieHeader() const {
  std::string header;
  for (const std::string& c : cookies_) header += (header.empty() ? "" : "; ") + c;
  return header;
}

void Relay::opened() {
  deadline_.cancel();
  state_ = State::Open;
  retryDelay_ = firstRetryDelay;
  writing_ = false;
  controlQueued_.clear();
  closeQueued_ = closeInFlight_ = false;
  fragmented_ = false;
  framesOut_ = framesIn_ = dropped_ = 0;
  if (droppedOffline_ > 0)
    note("connected to %s (%llu frames from the TAP dropped while disconnected)",
         options_.shownUrl.c_str(), (unsigned long long)droppedOffline_);
  else
    note("connected to %s", options_.shownUrl.c_str());
  droppedOffline_ = 0;
  if (!processFrames()) return;
  readSocket();
  pump();
}

void Relay::fail(const std::string& reason) {
  if (stopping_) return shutdownAll();
  bool wasOpen = state_ == State::Open || state_ == State::Closing;
  uint64_t gen = ++generation_;
  error_code ignored;
  socket_.close(ignored);
  resolver_.cancel();
  deadline_.cancel();
  state_ = State::Waiting;
  writing_ = false;
  controlQueued_.clear();
  closeQueued_ = closeInFlight_ = false;
  fragmented_ = false;
  readLen_ = 0;
  if (wasOpen)
    note("%s (after %llu frames out, %llu in, %llu dropped); reconnecting in %.1f s",
         reason.c_str(), (unsigned long long)framesOut_, (unsigned long long)framesIn_,
         (unsigned long long)dropped_, seconds(retryDelay_));
  else
    note("%s; retrying in %.1f s", reason.c_str(), seconds(retryDelay_));
  retry_.expires_after(retryDelay_);
  retry_.async_wait([this, gen](error_code ec) {
    if (ec || gen != generation_) return;
    connect();
  });
  retryDelay_ = std::min<std::chrono::milliseconds>(retryDelay_ * 2, maxRetryDelay);
}

void Relay::stop() {
  if (stopping_) return;
  stopping_ = true;
  if (state_ != State::Open) return shutdownAll();
  uint8_t code[2];
  nb::put16(code, closeNormal);
  queueControl(nb::ws::opClose, code);
  state_ = State::Closing;
  uint64_t gen = generation_;
  deadline_.expires_after(closeGrace);
  deadline_.async_wait([this, gen](error_code ec) {
    if (!ec && gen == generation_) shutdownAll();
  });
}

void Relay::shutdownAll() {
  ++generation_;
  state_ = State::Stopped;
  error_code ignored;
  socket_.close(ignored);
  resolver_.cancel();
  deadline_.cancel();
  retry_.cancel();
  tap_.close(ignored);
  io_.stop();
}

// ---- TAP to gateway -------------------------------------------------------

void Relay::armTap() {
  if (tapArmed_ || state_ == State::Stopped) return;
  tapArmed_ = true;
  tap_.async_wait(asio::posix::descriptor::wait_read, [this](error_code ec) {
    tapArmed_ = false;
    if (ec) return;  // closed at shutdown
    if (state_ == State::Open) pump();
    else drainTap();
  });
}

void Relay::drainTap() {
  long dropped = batch_.drain(tap_.native_handle());
  if (dropped < 0) return tapFailed(int(-dropped));
  droppedOffline_ += uint64_t(dropped);
  armTap();
}

// Sends what is owed: queued control frames and, while the connection is
// open, whatever the TAP holds now. Waits on the TAP only when both are
// empty, so a busy TAP is read back to back with the writes.
void Relay::pump() {
  if (writing_ || (state_ != State::Open && state_ != State::Closing)) return;
  size_t frames = 0;
  if (state_ == State::Open) {
    TapBatch::ReadResult r = batch_.readFrom(tap_.native_handle());
    if (r.error) return tapFailed(r.error);
    frames = r.frames;
    dropped_ += r.dropped;
    // A batch cut short by an empty TAP means nothing more was there.
    tapMayHaveMore_ = r.full;
  }
  if (frames == 0 && controlQueued_.empty()) return armTap();
  writeBuffers_.clear();
  std::swap(controlQueued_, controlInFlight_);
  controlQueued_.clear();
  closeInFlight_ = std::exchange(closeQueued_, false);
  if (!controlInFlight_.empty()) writeBuffers_.push_back(asio::buffer(controlInFlight_));
  // The segments of a large send lie back to back: one buffer for them all.
  for (size_t i = 0; i < frames; ++i) {
    nb::ByteSpan m = batch_.message(i);
    asio::const_buffer* last = writeBuffers_.empty() ? nullptr : &writeBuffers_.back();
    if (last && static_cast<const uint8_t*>(last->data()) + last->size() == m.data())
      *last = asio::const_buffer(last->data(), last->size() + m.size());
    else
      writeBuffers_.push_back(asio::const_buffer(m.data(), m.size()));
  }
  framesOut_ += frames;
  startWrite();
}

void Relay::startWrite() {
  writing_ = true;
  uint64_t gen = generation_;
  asio::async_write(socket_, writeBuffers_, [this, gen](error_code ec, size_t) {
    if (gen != generation_) return;
    writing_ = false;
    if (ec) return fail("write to gateway failed: " + ec.message());
    if (closeInFlight_) {
      if (stopping_) return shutdownAll();
      return fail(closeReason_);
    }
    // Arming the wait on an empty TAP asks the kernel whether frames came
    // meanwhile, so reading it once more first would only cost a call.
    if (!tapMayHaveMore_ && controlQueued_.empty() && state_ == State::Open) return armTap();
    pump();
  });
}

void Relay::queueControl(uint8_t opcode, nb::ByteSpan payload) {
  payload = payload.first(std::min(payload.size(), maxControlPayload));
  size_t need = nb::ws::wsHeaderLen(payload.size(), true) + payload.size();
  // A pong may be skipped when pings pile up; a close must always fit.
  if (controlQueued_.size() + need > controlQueueBytes) {
    if (opcode != nb::ws::opClose) return;
    controlQueued_.clear();
  }
  std::array<uint8_t, 4> key = batch_.nextKey();
  size_t at = controlQueued_.size();
  controlQueued_.resize(at + need);
  uint8_t* out = controlQueued_.data() + at;
  size_t headerLen = nb::ws::wsWriteHeader(out, opcode, payload.size(), &key);
  if (!payload.empty()) std::memcpy(out + headerLen, payload.data(), payload.size());
  nb::ws::wsMask(nb::MutableByteSpan(out + headerLen, payload.size()), key);
  if (opcode == nb::ws::opClose) closeQueued_ = true;
  pump();
}

void Relay::tapFailed(int err) {
  note("TAP %s failed: %s", options_.tap.c_str(), std::strerror(err));
  exitCode_ = exitTapFailed;
  shutdownAll();
}

// ---- Gateway to TAP -------------------------------------------------------

void Relay::readSocket() {
  uint64_t gen = generation_;
  socket_.async_read_some(
      asio::buffer(readBuf_.data() + readLen_, readBuf_.size() - readLen_),
      [this, gen](error_code ec, size_t n) {
        if (gen != generation_) return;
        if (ec == asio::error::eof) return fail("gateway closed the connection");
        if (ec) return fail("read from gateway failed: " + ec.message());
        readLen_ += n;
        if (processFrames()) readSocket();
      });
}

// Handles every whole frame in the read buffer and keeps the partial one.
// Returns false when the connection is ending and must not be read again.
bool Relay::processFrames() {
  size_t offset = 0;
  while (state_ == State::Open) {
    nb::ws::ParsedFrame f = nb::ws::wsParseFrame(
        nb::MutableByteSpan(readBuf_.data() + offset, readLen_ - offset), maxGatewayPayload);
    if (f.status == nb::ws::ParseStatus::NeedMore) break;
    if (f.status == nb::ws::ParseStatus::TooLarge) {
      flushTap();  // the frames before it were good
      fail("gateway sent a frame over " + std::to_string(maxGatewayPayload) + " bytes");
      return false;
    }
    offset += f.consumed;
    onMessage(f.opcode, f.fin, f.payload);
  }
  // A joined run refers to the frames in the buffer: write it before they
  // move.
  flushTap();
  if (state_ != State::Open) return false;
  std::memmove(readBuf_.data(), readBuf_.data() + offset, readLen_ - offset);
  readLen_ -= offset;
  return true;
}

void Relay::onMessage(uint8_t opcode, bool fin, nb::ByteSpan payload) {
  switch (opcode) {
    case nb::ws::opBinary:
      if (fin) return toTap(payload);
      message_.assign(payload.begin(), payload.end());
      fragmented_ = true;
      return;
    case nb::ws::opContinuation:
      if (!fragmented_) return;
      message_.insert(message_.end(), payload.begin(), payload.end());
      if (message_.size() > maxGatewayPayload) {
        fragmented_ = false;
        ++dropped_;
        return;
      }
      if (fin) {
        fragmented_ = false;
        // Rare; written alone, as the buffer is reused by the next one.
        flushTap();
        writeTap(message_);
      }
      return;
    case nb::ws::opPing:
      return queueControl(nb::ws::opPong, payload);
    case nb::ws::opClose: {
      uint16_t code = payload.size() >= 2 ? nb::be16(payload.data()) : closeNoStatus;
      closeReason_ = "gateway closed the WebSocket (code " + std::to_string(code) + ")";
      // Answer with the same code, then drop the connection once it is sent.
      state_ = State::Closing;
      queueControl(nb::ws::opClose, payload.first(std::min<size_t>(payload.size(), 2)));
      return;
    }
    default:  // text and pong carry nothing for a network card
      return;
  }
}

void Relay::toTap(nb::ByteSpan frame) {
  if (options_.offload) {
    if (coalescer_.offer(frame)) return;
    flushTap();
    if (coalescer_.offer(frame)) return;
  }
  writeTap(frame);
}

void Relay::flushTap() {
  if (!coalescer_.pending()) return;
  std::array<iovec, TcpCoalescer::maxPieces> pieces;
  size_t n = coalescer_.pieces(pieces);
  size_t segments = coalescer_.segments();
  coalescer_.clear();
  if (::writev(tap_.native_handle(), pieces.data(), int(n)) < 0) dropped_ += segments;
  else framesIn_ += segments;
}

void Relay::writeTap(nb::ByteSpan frame) {
  // One write is one frame; the kernel takes it or drops it, it never
  // blocks a TAP write, and a frame it refuses is lost like on a wire. With
  // offloads on, an all-zero virtio header says the frame is complete: no
  // segmentation, and the guest checks its checksums itself.
  static const uint8_t plainFrame[VnetHeader::size] = {};
  iovec parts[2] = {{const_cast<uint8_t*>(plainFrame), sizeof plainFrame},
                    {const_cast<uint8_t*>(frame.data()), frame.size()}};
  ssize_t n = options_.offload ? ::writev(tap_.native_handle(), parts, 2)
                               : ::write(tap_.native_handle(), frame.data(), frame.size());
  if (n < 0) ++dropped_;
  else ++framesIn_;
}

}  // namespace tapwire
