// The one WebSocket connection that carries the guest's network card.
//
// Incoming binary messages are Ethernet frames for the Guest; frames
// towards the guest are built straight into a bounded outgoing queue that
// one writer drains, several frames per write. While that queue is above
// its high-water mark the browser is not read and the guest's producers
// pause, so a browser that reads slowly holds memory to the queue's bound.
//
// The connection keeps itself alive until it ends; pending reads and
// writes hold it too, so their completions always find it.
//
// Over TLS the session that the HTTP connection began goes on here: reads
// decrypt into the read buffer, writes encrypt from the queue's chunks, one
// TLS record at a time, so the frames are not copied on the way either.
// Whatever the session holds already is read before the socket is waited
// on, and the close sends the close_notify alert.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string_view>
#include <vector>

#include "link/client_limits.hpp"
#include "port/guest_link.hpp"
#include "link/outgoing_queue.hpp"
#include "link/tls_session.hpp"
#include "link/websocket_frame.hpp"

namespace nb {

class Guest;

class BrowserConnection final : public GuestLink,
                                public std::enable_shared_from_this<BrowserConnection> {
 public:
  // `client` counts this connection against its client while it is open;
  // `tls`: the socket's TLS session, its handshake done, on a TLS listener.
  BrowserConnection(Guest& guest, boost::asio::ip::tcp::socket socket, QueueLimits limits,
                    ClientConnections::Hold client = {}, std::unique_ptr<TlsSession> tls = {});

  // Sends the handshake answer ahead of everything else, becomes the
  // guest's link and starts reading; `early` holds bytes that arrived
  // behind the upgrade request and are read before the socket.
  void start(std::string_view handshake, ByteSpan early);
  void close() override;
  bool closed() const override { return closed_; }

  MutableByteSpan reserveFrame(size_t maxLen) override;
  void commitFrame(size_t len) override;
  bool congested() const override { return queue_.congested(); }
  size_t queuedBytes() const override { return queue_.size(); }

 private:
  void readMore();
  // Through TLS: what the session has and the socket holds, up to the
  // buffer's room, or a wait for the socket.
  void readTls();
  void bytesRead(const boost::system::error_code& ec, size_t n);
  // Through TLS: as much of the queue as the socket takes now. `wait`
  // receives what the session waits for when it took nothing.
  size_t writeTls(boost::system::error_code& ec, TlsSession::Wait& wait);
  void handleBuffered();
  // Hands every whole frame read so far to the guest, as one batch. False
  // when the connection must not be read on (closed, or paused).
  bool handleFrames();
  // False when the frame ends the connection.
  bool handleFrame(const ws::ParsedFrame& frame);
  void sendPong(ByteSpan payload);
  void scheduleWrite();
  void writeQueued();
  void drained();

  Guest& guest_;
  boost::asio::ip::tcp::socket socket_;
  std::unique_ptr<TlsSession> tls_;
  ClientConnections::Hold client_;
  std::shared_ptr<BrowserConnection> self_;  // set while open

  std::vector<uint8_t> readBuf_;
  size_t readStart_ = 0;  // first byte not yet parsed
  size_t readEnd_ = 0;    // end of the received bytes
  bool reading_ = false;
  bool paused_ = false;   // stopped reading while the queue is congested

  OutgoingQueue queue_;
  std::vector<boost::asio::const_buffer> writeBufs_;
  bool writing_ = false;  // a write is in flight, or about to start
  bool handling_ = false;  // inside handleBuffered()
  bool flushAfterHandling_ = false;
  bool closed_ = false;
};

}  // namespace nb
