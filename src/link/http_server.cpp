/*
 * Opens the listening socket and runs the accept loop. listen() resolves the address, opens the
 * acceptor and starts acceptNext(); each completion goes to accepted(), which gives a good socket
 * to a new HttpSession and sorts errors into those to wait out, those to skip and fatal ones.
 */
#include "link/http_server.hpp"

#include "guests/guests.hpp"

#include <cerrno>

#include "link/browser_connection.hpp"
#include "link/http_session.hpp"
#include "link/link_limits.hpp"
#include "link/listen_address.hpp"

namespace nb {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// The process or the system is out of something that frees up again.
bool shortOfResources(const error_code& ec) {
  // The errno values below have their meaning in the system category alone.
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
      return true;
    default:
      return false;
  }
}

// An error that belongs to the one connection being accepted (Linux
// reports a queued connection's network errors from accept).
bool connectionFailed(const error_code& ec) {
  if (ec == asio::error::try_again || ec == asio::error::interrupted) return true;
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case ECONNABORTED: case ECONNRESET: case EPROTO: case EPERM: case ETIMEDOUT:
    case ENETDOWN: case ENETUNREACH: case ENOPROTOOPT: case EHOSTDOWN: case EHOSTUNREACH:
    case ENONET: case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

}  // namespace

HttpServer::HttpServer(asio::io_context& io, Endpoint& endpoint, FatalHandler fatal)
    : acceptor_(io), retry_(io), endpoint_(endpoint), fatal_(std::move(fatal)) {}

HttpServer::~HttpServer() {
  endpoint_.guests.closeBrowsers();
}

std::string HttpServer::listen(std::string_view address) {
  address_ = address;
  std::string error;
  auto target = resolveListenAddress(address, error);
  if (!target) return error;

  error_code ec;
  // An address that stands for every interface is first opened dual-stack. If the kernel lacks the
  // address family, open() runs again for IPv4 on the same port, and its result replaces both
  // error and ec.
  error = open(target->endpoint, target->anyAddress, ec);
  // Without IPv6, "every address" means every IPv4 address.
  if (ec == asio::error::address_family_not_supported && target->anyAddress)
    error = open(tcp::endpoint(tcp::v4(), target->endpoint.port()), false, ec);
  if (ec) return "listen tcp " + address_ + ": " + error;
  acceptNext();
  return {};
}

std::string HttpServer::open(const tcp::endpoint& at, bool dualStack, error_code& ec) {
  error_code ignored;
  // Opening an acceptor that is already open fails, so one left from an earlier attempt is closed
  // first.
  if (acceptor_.is_open()) acceptor_.close(ignored);
  acceptor_.open(at.protocol(), ec);
  if (ec) return "socket: " + ec.message();
  // A restarted gateway can take its port back at once, while connections
  // of its previous run are still in TIME_WAIT.
  acceptor_.set_option(tcp::acceptor::reuse_address(true), ignored);
  // Linux refuses this option once the socket is bound, so it is set before bind().
  if (dualStack) acceptor_.set_option(asio::ip::v6_only(false), ignored);
  acceptor_.bind(at, ec);
  if (ec) return "bind: " + ec.message();
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return "listen: " + ec.message();
  return {};
}

uint16_t HttpServer::port() const {
  error_code ec;
  // Asks the socket, so a listener opened on port 0 reports the port the system picked. Without an
  // open socket the result is 0.
  return acceptor_.local_endpoint(ec).port();
}

void HttpServer::acceptNext() {
  acceptor_.async_accept([this](const error_code& ec, tcp::socket socket) {
    accepted(ec, std::move(socket));
  });
}

void HttpServer::accepted(const error_code& ec, tcp::socket socket) {
  if (!ec) {
    // No pointer is kept here: the session's pending operations hold it, and it goes when the last
    // of them ends.
    std::make_shared<HttpSession>(std::move(socket), endpoint_)->start();
    acceptNext();
    return;
  }
  if (ec == asio::error::operation_aborted) return;
  if (shortOfResources(ec)) {
    // Accepting again at once would most likely fail in the same way and keep the loop spinning.
    retry_.expires_after(link::acceptRetryDelay);
    retry_.async_wait([this](const error_code& waited) {
      if (!waited) acceptNext();
    });
    return;
  }
  if (connectionFailed(ec)) {
    acceptNext();
    return;
  }
  // No new accept is started, so the listener stays idle after this call.
  fatal_("accept tcp " + address_ + ": " + ec.message());
}

}  // namespace nb
