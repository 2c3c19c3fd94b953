// One relayed TCP connection: the guest's side terminated here, the byte
// stream carried over a host TCP connection.
//
// Theory of operation
// ===================
//
// Goals. Every byte goes through exactly once and in order, in both
// directions, although the guest's emulated card drops frames when its ring
// is full and the guest retransmits whenever an acknowledgment is late. A
// slow host, a slow guest or a slow browser link holds up its own flow
// only: nothing on the loop ever blocks.
//
// Left out. No TCP options are sent or read (no MSS, window scaling, SACK
// or timestamps), so the guest's window is at most 65535 bytes and ours at
// most 8192. No urgent data. No keep-alive of our own towards the guest;
// the host connection's keep-alive is the host network's business. We
// never send a FIN or RST to end a half-open flow other than as below.
//
// Two sides.
// - Guest side: a small TCP endpoint in the passive role, driven by guest
//   segments and two timers. It is the state held in the sequence
//   variables below.
// - Host side: a HostStream. Dialling: a connect is in progress (at most
//   `dialLimit`, 10 s). Connected: at most one wait for readability and
//   one write in flight. Closed: the flow has ended.
//
// Sequence variables (all modulo 2^32).
//   irs_     guest's initial sequence number (from its SYN)
//   rcvNxt_  next guest byte expected ("clientNext"); every segment we send
//            acknowledges it
//   iss_     our initial sequence number; the SYN-ACK occupies it
//   sndUna_  oldest byte the guest has not acknowledged
//   sndNxt_  next byte to send ("serverNext"); moved back to sndUna_ after
//            a retransmission timeout
//   sndMax_  highest byte sent so far, plus one; segments without data
//            carry it (clipped to the guest's window)
//   bufSeq_  sequence number of the first byte held in toGuest_
//   sndWnd_  the guest's last advertised window (bytes)
//   cwnd_, ssthresh_  congestion window and slow-start threshold (bytes)
//
// Guest to host. Bytes are taken strictly in order: only the part of a
// segment beyond rcvNxt_ is new. A data segment after a gap (reordered on
// the way, or sent after a lost one) is held, within the window we
// advertise and at most `maxWindow` bytes in all, and taken once the gap
// is filled; it is answered at once with a duplicate ACK, which asks the
// guest for the missing bytes. What is taken is copied into toHost_ (at
// most `hostWriteBuffer`, 256 KiB, whether the host is still being
// dialled or slow to read); what does not fit is not acknowledged, and the
// window we advertise is the free space (8192 at most). Every segment
// with data or FIN is answered with an ACK; for in-order data that arrives
// in a batch of guest frames (one read of the browser socket) one ACK at
// the batch's end answers them all.
// When the window had shrunk below 8192 and the buffer drains back, a
// window update is sent so the guest need not wait for its persist timer.
// The guest's FIN is taken in order only; it shuts down the sending side of
// the host connection once every earlier byte has been written.
//
// Host to guest. Once the host socket is readable, one read takes up to
// `hostReadBurst` (64 KiB) straight into toGuest_, which keeps every
// byte until the guest acknowledges it (at most `guestSendBuffer`). A flow
// waiting for its host lends it no buffer. The host is not read while
// that buffer has less than `hostReadMinRoom` free or the browser link is
// congested. Segments of at most 1200 bytes (PSH-ACK) are sent while the
// bytes in flight stay within both the guest's window and the congestion
// window. The end of the host stream (or a read error) queues our FIN
// after the last byte; it is sent and retransmitted like data.
//
// Timers.
//   dial      10 s after the dial started: RST-ACK, flow ends.
//   retransmit  armed while anything is unacknowledged, or while data
//             waits for a zero window to open. RFC 6298 estimate, floor
//             200 ms, ceiling 60 s, 1 s before the first sample, doubled on
//             each expiry; no samples from retransmitted segments (Karn).
//             On expiry with the guest's window open: go back to sndUna_,
//             resend one segment, congestion window to one segment; the
//             8th expiry without progress sends RST-ACK and ends the flow.
//             With the window closed: a probe (an ACK one byte below
//             sndUna_, which the guest must answer with its window).
//   idle      a 10 s tick of the table: a flow whose guest has been silent
//             for more than 120 s gets FIN-ACK and ends.
// Duplicate ACKs (three, or fewer when little is in flight) retransmit
// the oldest segment at once and halve the congestion window; further holes
// found by partial acknowledgments are resent at once until the recovery
// point (tcp_flow_recovery.cpp).
//
// Handshake. A SYN opens the flow: SYN-ACK at once, dial right after. A
// repeated SYN with the same initial number gets the same SYN-ACK while
// ours is unacknowledged, a plain ACK afterwards. (A SYN with another
// initial number is a new connection: the table ends this flow first.)
//
// The flow ends when both directions are closed and both FINs are
// acknowledged (and everything the guest sent is written); on a guest RST
// (nothing sent); when the dial fails or takes too long (RST-ACK); after
// too many retransmissions (RST-ACK); by the idle rule (FIN-ACK). Ending
// closes the host stream and removes the flow from the table.
#pragma once

