// The one way a protocol of a guest reaches its guest and what it shares.
//
// Frames out: every frame towards the guest is built in place in the
// current browser connection's queue through sendFrame(), or dropped while
// no browser is connected; sendIP(), sendUDP() and sendFragments() number
// and cut IPv4 packets on the way. The port knows the link's congestion and
// resumes producers that wait for it, brackets the frames of one read into
// a batch, records every frame in the capture, and knows the guest's card.
//
// Shared handles: the loop, the clock, the host network, the resolver and
// the log (shared by all guests), and the guest's own drop counters, log
// limiter, destination rules, switches, budgets, memory and rates.
//
// The guest owns the port together with the parts that speak through it
// (the services and the relays), which see only the port. It is only ever
// touched from the loop's thread, so nothing in it is locked.
#pragma once

#include <functional>
#include <vector>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "config/destination_rules.hpp"
#include "packet/addressing.hpp"
#include "packet/drops.hpp"
#include "port/guest_budget.hpp"
#include "port/guest_link.hpp"
#include "port/guest_mac_probe.hpp"
#include "port/guest_memory.hpp"
#include "port/guest_rate.hpp"
#include "port/link_counters.hpp"
#include "port/log_limiter.hpp"

namespace boost::asio {
class io_context;
}

namespace nb {

class HostNetwork;
class Resolver;
class PacketCapture;

class GuestPort {
 public:
  GuestPort(boost::asio::io_context& io, Clock& clock, HostNetwork& net, Resolver& resolver,
            Log& log);
  virtual ~GuestPort() = default;
  GuestPort(const GuestPort&) = delete;
  GuestPort& operator=(const GuestPort&) = delete;

  // --- Browser link -------------------------------------------------------
  // Makes `link` the current browser connection (nullptr: none). Producers
  // waiting for the link are resumed.
  void attachLink(GuestLink* link);
  // When the last browser went away; the guest's start while it never had one.
  TimePoint linkLostAt() const { return linkLostAt_; }
  GuestLink* link() const { return link_; }

  // Builds one frame of at most `maxLen` bytes in place with
  // `build(MutableByteSpan) -> size_t` and queues it for the guest. Nothing
  // is built while no browser is connected.
  // False when the frame could not be queued.
  template <class Build>
  bool sendFrame(size_t maxLen, Build&& build) {
    if (!link_) return false;
    MutableByteSpan room = link_->reserveFrame(maxLen);
    if (room.empty()) {
      drops.count(Drop::LinkQueueFull);
      return false;
    }
    size_t len = build(room);
    ++traffic.framesToGuest;
    traffic.bytesToGuest += len;
    // Before the commit, which may move the bytes.
    if (capture_) capture(room.first(len));
    link_->commitFrame(len);
    return true;
  }
  // Queues a copy of a finished frame.
  void sendEthernet(ByteSpan frame);

  // True while the browser's queue is above its high-water mark.
  bool linkCongested() const { return link_ && link_->congested(); }
  // Runs `resume` once, when the link drains or changes.
  void whenLinkReady(std::function<void()> resume);
  // Called by the link when its queue falls below the low-water mark.
  void linkDrained();

  // --- Capture ------------------------------------------------------------
  // Every frame from the guest and every frame queued for it is recorded
  // in `capture` from now on (nullptr: none).
  void setCapture(PacketCapture* capture) { capture_ = capture; }
  // A message refused for its size before it was read whole: what has
  // arrived of it, and the length it announced.
  void captureRefused(ByteSpan arrived, size_t announcedLen);

  // --- Batches ------------------------------------------------------------
  // The link brackets the frames of one read with these. Inside the
  // bracket a flow that took data in order only notes that it owes an
  // acknowledgment; endBatch() sends one per such flow, so a burst of
  // guest segments costs the guest one ACK to process instead of one each.
  // Outside a bracket every acknowledgment goes out at once.
  void beginBatch() { ++batchDepth_; }
  void endBatch();
  bool inBatch() const { return batchDepth_ > 0; }

