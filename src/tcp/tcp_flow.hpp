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
// Two formats (tcp_tuning.hpp). The fixed one sends and reads no TCP
// options, so the guest's window is at most 65535 bytes and ours at most
// 8192, and our segments carry at most 1200 bytes. With -tcp-options our SYN
// or SYN-ACK carries the MSS and, when the guest offers it, the window
// scale (RFC 7323); segments then carry up to the guest's MSS, windows are
// scaled both ways, and the buffers below are larger. The limits named
// below are the fixed format's; `tuning_` holds the flow's own. Never SACK
// or timestamps: the link keeps order, and losses come in bursts that
// NewReno's partial acknowledgments repair one round trip per hole. No
// urgent data. No keep-alive of our own towards the guest;
// the host connection's keep-alive is the host network's business. We
// never send a FIN or RST to end a half-open flow other than as below.
//
// Two sides.
// - Guest side: a small TCP endpoint in the passive role, driven by guest
//   segments and timers. Its connection state (tcp_state.hpp) changes only
//   in advance(), on the events the segments raise; the sequence variables
//   below hold the rest.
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
// A stream outgrows the sequence space after 4 GiB, and an order modulo
// 2^32 holds only for numbers less than 2^31 apart. So two numbers are
// compared only when both lie within the bytes in flight, the buffers or
// a window (all far below 2^31), or to test a guest's number against such
// a range; iss_ and irs_ are compared with nothing once the handshake is
// over. What the flow has lived through (our SYN acknowledged) is a flag.
//
// Guest to host. Bytes are taken strictly in order: only the part of a
// segment beyond rcvNxt_ is new. A data segment after a gap (reordered on
// the way, or sent after a lost one) is held, within the window we
// advertise, at most one window of bytes and `maxHeldRanges` (64) disjoint
// ranges in all, each byte once (tcp_held_ranges.hpp), and taken once the
// gap is filled; it is answered at once with a duplicate ACK, which asks
// the guest for the missing bytes. What is taken is copied into toHost_ (at
// most `hostWriteBuffer`, 256 KiB, whether the host is still being
// dialled or slow to read); what does not fit is not acknowledged, and the
// window we advertise is the free space (8192 at most, in the fixed
// format). Every segment with data or FIN is answered with an ACK; for
// in-order data that arrives in a batch of guest frames (one read of the
// browser socket) one ACK at the batch's end answers them all.
// When the window had shrunk below a mark (8192; half the buffer with
// options) and the buffer drains back past it, a window update is sent so
// the guest need not wait for its persist timer.
// The guest's FIN is taken in order only; it shuts down the sending side of
// the host connection once every earlier byte has been written.
//
// Host to guest. Once the host socket is readable, one read takes up to
// `hostReadBurst` (64 KiB) straight into toGuest_, which keeps every
// byte until the guest acknowledges it (at most `guestSendBuffer`; with
// options, at most what the guest's and the congestion window let fly,
// plus one read, so that a slow guest or link costs little memory). A flow
// waiting for its host lends it no buffer. The host is not read while
// that buffer has less than `hostReadMinRoom` free or the browser link is
// congested. Segments of at most one MSS (PSH-ACK) are sent while the
// bytes in flight stay within both the guest's window and the congestion
// window. The end of the host stream (or a read error) queues our FIN
// after the last byte; it is sent and retransmitted like data.
//
// Memory. Every buffer of the flow (toHost_, toGuest_, held data) is
// charged to the guest's memory budget (guest_memory.hpp; forwarded flows
// to the guest's budget for them). Short of it, the window offers only
// what still fits (nothing, when that is less than a segment), even if
// that takes back part of a window offered before (RFC 9293 lets a sender
// cope with that; a guest that sent into it finds those bytes
// unacknowledged and sends them again); data beyond it is neither taken
// nor acknowledged, held data gives way to in-order data, and the host is
// not read. The flow waits for the budget to have room again, then
// announces a window that reopened and reads on. An allocation that fails
// is met the same way. Within its budget a flow behaves as if there were
// none.
//
// Rate. With -guest-rate the bytes a flow takes from its host (towards the
// guest) and from the guest count towards the guest's rate (guest_rate.hpp;
// forwarded flows towards the guest's rate for them), and the room left
// within it bounds reads and the window as the memory budget does, through
// the same steps: short of it, the host is not read, the window offers what
// fits, and the flow waits for the rate to have room again. Unlike memory,
// the rate never takes back a window: what the last window offered is
// taken when it comes, and the rate, owed those bytes, keeps the next
// windows shut until it has them. Bytes beyond it stay with their sender.
//
// Timers.
//   dial      10 s after the dial started: RST-ACK (with -connect-first
//             ICMP host unreachable), flow ends.
//   answer    forwarded flows: 10 s after our first SYN without the
//             guest's SYN-ACK, the host client is reset, flow ends.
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
//             for more than 120 s (-tcp-idle: the time given) gets FIN-ACK
//             and ends, unless it is still dialling; one whose guest
//             has acknowledged nothing for more than `guestStallLimit`
//             (300 s) while data of ours waited for it, in flight or
//             behind a closed window, gets RST-ACK and ends (a guest that
//             answers every probe with a zero window, or repeats an old
//             acknowledgment for ever, holds its buffers no longer).
// Duplicate ACKs (three, or fewer when little is in flight) retransmit
// the oldest segment at once and halve the congestion window; further holes
// found by partial acknowledgments are resent at once until the recovery
// point (tcp_flow_recovery.cpp).
//
// Handshake. A SYN opens the flow: SYN-ACK at once, dial right after. A
// repeated SYN with the same initial number gets the same SYN-ACK while
// ours is unacknowledged, a plain ACK afterwards. (A SYN with another
// initial number is a new connection: the table ends this flow first.)
// With -connect-first the SYN-ACK waits for the dial, so that the guest
// learns what a connect() to the destination itself would have told it:
// the SYN-ACK once the host's connection is made, a refusal or an
// unreachable destination as tcp_dial_failure.hpp says. Until then the
// guest's repeated SYNs are absorbed (no second dial, no answer), and no
// other segment of the guest's can belong to the connection, so none is
// taken (nor can guest data wait for the dial).
//
// Forwarded flows open the other way. A host connection accepted on a
// forwarded port is the host side from the start; we send the guest a SYN
// (SYN-SENT), retransmitted on the timer above (1 s, doubling), to the MAC
// of the guest's latest frame. None yet (we have restarted under a quiet
// guest): the SYN counts as sent and lost, we ask by ARP, and it goes as
// soon as the guest answers.
// The guest's SYN-ACK gets our ACK and the flow is ESTABLISHED; from then
// on it is like any other. A guest RST, or no SYN-ACK within
// `guestAnswerLimit` (10 s), resets the host client's connection, and so
// does every end of a forwarded flow other than the orderly close.
//
// States. SYN-RECEIVED until the guest acknowledges our SYN-ACK, then
// ESTABLISHED. Our FIN (sent when the host's stream ends) and the guest's
// FIN lead through FIN-WAIT-1/2, CLOSE-WAIT, CLOSING and LAST-ACK as in
// RFC 9293. When our FIN went first, the flow stays in TIME-WAIT for
// `timeWait` (5 s) after the guest's FIN, without its host socket, so that
// a FIN the guest resends because our ACK was lost gets that ACK again
// (each resent FIN starts the period over).
//
// The flow ends when its connection is CLOSED and everything the guest
// sent is written; on a guest RST (nothing sent); when the dial fails or
// takes too long (RST-ACK, or the answers of -connect-first); after too
// many retransmissions or by the stall rule (RST-ACK); by the idle rule
// (FIN-ACK); when a new connection of the guest's at its share of sockets
// evicts it (with -tcp-idle; RST-ACK, and the host is reset). Ending
// closes the host stream and removes the flow from the table.
#pragma once