#include <memory>
#include <vector>

#include "clock.hpp"
#include "flows/host_network.hpp"
#include "flows/tcp_byte_queue.hpp"
#include "flows/flow_key.hpp"
#include "flows/tcp_limits.hpp"
#include "flows/tcp_rto.hpp"
#include "flows/tcp_segment.hpp"
#include "packet/builders.hpp"

namespace nb {

class Guest;
class TcpFlows;

class TcpFlow : public std::enable_shared_from_this<TcpFlow> {
 public:
  TcpFlow(Guest& guest, TcpFlows& table, const FlowKey& key, const MAC& guestMAC,
          const TcpSegment& syn, uint32_t iss);
  ~TcpFlow();
  TcpFlow(const TcpFlow&) = delete;
  TcpFlow& operator=(const TcpFlow&) = delete;

  // Sends the SYN-ACK and starts the dial. Called once, right after the
  // flow has entered the table.
  void open();
  // A guest segment without SYN.
  void handleSegment(const TcpSegment& seg);
  // A guest SYN carrying the flow's own initial sequence number.
  void handleRepeatedSyn();
  // The guest has started a new connection under this key: close the host
  // stream, send nothing.
  void abandon();
  // The guest has been silent too long: FIN-ACK, close, end.
  void expireIdle();
  // End of a batch of guest frames: the host write and the ACK that
  // takeData() deferred.
  void finishBatch();

  const FlowKey& key() const { return key_; }
  uint32_t guestISN() const { return irs_; }
  TimePoint lastActive() const { return lastActive_; }
  uint32_t clientNext() const { return rcvNxt_; }
  uint32_t serverNext() const { return sndNxt_; }
  bool dialling() const { return host_ == HostState::Dialling; }
  bool ended() const { return ended_; }
  // Guest bytes waiting for the host, and host bytes held for the guest.
  size_t waitingForHost() const { return toHost_.size(); }
  size_t heldForGuest() const { return toGuest_.size(); }
  // Buffer memory held by the flow (bytes).
  size_t bufferMemory() const { return toHost_.allocated() + toGuest_.allocated(); }
  Duration retransmitTimeout() const { return rto_.current(); }

 private:
  enum class HostState { Dialling, Connected, Closed };

  // --- Lifecycle (tcp_flow.cpp) ---
  void onDialed(const ErrorCode& ec);
  void failDial();
  // Resets the guest's connection: RST-ACK, then end().
  void reset(uint32_t seq);
  void maybeFinish();
  void end();

  // --- Guest segments (tcp_flow_receive.cpp) ---
  void takeAck(const TcpSegment& seg);
  void onNewAck(uint32_t ack);
  // Takes in-order guest data; its ACK and host write come at once, or at
  // the end of the batch.
  void takeData(const TcpSegment& seg);
  // Holds data that arrived after a gap; false when it does not fit.
  bool holdAfterGap(uint32_t seq, ByteSpan data);
  // Takes the held data that the stream has now reached.
  void takeHeld();
  // Appends in-order bytes for the host, as many as fit; returns how many.
  size_t takeInOrder(ByteSpan data);
  uint16_t windowField() const;

  // --- Loss recovery and the congestion window (tcp_flow_recovery.cpp) ---
  void growWindow(uint32_t ack, uint32_t acked);
  void onDuplicateAck();
  void resendHole();
  int dupAckThreshold() const;
  // The congestion window as trySend() applies it.
  uint32_t sendWindow() const;

