// The synthetic guest's end of the gateway's WebSocket: a blocking TCP
// connection that sends batches of Ethernet frames as masked binary
// messages in one write, and hands back every frame the gateway sends.
// Given a TLS client context, it speaks wss:// instead: the same bytes
// through TLS.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "packet/bytes.hpp"

namespace nbguest {

using Clock = std::chrono::steady_clock;

class WsWire {
 public:
  WsWire() = default;
  ~WsWire();
  WsWire(const WsWire&) = delete;
  WsWire& operator=(const WsWire&) = delete;

  // Connects to ws://host:port/path ("/" unless given; a gateway serving
  // several guests takes the path for the guest's name) and completes the
  // opening handshake. Returns "" or why it failed.
  // `tls`: a client context to speak TLS with (wss://); nullptr: plain.
  std::string open(const std::string& host, const std::string& port,
                   const std::string& path = "/", SSL_CTX* tls = nullptr);

  // Queues one frame; it leaves with the next flush().
  void queue(nb::ByteSpan frame);
  // Room for a frame of at most `maxLen` bytes at the end of the batch,
  // built in place and queued by commit(len).
  nb::MutableByteSpan reserve(size_t maxLen);
  void commit(size_t len);
  size_t queuedFrames() const { return queuedFrames_; }
  // Writes every queued frame in one go. False when the socket failed.
  bool flush();

  // Waits up to `timeout` for bytes and calls `onFrame` for every whole
  // binary message received. Returns the number of frames handled, or -1
  // when the connection failed or closed.
  using FrameHandler = std::function<void(nb::ByteSpan)>;
  int receive(std::chrono::milliseconds timeout, const FrameHandler& onFrame);

 private:
  // One send or receive of the socket or its TLS session; as send() and
  // recv() return.
  ssize_t sendSome(const uint8_t* data, size_t len);
  ssize_t receiveSome(uint8_t* into, size_t len);
  // True when bytes wait that a poll of the socket would not show.
  bool buffered() const;

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::vector<uint8_t> out_;
  size_t reservedAt_ = 0;
  size_t queuedFrames_ = 0;
  std::vector<uint8_t> in_;
  size_t inStart_ = 0, inEnd_ = 0;
};

}  // namespace nbguest
