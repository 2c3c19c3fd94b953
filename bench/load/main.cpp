/*
 * Turns the command line into one client or server call, whose return value becomes the exit
 * status. Two modes are settled before the shared address parsing because their arguments differ:
 * hop-rtt takes no address, and dns takes no port. The others must have a valid address and port
 * first, so a bad address, a wrong argument count and an unknown mode all end in the usage text
 * and status 2.
 */
#include <arpa/inet.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "load/load.hpp"

namespace nbload {

// Text that is no number reads as 0 from atoi and is refused with port 0. `out` is overwritten
// even on failure.
bool makeAddress(const std::string& ip, const std::string& port, sockaddr_in& out) {
  out = {};
  out.sin_family = AF_INET;
  int p = std::atoi(port.c_str());
  if (p <= 0 || p > 65535 || inet_pton(AF_INET, ip.c_str(), &out.sin_addr) != 1) return false;
  out.sin_port = htons(uint16_t(p));
  return true;
}

// Takes the nearest rank: for 10 samples and p = 0.99, 0.99 * 9 + 0.5 = 9.41 picks index 9, the
// largest. No samples give 0.
double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

}  // namespace nbload

namespace {

int usage() {
  std::fputs(
      "usage: nb_load crr-server IP PORT [REQUEST_BYTES ANSWER_BYTES]\n"
      "       nb_load crr IP PORT SECONDS [REQUEST_BYTES ANSWER_BYTES]\n"
      "       nb_load udp-server IP PORT\n"
      "       nb_load udp-rr IP PORT SECONDS\n"
      "       nb_load dns-server IP PORT HOSTS_FILE [SLOW_NAME SLOW_SECONDS]\n"
      "       nb_load dns IP NAME SECONDS [A|MX|TXT [fresh]]\n"
      "       nb_load hop-rtt SECONDS\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace nbload;
  // A send to a closed peer then returns an error instead of killing the process; hopRtt's sends
  // pass no MSG_NOSIGNAL and depend on this.
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 2 && a[0] == "hop-rtt") return hopRtt(std::atof(a[1].c_str()));
  if (a.size() < 3) return usage();
  sockaddr_in addr{};
  const std::string& mode = a[0];
  if (mode == "dns") {
    if (a.size() < 4 || a.size() > 6 || !makeAddress(a[1], "53", addr)) return usage();
    uint16_t type = dnsTypeNumber(a.size() >= 5 ? a[4] : "A");
    bool fresh = a.size() == 6 && a[5] == "fresh";
    if (type == 0 || (a.size() == 6 && !fresh)) return usage();
    return dnsClient(addr, a[2], std::atof(a[3].c_str()), type, fresh);
  }
  if (!makeAddress(a[1], a[2], addr)) return usage();
  // The request and answer sizes of crr, last on its line.
  size_t requestLen = crrRequestLen, answerLen = crrAnswerLen;
  // Sizes are read from the end because crr has SECONDS before them: words 3 and 4 for crr-server,
  // 4 and 5 for crr.
  bool sized = (mode == "crr-server" && a.size() == 5) || (mode == "crr" && a.size() == 6);
  if (sized) {
    requestLen = std::strtoul(a[a.size() - 2].c_str(), nullptr, 10);
    answerLen = std::strtoul(a[a.size() - 1].c_str(), nullptr, 10);
    if (requestLen == 0 || answerLen == 0) return usage();
  }
  if (mode == "crr-server" && (a.size() == 3 || a.size() == 5))
    return crrServer(addr, requestLen, answerLen);
  if (mode == "crr" && (a.size() == 4 || a.size() == 6))
    return crrClient(addr, std::atof(a[3].c_str()), requestLen, answerLen);
  if (mode == "udp-server" && a.size() == 3) return udpEchoServer(addr);
  if (mode == "udp-rr" && a.size() == 4) return udpRrClient(addr, std::atof(a[3].c_str()));
  if (mode == "dns-server" && (a.size() == 4 || a.size() == 6))
    return dnsServer(addr, a[3], a.size() == 6 ? a[4] : "", a.size() == 6 ? std::atof(a[5].c_str()) : 0);
  return usage();
}
