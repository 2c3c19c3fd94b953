// The whole guest intake under a fuzzer: handleEthernet with every service
// and both relays behind it, on a manual clock, fake host sockets, a fake
// resolver and a fake browser link. The input is a script: besides raw
// frames it sends TCP segments numbered relative to what the gateway last
// sent (so handshakes, data, FINs and resets really reach the state
// machine), UDP datagrams, IPv4 fragments, and it plays the host's network,
// the resolver, the browser link and the passing of time.
//
// Checked after every step: each frame sent to the guest is well formed,
// every table stays within its bound, data held after a gap within its
// ranges and window, and the guest's memory budget holds what its flows
// hold, no more than the budget.
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "guest/guest.hpp"
#include "tcp/tcp_flow.hpp"
#include "tcp/tcp_flows.hpp"
#include "udp/udp_flows.hpp"
#include "fuzz/fuzz_input.hpp"
#include "fuzz/intake_script.hpp"
#include "packet/reassembly.hpp"
#include "services/dns_relay.hpp"
#include "support/capture_log.hpp"
#include "support/fake_host_network.hpp"
#include "support/fake_link.hpp"
#include "support/fake_resolver.hpp"
#include "support/frame_check.hpp"
#include "support/guest_frames.hpp"
#include "support/manual_clock.hpp"

namespace {

using namespace nb;
using namespace nb::test;

using namespace nb::fuzz;

constexpr size_t flowCount = 8;
constexpr IPv4 remotes[4] = {{192, 0, 2, 1}, {192, 0, 2, 2}, gatewayIP, broadcastIP};
constexpr size_t maxFrame = 4096;
constexpr size_t maxSteps = 4096;
// The small memory budget of ToggleMemoryBudget (bytes): a few chunks of
// either format.
constexpr size_t smallBudget = 160 * 1024;
// The small rates of ToggleRate.
constexpr RateLimits smallRate{minGuestRate, minGuestRate, 4};

struct Flow {
  IPv4 remote;
  uint16_t guestPort;
  uint16_t remotePort;
  uint32_t guestNext = 0;   // next sequence number of ours
  uint32_t bridgeNext = 0;  // end of what the gateway has sent
  uint32_t bridgeAck = 0;   // what the gateway expects next
};

class Harness {
 public:
  Harness() {
    br.attachLink(&link);
    for (size_t i = 0; i < flowCount; ++i) {
      flows[i].remote = remotes[i % 4];
      flows[i].guestPort = uint16_t(40000 + i);
      flows[i].remotePort = uint16_t(80 + i / 4);
    }
  }
  ~Harness() {
    br.attachLink(nullptr);
    if (std::getenv("INTAKE_TRACE")) trace();
  }

  void step(fuzz::Input& in) {
    switch (in.u8() % IntakeOpCount) {
      case RawFrame: return rawFrame(in);
      case GuestSegment: return tcpSegment(in);
      case UdpDatagram: return udpDatagram(in);
      case Fragment: return fragment(in);
      case Advance: return advance(in);
      case HostStreamEvent: return hostStream(in);
      case HostSocketEvent: return hostSocket(in);
      case Resolve: return resolve(in);
      case LinkEvent: return linkEvent(in);
    }
  }

