// The cost of a TLS listener's handshakes: connections opened one after
// another, each through a full handshake (no session resumed) and closed.
#pragma once

#include <openssl/ssl.h>
#include <sys/types.h>

#include <cstdio>
#include <string>

namespace nbguest {

// A client context that trusts the CA in `caFile` alone and checks that
// the gateway's certificate names `host`; nullptr when the file does not
// load.
SSL_CTX* tlsClientContext(const std::string& caFile, const std::string& host);

// `count` handshakes in a row with the gateway at host:port; reports the
// handshakes a second and the gateway's CPU time per handshake.
bool tlsHandshakes(const std::string& host, const std::string& port, SSL_CTX* tls,
                   pid_t bridgePid, int count, FILE* out);

}  // namespace nbguest
