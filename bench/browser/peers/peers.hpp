// nb_browser_peers: what the browser benchmark's page talks to besides the
// gateway. The references are the simplest servers that do the gateway's
// job for one workload, so that the page's figures through the gateway
// have a limit beside them measured in the same run:
//   ws-echo       a WebSocket server that sends each message straight back;
//   ws-stream     one that sends 1514-byte messages as fast as the page
//                 takes them;
//   ws-udp-relay  a relay with the gateway's host hop: each message's UDP
//                 payload leaves by one host UDP socket, each datagram back
//                 returns as a message.
// The hosts the page reaches through the gateway (or the relay):
//   udp-stream    UDP datagrams of a 1514-byte frame to whoever asks, paced
//                 by the receiver's acknowledgments;
//   tcp-source    bytes on every accepted connection until it closes.
// Each runs one io_context on one thread, as the gateway does, until it is
// killed.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstddef>

namespace nbpeers {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

// The frame the references and the UDP stream carry: a full Ethernet frame
// of a 1500-byte link.
inline constexpr size_t frameLen = 1514;
// Ethernet, IPv4 and UDP headers in front of a datagram's payload.
inline constexpr size_t udpFrameHeaderLen = 14 + 20 + 8;
inline constexpr size_t streamPayloadLen = frameLen - udpFrameHeaderLen;

// Opens `acceptor` listening on `at`; false, with a line on standard
// error naming `name`, when it cannot.
bool listenOn(tcp::acceptor& acceptor, const tcp::endpoint& at, const char* name);

int wsEcho(const tcp::endpoint& at);
int wsStream(const tcp::endpoint& at);
int wsUdpRelay(const tcp::endpoint& at, const udp::endpoint& to);
// `window`: datagrams sent beyond the highest one acknowledged.
int udpStream(const udp::endpoint& at, uint32_t window);
int tcpSource(const tcp::endpoint& at);

}  // namespace nbpeers
