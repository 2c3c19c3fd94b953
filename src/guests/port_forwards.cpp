#include "guests/port_forwards.hpp"

#include <boost/asio/post.hpp>
#include <deque>
#include <map>

#include "guest/guest.hpp"
#include "tcp/tcp_flow.hpp"
#include "tcp/tcp_flows.hpp"
#include "udp/udp_flows.hpp"
#include "packet/addressing.hpp"

namespace nb {

class ForwardedClient;

// One forwarded UDP port: its bound socket and the clients with a flow.
struct UdpForward {
  ForwardedPort port;
  std::unique_ptr<HostUdpPort> socket;
  std::map<std::pair<boost::asio::ip::address, uint16_t>, ForwardedClient*> clients;
  bool closed = false;
};

namespace {

HostPeer toHostPeer(const std::string& address, uint16_t port) {
  ErrorCode ignored;  // the address was checked with the command line
  return HostPeer{boost::asio::ip::make_address(address, ignored), port};
}

}  // namespace

// A UDP client of a forwarded port, as its flow sees it: in place of a
// connected host socket, sends go to the client from the port's socket,
// and the client's datagrams wait here for the flow to take them.
// The datagrams waiting are charged to the guest's memory for forwarded
// ports, like a TCP flow's buffers.
class ForwardedClient final : public HostDatagram {
 public:
  ForwardedClient(Guest& guest, std::shared_ptr<UdpForward> forward, const HostPeer& peer,
                  const FlowKey& key)
      : io_(guest.io),
        drops_(guest.drops),
        memory_(guest.forwardedMemory),
        forward_(std::move(forward)),
        peer_(peer),
        key_(key) {
    forward_->clients[{peer_.ip, peer_.port}] = this;
  }
  ~ForwardedClient() override {
    *alive_ = false;
    forward_->clients.erase({peer_.ip, peer_.port});
    clearWaiting();
  }

  const FlowKey& key() const { return key_; }

  // A datagram from the client; dropped, and counted, when the flow is
  // that far behind or the guest's memory for forwarded ports is used.
  void push(ByteSpan data) {
    if (waiting_.size() >= forwardedClientQueue) return drops_.count(Drop::UdpForwardedQueueFull);
    if (memory_.room() < data.size()) return drops_.count(memory_.refusal());
    waiting_.emplace_back(data.begin(), data.end());
    memory_.take(data.size());
    if (ready_) wake({});
  }

  ErrorCode send(ByteSpan data) override {
    if (forward_->closed || closed_) return boost::asio::error::bad_descriptor;
    return forward_->socket->sendTo(data, peer_);
  }
  void waitReadable(ReadyHandler ready) override {
    ready_ = std::move(ready);
    if (closed_) return wake(boost::asio::error::operation_aborted);
    if (!waiting_.empty()) wake({});
  }
  size_t tryReceive(MutableByteSpan buffer, IPv4& from, uint16_t& fromPort, ErrorCode& ec) override {
    if (waiting_.empty()) {
      ec = boost::asio::error::would_block;
      return 0;
    }
    Bytes d = std::move(waiting_.front());
    waiting_.pop_front();
    memory_.give(d.size());
    size_t n = std::min(d.size(), buffer.size());
    std::copy_n(d.begin(), n, buffer.begin());
    from = key_.remoteIP;
    fromPort = key_.remotePort;
    ec = {};
    return n;
  }
  void close() override {
    closed_ = true;
    clearWaiting();
    if (ready_) wake(boost::asio::error::operation_aborted);
  }

 private:
  void clearWaiting() {
    for (const Bytes& d : waiting_) memory_.give(d.size());
    waiting_.clear();
  }

  // Readiness is reported on the loop's next turn, never inside the call
  // that caused it, as a socket's would be.
  void wake(ErrorCode ec) {
    boost::asio::post(io_, [alive = alive_, ready = std::move(ready_), ec] {
      if (*alive) ready(ec);
    });
    ready_ = nullptr;
  }

  boost::asio::io_context& io_;
  DropCounters& drops_;
  GuestMemory& memory_;
  std::shared_ptr<UdpForward> forward_;
  const HostPeer peer_;
  const FlowKey key_;
  std::deque<Bytes> waiting_;
  ReadyHandler ready_;
  bool closed_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

std::optional<IPv4> visibleClientAddress(const boost::asio::ip::address& ip) {
  IPv4 v4;
  if (ip.is_v4()) {
    v4 = ip.to_v4().to_bytes();
  } else if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    v4 = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6()).to_bytes();
  } else {
    return std::nullopt;
  }
  // These would name the guest's own network, or nothing, from inside it.
  if (v4[0] == 127 || v4[0] == 0 || v4[0] == 10) return std::nullopt;
  return v4;
}

std::string peerText(const HostPeer& peer) {
  std::string ip = peer.ip.to_string();
  if (peer.ip.is_v6()) ip = "[" + ip + "]";
  return ip + ":" + std::to_string(peer.port);
}

