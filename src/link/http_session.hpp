// One accepted HTTP connection: requests are answered in turn until the
// client closes, a request asks for no more, or one turns the connection
// into the browser connection.
//
// Every ordinary request, whatever its method and path, gets the status
// text; with metrics served, GET /metrics gets them instead. A WebSocket
// upgrade with a key from an allowed origin is then checked in this order:
//  - with access tokens: the client is not locked out for tokens not
//    accepted (429), and its token is accepted (401; a failure counts);
//  - with -max-per-ip: the client holds fewer browser connections (429;
//    one that a reload of the same guest replaces does not count);
//  - the guest it names is admitted (404, 503, or 409 for a guest another
//    browser drives, see guests.hpp).
// It is then answered by the browser connection itself, which takes over
// the socket together with any bytes that arrived behind the request.
//
// The client is the connection's peer, unless that peer is a proxy we
// trust (-trust-proxy): then a PROXY protocol header in front of the first
// request (proxy_header.hpp) names it for the whole connection, or else
// each request's X-Forwarded-For does. Without trusted proxies nothing is
// looked for, and a PROXY header is an HTTP request gone wrong, as it
// always was; with them, one from a peer not trusted is refused.
//
// On a TLS listener (-tls-cert) the connection's first bytes, after any
// PROXY header, must begin a TLS handshake, which must end within the
// handshake time limit (link_limits.hpp); the requests then come through
// TLS, and the browser connection takes the TLS session over with the
// socket. Plain HTTP there is answered 400 with a line saying that the
// port speaks TLS. Every handshake's end is counted by its result.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>
#include <optional>

#include "link/discard_body.hpp"
#include "link/endpoint.hpp"
#include "link/link_stream.hpp"
#include "link/request_kind.hpp"

namespace nb {

// The body of every ordinary answer.
inline constexpr std::string_view statusText = "WQ-583 network bridge is running.\n";

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(boost::asio::ip::tcp::socket socket, Endpoint& endpoint);
  void start();

 private:
  using Status = boost::beast::http::status;

  // With trusted proxies: reads until the first bytes show whether a
  // PROXY protocol header comes first, and takes it.
  void readProxyHeader();
  // After the PROXY header, if any: on a TLS listener the handshake, then
  // the first request.
  void beginRequests();
  // Reads until the first bytes tell whether a TLS handshake begins, and
  // begins it; plain HTTP is refused.
  void detectTls();
  void tlsHandshaken(const boost::system::error_code& ec);
  // Counts and (limited) logs the failed handshake; the connection ends.
  void tlsFailed(TlsHandshakeResult why, const std::string& detail);
  void readRequest();
  void headerRead(const boost::system::error_code& ec);
  // Reads the rest of the request, then sends the answer prepared in
  // response_.
  void finishRequest();
  // The client of the request being answered.
  std::optional<IpAddress> requestClient() const;
  // A client as the log names it and as the limits count it.
  struct Client {
    std::string text;
    ClientKey key;
  };
  // An upgrade through every check (see above), made the browser
  // connection or refused.
  void admitBrowser(RequestClass request);
  // True when the upgrade was refused (and answered) for its token.
  bool refusedForToken(RequestKind kind, const Client& client);
  // True when it was refused for the client's connections (-max-per-ip).
  bool refusedForShare(const Client& client, std::string_view target);
  // Counts and (limited) logs the refusal, and answers it.
  void refuse(BrowserRefusal why, Status status, std::string_view body, const std::string& line);
  // The same before any request was read: 400, and the connection ends.
  void refuseConnection(BrowserRefusal why, std::string_view body, const std::string& line);
  void plainAnswer(Status status, std::string_view body, bool utf8);
  void metricsAnswer();
  void sendAnswer(bool keepAlive);
  void upgrade(const Guests::Admission& admission, const ClientKey& client, std::string_view key);
  // Ends a connection after its last answer without losing that answer.
  void lingerClose();
  void drainUntilClosed();
  void closeNow();

  LinkStream stream_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<DiscardBody>> parser_;
  boost::beast::http::response<boost::beast::http::string_body> response_;
  Endpoint& endpoint_;
  // The connection's peer, or the client a trusted proxy's PROXY header
  // named; nothing when the socket could not tell.
  std::optional<IpAddress> peer_;
  // On a TLS listener: when the handshake must have ended.
  std::chrono::steady_clock::time_point tlsDeadline_{};
};

}  // namespace nb