  // Runs what the step made ready, then checks what came out.
  void settle() {
    for (int i = 0; i < 64 && io.poll() > 0; ++i) io.restart();
    io.restart();
    for (const Bytes& f : link.frames) observe(f);
    link.frames.clear();
    FUZZ_CHECK(br.tcpFlows().dialling() <= tcplimit::maxDialling);
    FUZZ_CHECK(br.tcpFlows().size() <= tcplimit::maxFlows);
    FUZZ_CHECK(br.udpFlows().size() <= maxUdpFlows);
    FUZZ_CHECK(br.reassembler().inProgress() <= Reassembler::maxDatagrams);
    FUZZ_CHECK(br.dnsRelay().pendingLookups() <= dnsMaxPendingLookups);
    size_t tracked = 0, memory = 0;
    for (const Flow& f : flows) {
      auto flow = br.tcpFlows().find({leaseIP, f.guestPort, f.remote, f.remotePort});
      if (!flow) continue;
      ++tracked;
      memory += flow->bufferMemory();
      FUZZ_CHECK(flow->heldRanges() <= tcplimit::maxHeldRanges);
      FUZZ_CHECK(flow->heldAfterGap() <= flow->tuning().windowLimit);
      FUZZ_CHECK(flow->waitingForHost() <= flow->tuning().hostWriteBuffer);
      // A host read is offered only the room left under the bound.
      if (flow->heldForGuest() > flow->tuning().guestSendBuffer) {
        std::fprintf(stderr, "flow from port %d holds %zu bytes for the guest\n", f.guestPort,
                     flow->heldForGuest());
        __builtin_trap();
      }
    }
    // Raw frames may open flows of their own: then the budget holds more.
    FUZZ_CHECK(tracked == br.tcpFlows().size() ? br.memory.held() == memory
                                                : br.memory.held() >= memory);
    FUZZ_CHECK(br.memory.held() <= std::max(br.memory.limit(), heldWhenLowered_));
  }

 private:
  void rawFrame(fuzz::Input& in) {
    size_t len = in.u16() % (maxFrame + 1);
    ByteSpan frame = in.bytes(len);
    br.handleEthernet(frame);
  }

  Flow& pickFlow(fuzz::Input& in) { return flows[in.u8() % flowCount]; }

  static Bytes filler(fuzz::Input& in, size_t maxLen) {
    size_t len = in.u16() % (maxLen + 1);
    uint8_t fill = in.u8();
    Bytes data(len, fill);
    // Real bytes from the input at the front, for the services that read
    // them.
    ByteSpan head = in.bytes(std::min<size_t>(len, in.u16()));
    std::copy(head.begin(), head.end(), data.begin());
    return data;
  }

  void tcpSegment(fuzz::Input& in) {
    Flow& f = pickFlow(in);
    uint8_t flags = in.u8();
    uint8_t mode = in.u8();
    int8_t delta = int8_t(in.u8());
    uint32_t seq;
    switch (mode & 3) {
      case 0: seq = f.guestNext; break;
      case 1: seq = f.bridgeAck; break;
      case 2: seq = f.guestNext + uint32_t(int32_t(delta)); break;
      default: seq = in.u32(); break;
    }
    uint32_t ack;
    switch ((mode >> 2) & 3) {
      case 0: ack = f.bridgeNext; break;
      case 1: ack = f.bridgeNext - uint32_t(uint8_t(delta)); break;
      case 2: ack = f.bridgeNext + uint32_t(int32_t(delta)); break;
      default: ack = in.u32(); break;
    }
    uint16_t window = (mode & 0x10) ? in.u16() : 65535;
    Bytes data = (mode & 0x20) ? filler(in, maxFrame - 54) : Bytes{};
    if ((flags & tcpflag::SYN) && (mode & seg::isn)) {
      seq = in.u32();
      f.guestNext = seq;
    }
    uint8_t options[maxTcpSynOptionsLen];
    size_t optionsLen = 0;
    if (mode & seg::options) {
      uint16_t mss = in.u16();
      uint8_t scale = in.u8();
      optionsLen = writeTcpSynOptions(options, mss, scale);
    }
    Bytes frame = guestTCP(leaseIP, f.guestPort, f.remote, f.remotePort, seq, ack, flags, data,
                           window, ByteSpan(options, optionsLen));
    if (seq == f.guestNext) {
      f.guestNext += uint32_t(data.size()) + ((flags & tcpflag::SYN) ? 1 : 0) +
                     ((flags & tcpflag::FIN) ? 1 : 0);
    }
    br.handleEthernet(frame);
  }

  void udpDatagram(fuzz::Input& in) {
    Flow& f = pickFlow(in);
    uint8_t kind = in.u8();
    Bytes data = filler(in, maxFrame - 42);
    switch (kind % 4) {
      case 0:
        br.handleEthernet(guestUDP(zeroIP, 68, broadcastIP, 67, data));
        break;
      case 1:
        br.handleEthernet(guestUDP(leaseIP, f.guestPort, f.remote, 53, data));
        break;
      default:
        br.handleEthernet(guestUDP(leaseIP, f.guestPort, f.remote, f.remotePort, data));
        break;
    }
  }

