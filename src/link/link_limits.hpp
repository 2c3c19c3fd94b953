// Limits and time-outs of the browser link, in one place.
#pragma once

#include <chrono>
#include <cstddef>

#include "link/outgoing_queue.hpp"

namespace nb::link {

using namespace std::chrono_literals;

// HTTP side.
inline constexpr size_t headerLimit = 16 * 1024;         // bytes of one request header
inline constexpr size_t bodyLimit = 1024 * 1024;         // bytes of a (discarded) request body
inline constexpr size_t httpBufferLimit = 64 * 1024;     // bytes buffered from one connection
inline constexpr auto headerTimeout = 30s;  // for a whole request header to arrive
inline constexpr auto requestTimeout = 30s; // for a body to arrive or an answer to leave
inline constexpr auto lingerTimeout = 2s;   // reading what a closed client still sends
inline constexpr auto acceptRetryDelay = 100ms;  // after running out of descriptors or memory

// TLS (-tls-cert, -tls-key). The handshake's time runs from the accept (or
// the end of a PROXY protocol header) to its last message, so that a client
// that opens connections and says nothing holds each for at most that long.
inline constexpr auto tlsHandshakeTimeout = 10s;
inline constexpr size_t maxTlsFileLen = 1024 * 1024;  // bytes of a PEM file, read on the loop
// bytes read at a time until the first ones tell whether a handshake
// begins; they are handed to it
inline constexpr size_t tlsFirstRead = 4096;
inline constexpr size_t tlsReadAhead = 64 * 1024;  // bytes of records one read of the socket takes
// After a change to the certificate's or the key's folder, before the pair
// is read again: a renewal replaces the two files one after the other.
inline constexpr auto tlsFileSettle = 500ms;

// Clients. Failed token tries are counted per client address (see
// client_address.hpp for what an address is) in windows of
// `tokenTryWindow`; the `tokenTriesPerWindow`th failure in one window
// refuses every upgrade from that address for `tokenLockout`, whatever
// token it carries. At most `maxTrackedClients` addresses are followed at
// once; addresses beyond them share one count, so that a spread of
// addresses still meets a limit.
inline constexpr unsigned tokenTriesPerWindow = 10;
inline constexpr auto tokenTryWindow = 60s;
inline constexpr auto tokenLockout = 60s;
inline constexpr size_t maxTrackedClients = 4096;

// Browser side.
inline constexpr size_t browserReadBuffer = 64 * 1024;  // bytes
inline constexpr QueueLimits browserQueue{
    .high = 1024 * 1024,       // bytes: stop reading the browser, pause producers
    .low = 256 * 1024,         // bytes: resume them
    .hard = 16 * 1024 * 1024,  // bytes: drop frames beyond this
};

}  // namespace nb::link
