// A guest's bulk traffic over a real gateway's WebSocket, for end-to-end
// tests that measure what the gateway lets through: one TCP connection to
// 127.0.0.1:serverPort in the fixed format (no options) that downloads,
// acknowledging what arrives in order, or uploads, keeping the gateway's
// window full and resending from the oldest unacknowledged byte when no
// acknowledgment has come for a while. The WebSocket loses no frame, so
// that is all the loss recovery it needs. Every wait is bounded by the
// deadline it is given.
#pragma once

#include <optional>

#include "support/guest_frames.hpp"
#include "support/loopback_tcp_servers.hpp"
#include "support/received_frames.hpp"
#include "support/ws_client.hpp"
#include "support/ws_guest.hpp"

namespace nb::test {

class WsGuestStream {
 public:
  WsGuestStream(TestSocket& ws, uint16_t guestPort, uint16_t serverPort)
      : ws_(ws), guestPort_(guestPort), serverPort_(serverPort) {}

  // The handshake; false when no SYN-ACK came by `d`.
  bool open(Deadline d) {
    if (!send(tcpflag::SYN, {})) return false;
    ++sndNxt_;
    sndUna_ = sndNxt_;
    while (auto seg = next(d)) {
      if ((seg->flags & (tcpflag::SYN | tcpflag::ACK)) != (tcpflag::SYN | tcpflag::ACK)) continue;
      rcvNxt_ = seg->seq + 1;
      window_ = seg->window;
      return send(tcpflag::ACK, {});
    }
    return false;
  }

  // Takes what the server sends until `d`; false on a reset.
  bool download(Deadline d) {
    while (auto seg = next(d)) {
      if (seg->flags & tcpflag::RST) return false;
      if (seg->data.empty()) continue;
      if (seg->seq == rcvNxt_) {
        rcvNxt_ += uint32_t(seg->data.size());
        received_ += seg->data.size();
      }
      // In order or not, the acknowledgment says where the stream is.
      if (!send(tcpflag::ACK, {})) return false;
    }
    return true;
  }

  // Sends until `d`, as much as the gateway's window lets fly; false on a
  // reset.
  bool upload(Deadline d) {
    static const Bytes chunk(1460, 'u');
    auto progressAt = std::chrono::steady_clock::now();
    while (msLeft(d) > 0) {
      uint32_t flight = sndNxt_ - sndUna_;
      if (flight < window_) {
        size_t n = std::min<size_t>(chunk.size(), window_ - flight);
        if (!send(tcpflag::ACK | tcpflag::PSH, ByteSpan(chunk).first(n))) return false;
        sndNxt_ += uint32_t(n);
        continue;
      }
      // The window is full (or shut): wait a little for its acknowledgment.
      auto seg = next(std::min(d, after(20ms)));
      if (seg && (seg->flags & tcpflag::RST)) return false;
      if (seg && int32_t(seg->ack - sndUna_) > 0 && int32_t(seg->ack - sndNxt_) <= 0) {
        sent_ += seg->ack - sndUna_;
        sndUna_ = seg->ack;
        progressAt = std::chrono::steady_clock::now();
      }
      if (seg) window_ = seg->window;
      if (std::chrono::steady_clock::now() - progressAt > 300ms) {
        sndNxt_ = sndUna_;  // nothing acknowledged for a while: send it again
        progressAt = std::chrono::steady_clock::now();
      }
    }
    return true;
  }

  // Payload bytes that came in order, and that the gateway acknowledged.
  uint64_t received() const { return received_; }
  uint64_t acknowledged() const { return sent_; }

  // Resets the connection.
  void reset() { send(tcpflag::RST | tcpflag::ACK, {}); }

 private:
  std::optional<ReceivedTcp> next(Deadline d) { return nextSegmentBy(ws_, guestPort_, serverPort_, d); }

  bool send(uint8_t flags, ByteSpan data) {
    return ws_.send(clientFrame(ws::opBinary, guestTCP(leaseIP, guestPort_, loopbackIP, serverPort_,
                                                        sndNxt_, rcvNxt_, flags, data)));
  }

  TestSocket& ws_;
  const uint16_t guestPort_, serverPort_;
  uint32_t sndNxt_ = 0x1000;
  uint32_t sndUna_ = 0x1000;
  uint32_t rcvNxt_ = 0;
  uint32_t window_ = 0;
  uint64_t received_ = 0;
  uint64_t sent_ = 0;
};

}  // namespace nb::test
