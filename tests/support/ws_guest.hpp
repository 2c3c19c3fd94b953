// The real gateway binary with one browser connection to it, for end-to-end
// tests that play the guest: every Ethernet frame sent over the WebSocket
// and every one received is kept, in order, so that a test can hold them
// against what the gateway recorded.
#pragma once

#include <signal.h>

#include <memory>
#include <vector>

#include "support/bridge_process.hpp"
#include "support/ws_client.hpp"

namespace nb::test {

class WsGuest {
 public:
  // Starts the gateway on a free loopback port with `extra` options and
  // waits until it accepts. False (with the reason in `problem`) when it
  // could not be started.
  bool launch(std::vector<std::string> extra) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port = freeLoopbackPort();
      proc = std::make_unique<BridgeProcess>();
      std::vector<std::string> args{"-port", std::to_string(port)};
      args.insert(args.end(), extra.begin(), extra.end());
      if (!proc->start(args)) return fail("cannot start the binary");
      if (!proc->waitForOutput("set Bridge URL in the web app to this address\n"))
        return fail("no banner: " + proc->err);
      if (TestSocket::connect(port)) return true;
      proc->waitExit();
      if (proc->err.find("in use") == std::string::npos) return fail("not listening: " + proc->err);
    }
    return fail("no free port");
  }

  // Opens the browser connection.
  bool connect() {
    auto s = TestSocket::connect(port);
    if (!s) return fail("cannot connect");
    ws = std::move(*s);
    if (!ws.send(upgradeRequest())) return fail("cannot send the upgrade");
    Deadline d = after(10s);
    while (ws.received.find("\r\n\r\n") == std::string::npos)
      if (!ws.readSome(d)) return fail("no handshake");
    std::string head = ws.take(ws.received.find("\r\n\r\n") + 4);
    if (head.rfind("HTTP/1.1 101 ", 0) != 0) return fail("upgrade refused: " + head);
    return true;
  }

  bool send(ByteSpan frame) {
    sent.emplace_back(frame.begin(), frame.end());
    return ws.send(clientFrame(ws::opBinary, frame));
  }

  // The next frame for the guest for which `wanted` holds; every frame read
  // on the way is kept in `received`.
  template <class Pred>
  std::optional<Bytes> receive(Pred wanted, std::chrono::milliseconds within = 10s) {
    Deadline d = after(within);
    for (int i = 0; i < 10'000 && msLeft(d) > 0; ++i) {
      auto f = readFrame(ws, std::chrono::milliseconds(msLeft(d)));
      if (!f) return std::nullopt;
      if (f->opcode != ws::opBinary) continue;
      received.push_back(f->payload);
      if (wanted(f->payload)) return f->payload;
    }
    return std::nullopt;
  }

  // An HTTP GET on a connection of its own; the response, or nothing.
  std::optional<HttpResponse> get(std::string_view target) {
    auto s = TestSocket::connect(port);
    if (!s) return std::nullopt;
    std::string request = "GET " + std::string(target) +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (!s->send(request)) return std::nullopt;
    return readResponse(*s);
  }

  // Stops the gateway as a user would (SIGTERM) and waits for it to end.
  void stop() {
    ::kill(proc->pid(), SIGTERM);
    proc->waitExit();
  }

  uint16_t port = 0;
  std::unique_ptr<BridgeProcess> proc;
  TestSocket ws;
  std::vector<Bytes> sent, received;
  std::string problem;

 private:
  bool fail(std::string why) {
    problem = std::move(why);
    return false;
  }
};

}  // namespace nb::test
