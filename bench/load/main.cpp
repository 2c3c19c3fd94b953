#include <arpa/inet.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "load/load.hpp"

namespace nbload {

bool makeAddress(const std::string& ip, const std::string& port, sockaddr_in& out) {
  out = {};
  out.sin_family = AF_INET;
  int p = std::atoi(port.c_str());
  if (p <= 0 || p > 65535 || inet_pton(AF_INET, ip.c_str(), &out.sin_addr) != 1) return false;
  out.sin_port = htons(uint16_t(p));
  return true;
}

}  // namespace nbload

namespace {

int usage() {
  std::fputs(
      "usage: nb_load crr-server IP PORT\n"
      "       nb_load crr IP PORT SECONDS\n"
      "       nb_load udp-server IP PORT\n"
      "       nb_load udp-rr IP PORT SECONDS\n"
      "       nb_load dns-server IP PORT HOSTS_FILE [SLOW_NAME SLOW_SECONDS]\n"
      "       nb_load dns IP NAME SECONDS\n"
      "       nb_load hop-rtt SECONDS\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace nbload;
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 2 && a[0] == "hop-rtt") return hopRtt(std::atof(a[1].c_str()));
  if (a.size() < 3) return usage();
  sockaddr_in addr{};
  const std::string& mode = a[0];
  if (mode == "dns") {
    if (a.size() != 4 || !makeAddress(a[1], "53", addr)) return usage();
    return dnsClient(addr, a[2], std::atof(a[3].c_str()));
  }
  if (!makeAddress(a[1], a[2], addr)) return usage();
  if (mode == "crr-server" && a.size() == 3) return crrServer(addr);
  if (mode == "crr" && a.size() == 4) return crrClient(addr, std::atof(a[3].c_str()));
  if (mode == "udp-server" && a.size() == 3) return udpEchoServer(addr);
  if (mode == "udp-rr" && a.size() == 4) return udpRrClient(addr, std::atof(a[3].c_str()));
  if (mode == "dns-server" && (a.size() == 4 || a.size() == 6))
    return dnsServer(addr, a[3], a.size() == 6 ? a[4] : "", a.size() == 6 ? std::atof(a[5].c_str()) : 0);
  return usage();
}
