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
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string_view>
#include <vector>

#include "link/client_limits.hpp"
#include "link/guest_link.hpp"
#include "link/outgoing_queue.hpp"
#include "link/websocket_frame.hpp"

namespace nb {

class Guest;

class BrowserConnection final : public GuestLink,
                                public std::enable_shared_from_this<BrowserConnection> {
 public:
  // `client` counts this connection against its client while it is open.
  BrowserConnection(Guest& guest, boost::asio::ip::tcp::socket socket, QueueLimits limits,
                    ClientConnections::Hold client = {});

  // Sends the handshake answer ahead of everything else, becomes the
  // guest's link and starts reading; `early` holds bytes that arrived
  // behind the upgrade request and are read before the socket.
  void start(std::string_view handshake, ByteSpan early);
  // Ends the connection; later calls do nothing.
  void close();
  bool closed() const { return closed_; }
  const ClientKey& client() const { return client_.client(); }

  MutableByteSpan reserveFrame(size_t maxLen) override;
  void commitFrame(size_t len) override;
  bool congested() const override { return queue_.congested(); }
  size_t queuedBytes() const { return queue_.size(); }

 private:
  void readMore();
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
