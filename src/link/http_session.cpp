/*
 * Carries one accepted connection from its first bytes to an answer or an upgrade. The stages
 * share one buffer: an optional PROXY header, TLS detection and handshake when certificates are
 * set, then request headers, each classified and either answered or passed on to a guest. Bytes
 * that one stage reads too far stay in the buffer for the next. Pending operations hold a shared
 * pointer to the session, so it lives until a stage starts nothing more.
 */
#include "link/http_session.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "guests/guests.hpp"
#include "link/browser_connection.hpp"
#include "link/certificate_store.hpp"
#include "link/link_limits.hpp"
#include "link/proxy_header.hpp"
#include "link/request_kind.hpp"
#include "link/tls_hello.hpp"
#include "link/token_store.hpp"
#include "link/websocket_frame.hpp"

namespace nb {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

// A request the parser refused outright: answered, then the connection
// ends, since where the next request would start is unknown.
bool malformedRequest(const error_code& ec) {
  // The parser's errors share one category, obtained here through bad_method. The two codes left
  // out mean that the peer stopped sending, which calls for no answer.
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

std::string addressText(const std::optional<IpAddress>& a) { return a ? a->to_string() : "?"; }

std::string secondsText(std::chrono::steady_clock::duration d) {
  // Rounds up, so 200 ms left reads "1 s" and not "0 s".
  return std::to_string(std::chrono::ceil<std::chrono::seconds>(d).count()) + " s";
}

// The values of every `name` header of `header`, in order.
std::vector<std::string_view> fieldValues(const http::request_header<>& header,
                                          std::string_view name) {
  // The views point into the header's own storage and last only as long as the parser that holds
  // it.
  std::vector<std::string_view> values;
  auto [it, end] = header.equal_range(beast::string_view(name.data(), name.size()));
  for (; it != end; ++it) values.emplace_back(it->value().data(), it->value().size());
  return values;
}

}  // namespace

HttpSession::HttpSession(asio::ip::tcp::socket socket, Endpoint& endpoint)
    : stream_(std::move(socket)), buffer_(link::httpBufferLimit), endpoint_(endpoint) {
  error_code ec;
  // If the peer's address can't be read, peer_ stays empty: it is logged as "?" and never taken
  // for a listed proxy.
  auto peer = stream_.socket().remote_endpoint(ec);
  if (!ec) peer_ = plainAddress(peer.address());
}

void HttpSession::start() {
  if (!endpoint_.trustedProxies.empty()) return readProxyHeader();
  beginRequests();
}

void HttpSession::readProxyHeader() {
  // The whole buffer is parsed anew after each read, so a header that arrives in pieces needs no
  // state of its own.
  auto data = buffer_.data();
  ProxyHeader header =
      parseProxyHeader(ByteSpan(static_cast<const uint8_t*>(data.data()), data.size()));
  // Nothing is consumed: these bytes belong to the TLS or request stage.
  if (header.status == ProxyParse::NotProxy) return beginRequests();
  if (header.status == ProxyParse::NeedMore) {
    stream_.expires_after(endpoint_.headerTimeout);
    stream_.async_read_some(buffer_.prepare(maxProxyHeaderLen),
                            [self = shared_from_this()](const error_code& ec, size_t n) {
                              if (ec) return self->closeNow();
                              self->buffer_.commit(n);
                              self->readProxyHeader();
                            });
    return;
  }
  const std::string from = addressText(peer_);
  // This comes before the check of the peer, so a broken header from an unlisted peer counts as
  // malformed.
  if (header.status == ProxyParse::Malformed) {
    return refuseConnection(BrowserRefusal::ProxyHeaderMalformed, "bad PROXY protocol header\n",
                            "refused connection from " + from +
                                ": PROXY protocol header: " + header.problem);
  }
  if (!peer_ || !endpoint_.trustedProxies.trusts(*peer_)) {
    return refuseConnection(BrowserRefusal::ProxyHeaderUntrusted,
                            "PROXY protocol header from an untrusted peer\n",
                            "refused connection from " + from +
                                ": a PROXY protocol header from a peer not in -trust-proxy");
  }
  // Only the header is removed; whatever follows it is the start of the TLS hello or the request.
  buffer_.consume(header.consumed);
  // From here on peer_ is the client the proxy named. A header without a source leaves the proxy's
  // own address in place.
  if (header.source) peer_ = *header.source;
  beginRequests();
}

void HttpSession::beginRequests() {
  if (!endpoint_.certificates) return readRequest();
  // One fixed point in time serves both the wait for the hello and the handshake, so bytes that
  // trickle in do not prolong it.
  tlsDeadline_ = std::chrono::steady_clock::now() + endpoint_.tlsHandshakeTimeout;
  detectTls();
}

void HttpSession::detectTls() {
  auto data = buffer_.data();
  ByteSpan first(static_cast<const uint8_t*>(data.data()), data.size());
  switch (detectTlsHello(first)) {
    case TlsHello::NeedMore:
      stream_.expires_at(tlsDeadline_);
      stream_.async_read_some(buffer_.prepare(link::tlsFirstRead),
                              [self = shared_from_this()](const error_code& ec, size_t n) {
                                if (ec == beast::error::timeout)
                                  return self->tlsFailed(TlsHandshakeResult::TimedOut, "");
                                if (ec) return self->tlsFailed(TlsHandshakeResult::Closed, ec.message());
                                self->buffer_.commit(n);
                                self->detectTls();
                              });
      return;
    case TlsHello::NotTls:
      endpoint_.tlsHandshakes.failed(TlsHandshakeResult::PlainHttp, endpoint_.guests.log(),
                                     "refused plain HTTP from " + addressText(peer_) +
                                         ": this port speaks TLS (use https:// or wss://)");
      // plainAnswer() takes the HTTP version from the parser, so one must exist though no request
      // was parsed.
      parser_.emplace();
      // TLS has not begun on the stream, so a plain HTTP client can read this answer.
      plainAnswer(Status::bad_request, "this port speaks TLS: use https:// or wss://\n", true);
      sendAnswer(false);
      return;
    case TlsHello::Tls:
      break;
  }
  // The handshake has to begin with the bytes already read, so they are handed over here. The
  // buffer is emptied only afterwards, because `first` points into it.
  if (!stream_.beginTls(endpoint_.certificates->context(), first)) return closeNow();
  buffer_.consume(buffer_.size());
  stream_.expires_at(tlsDeadline_);
  stream_.async_handshake(
      [self = shared_from_this()](const error_code& ec) { self->tlsHandshaken(ec); });
}

void HttpSession::tlsHandshaken(const error_code& ec) {
  if (!ec) {
    endpoint_.tlsHandshakes.completed();
    return readRequest();
  }
  // The deadline is the stream's own, so a timeout is recognised by its error code; for other
  // failures the TLS session is asked for the reason.
  if (ec == beast::error::timeout) return tlsFailed(TlsHandshakeResult::TimedOut, "");
  tlsFailed(stream_.tls()->failure(), stream_.tls()->failureDetail());
}

void HttpSession::tlsFailed(TlsHandshakeResult why, const std::string& detail) {
  std::string reason;
  switch (why) {
    case TlsHandshakeResult::TimedOut:
      reason = "not complete within " + secondsText(endpoint_.tlsHandshakeTimeout);
      break;
    case TlsHandshakeResult::Closed:
      reason = "the client closed the connection (" + detail + ")";
      break;
    case TlsHandshakeResult::ProtocolVersion:
      reason = "the client offers neither TLS 1.2 nor 1.3 (" + detail + ")";
      break;
    case TlsHandshakeResult::NoSharedCipher:
      reason = "no cipher suite, group or signature in common with the client (" + detail + ")";
      break;
    case TlsHandshakeResult::CertificateRefused:
      reason = "the client refused the certificate (" + detail +
               "): it must trust the certificate's issuer and find its own name for the "
               "gateway in it";
      break;
    // Results without a case of their own are logged with the detail alone.
    default:
      reason = detail;
      break;
  }
  endpoint_.tlsHandshakes.failed(why, endpoint_.guests.log(),
                                 "TLS handshake with " + addressText(peer_) + " failed: " + reason);
  // Without a finished handshake there is no channel for an HTTP answer, so the connection just
  // closes.
  closeNow();
}

void HttpSession::readRequest() {
  // A parser serves one message, so each request gets a new one. The buffer is kept, as it may
  // already hold the start of this request.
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
  // This error is in the category that malformedRequest() accepts, so it is tested first to get
  // its own status.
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

  // Without a token store the classifier gets a null pointer, and without a metrics renderer a
  // false flag, so that /metrics is then an ordinary path.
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
      endpoint_.door.refusals.count(BrowserRefusal::UpgradeWithoutKey);
      plainAnswer(Status::bad_request, "websocket upgrade unavailable\n", true);
      finishRequest();
      return;
    case RequestKind::ForeignOrigin: {
      endpoint_.door.refusals.count(BrowserRefusal::OriginNotAllowed);
      // The counter above rises with each refusal, while the log line depends on the limiter,
      // whose note is appended to it. The origin is text from the client, so it goes through
      // logSafe() first.
      if (auto note = endpoint_.guests.logLimiter().mayWrite(LogKind::RefusedOrigin)) {
        std::string origin = logSafe(request.origin);
        endpoint_.guests.log().printf("refused browser from origin %s (allow it with -origin %s)%s",
                                      origin.c_str(), origin.c_str(), note->c_str());
      }
      plainAnswer(Status::forbidden, "browser origin not allowed\n", true);
      finishRequest();
      return;
    }
    // Token problems are not answered here: admitBrowser() first works out the client, against
    // which tries are counted and a running lockout is applied.
    case RequestKind::NoToken:
    case RequestKind::WrongToken:
    case RequestKind::Upgrade:
      return admitBrowser(std::move(request));
  }
}