  void fragment(fuzz::Input& in) {
    Flow& f = pickFlow(in);
    uint16_t id = in.u8();
    uint16_t flagsAndOffset = in.u16();
    uint8_t proto = std::array<uint8_t, 4>{protoUDP, protoTCP, protoICMP, 99}[in.u8() % 4];
    Bytes payload = filler(in, maxFrame - 34);
    br.handleEthernet(guestIPv4(leaseIP, f.remote, proto, payload, id, flagsAndOffset));
  }

  void advance(fuzz::Input& in) {
    uint8_t v = in.u8();
    Duration d = v < 200 ? Duration(std::chrono::milliseconds(10 * v))
                         : Duration(std::chrono::seconds(5 * (v - 199)));
    clock.advance(d);
  }

  // Arguments are read before anything is looked up, so that a script
  // stays in step whether or not the connection or socket exists.
  void hostStream(fuzz::Input& in) {
    uint8_t which = in.u8();
    uint8_t action = in.u8() % 9;
    Bytes data = action == Deliver ? filler(in, 16 * 1024) : Bytes{};
    uint16_t most = action == ReleaseWrite ? in.u16() : 0;
    if (action == AutoAccept) net.autoAccept = !net.autoAccept;
    if (net.connections.empty()) return;
    FakeConnection& c = *net.connections[which % net.connections.size()];
    switch (action) {
      case Accept: c.accept(); break;
      case Refuse: c.refuse(); break;
      case Deliver: c.deliver(data); break;
      case EndStream: c.endStream(); break;
      case ResetRead: c.failRead(boost::asio::error::connection_reset); break;
      case ReleaseWrite: c.releaseWrite(most); break;
      case FailWrite: c.failWrite(); break;
      case HoldWrites: c.holdWrites = !c.holdWrites; break;
    }
  }

  void hostSocket(fuzz::Input& in) {
    uint8_t which = in.u8();
    uint8_t action = in.u8();
    bool fail = action % 4 == 3;
    bool noIPv4Source = action % 4 == 2;
    std::optional<uint16_t> fromPort;
    size_t len = 0;
    uint8_t fill = 0;
    if (!fail) {
      if (action & 0x10) fromPort = in.u16();
      // Up to the largest datagram, so replies that need fragments (and
      // those too large even for that) are made too.
      len = in.u8() < 16 ? in.u16() : in.u16() % 2048;
      fill = in.u8();
    }
    if (net.sockets.empty()) return;
    FakeUdpSocket& s = *net.sockets[which % net.sockets.size()];
    if (fail) return s.fail();
    Bytes data(len, fill);
    s.deliver(data, noIPv4Source ? IPv4{} : s.ip, fromPort.value_or(s.port));
  }

  void resolve(fuzz::Input& in) {
    uint8_t outcome = in.u8();
    if (resolver.waiting.empty()) return;
    std::string name = resolver.waiting.front().name;
    switch (outcome % 4) {
      case 0:
        resolver.answer(name, FakeResolver::found({"192.0.2.7", "::ffff:192.0.2.8", "2001:db8::1",
                                                   "192.0.2.9", "192.0.2.10", "192.0.2.11"}));
        break;
      case 1: resolver.answer(name, FakeResolver::found({})); break;
      case 2: resolver.answer(name, FakeResolver::notFound()); break;
      case 3: resolver.answer(name, FakeResolver::failed()); break;
    }
  }