  // --- Segments to the guest (tcp_flow_send.cpp) ---
  void trySend();
  // Sends the segment that starts at `seq` (SYN-ACK, up to one segment of
  // data, or FIN) and returns the sequence space it occupies.
  uint32_t sendAt(uint32_t seq, size_t maxLen);
  void retransmitOldest();
  void armRetransmit(bool restart);
  void onRetransmitTimeout();
  void sendAck() { sendSegment(ackSeq(), tcpflag::ACK, {}); }
  // The sequence number of a segment without data: the highest sent, but
  // never beyond the guest's window, or the guest would drop it unread.
  uint32_t ackSeq() const {
    uint32_t windowEnd = sndUna_ + sndWnd_;
    return seqBefore(windowEnd, sndMax_) ? windowEnd : sndMax_;
  }
  // The payload may come in two pieces (see sendAt).
  void sendSegment(uint32_t seq, uint8_t flags, ByteSpan payload, ByteSpan more = {});
  uint32_t dataEnd() const { return bufSeq_ + uint32_t(toGuest_.size()); }
  bool finSent() const { return hostEof_ && seqBefore(dataEnd(), sndMax_); }
  bool dataUnsent() const { return seqBefore(sndNxt_, dataEnd()); }

  // --- Host stream (tcp_flow_host.cpp) ---
  void readHost();
  void onHostReadable(const ErrorCode& ec);
  // One read of what the host has waiting, straight into toGuest_.
  void takeHostData();
  void writeHost();
  void onHostWritten(const ErrorCode& ec, size_t n);
  void maybeShutdownHost();
  void waitForLink();

  Guest& guest_;
  TcpFlows& table_;
  const FlowKey key_;
  const MAC guestMAC_;
  TimePoint lastActive_;
  bool ended_ = false;
  HostState host_ = HostState::Dialling;

  // Guest to host.
  const uint32_t irs_;
  uint32_t rcvNxt_;
  bool guestFin_ = false;
  ByteQueue toHost_{tcplimit::bufferChunk};
  // Data after a gap, by sequence number; empty unless segments arrive out
  // of order, so it costs an in-order flow nothing.
  struct HeldSegment {
    uint32_t seq;
    Bytes data;
  };
  std::vector<HeldSegment> held_;
  bool writing_ = false;
  bool hostWriteFailed_ = false;
  bool hostSendShut_ = false;
  uint16_t lastWindow_ = tcplimit::maxWindow;
  // rcvNxt_ has moved since the last segment we sent (inside a batch).
  bool ackOwed_ = false;
  // Waiting in the table's list for the end of the batch.
  bool batchOwed_ = false;

  // Host to guest.
  const uint32_t iss_;
  uint32_t sndUna_;
  uint32_t sndNxt_;
  uint32_t sndMax_;
  uint32_t bufSeq_;
  uint32_t sndWnd_;
  bool synAcked_ = false;
  ByteQueue toGuest_{tcplimit::bufferChunk};
  bool reading_ = false;  // waiting for the host socket to be readable
  // The socket may hold bytes that no readiness event will announce: the
  // last read filled all its room, or no wait was queued while they could
  // arrive (before the first read, during a pause).
  bool hostMayHaveMore_ = true;
  bool hostEof_ = false;
  bool finAcked_ = false;
  bool waitingForLink_ = false;
  uint32_t cwnd_ = tcplimit::initialCwnd;
  uint32_t ssthresh_ = 65535;
  int dupAcks_ = 0;
  bool inRecovery_ = false;
  uint32_t recover_ = 0;
  // Duplicate ACKs after which the hole resent last is taken as lost too.
  int resendDupLimit_ = 0;
  RtoEstimator rto_;
  int expiries_ = 0;
  bool timing_ = false;
  uint32_t timedSeq_ = 0;
  TimePoint timedAt_;

  std::unique_ptr<Timer> retransmitTimer_;
  std::unique_ptr<Timer> dialTimer_;
  // Declared last so that it is destroyed first: it may still be lending
  // the buffers above to the socket.
  std::unique_ptr<HostStream> stream_;
};

}  // namespace nb
