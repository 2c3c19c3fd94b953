// Limits and timeouts of tapwire, in one place.
#pragma once

#include <chrono>
#include <cstddef>

namespace tapwire {

using namespace std::chrono_literals;

// Largest frame the gateway accepts from a guest, in bytes. Without
// offloads a TAP read is given one byte more, so that a longer frame shows
// itself (the kernel truncates a frame to the buffer it is read into) and is
// dropped.
inline constexpr size_t maxGuestFrame = 4096;
inline constexpr size_t tapReadRoom = maxGuestFrame + 1;
// With offloads one read may hold a whole large send: an IP packet of up to
// 64 KiB behind its Ethernet header.
inline constexpr size_t offloadReadRoom = 14 + 65535 + 1;
// Messages per batch: reading stops once a batch holds this many. One large
// send may overshoot it, by up to the segments of a single read.
inline constexpr size_t batchFrames = 48;
// Largest message payload accepted from the gateway, in bytes (it sends at
// most a full Ethernet frame; the rest is slack for other servers).
inline constexpr size_t maxGatewayPayload = 64 * 1024;
// Socket read buffer, in bytes: several frames per read under load.
inline constexpr size_t socketReadBuffer = 256 * 1024;
// Largest HTTP response header to the upgrade request, in bytes.
inline constexpr size_t maxResponseHeader = 16 * 1024;
// Of a refusal's body, this much is read to say why, in bytes.
inline constexpr size_t maxRefusalBody = 512;
// Largest token file read, in bytes.
inline constexpr size_t maxTokenFileLen = 64 * 1024;
// Cookies kept from the gateway's answers and sent back on reconnects
// (its session cookie), and the most bytes of one.
inline constexpr size_t maxCookies = 8;
inline constexpr size_t maxCookieLen = 4096;

// TCP connect plus WebSocket handshake must finish within this.
inline constexpr auto handshakeTimeout = 5s;
// Reconnect back-off: starts here, doubles per failed attempt, up to max.
inline constexpr auto firstRetryDelay = 200ms;
inline constexpr auto maxRetryDelay = 2s;
// After a stop request, the closing handshake gets this long.
inline constexpr auto closeGrace = 1s;

inline constexpr int tapMTU = 1500;  // bytes

}  // namespace tapwire
