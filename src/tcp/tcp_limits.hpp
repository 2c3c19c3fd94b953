// Every limit and timeout of the TCP relay, in one place, with its unit.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "base/clock.hpp"
#include "port/guest_memory.hpp"
#include "config/rate_limits.hpp"

namespace nb::tcplimit {

// --- Sequence numbers -------------------------------------------------------
// Our initial sequence number of the first flow since start, and the step
// between the initial numbers of consecutive flows.
inline constexpr uint32_t firstSeq = 0x41000000;
inline constexpr uint32_t seqStep = 0x10000;

// --- Segments ---------------------------------------------------------------
// These are the fixed format's; with -tcp-options see `agreed` below.
// Largest payload of one segment to the guest (bytes); a data frame is then
// at most 1254 bytes, well inside the guest's 1500-byte link.
inline constexpr size_t maxSegment = 1200;
// Largest window we advertise (bytes), unscaled.
inline constexpr uint16_t maxWindow = 8192;

// --- Buffers ----------------------------------------------------------------
// Guest data accepted but not yet written to the host (bytes). Guest data
// that does not fit is neither taken nor acknowledged.
inline constexpr size_t hostWriteBuffer = 256 * 1024;
// Host data read but not yet acknowledged by the guest (bytes). The host is
// not read while this much is held.
inline constexpr size_t guestSendBuffer = 128 * 1024;
// Unit in which both buffers are allocated (bytes). An idle flow holds no
// chunk: the host socket is only read once it has data.
inline constexpr size_t bufferChunk = 8 * 1024;
// Host bytes taken by one read (one system call into several chunks); the
// room left in guestSendBuffer bounds it too, exactly.
inline constexpr size_t hostReadBurst = 64 * 1024;
// Room in guestSendBuffer below which the host is not read (bytes). Each
// acknowledgment frees only a few segments; waiting for a whole burst of
// room makes every host read a full one, half the system calls of waiting
// for half as much. What stays buffered when the read comes, at least the
// largest window a guest without window scaling offers, keeps the guest
// busy: the read is made in the turn that handles the acknowledgment.
inline constexpr size_t hostReadMinRoom = hostReadBurst;
static_assert(guestSendBuffer - hostReadMinRoom > 65535);
// Disjoint ranges of guest data held after a gap, at most (their bytes
// are bounded by the window). A lossy path leaves a few holes a window;
// a guest that scatters single bytes past a gap reaches this at once, and
// every later segment costs a binary search among these few.
inline constexpr size_t maxHeldRanges = 64;

// --- With -tcp-options -----------------------------------------------------
// A flow that agrees options with its guest (tcp_tuning.hpp) takes bigger
// buffers, so that one flow can fill a fast guest's link. They are held
// only while bytes are in them: an idle flow costs what it costs without.
namespace agreed {
// Largest payload of one segment to the guest: the link MTU less the IPv4
// and TCP headers, and never more than the guest's MSS.
inline constexpr size_t maxSegment = 1460;
// A guest MSS below this is taken as this, as kernels do: a few bytes a
// frame would multiply the frames a download costs without bound.
inline constexpr size_t minSegment = 64;
// A guest that states no MSS gets the RFC 9293 default.
inline constexpr size_t defaultSegment = 536;
// Our window: the free part of this, scaled.
inline constexpr size_t hostWriteBuffer = 1024 * 1024;
// The most held for the guest; a flow holds only what its guest's window
// and its congestion window let fly, plus one read (sendBufferLimit()).
// 1 MiB held 30 % less for 200 busy guests but slowed one fast guest's
// download by a quarter (bench/RESULTS.md, run 10).
inline constexpr size_t guestSendBuffer = 2 * 1024 * 1024;
inline constexpr size_t bufferChunk = 64 * 1024;
inline constexpr size_t hostReadBurst = 256 * 1024;
// As without options: every host read a whole burst.
inline constexpr size_t hostReadMinRoom = hostReadBurst;
}  // namespace agreed
// A flow that waited for its guest's rate or memory budget is resumed only
// once they have room for what it takes at once: two full segments, a
// buffer chunk.
static_assert(rateResumeLeast == 2 * agreed::maxSegment);
static_assert(memoryResumeLeast == agreed::bufferChunk);
// Spans one host read may fill, whichever buffers a flow has.
inline constexpr size_t hostReadSpans =
    std::max(hostReadBurst / bufferChunk, agreed::hostReadBurst / agreed::bufferChunk) + 1;

// --- Timers -----------------------------------------------------------------
// Time a host connection may take to be established.
inline constexpr Duration dialLimit = 10s;
// Time the guest may take to answer the SYN of a forwarded connection.
inline constexpr Duration guestAnswerLimit = 10s;
// A flow whose guest has sent nothing for longer than this ends at the
// next idle tick; -tcp-idle sets another time.
inline constexpr Duration idleLimit = 120s;
inline constexpr Duration idleTick = 10s;
// A flow whose guest has acknowledged nothing for longer than this, while
// data of ours was in flight or waited behind its closed window, is reset
// at the next idle tick. Zero-window probes and duplicate ACKs never count
// as expiries (a guest that answers them is alive), so without this a
// guest could hold a flow's buffers for ever. Longer than the expiries
// take to reset a guest that answers nothing (about three minutes at
// most), so that a reader paused for a while keeps its connection.
inline constexpr Duration guestStallLimit = 300s;
// How long a flow whose FIN went first stays in TIME-WAIT after the
// guest's FIN, to acknowledge that FIN again should our ACK be lost. Our
// initial sequence numbers do not repeat within minutes, so a few seconds
// cover the guest's retransmissions without the RFC's 2 MSL.
inline constexpr Duration timeWait = 5s;
// Retransmission timeout: initial value before any round-trip sample,
// floor and ceiling (RFC 6298 with a lower floor: the guest sits on a
// local link).
inline constexpr Duration initialRto = 1s;
inline constexpr Duration minRto = 200ms;
inline constexpr Duration maxRto = 60s;
// Expiries of the retransmission timer without any progress after which
// the flow is reset.
inline constexpr int maxExpiries = 8;
// Duplicate acknowledgments that trigger a fast retransmission.
inline constexpr int dupAckThreshold = 3;

// --- Congestion window (bytes) ----------------------------------------------
// The guest's emulated card drops frames when its small receive ring is
// full; starting with a whole window would overrun it after every loss.
inline constexpr uint32_t initialCwndSegments = 10;
inline constexpr uint32_t minSsthreshSegments = 2;

// --- Table ------------------------------------------------------------------
// Flows whose host connection is still being established; a SYN beyond
// this is refused at once with RST-ACK.
inline constexpr size_t maxDialling = 4096;
// Flows in the table; a SYN beyond this is refused at once with RST-ACK.
inline constexpr size_t maxFlows = 65536;

}  // namespace nb::tcplimit