#include <memory>
#include <vector>

#include "base/clock.hpp"
#include "port/guest_rate.hpp"
#include "host/host_network.hpp"
#include "tcp/tcp_byte_queue.hpp"
#include "packet/flow_key.hpp"
#include "port/idle_order.hpp"
#include "tcp/tcp_held_ranges.hpp"
#include "tcp/tcp_limits.hpp"
#include "tcp/tcp_rto.hpp"
#include "tcp/tcp_segment.hpp"
#include "tcp/tcp_state.hpp"
#include "tcp/tcp_tuning.hpp"
#include "packet/builders.hpp"
#include "packet/icmp_message.hpp"

namespace nb {

class GuestPort;
class GuestMemory;
class TcpFlows;

class TcpFlow : public std::enable_shared_from_this<TcpFlow> {
 public:
  // A connection the guest opens with `syn`.
  TcpFlow(GuestPort& guest, TcpFlows& table, const FlowKey& key, const MAC& guestMAC,
          const TcpSegment& syn, uint32_t iss);
  // A connection we open towards the guest for `client`, a host connection
  // accepted on a forwarded port; `clientText` names it in the log.
  TcpFlow(GuestPort& guest, TcpFlows& table, const FlowKey& key, uint32_t iss,
          std::unique_ptr<HostStream>&& client, std::string clientText);
  ~TcpFlow();
  TcpFlow(const TcpFlow&) = delete;
  TcpFlow& operator=(const TcpFlow&) = delete;

