// The references' WebSocket end: accepts every connection, completes the
// opening handshake and hands the open stream on. Binary messages, no
// compression (the gateway offers none either), Nagle off.
#pragma once

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <functional>
#include <memory>

#include "browser/peers/peers.hpp"

namespace nbpeers {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using WsStream = websocket::stream<tcp::socket>;
using WsStart = std::function<void(std::shared_ptr<WsStream>)>;

// Runs `io` until it fails to listen on `at` (then returns 1), calling
// `start` for every opened WebSocket.
int serveWebSockets(const tcp::endpoint& at, const char* name, asio::io_context& io,
                    WsStart start);

}  // namespace nbpeers
