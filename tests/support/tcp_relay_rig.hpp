// The rig of the TCP relay's component tests: a scripted guest feeds
// frames in and reads the frames sent back, a fake host network plays the
// servers, and a manual clock drives the timers.
#pragma once

#include <gtest/gtest.h>

#include <random>

#include "guests/port_forwards.hpp"
#include "tcp/tcp_flow.hpp"
#include "tcp/tcp_flows.hpp"
#include "support/fake_host_network.hpp"
#include "support/guest_frames.hpp"
#include "support/guest_rig.hpp"
#include "support/received_frames.hpp"

namespace nb::test {

using namespace tcpflag;

constexpr IPv4 server{192, 0, 2, 7};
constexpr uint16_t serverPort = 80;
constexpr uint32_t firstISS = 0x41000000;
constexpr uint8_t SYNACK = SYN | ACK;
constexpr uint8_t PSHACK = PSH | ACK;
constexpr uint8_t FINACK = FIN | ACK;
constexpr uint8_t RSTACK = RST | ACK;

// The options of a Linux guest's SYN: MSS 1460, SACK permitted,
// timestamps, window scale 7.
inline const Bytes linuxSynOptions{0x02, 0x04, 0x05, 0xb4, 0x04, 0x02, 0x08, 0x0a, 0x00, 0x01,
                                   0xe2, 0x40, 0x00, 0x00, 0x00, 0x00, 0x01, 0x03, 0x03, 0x07};

Bytes pattern(size_t n, uint32_t seed = 1) {
  Bytes b(n);
  std::mt19937 rng(seed);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

class TcpRelay : public ::testing::Test, public GuestRig<FakeHostNetwork> {
 protected:
  // These tests ask no names: the resolver refuses every lookup.
  TcpRelay() { resolver.refuse = true; }

  void guest(uint32_t seq, uint32_t ack, uint8_t flags, ByteSpan data = {}, uint16_t window = 65535,
             uint16_t port = 999, ByteSpan options = {}) {
    br.handleEthernet(
        guestTCP(leaseIP, port, server, serverPort, seq, ack, flags, data, window, options));
  }

  std::vector<ReceivedTcp> sent() {
    std::vector<ReceivedTcp> out;
    while (!link.frames.empty()) {
      Bytes frame = link.take();
      auto packet = parseIPv4(frame);
      EXPECT_TRUE(packet);
      if (!packet) continue;
      EXPECT_EQ(packet->proto, protoTCP);
      EXPECT_EQ(transportChecksum(protoTCP, packet->srcIP, packet->dstIP, packet->payload), 0)
          << "bad TCP checksum";
      auto seg = readTcpSegment(packet->srcIP, packet->dstIP, packet->payload);
      EXPECT_TRUE(seg);
      if (!seg) continue;
      out.push_back(std::move(*seg));
    }
    return out;
  }
  // A guest data segment and the ACK number that must answer it.
  struct DataStep {
    uint32_t seq;
    const char* data;
    uint32_t ackAfter;
  };
  // Sends each step's segment and checks that one pure ACK answers it.
  void expectAcks(std::initializer_list<DataStep> steps) {
    for (const DataStep& st : steps) {
      guest(st.seq, firstISS + 1, PSHACK, bytesOf(st.data));
      ReceivedTcp a = only();
      EXPECT_EQ(a.flags, ACK) << st.seq << " " << st.data;
      EXPECT_EQ(a.ack, st.ackAfter) << st.seq << " " << st.data;
    }
  }
  ReceivedTcp only() {
    auto s = sent();
    EXPECT_EQ(s.size(), 1u);
    return s.empty() ? ReceivedTcp{} : s.front();
  }

  std::shared_ptr<TcpFlow> flow(uint16_t port = 999) {
    return br.tcpFlows().find(FlowKey{leaseIP, port, server, serverPort});
  }

  // A flow through the handshake with a connected host: guest ISN 100, so
  // the guest's data starts at 101 (and ours at firstISS + 1 for the first
  // flow). The handshake's round trip takes no time, so the retransmission
  // timeout is at its floor.
  FakeConnection& established(uint16_t port = 999, uint16_t window = 65535,
                              ByteSpan synOptions = {}) {
    guest(100, 0, SYN, {}, window, port, synOptions);
    ReceivedTcp synAck = sent().back();
    auto& conn = net.lastConnection();
    conn.accept();
    guest(101, synAck.seq + 1, ACK, {}, window, port);
    sent();
    return conn;
  }
};

// --- Forwarded ports: connections we open towards the guest ----------------

constexpr uint16_t guestPort = 80;
constexpr uint16_t firstMapped = firstMappedPort;

inline HostPeer peer(const char* ip, uint16_t port) { return {boost::asio::ip::make_address(ip), port}; }

class ForwardedTcp : public TcpRelay {
 protected:
  ForwardedTcp() { EXPECT_EQ(forwards.open(), ""); }

  // Any frame shows the guest's MAC, even one of a protocol we ignore.
  void guestSpeaks() {
    Bytes frame(minFrameLen);
    writeEthernetHeader(frame.data(), gatewayMAC, guestMAC, 0x88b5);
    br.handleEthernet(frame);
  }

  // A segment from the guest's forwarded port to where it sees the client.
  void fromGuest(uint16_t toPort, uint32_t seq, uint32_t ack, uint8_t flags, ByteSpan data = {},
                 const IPv4& to = gatewayIP) {
    br.handleEthernet(guestTCP(leaseIP, guestPort, to, toPort, seq, ack, flags, data));
  }

  // A loopback client through the handshake; the guest's ISN is 5000.
  FakeConnection& established(uint16_t clientPort = 54321) {
    guestSpeaks();
    auto& conn = net.connectClient(0, peer("127.0.0.1", clientPort));
    ReceivedTcp syn = only();
    fromGuest(syn.srcPort, 5000, syn.seq + 1, SYNACK);
    sent();
    return conn;
  }

  std::shared_ptr<TcpFlow> forwarded(uint16_t mappedPort = firstMapped) {
    return br.tcpFlows().find(FlowKey{leaseIP, guestPort, gatewayIP, mappedPort});
  }

  PortForwards forwards{io, net, [this]() -> Guest& { return br; }, {*parseForward("tcp:8080:80")}};

  static std::optional<ForwardedPort> parseForward(const char* text) {
    std::string error;
    return parseForwardedPort(text, error);
  }
};

}  // namespace nb::test
