#include "guest/workloads.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "guest/frame_dropper.hpp"
#include "guest/guest_tcp.hpp"
#include "guest/loopback_servers.hpp"
#include "guest/proc_stats.hpp"
#include "guest/stream_receiver.hpp"
#include "support/sha256.hpp"

namespace nbguest {

using namespace std::chrono_literals;
using nb::ByteSpan;
namespace flag = nb::tcpflag;

namespace {

constexpr nb::IPv4 loopbackIP{127, 0, 0, 1};
// Guest port ranges of the workloads, apart so that no flow of one
// workload meets a flow of another.
constexpr uint16_t synPortBase = 10000;
constexpr uint16_t tcpIdlePortBase = 20000;
constexpr uint16_t udpRoundTripPort = 30000;
constexpr uint16_t udpPortBase = 40000;
constexpr uint16_t echoPortBase = 50000;
constexpr uint16_t downloadPort = 60001;
constexpr uint16_t uploadPort = 60002;
constexpr uint16_t verifiedPort = 60003;
constexpr uint32_t guestISN = 1000;
// Message size of the UDP and TCP round trips.
constexpr size_t roundTripLen = 64;
// Pings of the gateway: apart by this, with this much payload (ping's own).
constexpr auto pingInterval = 10ms;
constexpr size_t pingDataLen = 56;
// A UDP answer later than this counts as lost and the next request goes out.
constexpr auto udpAnswerTimeout = 200ms;
// Most round trips of one latency workload, whatever its time.
constexpr int maxRoundTrips = 10'000'000;
// Flows opened per round trip in the memory workloads: well below the
// gateway's limit of connections being dialled at once.
constexpr int openBatch = 500;
// A fast guest acknowledges at least every this many segments, and at the
// end of every burst it has read.
constexpr int ackEverySegments = 8;
// Longest wait for any one answer of the gateway before a workload gives up.
constexpr auto answerTimeout = 5s;
// Silence after which the uploading guest resends from its oldest
// unacknowledged byte.
constexpr auto uploadRetransmit = 200ms;
// Silence after which datagrams without an echo are sent again, and how
// many times.
constexpr auto udpSilence = 500ms;
constexpr int udpAttempts = 4;
// Time the gateway and the kernel get to settle before memory is read.
constexpr auto settle = 500ms;

bool seqBefore(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void queueSegment(WsWire& wire, const GuestSegment& s, ByteSpan data = {}) {
  nb::MutableByteSpan room = wire.reserve(nb::tcpFrameLen(data.size()));
  wire.commit(writeGuestTcp(room, s, data));
}

// Receives until `done()` holds; false after `answerTimeout` without any
// frame, or when the connection fails.
template <class Handler, class Done>
bool receiveUntil(WsWire& wire, Handler&& onFrame, Done&& done,
                  Clock::duration limit = answerTimeout) {
  auto lastFrame = Clock::now();
  while (!done()) {
    int n = wire.receive(100ms, onFrame);
    if (n < 0) return false;
    if (n > 0) lastFrame = Clock::now();
    if (Clock::now() - lastFrame > limit) return false;
  }
  return true;
}

// Sends what is queued and waits for the first frame that `answers`: the
// time from the send to that frame, or nothing when the wire failed or
// `limit` passed without a frame.
template <class Answers>
std::optional<Clock::duration> roundTrip(WsWire& wire, Answers&& answers,
                                         Clock::duration limit = answerTimeout) {
  auto sentAt = Clock::now();
  if (!wire.flush()) return std::nullopt;
  std::optional<Clock::time_point> at;
  auto onFrame = [&](ByteSpan f) {
    if (!at && answers(f)) at = Clock::now();
  };
  if (!receiveUntil(wire, onFrame, [&] { return at.has_value(); }, limit)) return std::nullopt;
  return *at - sentAt;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
  return v[i];
}

void queueSyn(WsWire& wire, const GuestSegment& s, bool options) {
  if (!options) return queueSegment(wire, s);
  nb::MutableByteSpan room = wire.reserve(synWithOptionsLen);
  wire.commit(writeGuestSynWithOptions(room, s));
}

// A connection from the guest's side; the handshake opens it.
struct Connection {
  uint16_t port;
  uint16_t serverPort;
  uint32_t iss = guestISN;
  uint32_t sndNxt = iss + 1;
  uint32_t rcvNxt = 0;
  uint32_t window = 0;  // the gateway's, in bytes
  // What the handshake agreed: the size of our segments, the shifts of
  // the gateway's window field and of ours, and the window we offer.
  size_t sendMSS = guestMSS;
  uint8_t peerShift = 0;
  uint8_t ownShift = 0;
  uint32_t rcvWindow = guestWindow;

  GuestSegment seg(uint8_t flags) const {
    return {loopbackIP, port, serverPort, sndNxt, rcvNxt, flags, uint16_t(rcvWindow >> ownShift)};
  }
  uint32_t peerWindow(const SeenSegment& s) const { return uint32_t(s.window) << peerShift; }
};

bool handshake(WsWire& wire, Connection& c, bool options) {
  c.sndNxt = c.iss + 1;
  queueSyn(wire, {loopbackIP, c.port, c.serverPort, c.iss, 0, flag::SYN}, options);
  if (!wire.flush()) return false;
  bool open = false;
  bool ok = receiveUntil(
      wire,
      [&](ByteSpan f) {
        auto s = readTcp(f);
        if (!s || s->guestPort != c.port) return;
        if ((s->flags & (flag::SYN | flag::ACK)) == (flag::SYN | flag::ACK)) {
          c.rcvNxt = s->seq + 1;
          c.window = s->window;  // never scaled in a SYN
          if (options) {
            const nb::TcpSynOptions& o = s->options;
            c.sendMSS = o.mss ? std::min<size_t>(o.mss, guestMSS) : defaultMSS;
            if (o.windowScale >= 0) {
              c.peerShift = uint8_t(std::min<int>(o.windowScale, nb::tcpoption::maxWindowScale));
              c.ownShift = guestWindowShift;
              c.rcvWindow = guestScaledWindow;
            }
          }
          open = true;
        }
      },
      [&] { return open; });
  if (!ok) return false;
  queueSegment(wire, c.seg(flag::ACK));
  return wire.flush();
}

// Sends our FIN and waits until it is acknowledged.
bool closeConnection(WsWire& wire, Connection& c) {
  queueSegment(wire, c.seg(flag::FIN | flag::ACK));
  if (!wire.flush()) return false;
  uint32_t finEnd = c.sndNxt + 1;
  bool acked = false;
  return receiveUntil(
      wire,
      [&](ByteSpan f) {
        auto s = readTcp(f);
        if (s && s->guestPort == c.port && (s->flags & flag::ACK) && !seqBefore(s->ack, finEnd))
          acked = true;
      },
      [&] { return acked; });
}

// Reads the connection's stream to its FIN, acknowledging as a fast guest
// does, and hands it in order to `deliver`; `got` counts the bytes, and
// `dropper` drops frames on arrival. False when it stalls or the wire
// fails.
bool receiveStream(WsWire& wire, Connection& c, FrameDropper& dropper,
                   const StreamReceiver::Deliver& deliver, uint64_t& got) {
  StreamReceiver rx(c.rcvNxt, c.rcvWindow, deliver);
  int unacked = 0;
  auto onFrame = [&](ByteSpan f) {
    if (dropper.drop()) return;
    auto s = readTcp(f);
    if (!s || s->guestPort != c.port) return;
    bool now = rx.take(s->seq, s->data, s->flags & flag::FIN);
    c.rcvNxt = rx.rcvNxt();
    if (now || (!s->data.empty() && ++unacked >= ackEverySegments)) {
      queueSegment(wire, c.seg(flag::ACK));
      unacked = 0;
    }
  };
  auto lastFrame = Clock::now();
  while (!rx.finished()) {
    int n = wire.receive(100ms, onFrame);
    if (n < 0) return false;
    if (n > 0) lastFrame = Clock::now();
    if (Clock::now() - lastFrame > answerTimeout) {
      std::fprintf(stderr, "download stalled after %llu bytes\n",
                   (unsigned long long)rx.delivered());
      return false;
    }
    if (unacked > 0) {
      queueSegment(wire, c.seg(flag::ACK));
      unacked = 0;
    }
    if (wire.queuedFrames() > 0 && !wire.flush()) return false;
  }
  got = rx.delivered();
  return true;
}

// A deliver function that compares the stream with what a SourceServer
// sends; `intact` turns false at the first difference.
StreamReceiver::Deliver compareWithSource(uint64_t& offset, bool& intact) {
  return [&offset, &intact](ByteSpan d) {
    if (intact && std::memcmp(d.data(), sourceBytes(offset, d.size()).data(), d.size()) != 0)
      intact = false;
    offset += d.size();
  };
}

void report(FILE* out, const char* name, double value) { std::fprintf(out, "%s %.6g\n", name, value); }

// Reports the median and the 99th percentile of `v` as name_median and
// name_p99.
void reportSpread(FILE* out, const std::string& name, const std::vector<double>& v) {
  report(out, (name + "_median").c_str(), percentile(v, 0.5));
  report(out, (name + "_p99").c_str(), percentile(v, 0.99));
}

}  // namespace

bool synLatency(Target& t, int count) {
  HoldServer server;
  if (!server.start()) return false;
  std::vector<double> micros;
  micros.reserve(size_t(count));
  for (int i = 0; i < count; ++i) {
    uint16_t port = uint16_t(synPortBase + i % 10000);
    queueSyn(t.wire, {loopbackIP, port, server.port(), guestISN, 0, flag::SYN}, t.tcp.options);
    auto took = roundTrip(t.wire, [&](ByteSpan f) {
      auto s = readTcp(f);
      return s && s->guestPort == port && (s->flags & flag::SYN);
    });
    if (!took) {
      std::fprintf(stderr, "no SYN-ACK for connection %d\n", i);
      return false;
    }
    micros.push_back(seconds(*took) * 1e6);
    queueSegment(t.wire, {loopbackIP, port, server.port(), guestISN + 1, 0, flag::RST});
    if (!t.wire.flush()) return false;
    if (i % 100 == 99) server.release();
  }
  reportSpread(t.out, "syn_synack_us", micros);
  return true;
}

bool idleTcpFlows(Target& t, int count) {
  HoldServer server;
  if (!server.start()) return false;
  std::this_thread::sleep_for(settle);
  long before = rssKiB(t.bridgePid);
  std::vector<uint32_t> serverISN(size_t(count), 0);
  std::vector<bool> synAcked(size_t(count), false);

  for (int first = 0; first < count; first += openBatch) {
    int last = std::min(count, first + openBatch);
    for (int i = first; i < last; ++i)
      queueSyn(t.wire,
               {loopbackIP, uint16_t(tcpIdlePortBase + i), server.port(), guestISN, 0, flag::SYN},
               t.tcp.options);
    if (!t.wire.flush()) return false;
    int answered = 0;
    bool ok = receiveUntil(
        t.wire,
        [&](ByteSpan f) {
          auto s = readTcp(f);
          if (!s || !(s->flags & flag::SYN)) return;
          int i = int(s->guestPort) - tcpIdlePortBase;
          if (i < first || i >= last || synAcked[size_t(i)]) return;
          synAcked[size_t(i)] = true;
          serverISN[size_t(i)] = s->seq;
          ++answered;
        },
        [&] { return answered == last - first; });
    if (!ok) {
      std::fprintf(stderr, "idle flows: %d of %d SYN-ACKs\n", answered, last - first);
      return false;
    }
    for (int i = first; i < last; ++i)
      queueSegment(t.wire, {loopbackIP, uint16_t(tcpIdlePortBase + i), server.port(),
                            guestISN + 1, serverISN[size_t(i)] + 1, flag::ACK});
    if (!t.wire.flush()) return false;
    auto deadline = Clock::now() + answerTimeout;
    while (server.accepted < last && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    if (server.accepted < last) {
      std::fprintf(stderr, "idle flows: server accepted %d of %d\n", server.accepted.load(), last);
      return false;
    }
  }
  std::this_thread::sleep_for(settle);
  long after = rssKiB(t.bridgePid);
  report(t.out, "tcp_idle_flows", count);
  report(t.out, "tcp_idle_rss_kib", double(after));
  report(t.out, "tcp_idle_kib_per_flow", double(after - before) / count);

  for (int i = 0; i < count; ++i) {
    queueSegment(t.wire, {loopbackIP, uint16_t(tcpIdlePortBase + i), server.port(), guestISN + 1,
                          0, flag::RST});
    if (t.wire.queuedFrames() >= size_t(openBatch) && !t.wire.flush()) return false;
  }
  if (!t.wire.flush()) return false;
  std::this_thread::sleep_for(settle);
  server.release();
  return true;
}

bool udpFlows(Target& t, int count) {
  UdpEchoServer server;
  if (!server.start()) return false;
  std::this_thread::sleep_for(settle);
  long before = rssKiB(t.bridgePid);
  const uint8_t payload[32] = {'b', 'e', 'n', 'c', 'h'};
  std::vector<bool> echoed(size_t(count), false);
  for (int first = 0; first < count; first += openBatch) {
    int last = std::min(count, first + openBatch);
    int answered = 0;
    // A datagram is not retransmitted by anyone but us: the ports still
    // without an echo send again, a few times at most.
    for (int attempt = 0; attempt < udpAttempts && answered < last - first; ++attempt) {
      for (int i = first; i < last; ++i) {
        if (echoed[size_t(i)]) continue;
        nb::MutableByteSpan room = t.wire.reserve(nb::udpFrameLen(sizeof payload));
        t.wire.commit(writeGuestUdp(room, loopbackIP, uint16_t(udpPortBase + i), server.port(),
                                    ByteSpan(payload, sizeof payload)));
      }
      if (!t.wire.flush()) return false;
      receiveUntil(
          t.wire,
          [&](ByteSpan f) {
            auto d = readUdp(f);
            if (!d) return;
            int i = int(d->guestPort) - udpPortBase;
            if (i < first || i >= last || echoed[size_t(i)]) return;
            echoed[size_t(i)] = true;
            ++answered;
          },
          [&] { return answered == last - first; }, udpSilence);
    }
    if (answered < last - first) {
      std::fprintf(stderr, "UDP flows: %d of %d echoes\n", answered, last - first);
      return false;
    }
  }
  std::this_thread::sleep_for(settle);
  long after = rssKiB(t.bridgePid);
  report(t.out, "udp_flows", count);
  report(t.out, "udp_rss_kib", double(after));
  report(t.out, "udp_kib_per_flow", double(after - before) / count);
  return true;
}

bool download(Target& t, uint64_t bytes) {
  SourceServer server(bytes);
  if (!server.start()) return false;
  Connection c{downloadPort, server.port()};
  if (!handshake(t.wire, c, t.tcp.options)) return false;

  FrameDropper dropper(t.tcp.dropPercent);
  uint64_t offset = 0;
  bool intact = true;
  double cpu0 = cpuSeconds(t.bridgePid);
  auto t0 = Clock::now();
  uint64_t got = 0;
  if (!receiveStream(t.wire, c, dropper, compareWithSource(offset, intact), got)) return false;
  double secs = seconds(Clock::now() - t0);
  double cpu = cpuSeconds(t.bridgePid) - cpu0;
  if (!closeConnection(t.wire, c)) return false;
  if (got != bytes || !intact) {
    std::fprintf(stderr, "download: got %llu of %llu bytes%s\n", (unsigned long long)got,
                 (unsigned long long)bytes, intact ? "" : ", not the bytes sent");
    return false;
  }
  double gb = double(bytes) / 1e9;
  // What the handshake agreed: the gateway's MSS as we use it, and the
  // shift of its window.
  report(t.out, "download_send_mss", double(c.sendMSS));
  report(t.out, "download_peer_window_shift", c.peerShift);
  report(t.out, "download_bytes", double(bytes));
  report(t.out, "download_gbit_s", gb * 8 / secs);
  report(t.out, "download_bridge_cpu_s", cpu);
  report(t.out, "download_gb_per_cpu_s", cpu > 0 ? gb / cpu : 0);
  return true;
}

bool upload(Target& t, uint64_t bytes) {
  SinkServer server;
  if (!server.start()) return false;
  Connection c{uploadPort, server.port()};
  if (!handshake(t.wire, c, t.tcp.options)) return false;

  static const std::vector<uint8_t> block(guestMSS, 'u');
  double cpu0 = cpuSeconds(t.bridgePid);
  auto t0 = Clock::now();
  const uint32_t start = c.sndNxt;
  const uint32_t end = start + uint32_t(bytes);  // bytes < 4 GiB
  uint32_t una = start;
  uint32_t window = c.window;
  auto lastProgress = Clock::now();
  auto onFrame = [&](ByteSpan f) {
    auto s = readTcp(f);
    if (!s || s->guestPort != c.port || !(s->flags & flag::ACK)) return;
    if (seqBefore(una, s->ack) && !seqBefore(c.sndNxt, s->ack)) {
      una = s->ack;
      lastProgress = Clock::now();
    }
    if (s->ack == una) window = c.peerWindow(*s);
    if (!(s->flags & flag::FIN)) return;
    c.rcvNxt = s->seq + uint32_t(s->data.size()) + 1;
  };
  while (una != end) {
    while (c.sndNxt != end) {
      uint32_t usable = una + window - c.sndNxt;
      if (int32_t(usable) <= 0) break;
      uint32_t len = std::min<uint32_t>({usable, uint32_t(c.sendMSS), end - c.sndNxt});
      queueSegment(t.wire, c.seg(flag::ACK | flag::PSH), ByteSpan(block.data(), len));
      c.sndNxt += len;
    }
    if (t.wire.queuedFrames() > 0 && !t.wire.flush()) return false;
    int n = t.wire.receive(uploadRetransmit, onFrame);
    if (n < 0) return false;
    if (n == 0 && seqBefore(una, c.sndNxt)) c.sndNxt = una;  // silence: resend from the oldest
    if (Clock::now() - lastProgress > answerTimeout) {
      std::fprintf(stderr, "upload stalled at %u of %llu bytes\n", una - start,
                   (unsigned long long)bytes);
      return false;
    }
  }
  auto deadline = Clock::now() + answerTimeout;
  while (server.received < bytes && Clock::now() < deadline) std::this_thread::yield();
  double secs = seconds(Clock::now() - t0);
  double cpu = cpuSeconds(t.bridgePid) - cpu0;
  if (server.received != bytes) {
    std::fprintf(stderr, "upload: server got %llu of %llu bytes\n",
                 (unsigned long long)server.received.load(), (unsigned long long)bytes);
    return false;
  }
  closeConnection(t.wire, c);
  double gb = double(bytes) / 1e9;
  report(t.out, "upload_bytes", double(bytes));
  report(t.out, "upload_gbit_s", gb * 8 / secs);
  report(t.out, "upload_bridge_cpu_s", cpu);
  report(t.out, "upload_gb_per_cpu_s", cpu > 0 ? gb / cpu : 0);
  return true;
}

bool verifiedDownload(Target& t, uint64_t bytes) {
  SourceServer server(bytes, true);
  if (!server.start()) return false;
  Connection c{verifiedPort, server.port()};
  if (!handshake(t.wire, c, t.tcp.options)) return false;

  FrameDropper dropper(t.tcp.dropPercent);
  nb::test::Sha256 sha;
  auto t0 = Clock::now();
  uint64_t got = 0;
  auto hash = [&](ByteSpan d) { sha.update(d); };
  if (!receiveStream(t.wire, c, dropper, hash, got)) return false;
  double secs = seconds(Clock::now() - t0);
  closeConnection(t.wire, c);
  // The server has closed (our FIN came after its last byte); its digest
  // is published just before.
  auto deadline = Clock::now() + answerTimeout;
  while (!server.hashed.load(std::memory_order_acquire) && Clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  bool equal = got == bytes && server.hashed.load(std::memory_order_acquire) &&
               sha.finish() == server.digest;
  report(t.out, "verified_bytes", double(got));
  report(t.out, "verified_sha256_equal", equal);
  report(t.out, "verified_frames_dropped", double(dropper.dropped()));
  report(t.out, "verified_drop_pct",
         dropper.seen() ? 100.0 * double(dropper.dropped()) / double(dropper.seen()) : 0);
  report(t.out, "verified_gbit_s", double(got) * 8 / 1e9 / secs);
  if (!equal) std::fprintf(stderr, "verified download: the SHA-256 differs from the server's\n");
  return equal;
}

bool gatewayPing(Target& t, int count) {
  constexpr uint16_t id = 0x6e62;
  const uint8_t data[pingDataLen] = {};
  std::vector<double> millis;
  for (int i = 0; i < count; ++i) {
    uint16_t seq = uint16_t(i);
    nb::MutableByteSpan room = t.wire.reserve(nb::frameLen(nb::ipv4HeaderLen + 8 + pingDataLen));
    t.wire.commit(writeGuestPing(room, id, seq, ByteSpan(data, sizeof data)));
    auto took = roundTrip(t.wire, [&](ByteSpan f) {
      auto r = readPingReply(f);
      return r && r->id == id && r->seq == seq;
    });
    if (!took) {
      std::fprintf(stderr, "no answer to ping %d\n", i);
      return false;
    }
    millis.push_back(seconds(*took) * 1e3);
    std::this_thread::sleep_for(pingInterval);
  }
  reportSpread(t.out, "ping_ms", millis);
  return true;
}

bool udpRoundTrips(Target& t, double secs) {
  UdpEchoServer server;
  if (!server.start()) return false;
  uint8_t payload[roundTripLen] = {};
  std::vector<double> micros;
  long lost = 0;
  auto start = Clock::now();
  auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
  for (uint32_t seq = 1; seq <= uint32_t(maxRoundTrips) && Clock::now() < end; ++seq) {
    std::memcpy(payload, &seq, sizeof seq);
    nb::MutableByteSpan room = t.wire.reserve(nb::udpFrameLen(sizeof payload));
    t.wire.commit(writeGuestUdp(room, loopbackIP, udpRoundTripPort, server.port(),
                                ByteSpan(payload, sizeof payload)));
    // An echo of an earlier request that was given up on is skipped.
    auto took = roundTrip(
        t.wire,
        [&](ByteSpan f) {
          auto d = readUdp(f);
          return d && d->guestPort == udpRoundTripPort && d->data.size() >= sizeof seq &&
                 std::memcmp(d->data.data(), &seq, sizeof seq) == 0;
        },
        udpAnswerTimeout);
    if (took)
      micros.push_back(seconds(*took) * 1e6);
    else
      ++lost;
  }
  double elapsed = seconds(Clock::now() - start);
  report(t.out, "udp_rr_per_s", double(micros.size()) / elapsed);
  reportSpread(t.out, "udp_rr_us", micros);
  report(t.out, "udp_rr_lost", double(lost));
  return !micros.empty();
}

bool tcpEchoes(Target& t, double secs) {
  EchoServer server(roundTripLen);
  if (!server.start()) return false;
  const uint8_t request[roundTripLen] = {'e', 'c', 'h', 'o'};
  std::vector<double> micros;
  auto start = Clock::now();
  auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
  for (int i = 0; i < maxRoundTrips && Clock::now() < end; ++i) {
    // A port of its own and a new initial number each time: the gateway
    // may still hold the last connection of a port in TIME-WAIT.
    Connection c{uint16_t(echoPortBase + i % 10000), server.port(), guestISN + uint32_t(i) * 65536};
    auto t0 = Clock::now();
    if (!handshake(t.wire, c, t.tcp.options)) return false;
    queueSegment(t.wire, c.seg(flag::ACK | flag::PSH), ByteSpan(request, sizeof request));
    c.sndNxt += sizeof request;
    if (!t.wire.flush()) return false;

    uint64_t echoed = 0;
    StreamReceiver rx(c.rcvNxt, c.rcvWindow, [&](ByteSpan d) { echoed += d.size(); });
    bool finSent = false, finAcked = false, reset = false;
    auto onFrame = [&](ByteSpan f) {
      auto s = readTcp(f);
      if (!s || s->guestPort != c.port) return;
      if (s->flags & flag::RST) reset = true;
      bool wasFinished = rx.finished();
      rx.take(s->seq, s->data, s->flags & flag::FIN);
      c.rcvNxt = rx.rcvNxt();
      // The gateway's FIN after ours: acknowledged on its own.
      if (finSent && rx.finished() && !wasFinished) queueSegment(t.wire, c.seg(flag::ACK));
      if (finSent && (s->flags & flag::ACK) && !seqBefore(s->ack, c.sndNxt)) finAcked = true;
    };
    if (!receiveUntil(t.wire, onFrame, [&] { return echoed >= sizeof request || reset; }) ||
        reset) {
      std::fprintf(stderr, "TCP echo %d: no echo\n", i);
      return false;
    }
    // Our close (which acknowledges the gateway's FIN if it came along
    // with the echo) ends the timed part, as close() does for a socket.
    queueSegment(t.wire, c.seg(flag::FIN | flag::ACK));
    c.sndNxt += 1;
    finSent = true;
    if (!t.wire.flush()) return false;
    micros.push_back(seconds(Clock::now() - t0) * 1e6);
    // Both FINs acknowledged before the next connection opens.
    bool closed =
        receiveUntil(t.wire, onFrame, [&] { return (rx.finished() && finAcked) || reset; });
    if (!t.wire.flush() || !closed || reset) {
      std::fprintf(stderr, "TCP echo %d: no orderly close\n", i);
      return false;
    }
  }
  double elapsed = seconds(Clock::now() - start);
  report(t.out, "tcp_echo_per_s", double(micros.size()) / elapsed);
  reportSpread(t.out, "tcp_echo_us", micros);
  return !micros.empty();
}

// ---- many guests ----------------------------------------------------------------

namespace {

// Guest ports of the many-guests workload's DNS query.
constexpr uint16_t dnsQueryPort = 5300;
constexpr uint16_t dhcpClientPort = 68;
constexpr uint16_t dhcpServerPort = 67;

// A DHCP DISCOVER, broadcast from 0.0.0.0 as a client without an address
// sends it; true once an OFFER came back.
bool dhcpDiscover(WsWire& wire) {
  std::vector<uint8_t> d(240, 0);
  d[0] = 1;  // BOOTREQUEST
  d[1] = 1;
  d[2] = 6;
  nb::put32(&d[4], 0x6e620001);
  std::copy(guestMAC.begin(), guestMAC.end(), d.begin() + 28);
  const uint8_t cookie[] = {99, 130, 83, 99};
  std::copy(std::begin(cookie), std::end(cookie), d.begin() + 236);
  d.insert(d.end(), {53, 1, 1, 255});  // DISCOVER, end
  nb::MutableByteSpan room = wire.reserve(nb::udpFrameLen(d.size()));
  size_t len = nb::writeUdpFrame(room, nb::broadcastMAC, nb::zeroIP, nb::broadcastIP,
                                 dhcpClientPort, dhcpServerPort, d);
  std::copy(guestMAC.begin(), guestMAC.end(), room.begin() + 6);
  wire.commit(len);
  if (!wire.flush()) return false;
  bool offered = false;
  return receiveUntil(
      wire,
      [&](ByteSpan f) {
        auto u = readUdp(f);
        if (u && u->guestPort == dhcpClientPort && u->data.size() >= 240 && u->data[0] == 2)
          offered = true;
      },
      [&] { return offered; });
}

// An A query for "localhost" (answered from the host's own files) to the
// gateway, under the query id `id`.
void queueLocalhostQuery(WsWire& wire, uint16_t id) {
  std::vector<uint8_t> q{uint8_t(id >> 8), uint8_t(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 9};
  for (char ch : std::string_view("localhost")) q.push_back(uint8_t(ch));
  q.insert(q.end(), {0, 0, 1, 0, 1});
  nb::MutableByteSpan room = wire.reserve(nb::udpFrameLen(q.size()));
  wire.commit(writeGuestUdp(room, nb::gatewayIP, dnsQueryPort, 53, q));
}

bool isAnswerTo(ByteSpan f, uint16_t id) {
  auto u = readUdp(f);
  return u && u->guestPort == dnsQueryPort && u->data.size() >= 12 &&
         (u->data[0] << 8 | u->data[1]) == id;
}

// The query once; true once answered.
bool dnsLocalhost(WsWire& wire) {
  constexpr uint16_t id = 0x4e42;
  queueLocalhostQuery(wire, id);
  if (!wire.flush()) return false;
  bool answered = false;
  return receiveUntil(
      wire, [&](ByteSpan f) { answered = answered || isAnswerTo(f, id); },
      [&] { return answered; });
}

struct GuestRun {
  bool dhcp = false;
  bool dns = false;
  bool downloaded = false;
  uint64_t got = 0;
  double secs = 0;
};

}  // namespace

bool dnsQueries(Target& t, double secs) {
  std::vector<double> micros;
  long unanswered = 0;
  auto start = Clock::now();
  auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
  for (uint32_t n = 1; n <= uint32_t(maxRoundTrips) && Clock::now() < end; ++n) {
    uint16_t id = uint16_t(n);
    queueLocalhostQuery(t.wire, id);
    auto took = roundTrip(t.wire, [&](ByteSpan f) { return isAnswerTo(f, id); }, udpAnswerTimeout);
    if (took)
      micros.push_back(seconds(*took) * 1e6);
    else
      ++unanswered;
  }
  double elapsed = seconds(Clock::now() - start);
  report(t.out, "dns_per_s", double(micros.size()) / elapsed);
  reportSpread(t.out, "dns_us", micros);
  report(t.out, "dns_unanswered", double(unanswered));
  return !micros.empty();
}

bool manyGuests(const std::string& host, const std::string& port, pid_t bridgePid, int guests,
                uint64_t bytes, const GuestTcpSettings& tcp, FILE* out) {
  if (guests <= 0) return false;
  std::this_thread::sleep_for(settle);
  long rss0 = rssKiB(bridgePid);
  std::vector<GuestRun> runs(static_cast<size_t>(guests));
  // Every guest has done DHCP and DNS (or failed) before any downloads,
  // and all downloads start together.
  std::latch ready(guests);
  std::latch go(1);
  std::vector<std::thread> threads;
  threads.reserve(size_t(guests));
  for (int i = 0; i < guests; ++i) {
    threads.emplace_back([&, i] {
      GuestRun& r = runs[size_t(i)];
      WsWire wire;
      SourceServer server(bytes);
      bool opened = wire.open(host, port, "/g" + std::to_string(i)).empty() && server.start();
      if (opened) {
        r.dhcp = dhcpDiscover(wire);
        r.dns = dnsLocalhost(wire);
      }
      ready.count_down();
      go.wait();
      if (!opened) return;
      Connection c{downloadPort, server.port()};
      FrameDropper dropper(tcp.dropPercent);
      uint64_t offset = 0;
      bool intact = true;
      auto t0 = Clock::now();
      if (!handshake(wire, c, tcp.options) ||
          !receiveStream(wire, c, dropper, compareWithSource(offset, intact), r.got))
        return;
      r.secs = seconds(Clock::now() - t0);
      r.downloaded = r.got == bytes && intact;
      closeConnection(wire, c);
    });
  }
  ready.wait();
  std::this_thread::sleep_for(settle);
  long rssReady = rssKiB(bridgePid);
  double cpu0 = cpuSeconds(bridgePid);
  auto t0 = Clock::now();
  go.count_down();
  for (auto& t : threads) t.join();
  double wall = seconds(Clock::now() - t0);
  double cpu = cpuSeconds(bridgePid) - cpu0;

  int dhcp = 0, dns = 0, done = 0;
  uint64_t total = 0;
  std::vector<double> rates;
  for (const GuestRun& r : runs) {
    dhcp += r.dhcp;
    dns += r.dns;
    done += r.downloaded;
    total += r.got;
    if (r.downloaded && r.secs > 0) rates.push_back(double(r.got) * 8 / r.secs / 1e6);
  }
  double gb = double(total) / 1e9;
  report(out, "many_guests", guests);
  report(out, "many_guests_dhcp_ok", dhcp);
  report(out, "many_guests_dns_ok", dns);
  report(out, "many_guests_download_ok", done);
  report(out, "many_guests_rss_per_guest_kib", double(rssReady - rss0) / guests);
  report(out, "many_guests_bytes", double(total));
  report(out, "many_guests_aggregate_gbit_s", wall > 0 ? gb * 8 / wall : 0);
  report(out, "many_guests_bridge_cpu_s_per_gb", gb > 0 ? cpu / gb : 0);
  if (!rates.empty()) {
    auto [slow, fast] = std::minmax_element(rates.begin(), rates.end());
    report(out, "many_guests_slowest_mbit_s", *slow);
    report(out, "many_guests_median_mbit_s", percentile(rates, 0.5));
    report(out, "many_guests_fastest_mbit_s", *fast);
    report(out, "many_guests_slowest_over_fastest", *slow / *fast);
  }
  return dhcp == guests && dns == guests && done == guests;
}

// ---- a guest that tries to hold the gateway ----------------------------------

namespace {

constexpr uint16_t floodPort = 61001;
constexpr uint16_t stuckPortBase = 21000;
// The never-reading server's kernel buffer per connection (bytes): what
// the flows hold is then the gateway's, not the host kernel's.
constexpr int stuckReceiveBuffer = 4096;
// The pinger's and the flooder's pace.
constexpr auto floodTick = 10ms;

// A ping's round trip (ms) and when it was sent (s since the start).
struct PingSample {
  double at;
  double ms;
};

// Pings the gateway every pingInterval until `stop` (an unanswered ping
// counts as the time waited).
std::vector<PingSample> pingUntil(WsWire& wire, const std::atomic<bool>& stop) {
  constexpr uint16_t id = 0x6f6f;
  const uint8_t data[pingDataLen] = {};
  std::vector<PingSample> samples;
  auto start = Clock::now();
  for (uint16_t seq = 0; !stop; ++seq) {
    nb::MutableByteSpan room = wire.reserve(nb::frameLen(nb::ipv4HeaderLen + 8 + pingDataLen));
    wire.commit(writeGuestPing(room, id, seq, ByteSpan(data, sizeof data)));
    auto sentAt = Clock::now();
    auto took = roundTrip(wire, [&](ByteSpan f) {
      auto r = readPingReply(f);
      return r && r->id == id && r->seq == seq;
    });
    samples.push_back({seconds(sentAt - start), seconds(took ? *took : Clock::now() - sentAt) * 1e3});
    std::this_thread::sleep_for(pingInterval);
  }
  return samples;
}

}  // namespace

bool outOfOrderFlood(const std::string& host, const std::string& port, pid_t bridgePid,
                     double secs, int rate, const GuestTcpSettings& tcp, FILE* out) {
  SinkServer server;
  WsWire flood, probe;
  if (!server.start() || !flood.open(host, port, "/flood").empty() ||
      !probe.open(host, port, "/ping").empty())
    return false;
  Connection c{floodPort, server.port()};
  if (!handshake(flood, c, tcp.options)) return false;

  std::atomic<bool> stop{false};
  std::vector<PingSample> samples;
  std::thread pinger([&] { samples = pingUntil(probe, stop); });

  // The gap is the byte at sndNxt; every segment is one byte past it.
  const uint32_t gap = c.sndNxt;
  const uint8_t byte = 'o';
  uint32_t next = gap + 1;
  uint64_t sent = 0;
  uint32_t lastAck = gap;
  auto onFrame = [&](ByteSpan f) {
    auto s = readTcp(f);
    if (s && s->guestPort == c.port && (s->flags & flag::ACK)) lastAck = s->ack;
  };
  const auto perTick = uint64_t(std::max(1, rate / 100));
  double cpu0 = cpuSeconds(bridgePid);
  auto t0 = Clock::now();
  auto tick = t0;
  while (seconds(Clock::now() - t0) < secs) {
    for (uint64_t i = 0; i < perTick; ++i, ++next, ++sent) {
      GuestSegment s = c.seg(flag::ACK | flag::PSH);
      s.seq = next;
      queueSegment(flood, s, ByteSpan(&byte, 1));
    }
    if (!flood.flush() || flood.receive(0ms, onFrame) < 0) break;
    tick += floodTick;
    while (Clock::now() < tick)
      if (flood.receive(std::chrono::duration_cast<std::chrono::milliseconds>(tick - Clock::now()),
                        onFrame) < 0)
        break;
  }
  double wall = seconds(Clock::now() - t0);
  double cpu = cpuSeconds(bridgePid) - cpu0;
  stop = true;
  pinger.join();

  // The gap fills: whatever was held follows at once.
  queueSegment(flood, c.seg(flag::ACK | flag::PSH), ByteSpan(&byte, 1));
  flood.flush();
  receiveUntil(flood, onFrame, [&] { return seqBefore(gap, lastAck); });
  queueSegment(flood, c.seg(flag::RST));
  flood.flush();

  report(out, "ooo_flood_segments", double(sent));
  report(out, "ooo_flood_frames_per_s", double(sent) / wall);
  report(out, "ooo_flood_bridge_cores", wall > 0 ? cpu / wall : 0);
  report(out, "ooo_flood_acked_after_fill", double(lastAck - gap));
  // Over the whole flood, and over its last 10 s, when the most is held.
  std::vector<double> pings, late;
  for (const PingSample& p : samples) {
    pings.push_back(p.ms);
    if (p.at >= wall - 10) late.push_back(p.ms);
  }
  reportSpread(out, "ooo_flood_ping_ms", pings);
  report(out, "ooo_flood_ping_ms_max", pings.empty() ? 0 : *std::max_element(pings.begin(), pings.end()));
  reportSpread(out, "ooo_flood_last_10s_ping_ms", late);
  return !pings.empty();
}

bool stuckUploads(const std::string& host, const std::string& port, pid_t bridgePid, int count,
                  const GuestTcpSettings& tcp, FILE* out) {
  HoldServer server(stuckReceiveBuffer);
  WsWire wire;
  if (!server.start() || !wire.open(host, port, "/stuck").empty()) return false;
  std::this_thread::sleep_for(settle);
  long before = rssKiB(bridgePid);
  struct Upload {
    Connection c;
    uint32_t una;
  };
  std::vector<Upload> ups;
  for (int i = 0; i < count; ++i) {
    Connection c{uint16_t(stuckPortBase + i), server.port()};
    if (!handshake(wire, c, tcp.options)) {
      std::fprintf(stderr, "stuck uploads: no handshake for flow %d\n", i);
      return false;
    }
    ups.push_back({c, c.sndNxt});
  }
  auto onFrame = [&](ByteSpan f) {
    auto s = readTcp(f);
    if (!s || !(s->flags & flag::ACK)) return;
    size_t i = size_t(s->guestPort - stuckPortBase);
    if (s->guestPort < stuckPortBase || i >= ups.size()) return;
    Upload& u = ups[i];
    if (seqBefore(u.una, s->ack) && !seqBefore(u.c.sndNxt, s->ack)) u.una = s->ack;
    if (s->ack == u.una) u.c.window = u.c.peerWindow(*s);
  };
  static const std::vector<uint8_t> block(guestMSS, 'u');
  auto lastProgress = Clock::now();
  uint64_t acked = 0;
  // Until a few silences in a row have brought no acknowledgment: every
  // window is closed, or what is sent into it is refused.
  while (Clock::now() - lastProgress < 2s) {
    for (Upload& u : ups) {
      for (;;) {
        uint32_t usable = u.una + u.c.window - u.c.sndNxt;
        if (int32_t(usable) <= 0) break;
        uint32_t len = std::min<uint32_t>(usable, uint32_t(u.c.sendMSS));
        queueSegment(wire, u.c.seg(flag::ACK | flag::PSH), ByteSpan(block.data(), len));
        u.c.sndNxt += len;
        // Reading between the writes, as a guest does, keeps the
        // gateway's queue towards us short.
        if (wire.queuedFrames() >= 256 && (!wire.flush() || wire.receive(0ms, onFrame) < 0))
          return false;
      }
    }
    if (wire.queuedFrames() > 0 && !wire.flush()) return false;
    if (wire.receive(uploadRetransmit, onFrame) < 0) return false;
    uint64_t now = 0;
    for (Upload& u : ups) now += u.una - (u.c.iss + 1);
    if (now > acked) {
      acked = now;
      lastProgress = Clock::now();
    } else {
      for (Upload& u : ups) u.c.sndNxt = u.una;  // silence: what is unacknowledged goes again
    }
  }
  long held = rssKiB(bridgePid);
  report(out, "stuck_upload_flows", count);
  report(out, "stuck_upload_acked_mib", double(acked) / (1 << 20));
  report(out, "stuck_upload_rss_mib", double(held) / 1024);
  report(out, "stuck_upload_kib_per_flow", double(held - before) / count);
  for (Upload& u : ups) {
    queueSegment(wire, u.c.seg(flag::RST));
    if (wire.queuedFrames() >= 256 && !wire.flush()) return false;
  }
  wire.flush();
  std::this_thread::sleep_for(settle);
  server.release();
  return true;
}

}  // namespace nbguest
