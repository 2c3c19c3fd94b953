/*
 * OpenSSL calls these functions through one shared method table, and each BIO carries its own
 * SocketBio as its data. Reads drain the early bytes before they touch the socket. Both directions
 * mark a would-block result with the BIO's retry flags, which is how the TLS code above tells
 * waiting from failure.
 */
#include "link/tls_socket_bio.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace nb {

namespace {

struct SocketBio {
  int fd;
  Bytes early;
  size_t earlyTaken = 0;
  bool eof = false;
  bool moreFollows = false;
};

SocketBio* stateOf(BIO* b) { return static_cast<SocketBio*>(BIO_get_data(b)); }

bool retryable(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

int readBio(BIO* b, char* out, size_t len, size_t* done) {
  // A flag left from an earlier call would make a real failure here look retryable.
  BIO_clear_retry_flags(b);
  SocketBio& s = *stateOf(b);
  // One read never mixes the two sources: with 5 early bytes left and len 16 it returns 5, and the
  // next read goes to recv.
  if (s.earlyTaken < s.early.size()) {
    size_t n = std::min(len, s.early.size() - s.earlyTaken);
    std::memcpy(out, s.early.data() + s.earlyTaken, n);
    s.earlyTaken += n;
    // The swap gives up the buffer; earlyTaken stays above the new size of 0, so later reads skip
    // this branch.
    if (s.earlyTaken == s.early.size()) Bytes().swap(s.early);
    *done = n;
    return 1;
  }
  ssize_t n = ::recv(s.fd, out, len, MSG_DONTWAIT);
  if (n > 0) {
    *done = size_t(n);
    return 1;
  }
  if (n == 0) {
    // No retry flag is set, so the 0 returned below means the stream has ended.
    s.eof = true;
  } else if (retryable(errno)) {
    BIO_set_retry_read(b);
  }
  *done = 0;
  return 0;
}

int writeBio(BIO* b, const char* in, size_t len, size_t* done) {
  BIO_clear_retry_flags(b);
  const SocketBio& s = *stateOf(b);
  ssize_t n = ::send(s.fd, in, len, MSG_DONTWAIT | MSG_NOSIGNAL | (s.moreFollows ? MSG_MORE : 0));
  // A short send is a success too: done says how much was taken.
  if (n >= 0) {
    *done = size_t(n);
    return 1;
  }
  if (retryable(errno)) BIO_set_retry_write(b);
  *done = 0;
  return 0;
}

long controlBio(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;  // every write went straight to the socket
    case BIO_CTRL_EOF:
      return stateOf(b)->eof ? 1 : 0;
    default:
      return 0;
  }
}

int destroyBio(BIO* b) {
  delete stateOf(b);
  BIO_set_data(b, nullptr);
  return 1;
}

const BIO_METHOD* socketBioMethod() {
  // Built on first use; a failed build stays null, and newSocketBio then returns nullptr every
  // time.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "netbridge socket");
    if (!m) return m;
    BIO_meth_set_read_ex(m, readBio);
    BIO_meth_set_write_ex(m, writeBio);
    BIO_meth_set_ctrl(m, controlBio);
    BIO_meth_set_destroy(m, destroyBio);
    return m;
  }();
  return method;
}

}  // namespace

void setMoreFollows(BIO* bio, bool more) { stateOf(bio)->moreFollows = more; }

BIO* newSocketBio(int fd, ByteSpan early) {
  const BIO_METHOD* method = socketBioMethod();
  if (!method) return nullptr;
  BIO* b = BIO_new(method);
  if (!b) return nullptr;
  BIO_set_data(b, new SocketBio{fd, Bytes(early.begin(), early.end())});
  // OpenSSL refuses to read or write a BIO until init is set.
  BIO_set_init(b, 1);
  return b;
}

}  // namespace nb
