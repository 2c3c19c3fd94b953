#include "link/http_session.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "guests.hpp"
#include "link/browser_connection.hpp"
#include "link/link_limits.hpp"
#include "link/request_kind.hpp"
#include "link/token_store.hpp"
#include "link/websocket_frame.hpp"
#include "metrics/prometheus_text.hpp"

namespace nb {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

// A request the parser refused outright: answered, then the connection
// ends, since where the next request would start is unknown.
bool malformedRequest(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace

HttpSession::HttpSession(asio::ip::tcp::socket socket, Endpoint& endpoint)
    : stream_(std::move(socket)), buffer_(link::httpBufferLimit), endpoint_(endpoint) {}

void HttpSession::start() { readRequest(); }

void HttpSession::readRequest() {
  parser_.emplace();
  parser_->header_limit(link::headerLimit);
  parser_->body_limit(link::bodyLimit);
  stream_.expires_after(endpoint_.headerTimeout);
  http::async_read_header(stream_, buffer_, *parser_,
                          [self = shared_from_this()](const error_code& ec, size_t) {
                            self->headerRead(ec);
                          });
}

void HttpSession::headerRead(const error_code& ec) {
  if (ec == http::error::header_limit) {
    plainAnswer(Status::request_header_fields_too_large, "request header too large\n", true);
    sendAnswer(false);
    return;
  }
  if (ec && malformedRequest(ec)) {
    plainAnswer(Status::bad_request, "bad request\n", true);
    sendAnswer(false);
    return;
  }
  if (ec) {
    // End of stream, a reset, or no whole header in time.
    closeNow();
    return;
  }

  RequestClass request =
      classifyRequest(parser_->get(), endpoint_.allowedOrigins,
                      endpoint_.tokens ? &endpoint_.tokens->tokens() : nullptr,
                      bool(endpoint_.metrics));
  switch (request.kind) {
    case RequestKind::Plain:
      plainAnswer(Status::ok, statusText, false);
      finishRequest();
      return;
    case RequestKind::Metrics:
      metricsAnswer();
      finishRequest();
      return;
    case RequestKind::UpgradeWithoutKey:
      plainAnswer(Status::bad_request, "websocket upgrade unavailable\n", true);
      finishRequest();
      return;
    case RequestKind::ForeignOrigin: {
      if (auto note = endpoint_.guests.logLimiter().mayWrite(LogKind::RefusedOrigin)) {
        std::string origin = logSafe(request.origin);
        endpoint_.guests.log().printf("refused browser from origin %s (allow it with -origin %s)%s",
                                      origin.c_str(), origin.c_str(), note->c_str());
      }
      plainAnswer(Status::forbidden, "browser origin not allowed\n", true);
      finishRequest();
      return;
    }
    case RequestKind::NoToken:
    case RequestKind::WrongToken:
      refuseWithoutToken(request.kind == RequestKind::NoToken);
      return;
    case RequestKind::Upgrade:
      return upgrade(std::string(request.key));
  }
}

void HttpSession::refuseWithoutToken(bool missing) {
  // Said without the target: it may hold a token, wrong or mistyped.
  if (auto note = endpoint_.guests.logLimiter().mayWrite(LogKind::RefusedToken)) {
    error_code ec;
    auto peer = stream_.socket().remote_endpoint(ec);
    std::string from = ec ? std::string("?") : peer.address().to_string();
    endpoint_.guests.log().printf("refused browser from %s: %s%s", from.c_str(),
                                  missing ? "no access token" : "access token not accepted",
                                  note->c_str());
  }
  plainAnswer(Status::unauthorized, "access token required\n", true);
  finishRequest();
}

void HttpSession::plainAnswer(Status status, std::string_view body, bool utf8) {
  response_ = {};
  response_.version(parser_->get().version());
  response_.result(status);
  if (utf8) {
    response_.set(http::field::content_type, "text/plain; charset=utf-8");
    response_.set("X-Content-Type-Options", "nosniff");
  } else {
    response_.set(http::field::content_type, "text/plain");
  }
  response_.body() = body;
  response_.prepare_payload();
}

void HttpSession::metricsAnswer() {
  response_ = {};
  response_.version(parser_->get().version());
  response_.result(Status::ok);
  response_.set(http::field::content_type, prometheusContentType);
  response_.body() = endpoint_.metrics();
  response_.prepare_payload();
}

void HttpSession::finishRequest() {
  if (parser_->is_done()) {
    sendAnswer(parser_->keep_alive());
    return;
  }
  stream_.expires_after(link::requestTimeout);
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](const error_code& ec, size_t) {
                     if (ec == http::error::body_limit) {
                       self->sendAnswer(false);
                       return;
                     }
                     if (ec) {
                       self->closeNow();
                       return;
                     }
                     self->sendAnswer(self->parser_->keep_alive());
                   });
}

void HttpSession::sendAnswer(bool keepAlive) {
  response_.keep_alive(keepAlive);
  stream_.expires_after(link::requestTimeout);
  http::async_write(stream_, response_,
                    [self = shared_from_this(), keepAlive](const error_code& ec, size_t) {
                      if (ec) {
                        self->closeNow();
                        return;
                      }
                      if (keepAlive) {
                        self->readRequest();
                        return;
                      }
                      self->lingerClose();
                    });
}

void HttpSession::lingerClose() {
  // Closing with unread request bytes makes the kernel reset the
  // connection, which can destroy the answer before the client reads it.
  // So: stop sending, read and forget until the client closes too.
  error_code ignored;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  stream_.expires_after(link::lingerTimeout);
  drainUntilClosed();
}

void HttpSession::drainUntilClosed() {
  buffer_.clear();
  stream_.async_read_some(buffer_.prepare(4096),
                          [self = shared_from_this()](const error_code& ec, size_t) {
                            if (ec) {
                              self->closeNow();
                              return;
                            }
                            self->drainUntilClosed();
                          });
}

void HttpSession::upgrade(std::string_view key) {
  std::string_view target(parser_->get().target().data(), parser_->get().target().size());
  Guests::Admission admission = endpoint_.guests.admit(target);
  if (admission.refusal == Guests::Refusal::NoSuchPath) {
    plainAnswer(Status::not_found, "no such guest\n", true);
    return finishRequest();
  }
  if (admission.refusal == Guests::Refusal::Full) {
    plainAnswer(Status::service_unavailable, "no room for another guest\n", true);
    return finishRequest();
  }

  std::string handshake =
      "HTTP/1.1 101 Switching Protocols\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      ws::wsAccept(key) + "\r\n\r\n";

  auto early = buffer_.data();
  auto browser = std::make_shared<BrowserConnection>(*admission.guest, stream_.release_socket(),
                                                     link::browserQueue);
  auto previous = admission.browser->lock();
  if (previous && previous->closed()) previous.reset();
  *admission.browser = browser;
  ++admission.guest->traffic.browserConnects;
  if (previous) ++admission.guest->traffic.browserReplacements;
  browser->start(handshake, ByteSpan(static_cast<const uint8_t*>(early.data()), early.size()));
  if (previous) previous->close();
}

void HttpSession::closeNow() {
  error_code ignored;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  stream_.close();
}

}  // namespace nb
