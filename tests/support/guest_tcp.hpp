// One TCP connection of the scripted guest: a small but real TCP client.
//
// It opens with a SYN (retransmitted until answered), sends its data in
// segments of at most `mss` bytes without exceeding the window the bridge
// advertises, keeps every byte until it is acknowledged and resends from the
// oldest unacknowledged byte when its retransmission timer expires (go-back-N:
// the bridge does not keep data beyond a gap), probes a zero window with one
// byte, and acknowledges cumulatively, with a duplicate ACK at once for data
// after a gap. Such data is kept until the gap is filled, as common stacks
// do. A FIN is sent after the last queued byte and retransmitted like data.
//
// Its faults are knobs: a delayed and coalesced ACK, a chosen (also zero)
// receive window, a reader that pauses (its window closes as the buffer
// fills), a guest that throws away data after a gap, and one that stops
// acknowledging altogether. Segments
// that break the rules a real guest relies on (an ACK of data never sent, a
// SYN-ACK that does not acknowledge our SYN, data beyond our window) are
// counted and fail the running test.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>

#include "guest/guest.hpp"
#include "base/clock.hpp"
#include "packet/builders.hpp"
#include "packet/tcp_options.hpp"
#include "support/guest_frames.hpp"
#include "support/received_frames.hpp"

namespace nb::test {

// Sequence-number order modulo 2^32.
inline bool seqLT(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }
inline bool seqLE(uint32_t a, uint32_t b) { return int32_t(a - b) <= 0; }

struct GuestTcpKnobs {
  size_t mss = 1460;                         // bytes of data per segment we send
  Duration rto = std::chrono::milliseconds(200);   // first retransmission timeout
  Duration maxRto = std::chrono::seconds(2);       // backoff ceiling
  uint32_t window = 65535;                   // receive buffer: the window we advertise when empty
  // >= 0: the SYN offers this window scale, with the MSS above, as a kernel
  // does; agreed when the bridge's SYN-ACK answers with a scale of its own.
  int windowScale = -1;
  size_t ackEvery = 1;                       // ACK at once after this many segments...
  Duration ackDelay = Duration::zero();      // ...or this long after the first unacknowledged one
  bool acking = true;                        // false: never acknowledge anything
  bool keepOutOfOrder = true;                // false: data after a gap is thrown away
  size_t sendLowWater = 256 * 1024;          // ask onWritable for more below this many unsent bytes
};

class GuestTcp {
  Guest& br_;

 public:
  enum class State { SynSent, Established, Closed };

  struct Stats {
    uint64_t segmentsIn = 0;
    uint64_t segmentsOut = 0;
    uint64_t dataSegmentsIn = 0;
    uint64_t duplicateSegments = 0;  // data at or before what we already have
    uint64_t outOfOrderSegments = 0;
    uint64_t windowOverruns = 0;     // data beyond our window (a zero-window probe excepted)
    uint64_t intoZeroWindow = 0;     // segments that arrived while our window was 0
    uint64_t zeroWindowsSeen = 0;    // segments from the bridge advertising window 0
    uint64_t timeouts = 0;
    uint64_t synAcks = 0;
    uint64_t acksSent = 0;
  };

  GuestTcp(Guest& br, Clock& clock, const IPv4& localIP, uint16_t localPort, const IPv4& remoteIP,
           uint16_t remotePort, uint32_t iss, GuestTcpKnobs knobs)
      : br_(br),
        knobs(knobs),
        localIP_(localIP),
        localPort_(localPort),
        remoteIP_(remoteIP),
        remotePort_(remotePort),
        iss_(iss),
        sndUna_(iss),
        sndNxt_(iss),
        sndMax_(iss),
        rto_(knobs.rto),
        rtx_(clock.makeTimer()),
        ackTimer_(clock.makeTimer()) {}

  GuestTcp(const GuestTcp&) = delete;
  GuestTcp& operator=(const GuestTcp&) = delete;

