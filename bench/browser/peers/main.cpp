/*
 * Turns the command line into one blocking server call and returns that call's result as the exit
 * status. Arguments that fit no mode end in the usage text and status 2, while 1 comes from a
 * server that could not open its socket.
 */
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "browser/peers/peers.hpp"

namespace {

int usage() {
  std::fputs(
      "usage: nb_browser_peers ws-echo IP PORT\n"
      "       nb_browser_peers ws-stream IP PORT\n"
      "       nb_browser_peers ws-udp-relay IP PORT UDP_IP UDP_PORT\n"
      "       nb_browser_peers udp-stream IP PORT WINDOW\n"
      "       nb_browser_peers tcp-source IP PORT\n",
      stderr);
  return 2;
}

// The range test comes before the cast to uint16_t, where 65536 would wrap to 0. Text after the
// digits, as in "80x", stops strtol early and is refused; an empty port reads as 0 and is refused
// too.
template <class Endpoint>
bool endpoint(const std::string& ip, const std::string& port, Endpoint& out) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address_v4(ip, ec);
  char* end = nullptr;
  long p = std::strtol(port.c_str(), &end, 10);
  if (ec || *end != 0 || p <= 0 || p > 65535) return false;
  out = Endpoint(address, uint16_t(p));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace nbpeers;
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() < 3) return usage();
  const std::string& mode = a[0];
  tcp::endpoint stream;
  udp::endpoint datagram;
  if (mode == "udp-stream") {
    // atol gives 0 for text that does not start with a number, so that and a missing window both
    // end in usage.
    long window = a.size() == 4 ? std::atol(a[3].c_str()) : 0;
    if (window <= 0 || !endpoint(a[1], a[2], datagram)) return usage();
    return udpStream(datagram, uint32_t(window));
  }
  if (!endpoint(a[1], a[2], stream)) return usage();
  if (mode == "ws-echo" && a.size() == 3) return wsEcho(stream);
  if (mode == "ws-stream" && a.size() == 3) return wsStream(stream);
  if (mode == "tcp-source" && a.size() == 3) return tcpSource(stream);
  if (mode == "ws-udp-relay" && a.size() == 5 && endpoint(a[3], a[4], datagram))
    return wsUdpRelay(stream, datagram);
  return usage();
}
