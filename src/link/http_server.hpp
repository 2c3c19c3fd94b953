// The listener: accepts TCP connections and gives each its HTTP session.
//
// Running out of descriptors or memory, and connections that die while
// queued, do not stop the listener: it waits briefly (or not at all) and
// accepts again. Any other accept failure is fatal.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "link/endpoint.hpp"

namespace nb {

class HttpServer {
 public:
  using FatalHandler = std::function<void(const std::string& error)>;

  HttpServer(boost::asio::io_context& io, Endpoint& endpoint, FatalHandler fatal);
  // Ends the browser connection, which otherwise keeps itself alive.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens the listener on "host:port" and starts accepting. Returns the
  // problem when it cannot be opened, or an empty text.
  std::string listen(std::string_view address);
  uint16_t port() const;

 private:
  // The failing step and its error, or an empty text.
  std::string open(const boost::asio::ip::tcp::endpoint& at, bool dualStack,
                   boost::system::error_code& ec);
  void acceptNext();
  void accepted(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);

  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  Endpoint& endpoint_;
  FatalHandler fatal_;
  std::string address_;
};

}  // namespace nb