  // --- what the test does ------------------------------------------------
  void connect() {
    state_ = State::SynSent;
    sndNxt_ = sndMax_ = iss_ + 1;
    transmit(tcpflag::SYN, iss_, {});
    rtx_->start(rto_, [this] { onTimeout(); });
  }
  // Queues bytes for sending.
  void send(ByteSpan data) {
    EXPECT_FALSE(finQueued_) << "data queued after shutdown";
    sndBuf_.insert(sndBuf_.end(), data.begin(), data.end());
    trySend();
  }
  // Sends FIN after every queued byte.
  void shutdown() {
    finQueued_ = true;
    trySend();
  }
  // Aborts: one RST, and the connection forgets everything.
  void abort() {
    transmit(tcpflag::RST | tcpflag::ACK, sndNxt_, {});
    close();
  }
  // Changes the receive buffer; a window that opens is announced at once.
  // (A smaller buffer never takes back window already offered.)
  void setWindow(uint32_t window) {
    bool opens = window > knobs.window;
    knobs.window = window;
    if (opens) ackNow();
  }
  // A slow reader: while paused, data stays in the receive buffer and the
  // advertised window shrinks with it, down to 0.
  void pauseReading() { readingPaused_ = true; }
  void resumeReading() {
    readingPaused_ = false;
    Bytes unread = std::move(unread_);
    unread_.clear();
    deliver(unread);
    ackNow();  // the window update
  }
  void stopAcking() { knobs.acking = false; }
  void resumeAcking() {
    knobs.acking = true;
    ackNow();
  }
  // Sends an ACK now, whatever the ACK policy (a duplicate if nothing new).
  void ackNow() {
    if (!knobs.acking || state_ != State::Established) return;
    segmentsSinceAck_ = 0;
    ackTimer_->stop();
    ++stats.acksSent;
    transmit(tcpflag::ACK, sndNxt_, {});
  }

  // --- what the test reads -----------------------------------------------
  State state() const { return state_; }
  bool established() const { return state_ == State::Established; }
  bool wasReset() const { return reset_; }
  bool peerFinished() const { return peerFin_; }   // the bridge's FIN arrived in order
  bool finAcknowledged() const { return finAcked_; }
  // Both directions closed and acknowledged, or reset.
  bool done() const { return reset_ || (peerFin_ && finAcked_); }
  size_t unsent() const { return sndBuf_.size() - sndBufHead_ - dataInFlight(); }
  size_t unacknowledged() const { return sndBuf_.size() - sndBufHead_; }
  uint32_t iss() const { return iss_; }
  uint32_t irs() const { return irs_; }
  uint32_t rcvNxt() const { return rcvNxt_; }
  uint32_t sndNxt() const { return sndNxt_; }
  uint32_t sndUna() const { return sndUna_; }
  uint32_t peerWindow() const { return sndWnd_; }
  // The segment size the bridge's SYN-ACK let us use; the window shifts
  // agreed (0 without scaling).
  size_t sendMss() const { return sendMss_; }
  int peerScale() const { return peerScale_; }
  int ourScale() const { return ourScale_; }
  uint16_t localPort() const { return localPort_; }
  uint32_t resetSeq() const { return rstSeq_; }
  uint32_t resetAck() const { return rstAck_; }

  // In-order data goes to onData, or is kept in `received` when unset.
  std::function<void(ByteSpan)> onData;
  Bytes received;
  // Called when fewer than knobs.sendLowWater bytes wait to be sent.
  std::function<void(GuestTcp&)> onWritable;
  std::vector<uint32_t> synAckSeqs;
  // Sees every segment in (`in` true) and out, for debugging a failing test.
  std::function<void(bool in, uint32_t seq, uint32_t ack, uint8_t flags, uint16_t window,
                     size_t len)>
      trace;
  GuestTcpKnobs knobs;
  Stats stats;

  // --- from the stack ----------------------------------------------------
  void onSegment(const ReceivedTcp& s) {
    if (trace) trace(true, s.seq, s.ack, s.flags, s.window, s.data.size());
    ++stats.segmentsIn;
    if (s.window == 0) ++stats.zeroWindowsSeen;
    if (state_ == State::Closed) return;
    if (s.flags & tcpflag::RST) return onReset(s);
    if (s.flags & tcpflag::SYN) return onSynAck(s);
    if (state_ != State::Established) return;
    if (advertised() == 0) ++stats.intoZeroWindow;
    if (s.flags & tcpflag::ACK) onAck(s);
    onIncoming(s);
    trySend();
  }

 private:
  void onReset(const ReceivedTcp& s) {
    reset_ = true;
    rstSeq_ = s.seq;
    rstAck_ = s.ack;
    close();
  }

