// One accepted HTTP connection: requests are answered in turn until the
// client closes, a request asks for no more, or one turns the connection
// into the browser connection.
//
// Every ordinary request, whatever its method and path, gets the status
// text; with metrics served, GET /metrics gets them instead. A WebSocket
// upgrade with a key from an allowed origin (and an accepted access token,
// when tokens are required) is answered
// by the browser connection itself, which takes over the socket together
// with any bytes that arrived behind the request.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>
#include <optional>

#include "link/discard_body.hpp"
#include "link/endpoint.hpp"

namespace nb {

// The body of every ordinary answer.
inline constexpr std::string_view statusText = "WQ-583 network bridge is running.\n";

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(boost::asio::ip::tcp::socket socket, Endpoint& endpoint);
  void start();

 private:
  using Status = boost::beast::http::status;

  void readRequest();
  void headerRead(const boost::system::error_code& ec);
  // Reads the rest of the request, then sends the answer prepared in
  // response_.
  void finishRequest();
  // 401 for an upgrade without an accepted access token.
  void refuseWithoutToken(bool missing);
  void plainAnswer(Status status, std::string_view body, bool utf8);
  void metricsAnswer();
  void sendAnswer(bool keepAlive);
  void upgrade(std::string_view key);
  // Ends a connection after its last answer without losing that answer.
  void lingerClose();
  void drainUntilClosed();
  void closeNow();

  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<DiscardBody>> parser_;
  boost::beast::http::response<boost::beast::http::string_body> response_;
  Endpoint& endpoint_;
};

}  // namespace nb