PortForwards::PortForwards(boost::asio::io_context& io, HostNetwork& net,
                           std::function<Guest&()> guest, std::vector<ForwardedPort> forwardedPorts)
    : io_(io), net_(net), guest_(std::move(guest)), forwardedPorts_(std::move(forwardedPorts)) {}

PortForwards::~PortForwards() {
  for (auto& listener : listeners_) listener->close();
  for (auto& forward : udp_) {
    forward->closed = true;
    forward->socket->close();
  }
}

std::string PortForwards::open() {
  for (const ForwardedPort& port : forwardedPorts_) {
    ErrorCode ec;
    HostPeer at = toHostPeer(port.address, port.hostPort);
    if (port.proto == ForwardProto::Tcp) {
      auto listener = net_.listenTCP(
          at,
          [this, &port](std::unique_ptr<HostStream> client, const HostPeer& peer) {
            accept(port, std::move(client), peer);
          },
          ec);
      if (listener) listeners_.push_back(std::move(listener));
    } else {
      auto socket = net_.bindUDP(at, ec);
      if (socket) {
        auto forward = std::make_shared<UdpForward>();
        forward->port = port;
        forward->socket = std::move(socket);
        udp_.push_back(forward);
        waitUdp(forward);
      }
    }
    if (ec) return "-forward " + port.text + ": " + ec.message();
  }
  return {};
}

template <class InUse>
std::optional<FlowKey> PortForwards::guestKey(const HostPeer& peer, uint16_t guestPort, InUse inUse) {
  FlowKey key{leaseIP, guestPort, gatewayIP, 0};
  if (auto own = visibleClientAddress(peer.ip)) {
    key.remoteIP = *own;
    key.remotePort = peer.port;
    if (!inUse(key)) return key;
    key.remoteIP = gatewayIP;  // taken by another flow: shown as the others are
  }
  constexpr int mappedPorts = lastMappedPort - firstMappedPort + 1;
  for (int tries = 0; tries < mappedPorts; ++tries) {
    key.remotePort = nextMappedPort_;
    nextMappedPort_ = nextMappedPort_ == lastMappedPort ? firstMappedPort : nextMappedPort_ + 1;
    if (!inUse(key)) return key;
  }
  return std::nullopt;
}

void PortForwards::accept(const ForwardedPort& port, std::unique_ptr<HostStream> client,
                          const HostPeer& peer) {
  Guest& guest = guest_();
  TcpFlows& tcp = guest.tcpFlows();
  auto key = guestKey(peer, port.guestPort, [&](const FlowKey& k) { return bool(tcp.find(k)); });
  if (!key) {
    guest.drops.count(Drop::TcpFlowLimit);
    return client->abort();
  }
  tcp.connectForwarded(*key, std::move(client), peerText(peer));
}

void PortForwards::waitUdp(const std::shared_ptr<UdpForward>& forward) {
  forward->socket->waitReadable([this, weak = std::weak_ptr<UdpForward>(forward)](const ErrorCode& ec) {
    auto forward = weak.lock();
    if (!forward || forward->closed || ec == boost::asio::error::operation_aborted) return;
    readUdp(forward);
  });
}

void PortForwards::readUdp(const std::shared_ptr<UdpForward>& forward) {
  if (receiveBuffer_.empty()) receiveBuffer_.resize(udpReceiveBufferLen);
  for (int i = 0; i < udpDatagramsPerWakeup; ++i) {
    HostPeer from;
    ErrorCode ec;
    size_t n = forward->socket->tryReceive(receiveBuffer_, from, ec);
    // Nothing more now, or an error, which on a socket without a peer of
    // its own concerns one datagram at most: wait for the next.
    if (ec) return waitUdp(forward);
    fromUdpClient(forward, from, ByteSpan(receiveBuffer_.data(), n));
  }
  // More may be waiting, and readiness reports only new arrivals.
  boost::asio::post(io_, [this, weak = std::weak_ptr<UdpForward>(forward)] {
    auto forward = weak.lock();
    if (forward && !forward->closed) readUdp(forward);
  });
}

void PortForwards::fromUdpClient(const std::shared_ptr<UdpForward>& forward, const HostPeer& from,
                                 ByteSpan data) {
  Guest& guest = guest_();
  UdpFlows& udp = guest.udpFlows();
  if (auto it = forward->clients.find({from.ip, from.port}); it != forward->clients.end()) {
    it->second->push(data);
    udp.keepAlive(it->second->key());
    return;
  }
  auto key = guestKey(from, forward->port.guestPort, [&](const FlowKey& k) { return udp.contains(k); });
  if (!key) return guest.drops.count(Drop::UdpFlowLimit);
  auto client = std::make_unique<ForwardedClient>(guest, forward, from, *key);
  client->push(data);
  udp.openForwarded(*key, std::move(client));
}

}  // namespace nb