  void onSynAck(const ReceivedTcp& s) {
    ++stats.synAcks;
    synAckSeqs.push_back(s.seq);
    if (!(s.flags & tcpflag::ACK) || s.ack != iss_ + 1) {
      ADD_FAILURE() << "SYN-ACK acknowledges " << s.ack << ", our SYN was " << iss_;
      return;
    }
    if (state_ == State::Established) {
      // Our ACK of the first SYN-ACK was lost; a repeated SYN-ACK must be
      // the same one.
      EXPECT_EQ(s.seq, irs_) << "a repeated SYN-ACK moved the stream";
      ackNow();
      return;
    }
    const TcpSynOptions& agreed = s.options;
    if (!br_.tcpOptions) {
      EXPECT_EQ(s.optionsLen, 0u) << "options in the fixed format";
    }
    if (agreed.mss != 0) sendMss_ = std::min<size_t>(knobs.mss, agreed.mss);
    if (knobs.windowScale >= 0 && agreed.windowScale >= 0) {
      ourScale_ = knobs.windowScale;
      peerScale_ = agreed.windowScale;
    } else {
      EXPECT_LT(agreed.windowScale, 0) << "a window scale we did not offer";
    }
    state_ = State::Established;
    irs_ = s.seq;
    rcvNxt_ = rightEdge_ = s.seq + 1;
    sndUna_ = iss_ + 1;
    sndWnd_ = s.window;  // a SYN's window is never scaled
    rto_ = knobs.rto;
    rtx_->stop();
    // The handshake's ACK goes out whatever the ACK policy.
    bool acking = knobs.acking;
    knobs.acking = true;
    ackNow();
    knobs.acking = acking;
    trySend();
  }

  void onAck(const ReceivedTcp& s) {
    if (seqLT(sndMax_, s.ack)) {
      ADD_FAILURE() << "ACK " << s.ack << " beyond the last byte sent " << sndMax_;
      return;
    }
    if (seqLT(s.ack, sndUna_)) return;  // an old ACK: nothing new, window stale
    sndWnd_ = uint32_t(s.window) << peerScale_;
    if (s.ack == sndUna_) return;
    uint32_t acked = s.ack - sndUna_;
    if (finSeqKnown_ && s.ack == finSeq_ + 1) {
      // Also after a go-back that had not yet resent the FIN.
      finAcked_ = finSent_ = true;
      --acked;
    }
    sndBufHead_ += acked;
    sndUna_ = s.ack;
    if (seqLT(sndNxt_, sndUna_)) sndNxt_ = sndUna_;
    compactSendBuffer();
    rto_ = knobs.rto;
    if (sndNxt_ != sndUna_) {
      rtx_->start(rto_, [this] { onTimeout(); });
    } else {
      rtx_->stop();
    }
  }

  void onIncoming(const ReceivedTcp& s) {
    ByteSpan data = s.data;
    bool fin = s.flags & tcpflag::FIN;
    if (data.empty() && !fin) {
      // A bare ACK inside our window needs no answer; one outside it (a
      // window probe, a keep-alive) is answered with our ACK and window.
      uint32_t window = advertisedBytes();
      bool acceptable = window == 0 ? s.seq == rcvNxt_
                                    : seqLE(rcvNxt_, s.seq) && seqLT(s.seq, rcvNxt_ + window);
      if (!acceptable) ackNow();
      return;
    }
    ++stats.dataSegmentsIn;
    uint32_t seq = s.seq;
    if (peerFin_) {
      ++stats.duplicateSegments;
      return ackNow();
    }
    if (seqLT(seq, rcvNxt_)) {
      uint32_t old = rcvNxt_ - seq;
      if (old >= data.size() + (fin ? 1 : 0)) {
        ++stats.duplicateSegments;
        return ackNow();
      }
      data = data.subspan(std::min<size_t>(old, data.size()));
      seq = rcvNxt_;
    }
    if (seq != rcvNxt_) {
      ++stats.outOfOrderSegments;
      if (knobs.keepOutOfOrder) keepOutOfOrder(seq, data, fin);
      return ackNow();  // a duplicate ACK tells the sender about the gap
    }
    size_t room = windowLeft();
    if (data.size() > room) {
      if (!(room == 0 && data.size() == 1)) {
        ++stats.windowOverruns;
        ADD_FAILURE() << data.size() << " bytes sent into a window of " << room;
      }
      data = data.first(room);
      fin = false;
    }
    take(data);
    if (fin) {
      rcvNxt_ += 1;
      peerFin_ = true;
    }
    bool filledGap = !fin && takeOutOfOrder();
    if (data.empty() && !fin) return ackNow();  // a refused probe
    if (fin || filledGap || knobs.ackDelay == Duration::zero() ||
        ++segmentsSinceAck_ >= knobs.ackEvery) {
      return ackNow();
    }
    if (!ackTimer_->armed()) ackTimer_->start(knobs.ackDelay, [this] { ackNow(); });
  }