  void linkEvent(fuzz::Input& in) {
    switch (in.u8() % LinkActionCount) {
      case Congest: link.congestedFlag = true; break;
      case Drain:
        link.congestedFlag = false;
        br.linkDrained();
        break;
      case ToggleFull: link.full = !link.full; break;
      case Detach: br.attachLink(nullptr); break;
      case Attach: br.attachLink(&link); break;
      case ToggleResolverRefusal: resolver.refuse = !resolver.refuse; break;
      case ToggleTcpOptions: br.tcpOptions = !br.tcpOptions; break;
      case ToggleMemoryBudget:
        // What is held already stays, above a budget lowered under it.
        heldWhenLowered_ = br.memory.held();
        br.memory.join(nullptr, br.memory.limit() == SIZE_MAX ? smallBudget : SIZE_MAX);
        break;
      case ToggleRate:
        br.rate.set(br.rate.limits() == RateLimits{} ? smallRate : RateLimits{});
        break;
      case BatchBegin:
        if (batches_ < 4) {
          ++batches_;
          br.beginBatch();
        }
        break;
      case BatchEnd: endBatch(); break;
    }
  }

  void endBatch() {
    if (batches_ == 0) return;
    --batches_;
    br.endBatch();
  }

 public:
  // A read from the browser always ends its batch.
  void finish() {
    while (batches_ > 0) endBatch();
    settle();
  }

 private:
  // What a script did, for reading a finding or checking a seed:
  // INTAKE_TRACE=1 intake_fuzz <file>.
  void trace() {
    for (const auto& l : log.lines) std::fprintf(stderr, "log: %s\n", l.c_str());
    for (size_t d = 0; d < size_t(Drop::Count); ++d) {
      if (br.drops[Drop(d)]) {
        std::fprintf(stderr, "drop %s: %llu\n", std::string(dropName(Drop(d))).c_str(),
                     (unsigned long long)br.drops[Drop(d)]);
      }
    }
    for (auto& c : net.connections) {
      std::fprintf(stderr, "connection %s:%d connected=%d wrote %zu bytes%s\n",
                   ipText(c->ip).c_str(), c->port, c->connected, c->written.size(),
                   c->sendShutdown ? ", send side shut" : "");
    }
    for (auto& s : net.sockets) {
      std::fprintf(stderr, "socket %s:%d sent %zu datagrams\n", ipText(s->ip).c_str(), s->port,
                   s->sent.size());
    }
    std::fprintf(stderr, "frames to the guest: %zu\n", framesSeen_);
  }

  // Checks a frame sent to the guest and follows the numbering of TCP
  // segments on the flows the script drives.
  void observe(const Bytes& frame) {
    ++framesSeen_;
    if (auto fault = frameFault(frame)) {
      std::fprintf(stderr, "bad frame to the guest: %s\n", fault->c_str());
      __builtin_trap();
    }
    Reader r(frame);
    if (*r.u16(12) != etherTypeIPv4 || frame[23] != protoTCP) return;
    if (be16(&frame[20]) & 0x3fff) return;
    size_t total = be16(&frame[16]);
    uint16_t dstPort = be16(&frame[36]);
    for (Flow& f : flows) {
      if (f.guestPort != dstPort) continue;
      uint32_t seq = be32(&frame[38]);
      uint32_t ack = be32(&frame[42]);
      uint8_t flags = frame[47];
      uint32_t len = uint32_t(total - 40) + ((flags & tcpflag::SYN) ? 1 : 0) +
                     ((flags & tcpflag::FIN) ? 1 : 0);
      if (flags & tcpflag::SYN) f.bridgeNext = seq;
      if (int32_t(seq + len - f.bridgeNext) > 0) f.bridgeNext = seq + len;
      if (flags & tcpflag::ACK) f.bridgeAck = ack;
    }
  }

  boost::asio::io_context io;
  ManualClock clock;
  FakeHostNetwork net{io};
  FakeResolver resolver;
  CaptureLog log;
  FakeLink link;
  Flow flows[flowCount];
  size_t framesSeen_ = 0;
  int batches_ = 0;  // open batches
  size_t heldWhenLowered_ = 0;
  Guest br{io, clock, net, resolver, log};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nb::fuzz::Input in(data, size);
  Harness h;
  for (size_t i = 0; i < maxSteps && !in.empty(); ++i) {
    h.step(in);
    h.settle();
  }
  h.finish();
  return 0;
}