  // Sends the SYN-ACK (with -connect-first: once the dial has succeeded)
  // and starts the dial; `syn` quotes the guest's SYN for an ICMP error
  // about it. Called once, right after the flow has entered the table.
  void open(const DatagramQuote& syn);
  // Sends the SYN-ACK, the far end being `served`, a stream the gateway
  // serves itself: connected at once, nothing dialled. Called instead of
  // open().
  void openServed(std::unique_ptr<HostStream> served);
  // Sends our SYN to the guest (forwarded flows). Called once, likewise.
  void connectToGuest();
  // A guest segment without SYN.
  void handleSegment(const TcpSegment& seg);
  // A guest SYN carrying the flow's own initial sequence number.
  void handleRepeatedSyn();
  // The guest has started a new connection under this key: close the host
  // stream, send nothing.
  void abandon();
  // The guest has been silent too long: FIN-ACK, close, end.
  void expireIdle();
  // Makes way for a new flow of the guest's: RST-ACK, the host reset, end.
  void evict();
  // A segment's handling ran out of memory half way: RST-ACK, end.
  void abortForMemory();
  // The guest has owed us an acknowledgment for longer than
  // guestStallLimit at `now`; resetStalled() then ends the flow (RST-ACK).
  bool stalled(TimePoint now) const;
  void resetStalled();
  // End of a batch of guest frames: the host write and the ACK that
  // takeData() deferred.
  void finishBatch();

  const FlowKey& key() const { return key_; }
  uint32_t guestISN() const { return irs_; }
  TimePoint lastActive() const { return lastActive_; }
  uint32_t clientNext() const { return rcvNxt_; }
  uint32_t serverNext() const { return sndNxt_; }
  bool dialling() const { return host_ == HostState::Dialling; }
  bool forwarded() const { return !clientText_.empty(); }
  TcpState state() const { return state_; }
  const TcpTuning& tuning() const { return tuning_; }
  bool ended() const { return ended_; }
  // Guest bytes waiting for the host, and host bytes held for the guest.
  size_t waitingForHost() const { return toHost_.size(); }
  size_t heldForGuest() const { return toGuest_.size(); }
  // Guest data held after a gap: bytes and disjoint ranges.
  size_t heldAfterGap() const { return held_.bytes(); }
  size_t heldRanges() const { return held_.ranges(); }
  // Buffer memory held by the flow (bytes), as its guest's budget counts it.
  size_t bufferMemory() const {
    return toHost_.allocated() + toGuest_.allocated() + held_.memory();
  }
  Duration retransmitTimeout() const { return rto_.current(); }

  // Its place in the table's order of activity; the table's to keep.
  IdleOrder<TcpFlow>::Position activity;

 private:
  enum class HostState { Dialling, Connected, Closed };

  // --- Lifecycle (tcp_flow.cpp) ---
  // Our SYN (or SYN-ACK) goes out and is timed.
  void sendFirstSyn();
  // A guest segment while our SYN waits for its SYN-ACK.
  void handleSynSent(const TcpSegment& seg);
  // Settles the tuning of a connection we opened by the guest's SYN-ACK.
  void agree(const TcpSynOptions& guestOptions);
  // A forwarded connection the guest did not take: logged, and the host
  // client's connection reset.
  void refuseForwarded(const char* why);
  void onDialed(const ErrorCode& ec);
  void failDial(const ErrorCode& ec);
  // -connect-first: tells the guest, which has had no SYN-ACK, that the
  // dial failed with `ec` (tcp_dial_failure.hpp), and ends the flow.
  void answerFailedDial(const ErrorCode& ec);
  // Resets the guest's connection: RST-ACK, then end().
  void reset(uint32_t seq);
  // The one place where the connection's state changes.
  void advance(TcpEvent event);
  void onTimeWaitOver();
  // Ends the flow once the guest's connection is closed and the host has
  // every byte the guest sent; in TIME-WAIT, gives up the host socket.
  void maybeFinish();
  void end();