std::optional<IpAddress> HttpSession::requestClient() const {
  // X-Forwarded-For is read only when peer_ is a listed proxy, since other clients can write what
  // they like there. After a PROXY header, peer_ is the address that header named, and that
  // address must be listed.
  if (!peer_ || !endpoint_.trustedProxies.trusts(*peer_)) return peer_;
  return forwardedClient(*peer_, fieldValues(parser_->get(), "X-Forwarded-For"),
                         endpoint_.trustedProxies);
}

void HttpSession::admitBrowser(RequestClass request) {
  const std::optional<IpAddress> address = requestClient();
  // Clients of unknown address get the key of a default IpAddress and so share one set of counts.
  const Client client{addressText(address), clientKeyOf(address.value_or(IpAddress()))};
  const auto& header = parser_->get();
  std::string_view target(header.target().data(), header.target().size());
  // With a token store, this check precedes the others, so answers about open connections and
  // guests go only to browsers that passed it.
  if (endpoint_.tokens && refusedForToken(request.kind, client)) return;
  if (refusedForShare(client, target)) return;

  // The credential is moved out of the request here, so it must not be read from there afterwards.
  Guests::Request ask{target, fieldValues(header, "Cookie"), std::move(request.credential)};
  Guests::Admission admission = endpoint_.guests.admit(ask);
  switch (admission.refusal) {
    case Guests::Refusal::NoSuchPath:
      endpoint_.door.refusals.count(BrowserRefusal::NotAGuestName);
      plainAnswer(Status::not_found, "no such guest\n", true);
      return finishRequest();
    case Guests::Refusal::Full:
      endpoint_.door.refusals.count(BrowserRefusal::GuestsFull);
      plainAnswer(Status::service_unavailable, "no room for another guest\n", true);
      return finishRequest();
    case Guests::Refusal::InUse:
      return refuse(BrowserRefusal::GuestInUse, Status::conflict,
                    "guest in use by another browser\n",
                    "refused browser from " + client.text + " for guest " + admission.name +
                        ": another browser drives it (its own reload brings the session cookie "
                        "it was given)");
    case Guests::Refusal::None:
      break;
  }
  upgrade(admission, client.key, request.key);
}