  // --- IPv4 to the guest --------------------------------------------------
  // An IPv4 packet with the next identification, wrapped and sent; in
  // fragments when its frame would be longer than `maxFrameLen`.
  void sendIP(const MAC& dstMAC, const IPv4& src, const IPv4& dst, uint8_t proto, ByteSpan payload,
              size_t maxFrameLen = linkFrameLen);
  // An ICMP message to the guest (an echo reply from beyond, an error).
  void sendIcmp(const MAC& mac, const IPv4& from, const IPv4& to, ByteSpan message);
  // One UDP datagram to the guest; split into IPv4 fragments in frames of
  // at most `maxFrameLen` bytes when its frame would be longer.
  void sendUDP(const MAC& dstMAC, const IPv4& src, const IPv4& dst, uint16_t srcPort,
               uint16_t dstPort, ByteSpan data, size_t maxFrameLen = linkFrameLen);
  // The IPv4 payload `head`‖`body` in fragments of identification `id`,
  // each frame at most `maxFrameLen` bytes; none when the link cannot
  // take them all.
  void sendFragments(const MAC& dstMAC, const IPv4& src, const IPv4& dst, uint8_t proto,
                     uint16_t id, ByteSpan head, ByteSpan body, size_t maxFrameLen);

  // --- The guest's card ---------------------------------------------------
  // The source MAC of the guest's most recent frame; nothing before the
  // guest has sent any.
  const MAC* guestMAC() const { return guestMACKnown_ ? &guestMAC_ : nullptr; }
  // Asks the guest for its MAC by ARP (at most once a second); `found`,
  // when given, runs once the guest has answered.
  void findGuestMAC(std::function<void()> found);
  // True while a request of findGuestMAC() waits for the guest's reply.
  bool askingGuestMAC() const { return macProbe_.asking(); }
  // The guest has answered the request: whoever waits goes on.
  void guestMACAnswered() { macProbe_.answered(); }

  // --- Shared handles -----------------------------------------------------
  boost::asio::io_context& io;
  Clock& clock;
  HostNetwork& net;
  Resolver& resolver;
  Log& log;
  DropCounters drops;
  // Checked before a guest flow gets a host socket; empty: every
  // destination is allowed.
  DestinationRules destinationRules;
  // With -tcp-options, TCP flows agree MSS and window scaling with the
  // guest; without, every segment has the fixed format.
  bool tcpOptions = false;
  // With -ping, echo requests beyond the gateway are relayed
  // (icmp_echo_relay.hpp); without, only the gateway answers.
  bool ping = false;
  // With -udp-errors, UDP flows count the gateway as a hop and pass on the
  // ICMP errors the host receives for them (udp_flows.hpp).
  bool udpErrors = false;
  // With -dns-all, DNS answers every question as the host's name servers
  // do, over UDP and TCP (dns_relay.hpp); without, only addresses.
  bool dnsAll = false;
  // With -connect-first, a guest's SYN is answered only once the host's
  // connection is made, and a failed one as the host failed it
  // (tcp_flow.hpp).
  bool connectFirst = false;
  GuestBudget budget;
  // Host sockets the guest's own flows (and echo sockets) hold now, and
  // the flows of forwarded ports (each a host client's socket, or a UDP
  // client): the guest's tables know them.
  virtual size_t hostSockets() const = 0;
  virtual size_t forwardedFlows() const = 0;
  // What the buffers of the guest's own flows may hold, and of the flows
  // of forwarded ports (Guests joins both to the gateway's pool).
  GuestMemory memory{io};
  GuestMemory forwardedMemory{io};
  // How fast the guest's own flows may go, and the flows of forwarded
  // ports, each as -guest-rate and -guest-flow-rate say (Guests sets both).
  GuestRate rate{clock};
  GuestRate forwardedRate{clock};
  LinkCounters traffic;
  // For log lines a guest could otherwise repeat without bound.
  LogLimiter& logLimiter() { return limitLog_; }
  const LogLimiter& logLimiter() const { return limitLog_; }

 protected:
  // A frame from the guest, as it arrived: counted and captured.
  void noteFromGuest(ByteSpan frame);
  // The source of a frame with a whole Ethernet header: the guest's card
  // from now on (connections we open towards the guest are addressed to
  // the card that spoke last).
  void noteGuestCard(ByteSpan frame);
  // The end of the outermost batch: the acknowledgments it held back go out.
  virtual void finishBatch() = 0;

 private:
  uint16_t takeIPID() { return ipID_++; }
  // One line a second per kind when a bound refuses work.
  void reportLimit(Drop why);
  void capture(ByteSpan frame);

  LogLimiter limitLog_{clock};
  GuestMacProbe macProbe_{clock};
  GuestLink* link_ = nullptr;
  PacketCapture* capture_ = nullptr;
  std::vector<std::function<void()>> linkWaiters_;
  uint16_t ipID_ = 1;
  TimePoint linkLostAt_;
  MAC guestMAC_{};
  bool guestMACKnown_ = false;
  int batchDepth_ = 0;
};

}  // namespace nb