  // --- Guest segments (tcp_flow_receive.cpp) ---
  void takeAck(const TcpSegment& seg);
  void onNewAck(uint32_t ack);
  // Takes in-order guest data; its ACK and host write come at once, or at
  // the end of the batch.
  void takeData(const TcpSegment& seg);
  // Holds data that arrived after a gap, or counts why not.
  void holdAfterGap(uint32_t seq, ByteSpan data);
  // Takes the held data that the stream has now reached.
  void takeHeld();
  // Appends in-order bytes for the host, as many as fit; returns how many,
  // and in `why` what stopped it when fewer than all.
  size_t takeInOrder(ByteSpan data, Drop& why);
  // The window we can offer (bytes), as the window field carries it, and
  // as the guest reads that field back.
  uint32_t freeWindow() const;

  // --- Memory and rate (tcp_flow_memory.cpp) ---
  // Room in the guest's budget and within its rate, as bytes `queue` can
  // take (toGuest_ towards the guest, toHost_ from it).
  size_t fitting(const ByteQueue& queue) const;
  // Which keeps that room low: the rate, or the budget (the guest's own or
  // the gateway's).
  Drop refusal(const ByteQueue& queue) const;
  // `n` bytes have been taken into `queue`: the rate counts them.
  void passed(const ByteQueue& queue, size_t n);
  RateDirection directionOf(const ByteQueue& queue) const;
  // What the rate lets `queue` take now (SIZE_MAX without a rate).
  size_t rateRoom(const ByteQueue& queue) const;
  // Bytes up to the furthest edge a window has offered, which the guest
  // may still send; and moving that edge on as a segment offers a window.
  uint32_t promised() const;
  void noteWindowEdge();
  // The window is smaller than the buffer allows, for lack of memory or
  // of rate.
  bool windowShortOfMemory() const;
  // Enough memory and rate for a host read of one segment; else the flow
  // waits.
  bool memoryForRead();
  // Waits for the budget, or the rate `why` names, to have room (one wait
  // at a time for each); `why` also says whether an allocation failed.
  void waitForRoom(Drop why);
  // For a refusal that nothing else counts (a host read put off, a window
  // kept small): counts `why` once a wait, and waits.
  void holdBack(Drop why);
  void onRoom();
  uint16_t windowField() const { return uint16_t(freeWindow() >> tuning_.receiveShift()); }
  uint32_t advertisedWindow() const { return uint32_t(windowField()) << tuning_.receiveShift(); }

  // --- Loss recovery and the congestion window (tcp_flow_recovery.cpp) ---
  // `flight`: the bytes in flight when the acknowledgment came.
  void growWindow(uint32_t ack, uint32_t acked, uint32_t flight);
  void onDuplicateAck();
  void resendHole();
  int dupAckThreshold() const;
  // The congestion window as trySend() applies it.
  uint32_t sendWindow() const;
  // The congestion window's unit: one full segment.
  uint32_t mss() const { return tuning_.segment; }
  uint32_t segmentsOf(uint32_t bytes) const { return (bytes + mss() - 1) / mss(); }

  // --- Segments to the guest (tcp_flow_send.cpp) ---
  void trySend();
  // Sends the segment that starts at `seq` (SYN-ACK, up to one segment of
  // data, or FIN) and returns the sequence space it occupies.
  uint32_t sendAt(uint32_t seq, size_t maxLen);
  void retransmitOldest();
  void armRetransmit(bool restart);
  void onRetransmitTimeout();
  void sendAck() { sendSegment(ackSeq(), tcpflag::ACK, {}); }
  // Our SYN (or SYN-ACK) has been acknowledged: the stream has begun. A
  // fact of the connection's history, never recomputed from sequence
  // numbers: after 2^31 bytes no distance from iss_ tells it.
  bool synAcked() const { return synAcked_; }
  // The guest owes us progress: data of ours it has not acknowledged, or
  // data waiting for its closed window. progressAt_ starts over whenever
  // this begins to hold.
  bool awaitingGuest() const {
    return synAcked() && (sndMax_ != sndUna_ || (sndWnd_ == 0 && dataUnsent()));
  }
  void noteAwaiting();
  // The sequence number of a segment without data: the highest sent, but
  // never beyond the guest's window, or the guest would drop it unread.
  uint32_t ackSeq() const {
    uint32_t windowEnd = sndUna_ + sndWnd_;
    return seqBefore(windowEnd, sndMax_) ? windowEnd : sndMax_;
  }
  // The payload may come in two pieces (see sendAt).
  void sendSegment(uint32_t seq, uint8_t flags, ByteSpan payload, ByteSpan more = {});
  // Writes the options of our SYN or SYN-ACK into `out`; returns their
  // length, 0 in the fixed format.
  size_t synOptions(uint8_t* out) const;
  uint32_t dataEnd() const { return bufSeq_ + uint32_t(toGuest_.size()); }
  bool finSent() const { return hostEof_ && seqBefore(dataEnd(), sndMax_); }
  bool dataUnsent() const { return seqBefore(sndNxt_, dataEnd()); }