bool HttpSession::refusedForToken(RequestKind kind, const Client& client) {
  // Said without the target: it may hold a token, wrong or mistyped.
  BrowserDoor& door = endpoint_.door;
  // The lockout is tested before the kind of request, so even an accepted token is refused while
  // it runs. Such requests do not reach failed() and are not counted as tries.
  if (auto left = door.tokenTries.lockedOut(client.key)) {
    refuse(BrowserRefusal::TokenTriesExceeded, Status::too_many_requests,
           "too many access tokens not accepted\n",
           "refused browser from " + client.text +
               ": too many access tokens not accepted, refused for " + secondsText(*left) +
               " more");
    return true;
  }
  // A missing token is refused but not counted as a try, so a page opened without one does not
  // bring a lockout closer.
  if (kind == RequestKind::NoToken) {
    refuse(BrowserRefusal::TokenMissing, Status::unauthorized, "access token required\n",
           "refused browser from " + client.text + ": no access token");
    return true;
  }
  if (kind != RequestKind::WrongToken) return false;
  // failed() is true only for the try that starts a lockout, so the start is announced once. That
  // try still gets the 401 below; the 429 begins with the next request.
  if (door.tokenTries.failed(client.key)) {
    door.lockoutBegins(endpoint_.guests.log(),
                       "refusing browsers from " + client.text + " for " +
                           secondsText(link::tokenLockout) + ": " +
                           std::to_string(link::tokenTriesPerWindow) +
                           " access tokens not accepted within " +
                           secondsText(link::tokenTryWindow));
  }
  refuse(BrowserRefusal::TokenNotAccepted, Status::unauthorized, "access token required\n",
         "refused browser from " + client.text + ": access token not accepted");
  return true;
}