  void take(ByteSpan data) {
    if (data.empty()) return;
    rcvNxt_ += uint32_t(data.size());
    if (readingPaused_) {
      unread_.insert(unread_.end(), data.begin(), data.end());
    } else {
      deliver(data);
    }
  }

  void deliver(ByteSpan data) {
    if (data.empty()) return;
    if (onData) {
      onData(data);
    } else {
      received.insert(received.end(), data.begin(), data.end());
    }
  }

  // The window field: the free part of the receive buffer, scaled; what
  // it says in bytes.
  uint16_t advertised() const {
    size_t free = knobs.window - std::min<size_t>(unread_.size(), knobs.window);
    return uint16_t(std::min<size_t>(free, size_t(0xffff) << ourScale_) >> ourScale_);
  }
  uint32_t advertisedBytes() const { return uint32_t(advertised()) << ourScale_; }
  // What the peer may still send: up to the furthest right edge we have
  // offered, which never moves back.
  size_t windowLeft() const { return seqLT(rcvNxt_, rightEdge_) ? rightEdge_ - rcvNxt_ : 0; }

  // Segments beyond a gap are kept (within our window) until the gap is
  // filled, as every common stack does; they are keyed by their offset
  // from the initial sequence number, which orders them in streams below
  // 4 GiB.
  void keepOutOfOrder(uint32_t seq, ByteSpan data, bool fin) {
    if (seq - rcvNxt_ >= windowLeft()) return;
    Bytes& kept = outOfOrder_[seq - irs_];
    if (kept.size() < data.size()) kept.assign(data.begin(), data.end());
    if (fin) outOfOrderFin_ = seq + uint32_t(data.size());
  }

  // Takes what the kept segments now continue; true when any did.
  bool takeOutOfOrder() {
    bool took = false;
    while (!outOfOrder_.empty()) {
      auto it = outOfOrder_.begin();
      uint32_t seq = irs_ + it->first;
      if (seqLT(rcvNxt_, seq)) break;
      uint32_t skip = rcvNxt_ - seq;
      if (skip < it->second.size()) take(ByteSpan(it->second).subspan(skip));
      outOfOrder_.erase(it);
      took = true;
    }
    if (outOfOrderFin_ && *outOfOrderFin_ == rcvNxt_) {
      rcvNxt_ += 1;
      peerFin_ = true;
      outOfOrderFin_.reset();
      took = true;
    }
    return took;
  }

  // Sends what the peer's window allows, then the FIN when everything queued
  // has gone out.
  void trySend() {
    if (state_ != State::Established || sending_) return;
    sending_ = true;
    if (onWritable && !finQueued_ && unsent() < knobs.sendLowWater) onWritable(*this);
    while (unsent() > 0) {
      uint32_t inFlight = sndNxt_ - sndUna_;
      if (inFlight >= sndWnd_) break;
      size_t n = std::min({sendMss_, unsent(), size_t(sndWnd_ - inFlight)});
      sendData(n);
    }
    if (finQueued_ && !finSent_ && unsent() == 0) {
      finSent_ = finSeqKnown_ = true;
      finSeq_ = sndNxt_;
      transmit(tcpflag::FIN | tcpflag::ACK, sndNxt_, {});
      advance(1);
    }
    bool waiting = sndNxt_ != sndUna_ || (unsent() > 0 && sndWnd_ == 0);
    if (waiting && !rtx_->armed()) rtx_->start(rto_, [this] { onTimeout(); });
    sending_ = false;
  }

  void sendData(size_t n) {
    size_t offset = sndBufHead_ + (sndNxt_ - sndUna_);
    transmit(tcpflag::PSH | tcpflag::ACK, sndNxt_, ByteSpan(sndBuf_).subspan(offset, n));
    advance(uint32_t(n));
  }