  // --- Host stream (tcp_flow_host.cpp) ---
  void readHost();
  void onHostReadable(const ErrorCode& ec);
  // One read of what the host has waiting, straight into toGuest_; false
  // when no buffer could be allocated for it.
  bool takeHostData();
  void writeHost();
  void onHostWritten(const ErrorCode& ec, size_t n);
  void maybeShutdownHost();
  void waitForLink();
  // What is worth holding for the guest (bytes).
  size_t sendBufferLimit() const;

  GuestPort& guest_;
  TcpFlows& table_;
  // The budget the buffers are charged to, and the rate the bytes count
  // towards.
  GuestMemory& memory_;
  GuestRate& rate_;
  const FlowKey key_;
  // Where the guest's card is; for a forwarded flow, learnt when the SYN
  // goes out.
  MAC guestMAC_;
  // The host client of a forwarded flow ("127.0.0.1:54321"); empty for a
  // connection the guest opened.
  const std::string clientText_;
  TimePoint lastActive_;
  bool ended_ = false;
  // Our SYN or SYN-ACK has gone out; with -connect-first, not before the
  // dial has succeeded.
  bool synSent_ = false;
  // -connect-first: the guest's SYN, quoted by an ICMP error about it.
  DatagramQuote synQuote_{};
  TcpState state_ = TcpState::SynReceived;
  HostState host_ = HostState::Dialling;
  // Segment size, windows and buffers; settled by the SYN exchange.
  TcpTuning tuning_;

  // Guest to host.
  uint32_t irs_;
  uint32_t rcvNxt_;
  // Guest bytes taken in order: rcvNxt_ as a stream offset that never
  // wraps, for the held ranges.
  uint64_t received_ = 0;
  ByteQueue toHost_{tuning_.bufferChunk, &memory_};
  // Data after a gap; empty unless segments arrive out of order, so it
  // costs an in-order flow nothing.
  HeldRanges held_{{tuning_.windowLimit, tcplimit::maxHeldRanges}, &memory_};
  bool writing_ = false;
  bool hostWriteFailed_ = false;
  bool hostSendShut_ = false;
  // The window of the last segment we sent (bytes), and the furthest
  // right edge a window has offered.
  uint32_t lastWindow_ = tuning_.windowLimit;
  uint32_t windowEdge_ = 0;
  // rcvNxt_ has moved since the last segment we sent (inside a batch).
  bool ackOwed_ = false;
  // Waiting in the table's list for the end of the batch.
  bool batchOwed_ = false;
  // Waiting for the guest's memory budget to have room, and for its rate
  // (by RateDirection).
  bool memoryWaiting_ = false;
  bool rateWaiting_[2] = {false, false};

  // Host to guest.
  const uint32_t iss_;
  bool synAcked_ = false;
  uint32_t sndUna_;
  uint32_t sndNxt_;
  uint32_t sndMax_;
  uint32_t bufSeq_;
  uint32_t sndWnd_;
  ByteQueue toGuest_{tuning_.bufferChunk, &memory_};
  bool reading_ = false;  // waiting for the host socket to be readable
  // The socket may hold bytes that no readiness event will announce: the
  // last read filled all its room, or no wait was queued while they could
  // arrive (before the first read, during a pause).
  bool hostMayHaveMore_ = true;
  bool hostEof_ = false;
  bool waitingForLink_ = false;
  uint32_t cwnd_ = tcplimit::initialCwndSegments * tuning_.segment;
  uint32_t ssthresh_ = tuning_.initialSsthresh;
  int dupAcks_ = 0;
  bool inRecovery_ = false;
  uint32_t recover_ = 0;
  // Duplicate ACKs after which the hole resent last is taken as lost too.
  int resendDupLimit_ = 0;
  RtoEstimator rto_;
  int expiries_ = 0;
  // The last new acknowledgment, or when the guest began to owe one.
  TimePoint progressAt_;
  bool awaiting_ = false;
  bool timing_ = false;
  uint32_t timedSeq_ = 0;
  TimePoint timedAt_;

  std::unique_ptr<Timer> retransmitTimer_;
  // The dial's time limit, or for a forwarded flow the guest's time to
  // answer our SYN.
  std::unique_ptr<Timer> openTimer_;
  std::unique_ptr<Timer> timeWaitTimer_;
  // Declared last so that it is destroyed first: it may still be lending
  // the buffers above to the socket.
  std::unique_ptr<HostStream> stream_;
};

}  // namespace nb