bool HttpSession::refusedForShare(const Client& client, std::string_view target) {
  size_t most = endpoint_.maxPerClient;
  if (most == 0) return false;
  size_t open = endpoint_.door.connections.open(client.key);
  // A reload of the guest replaces its browser: that one does not count.
  const BrowserSlot* current = endpoint_.guests.browserFor(target);
  // With a limit of 2 and 2 connections open, a reload of the client's own guest counts 1 and
  // passes, while a request for another guest counts 2 and is refused.
  if (current && current->heldBy(client.key)) --open;
  if (open < most) return false;
  refuse(BrowserRefusal::TooManyFromAddress, Status::too_many_requests,
         "too many browser connections from this address\n",
         "refused browser from " + client.text + ": " + std::to_string(open) +
             " browser connections from it are open (-max-per-ip " + std::to_string(most) + ")");
  return true;
}

void HttpSession::refuseConnection(BrowserRefusal why, std::string_view body,
                                   const std::string& line) {
  endpoint_.door.refuse(why, endpoint_.guests.log(), line);
  // No request has been read: answered as HTTP/1.1, then closed.
  parser_.emplace();
  plainAnswer(Status::bad_request, body, true);
  sendAnswer(false);
}

void HttpSession::refuse(BrowserRefusal why, Status status, std::string_view body,
                         const std::string& line) {
  endpoint_.door.refuse(why, endpoint_.guests.log(), line);
  plainAnswer(status, body, true);
  // The answer waits in response_ until the request's body has been dealt with.
  finishRequest();
}

void HttpSession::plainAnswer(Status status, std::string_view body, bool utf8) {
  // The answer is a member because the asynchronous write needs it until it completes. Resetting
  // it keeps fields of the previous answer on this connection out of the new one.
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
  // This sets Content-Length from the body's size, so it has to follow the body.
  response_.prepare_payload();
}

void HttpSession::metricsAnswer() {
  response_ = {};
  response_.version(parser_->get().version());
  response_.result(Status::ok);
  response_.set(http::field::content_type, metricsContentType);
  response_.body() = endpoint_.metrics();
  response_.prepare_payload();
}

void HttpSession::finishRequest() {
  // Without a body the parser is done once the header is read. Otherwise the body is read first,
  // so that the next request starts at its own first byte.
  if (parser_->is_done()) {
    sendAnswer(parser_->keep_alive());
    return;
  }
  stream_.expires_after(link::requestTimeout);
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](const error_code& ec, size_t) {
                     // The prepared answer still goes out, but the connection ends, because the
                     // unread rest of the body would otherwise be parsed as the next request.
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
  // The handler below captures the same value, so what the header tells the client and what
  // happens after the write agree.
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
  stream_.shutdownSend();
  // The timer is set once for the whole drain and drainUntilClosed() does not renew it, so a
  // client that keeps sending cannot hold the connection open.
  stream_.expires_after(link::lingerTimeout);
  drainUntilClosed();
}

void HttpSession::drainUntilClosed() {
  // Emptying the buffer before each read keeps it within its size limit however much arrives.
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

void HttpSession::upgrade(const Guests::Admission& admission, const ClientKey& client,
                          std::string_view key) {
  // The session cookie is inserted as it stands before the blank line that ends the header, so it
  // must be empty or a whole header line with its own line end.
  std::string handshake =
      "HTTP/1.1 101 Switching Protocols\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      ws::wsAccept(key) + "\r\n" + admission.sessionCookie + "\r\n";

  // These are bytes the client sent behind its request. The view outlasts release() because
  // buffer_ belongs to the session, which the running handler keeps alive.
  auto early = buffer_.data();
  // The session gives up its socket here and starts no further operation, so it ends once the
  // running handler returns.
  auto [socket, tls] = stream_.release();
  auto browser = std::make_shared<BrowserConnection>(*admission.guest, std::move(socket),
                                                     link::browserQueue,
                                                     endpoint_.door.connections.hold(client),
                                                     std::move(tls));
  // attach() takes over the pointer, so start() has to come first.
  browser->start(handshake, ByteSpan(static_cast<const uint8_t*>(early.data()), early.size()));
  admission.browser->attach(std::move(browser), client);
}

void HttpSession::closeNow() {
  // shutdown() fails when the peer is gone already; the stream is closed either way.
  error_code ignored;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  stream_.close();
}

}  // namespace nb
