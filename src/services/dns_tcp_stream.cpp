#include "services/dns_tcp_stream.hpp"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <deque>

#include "services/dns_limits.hpp"
#include "services/dns_relay.hpp"

namespace nb {

namespace {
constexpr size_t lengthLen = 2;
}  // namespace

// The connection's state, shared with the relay (which holds it weakly
// while a query of it waits) and with the handlers posted for it.
class DnsTcpStream::Connection final : public DnsAnswerSink,
                                       public std::enable_shared_from_this<Connection> {
 public:
  Connection(boost::asio::io_context& io, Clock& clock, DnsRelay& relay, const IPv4& server)
      : io_(io), relay_(relay), server_(server), idle_(clock.makeTimer()) {}

  void start() { armIdle(); }

  void waitReadable(ReadyHandler ready) {
    if (closed_) return post(std::move(ready), ErrorCode(boost::asio::error::operation_aborted));
    if (!answers_.empty() || ended()) return post(std::move(ready), ErrorCode());
    reader_ = std::move(ready);
  }

  size_t tryRead(std::span<const MutableByteSpan> buffers, ErrorCode& ec) {
    ec = {};
    size_t n = 0;
    for (MutableByteSpan room : buffers) {
      while (!room.empty() && !answers_.empty()) {
        const Bytes& head = answers_.front();
        size_t take = std::min(room.size(), head.size() - headRead_);
        std::memcpy(room.data(), head.data() + headRead_, take);
        room = room.subspan(take);
        n += take;
        headRead_ += take;
        if (headRead_ == head.size()) {
          answers_.pop_front();
          headRead_ = 0;
          resumeHeldWrite();
        }
      }
    }
    if (n > 0) return n;
    if (ended()) {
      finished_ = true;
      ec = boost::asio::error::eof;
    } else {
      ec = boost::asio::error::would_block;
    }
    return 0;
  }

  void write(ByteSpan data, IoHandler done) {
    if (closed_) return post(std::move(done), ErrorCode(boost::asio::error::operation_aborted), size_t(0));
    size_t used = finished_ || guestDone_ ? data.size() : take(data);
    if (used == 0 && !data.empty()) {
      held_ = data;
      heldDone_ = std::move(done);
      return;
    }
    post(std::move(done), ErrorCode(), used);
  }

  void shutdownSend() {
    guestDone_ = true;
    framing_.clear();
    wakeReader();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    idle_->stop();
    answers_.clear();
    if (reader_) post(std::exchange(reader_, nullptr), ErrorCode(boost::asio::error::operation_aborted));
    if (heldDone_)
      post(std::exchange(heldDone_, nullptr), ErrorCode(boost::asio::error::operation_aborted), size_t(0));
  }

  void answer(Bytes message) override {
    if (closed_) return;
    --asked_;
    Bytes framed(lengthLen);
    put16(framed.data(), uint16_t(message.size()));
    framed.insert(framed.end(), message.begin(), message.end());
    answers_.push_back(std::move(framed));
    armIdle();
    wakeReader();
  }

 private:
  // Takes what it can of the guest's bytes; how many.
  size_t take(ByteSpan data) {
    size_t used = 0;
    while (used < data.size() && !guestDone_) {
      // A new query only while the connection has room for its answer.
      if (framing_.empty() && asked_ + answers_.size() >= dnsTcpMaxQueries) break;
      size_t want = lengthLen;
      if (framing_.size() >= lengthLen) want += be16(framing_.data());
      size_t n = std::min(want - framing_.size(), data.size() - used);
      framing_.insert(framing_.end(), data.begin() + ptrdiff_t(used),
                      data.begin() + ptrdiff_t(used + n));
      used += n;
      if (framing_.size() >= lengthLen && framing_.size() == lengthLen + be16(framing_.data()))
        dispatch();
    }
    return used;
  }

  void dispatch() {
    Bytes query = std::move(framing_);
    framing_.clear();
    ++asked_;
    armIdle();
    // An answer may come back at once, from the cache, before this returns.
    if (!relay_.handleStream(ByteSpan(query).subspan(lengthLen), server_, weak_from_this())) {
      // Not a message the relay answers: where the next one starts cannot
      // be trusted, so the connection takes no more.
      --asked_;
      guestDone_ = true;
      wakeReader();
    }
  }

  // The guest's bytes that found no room wait for a read of an answer.
  void resumeHeldWrite() {
    if (!heldDone_) return;
    boost::asio::post(io_, [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self || self->closed_ || !self->heldDone_) return;
      ByteSpan data = self->held_;
      auto done = std::exchange(self->heldDone_, nullptr);
      self->write(data, std::move(done));
    });
  }

  // Every query answered and read, and no more will come.
  bool ended() const {
    return (guestDone_ || idleOver_) && asked_ == 0 && answers_.empty();
  }

  void armIdle() {
    idleOver_ = false;
    idle_->start(dnsTcpIdleLimit, [this] {
      // A query still waiting for its answer keeps the connection.
      if (asked_ > 0) return armIdle();
      idleOver_ = true;
      wakeReader();
    });
  }

  void wakeReader() {
    if (reader_ && (!answers_.empty() || ended())) post(std::exchange(reader_, nullptr), ErrorCode());
  }

  template <class Handler, class... Args>
  void post(Handler h, Args... args) {
    boost::asio::post(io_, [h = std::move(h), args...] { h(args...); });
  }

  boost::asio::io_context& io_;
  DnsRelay& relay_;
  const IPv4 server_;
  Bytes framing_;             // the message being read, its length first
  std::deque<Bytes> answers_;  // framed, for the guest
  size_t headRead_ = 0;       // of the first answer
  size_t asked_ = 0;          // queries whose answer has not come yet
  ReadyHandler reader_;
  ByteSpan held_;
  IoHandler heldDone_;
  bool guestDone_ = false;
  bool idleOver_ = false;
  bool finished_ = false;  // the end of the stream has been read
  bool closed_ = false;
  // Holds `this`: it dies with the connection.
  std::unique_ptr<Timer> idle_;
};

DnsTcpStream::DnsTcpStream(boost::asio::io_context& io, Clock& clock, DnsRelay& relay,
                           const IPv4& server)
    : c_(std::make_shared<Connection>(io, clock, relay, server)) {
  c_->start();
}

DnsTcpStream::~DnsTcpStream() { c_->close(); }

void DnsTcpStream::waitReadable(ReadyHandler ready) { c_->waitReadable(std::move(ready)); }

size_t DnsTcpStream::tryRead(std::span<const MutableByteSpan> buffers, ErrorCode& ec) {
  return c_->tryRead(buffers, ec);
}

void DnsTcpStream::write(ByteSpan data, IoHandler done) { c_->write(data, std::move(done)); }

void DnsTcpStream::shutdownSend() { c_->shutdownSend(); }

void DnsTcpStream::close() { c_->close(); }

}  // namespace nb