  void advance(uint32_t n) {
    sndNxt_ += n;
    if (seqLT(sndMax_, sndNxt_)) sndMax_ = sndNxt_;
  }

  void onTimeout() {
    if (state_ == State::Closed) return;
    ++stats.timeouts;
    rto_ = std::min(rto_ * 2, knobs.maxRto);
    if (state_ == State::SynSent) {
      transmit(tcpflag::SYN, iss_, {});
    } else {
      // Go back to the oldest unacknowledged byte: whatever followed a lost
      // segment was thrown away by the receiver.
      sndNxt_ = sndUna_;
      if (finSent_ && !finAcked_) finSent_ = false;
      if (sndWnd_ == 0 && unsent() > 0) sendData(1);  // window probe
      trySend();
    }
    if (!rtx_->armed()) rtx_->start(rto_, [this] { onTimeout(); });
  }

  size_t dataInFlight() const {
    if (state_ != State::Established) return 0;
    size_t inFlight = sndNxt_ - sndUna_;
    if (finSent_ && !finAcked_) --inFlight;
    return inFlight;
  }

  void compactSendBuffer() {
    if (sndBufHead_ > (1u << 20) && sndBufHead_ * 2 > sndBuf_.size()) {
      sndBuf_.erase(sndBuf_.begin(), sndBuf_.begin() + ptrdiff_t(sndBufHead_));
      sndBufHead_ = 0;
    }
  }

  void close() {
    state_ = State::Closed;
    rtx_->stop();
    ackTimer_->stop();
  }

  void transmit(uint8_t flags, uint32_t seq, ByteSpan data) {
    uint32_t ack = (flags & tcpflag::ACK) ? rcvNxt_ : 0;
    bool syn = flags & tcpflag::SYN;
    uint16_t window = syn ? uint16_t(std::min<uint32_t>(knobs.window, 0xffff)) : advertised();
    uint32_t windowBytes = syn ? window : advertisedBytes();
    if (flags & tcpflag::ACK && seqLT(rightEdge_, rcvNxt_ + windowBytes)) rightEdge_ = rcvNxt_ + windowBytes;
    ++stats.segmentsOut;
    if (trace) trace(false, seq, ack, flags, window, data.size());
    uint8_t options[maxTcpSynOptionsLen];
    size_t optionsLen =
        syn && knobs.windowScale >= 0 ? writeTcpSynOptions(options, uint16_t(knobs.mss), knobs.windowScale) : 0;
    br_.handleEthernet(guestTCP(localIP_, localPort_, remoteIP_, remotePort_, seq, ack, flags, data,
                                window, ByteSpan(options, optionsLen)));
  }

  IPv4 localIP_;
  uint16_t localPort_;
  IPv4 remoteIP_;
  uint16_t remotePort_;

  State state_ = State::SynSent;
  bool reset_ = false;
  uint32_t rstSeq_ = 0;
  uint32_t rstAck_ = 0;

  // Sending side. sndBuf_ holds every byte from sndUna_ on, starting at
  // sndBufHead_.
  uint32_t iss_;
  uint32_t sndUna_;
  uint32_t sndNxt_;
  uint32_t sndMax_;
  uint32_t sndWnd_ = 0;
  // Without an MSS in the SYN-ACK, the knob's (the bridge takes segments
  // of any size up to its window, and larger ones load it harder).
  size_t sendMss_ = knobs.mss;
  int peerScale_ = 0;
  int ourScale_ = 0;
  Bytes sndBuf_;
  size_t sndBufHead_ = 0;
  bool finQueued_ = false;
  bool finSent_ = false;
  bool finAcked_ = false;
  bool finSeqKnown_ = false;
  uint32_t finSeq_ = 0;
  bool sending_ = false;
  Duration rto_;

  // Receiving side.
  uint32_t irs_ = 0;
  uint32_t rcvNxt_ = 0;
  bool peerFin_ = false;
  size_t segmentsSinceAck_ = 0;
  uint32_t rightEdge_ = 0;
  bool readingPaused_ = false;
  Bytes unread_;
  std::map<uint32_t, Bytes> outOfOrder_;
  std::optional<uint32_t> outOfOrderFin_;

  std::unique_ptr<Timer> rtx_;
  std::unique_ptr<Timer> ackTimer_;
};

}  // namespace nb::test
