/*
 * Opens a listening socket and accepts WebSocket clients on the caller's io_context. The accept
 * loop holds the acceptor and the start callback by reference; both belong to serveWebSockets,
 * which stays inside io.run() while the loop re-arms itself.
 */
#include "browser/peers/ws_listener.hpp"

#include <cstdio>

namespace nbpeers {

namespace {

void acceptNext(tcp::acceptor& acceptor, const WsStart& start) {
  acceptor.async_accept([&acceptor, &start](boost::system::error_code ec, tcp::socket socket) {
    if (!ec) {
      socket.set_option(tcp::no_delay(true), ec);
      auto ws = std::make_shared<WsStream>(std::move(socket));
      ws->binary(true);
      // The handler's copy of ws keeps the stream alive during the handshake; if that fails, the
      // last reference goes and the socket closes.
      ws->async_accept([ws, &start](boost::system::error_code ec) {
        if (!ec) start(ws);
      });
    }
    // Re-armed outside the test, so a failed accept does not end the loop, and without waiting for
    // the handshake.
    acceptNext(acceptor, start);
  });
}

}  // namespace

bool listenOn(tcp::acceptor& acceptor, const tcp::endpoint& at, const char* name) {
  boost::system::error_code ec;
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    std::fprintf(stderr, "%s: cannot listen on %s:%u: %s\n", name, at.address().to_string().c_str(),
                 at.port(), ec.message().c_str());
  return !ec;
}

int serveWebSockets(const tcp::endpoint& at, const char* name, asio::io_context& io,
                    WsStart start) {
  tcp::acceptor acceptor(io);
  if (!listenOn(acceptor, at, name)) return 1;
  acceptNext(acceptor, start);
  io.run();
  return 0;
}

}  // namespace nbpeers
