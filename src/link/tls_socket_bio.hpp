// The OpenSSL BIO under a connection's TLS: the connection's own
// non-blocking socket, read and written with one system call per request
// and never raising SIGPIPE. It first hands out the bytes the listener had
// already read when TLS began (what came behind a PROXY protocol header,
// and the bytes that showed a handshake begins), so that the handshake
// sees the stream whole without those bytes being pushed back into the
// socket.
#pragma once

#include <openssl/bio.h>

#include "packet/bytes.hpp"

namespace nb {

// A BIO on `fd`, which it does not close; `early` is copied. nullptr when
// OpenSSL is out of memory.
BIO* newSocketBio(int fd, ByteSpan early);

}  // namespace nb
