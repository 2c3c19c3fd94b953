// Host ICMP echo sockets on the loop, and the error queue that they and
// the UDP sockets share.
//
// An echo socket is Linux's unprivileged "ping socket": a datagram socket
// of protocol ICMP, which only the groups in net.ipv4.ping_group_range may
// open. It sends echo requests with an identifier of its own and receives
// only the replies that carry it. ICMP errors about its requests (time
// exceeded, unreachable) wait in its error queue (IP_RECVERR), each with
// the address that sent it and what it quotes of the request; a waiting
// error makes the socket readable, as a reply does.
//
// As for the UDP sockets: non-blocking, so a send the kernel cannot queue
// fails at once and the request is lost; a readiness wait still queued
// when the relay drops the socket object finds the shared flag cleared.
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/generic/datagram_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cerrno>
#include <cstring>

#include "host/asio_host_network.hpp"

namespace nb {
namespace {

using Protocol = boost::asio::generic::datagram_protocol;

ErrorCode lastError() { return ErrorCode(errno, boost::system::system_category()); }

IPv4 addressOf(const sockaddr_in& a) {
  IPv4 ip{};
  if (a.sin_family == AF_INET) std::memcpy(ip.data(), &a.sin_addr, 4);
  return ip;
}

class AsioHostEcho final : public HostEcho {
 public:
  explicit AsioHostEcho(boost::asio::io_context& io) : socket_(io) {}

  ~AsioHostEcho() override {
    *alive_ = false;
    ErrorCode ignored;
    socket_.close(ignored);
  }

  ErrorCode open(const IPv4& ip) {
    ErrorCode ec;
    socket_.open(Protocol(AF_INET, IPPROTO_ICMP), ec);
    if (!ec) socket_.non_blocking(true, ec);
    if (!ec) ec = keepSocketErrors(socket_.native_handle());
    using boost::asio::ip::udp;
    if (!ec) socket_.connect(Protocol::endpoint(udp::endpoint(boost::asio::ip::address_v4(ip), 0)), ec);
    return ec;
  }

  ErrorCode send(ByteSpan message) override {
    ErrorCode ec;
    socket_.send(boost::asio::buffer(message.data(), message.size()), 0, ec);
    return ec;
  }

  ErrorCode setTtl(uint8_t ttl) override { return setSocketTtl(socket_.native_handle(), ttl); }

  void waitReadable(ReadyHandler ready) override {
    socket_.async_wait(Protocol::socket::wait_read, [alive = alive_, ready = std::move(ready)](ErrorCode ec) {
      if (*alive) ready(ec);
    });
  }

  size_t tryReceive(MutableByteSpan buffer, IPv4& from, ErrorCode& ec) override {
    Protocol::endpoint source;
    size_t n = socket_.receive_from(boost::asio::buffer(buffer.data(), buffer.size()), source, 0, ec);
    if (ec) return 0;
    sockaddr_in peer{};
    std::memcpy(&peer, source.data(), std::min(source.size(), sizeof peer));
    from = addressOf(peer);
    return n;
  }

  size_t tryReceiveError(MutableByteSpan quoted, HostIcmpError& error, ErrorCode& ec) override {
    return receiveQueuedError(socket_.native_handle(), quoted, error, ec);
  }

  void close() override {
    ErrorCode ignored;
    socket_.cancel(ignored);
    socket_.close(ignored);
  }

 private:
  Protocol::socket socket_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

std::unique_ptr<HostEcho> AsioHostNetwork::openEcho(const IPv4& ip, ErrorCode& ec) {
  auto echo = std::make_unique<AsioHostEcho>(io_);
  ec = echo->open(ip);
  if (ec) return nullptr;
  return echo;
}

size_t receiveQueuedError(int fd, MutableByteSpan quoted, HostIcmpError& error, ErrorCode& ec) {
  alignas(cmsghdr) uint8_t control[256];
  sockaddr_in original{};
  iovec iov{quoted.data(), quoted.size()};
  msghdr msg{};
  msg.msg_name = &original;
  msg.msg_namelen = sizeof original;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = ::recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
  if (n < 0) {
    ec = errno == EAGAIN ? ErrorCode(boost::asio::error::would_block) : lastError();
    return 0;
  }
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
    sock_extended_err ee;
    std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
    if (ee.ee_origin != SO_EE_ORIGIN_ICMP) {
      ec = ErrorCode(int(ee.ee_errno), boost::system::system_category());
      return 0;
    }
    // The sender of the ICMP message follows the extended error.
    sockaddr_in offender{};
    std::memcpy(&offender, CMSG_DATA(c) + sizeof ee, sizeof offender);
    error.reporter = addressOf(offender);
    error.type = ee.ee_type;
    error.code = ee.ee_code;
    error.info = ee.ee_info;
    ec = {};
    return size_t(n);
  }
  ec = boost::asio::error::no_data;  // queued without a description: nothing to pass on
  return 0;
}

ErrorCode setSocketTtl(int fd, uint8_t ttl) {
  int value = ttl;
  if (::setsockopt(fd, IPPROTO_IP, IP_TTL, &value, sizeof value) != 0) return lastError();
  return {};
}

ErrorCode keepSocketErrors(int fd) {
  int on = 1;
  if (::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on) != 0) return lastError();
  return {};
}

}  // namespace nb
