// The relay between the TAP and the gateway's WebSocket.
//
// One thread, one io_context. The TAP descriptor lives for the whole run;
// WebSocket connections come and go. While a connection is open:
//  - TAP to gateway: frames are read in batches without waiting between
//    them, framed in place as masked binary messages and sent with one
//    gathered write; the next batch is read only when that write is done, so
//    a slow gateway makes the TAP's own queue fill up (the kernel drops
//    there) instead of tapwire buffering without bound. Control frames we
//    owe (pong, close) go in front of the next write.
//  - Gateway to TAP: one socket read is always outstanding; every binary
//    message in the bytes received is written to the TAP before the next
//    read, a run of one flow's TCP segments as one write when offloads are
//    on.
// While no connection is open, the TAP is drained and its frames dropped,
// and a new connection is tried after a back-off (limits.hpp). An upgrade
// refused for good (401, 403: no token, a token not accepted, a client not
// allowed) is not tried again: it would be refused again, every 2 s, for
// ever; tapwire says why and ends.
//
// Cookies the gateway sets in its upgrade's answer (a shared gateway's
// session cookie, which lets a reconnect drive the same guest) are sent
// back on every later upgrade, and never shown.
//
// Handlers of an earlier connection may still be queued when the next one
// starts; each carries the generation it was started for and does nothing
// when that has passed.
#pragma once

#include <boost/asio.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "tapwire/options.hpp"
#include "tapwire/tap_batch.hpp"
#include "tapwire/tcp_coalescer.hpp"

namespace tapwire {

class Relay {
 public:
  // Takes ownership of the non-blocking TAP descriptor.
  Relay(boost::asio::io_context& io, int tapFd, const Options& options);

  void start();
  // Closes the WebSocket politely (bounded by closeGrace) and ends the run.
  void stop();
  static constexpr int exitTapFailed = 1;
  static constexpr int exitRefused = 3;
  // 0 after a requested stop, exitTapFailed, or exitRefused when the
  // gateway refused the upgrade for good.
  int exitCode() const { return exitCode_; }

 private:
  enum class State { Waiting, Connecting, Open, Closing, Stopped };

  void connect();
  void readHandshake(uint64_t gen);
  // Reads what the refusal's body says (bounded in size and time), then
  // refused().
  void readRefusal(uint64_t gen, size_t headerLen, int status);
  void refused(size_t headerLen, int status);
  void keepCookies(std::string_view header);
  std::string cookieHeader() const;
  void opened();
  void fail(const std::string& reason);
  void shutdownAll();

  void armTap();
  void drainTap();
  void pump();
  void startWrite();
  void queueControl(uint8_t opcode, nb::ByteSpan payload);

  void readSocket();
  bool processFrames();
  void onMessage(uint8_t opcode, bool fin, nb::ByteSpan payload);
  // Frames for the guest: with offloads, runs of one TCP flow's segments
  // are joined into one write (tcp_coalescer.hpp) and written when the run
  // ends or the socket's bytes have all been handled.
  void toTap(nb::ByteSpan frame);
  void flushTap();
  void writeTap(nb::ByteSpan frame);
  void tapFailed(int err);

  boost::asio::io_context& io_;
  Options options_;
  boost::asio::posix::stream_descriptor tap_;
  boost::asio::ip::tcp::resolver resolver_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer deadline_;
  boost::asio::steady_timer retry_;

  State state_ = State::Waiting;
  uint64_t generation_ = 0;
  std::chrono::milliseconds retryDelay_;
  bool stopping_ = false;
  int exitCode_ = 0;

  std::string key_;
  std::string request_;
  std::string response_;
  std::vector<std::string> cookies_;  // "name=value"

  // TAP to gateway.
  TapBatch batch_;
  bool tapArmed_ = false;
  bool tapMayHaveMore_ = false;  // the last batch filled up
  bool writing_ = false;
  std::vector<uint8_t> controlQueued_, controlInFlight_;
  bool closeQueued_ = false, closeInFlight_ = false;
  std::string closeReason_;
  std::vector<boost::asio::const_buffer> writeBuffers_;

  // Gateway to TAP.
  std::vector<uint8_t> readBuf_;
  size_t readLen_ = 0;
  std::vector<uint8_t> message_;  // a fragmented message being joined
  TcpCoalescer coalescer_;
  bool fragmented_ = false;

  // Per connection, reported when it ends: frames sent, frames written to
  // the TAP, and frames lost (too long for the gateway, refused by the TAP).
  uint64_t framesOut_ = 0, framesIn_ = 0, dropped_ = 0;
  // Frames the TAP held while no connection was open, reported on the next.
  uint64_t droppedOffline_ = 0;
};

}  // namespace tapwire
