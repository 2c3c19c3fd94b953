#include "link/link_stream.hpp"

namespace nb {

namespace asio = boost::asio;

LinkStream::LinkStream(tcp::socket socket)
    : tcp_(std::move(socket)), deadline_(std::make_shared<Deadline>(tcp_.get_executor())) {}

void LinkStream::expires_at(std::chrono::steady_clock::time_point t) {
  if (!tls_) return tcp_.expires_at(t);
  deadline_->expired = false;
  deadline_->timer.expires_at(t);
  deadline_->timer.async_wait(
      [weak = std::weak_ptr<Deadline>(deadline_), socket = &tcp_.socket()](const error_code& ec) {
        auto deadline = weak.lock();
        if (ec || !deadline) return;
        deadline->expired = true;
        // What waits on the socket ends now, and finds the deadline passed.
        error_code ignored;
        socket->cancel(ignored);
      });
}

bool LinkStream::beginTls(SSL_CTX* context, ByteSpan early) {
  // Beast's own deadline belongs to the plain stream's operations.
  tcp_.expires_never();
  tls_ = TlsSession::accept(context, tcp_.socket().native_handle(), early);
  return bool(tls_);
}

void LinkStream::shutdownSend() {
  if (tls_) tls_->shutdown();
  error_code ignored;
  tcp_.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

void LinkStream::close() {
  deadline_->timer.cancel();
  tcp_.close();
}

std::pair<LinkStream::tcp::socket, std::unique_ptr<TlsSession>> LinkStream::release() {
  deadline_->timer.cancel();
  return {tcp_.release_socket(), std::move(tls_)};
}

}  // namespace nb
