// nb_guest: a synthetic guest that speaks Ethernet frames straight over
// the gateway's WebSocket, with no kernel and no TAP in between, and
// measures the gateway alone. The hosts it reaches are servers of its own
// on 127.0.0.1.
//
//   nb_guest --pid PID [--bridge HOST:PORT] [--only LIST] [--download-bytes N]
//            [--upload-bytes N] [--syns N] [--tcp-flows N] [--udp-flows N]
//            [--guests N] [--guest-bytes N] [--verified-bytes N] [--pings N]
//            [--latency-seconds S] [--tcp-options] [--drop-percent P]
//            [--flood-seconds S] [--flood-rate R] [--stuck-flows N]
//            [--tls CAFILE] [--handshakes N]
//
// "manyguests", "oooflood" and "stuckupload" (not in the default list)
// need a gateway started with -guests N (2 or more; N for manyguests), a
// deny list that lets 127.0.0.1 through and, to measure the gateway rather
// than its limits, -guest-rate off -guest-flow-rate off: "oooflood" floods the gateway
// with one-byte segments past a gap from one guest while another pings
// it, "stuckupload" uploads on many flows into a server that never reads.
// --tcp-options: the guest's SYNs carry MSS and window scaling (for a
// gateway started with -tcp-options). --drop-percent P: P % of the frames
// that arrive while the guest downloads are dropped, chosen at random
// with a fixed seed. --tls CAFILE: speak wss:// to a gateway started with
// -tls-cert, trusting the CA in CAFILE; "handshakes" (not in the default
// list) then times N full TLS handshakes.
//
// Prints one "name value" line per result; exits 1 when a workload fails.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "guest/proc_stats.hpp"
#include "guest/tls_handshakes.hpp"
#include "guest/workloads.hpp"
#include "guest/ws_wire.hpp"

namespace {

struct Options {
  std::string host = "127.0.0.1";
  std::string port = "8765";
  pid_t pid = 0;
  std::string only = "syn,tcpidle,udp,download,upload,verified,latency";
  // Past 4 GiB: the sequence numbers of the download wrap.
  uint64_t downloadBytes = 5ull << 30;
  uint64_t uploadBytes = 256ull << 20;
  int syns = 1000;
  int tcpFlows = 10000;
  int udpFlows = 10000;
  int guests = 200;
  uint64_t guestBytes = 8ull << 20;
  uint64_t verifiedBytes = 100ull << 20;
  int pings = 200;
  double latencySeconds = 5;
  double floodSeconds = 30;
  int floodRate = 6400;
  int stuckFlows = 1000;
  nbguest::GuestTcpSettings tcp;
  std::string tlsCa;  // empty: plain ws://
  int handshakes = 1000;
};

bool wanted(const Options& o, const char* name) {
  std::string list = "," + o.only + ",";
  return list.find(std::string(",") + name + ",") != std::string::npos;
}

int usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s --pid PID [--bridge HOST:PORT]\n"
               "          [--only syn,tcpidle,udp,download,upload,verified,latency,manyguests,\n"
               "                  oooflood,stuckupload]\n"
               "          [--download-bytes N] [--upload-bytes N] [--syns N] [--tcp-flows N] "
               "[--udp-flows N]\n"
               "          [--guests N] [--guest-bytes N] [--verified-bytes N] [--pings N]\n"
               "          [--latency-seconds S] [--tcp-options] [--drop-percent P]\n"
               "          [--flood-seconds S] [--flood-rate R] [--stuck-flows N]\n"
               "          [--tls CAFILE] [--handshakes N]\n",
               program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--tcp-options") {
      o.tcp.options = true;
      continue;
    }
    if (i + 1 >= argc) return usage(argv[0]);
    std::string v = argv[++i];
    if (a == "--bridge") {
      size_t colon = v.rfind(':');
      if (colon == std::string::npos) return usage(argv[0]);
      o.host = v.substr(0, colon);
      o.port = v.substr(colon + 1);
    } else if (a == "--pid") {
      o.pid = pid_t(std::atoi(v.c_str()));
    } else if (a == "--only") {
      o.only = v;
    } else if (a == "--download-bytes") {
      o.downloadBytes = std::strtoull(v.c_str(), nullptr, 10);
    } else if (a == "--upload-bytes") {
      o.uploadBytes = std::strtoull(v.c_str(), nullptr, 10);
    } else if (a == "--syns") {
      o.syns = std::atoi(v.c_str());
    } else if (a == "--tcp-flows") {
      o.tcpFlows = std::atoi(v.c_str());
    } else if (a == "--udp-flows") {
      o.udpFlows = std::atoi(v.c_str());
    } else if (a == "--guests") {
      o.guests = std::atoi(v.c_str());
    } else if (a == "--guest-bytes") {
      o.guestBytes = std::strtoull(v.c_str(), nullptr, 10);
    } else if (a == "--verified-bytes") {
      o.verifiedBytes = std::strtoull(v.c_str(), nullptr, 10);
    } else if (a == "--pings") {
      o.pings = std::atoi(v.c_str());
    } else if (a == "--latency-seconds") {
      o.latencySeconds = std::atof(v.c_str());
    } else if (a == "--drop-percent") {
      o.tcp.dropPercent = std::atof(v.c_str());
    } else if (a == "--flood-seconds") {
      o.floodSeconds = std::atof(v.c_str());
    } else if (a == "--flood-rate") {
      o.floodRate = std::atoi(v.c_str());
    } else if (a == "--stuck-flows") {
      o.stuckFlows = std::atoi(v.c_str());
    } else if (a == "--tls") {
      o.tlsCa = v;
    } else if (a == "--handshakes") {
      o.handshakes = std::atoi(v.c_str());
    } else {
      return usage(argv[0]);
    }
  }
  if (o.pid <= 0 || o.uploadBytes >= (1ull << 32) || o.tcp.dropPercent < 0 ||
      o.tcp.dropPercent >= 100)
    return usage(argv[0]);

  // The server that holds the idle flows keeps one descriptor per flow.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }

  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  SSL_CTX* tls = nullptr;
  if (!o.tlsCa.empty()) {
    // OpenSSL writes to the socket itself: a gateway that goes away must
    // fail a write, not end the guest unreported.
    signal(SIGPIPE, SIG_IGN);
    tls = nbguest::tlsClientContext(o.tlsCa, o.host);
    if (!tls) {
      std::fprintf(stderr, "nb_guest: --tls %s: not a CA file\n", o.tlsCa.c_str());
      return 2;
    }
    if (wanted(o, "handshakes") &&
        !nbguest::tlsHandshakes(o.host, o.port, tls, o.pid, o.handshakes, stdout)) {
      std::fprintf(stderr, "nb_guest: workload handshakes failed\n");
      return 1;
    }
  }
  // Many guests first, each on a path of its own: the one guest of the
  // other workloads would take a guest's place.
  if (wanted(o, "manyguests") &&
      !nbguest::manyGuests(o.host, o.port, o.pid, o.guests, o.guestBytes, o.tcp, stdout)) {
    std::fprintf(stderr, "nb_guest: workload manyguests failed\n");
    return 1;
  }
  if (wanted(o, "oooflood") && !nbguest::outOfOrderFlood(o.host, o.port, o.pid, o.floodSeconds,
                                                          o.floodRate, o.tcp, stdout)) {
    std::fprintf(stderr, "nb_guest: workload oooflood failed\n");
    return 1;
  }
  if (wanted(o, "stuckupload") &&
      !nbguest::stuckUploads(o.host, o.port, o.pid, o.stuckFlows, o.tcp, stdout)) {
    std::fprintf(stderr, "nb_guest: workload stuckupload failed\n");
    return 1;
  }
  bool single = false;
  for (const char* name : {"syn", "tcpidle", "udp", "download", "upload", "verified", "latency"})
    single |= wanted(o, name);
  if (!single) {
    std::printf("bridge_peak_rss_kib %ld\n", nbguest::peakRssKiB(o.pid));
    return 0;
  }

  nbguest::WsWire wire;
  if (std::string why = wire.open(o.host, o.port, "/", tls); !why.empty()) {
    std::fprintf(stderr, "nb_guest: %s\n", why.c_str());
    return 1;
  }
  nbguest::Target t{wire, o.pid, stdout, o.tcp};
  struct Step {
    const char* name;
    bool (*run)(nbguest::Target&, const Options&);
  };
  const Step steps[] = {
      {"syn", [](nbguest::Target& t, const Options& o) { return nbguest::synLatency(t, o.syns); }},
      {"tcpidle",
       [](nbguest::Target& t, const Options& o) { return nbguest::idleTcpFlows(t, o.tcpFlows); }},
      {"udp",
       [](nbguest::Target& t, const Options& o) { return nbguest::udpFlows(t, o.udpFlows); }},
      {"download",
       [](nbguest::Target& t, const Options& o) { return nbguest::download(t, o.downloadBytes); }},
      {"upload",
       [](nbguest::Target& t, const Options& o) { return nbguest::upload(t, o.uploadBytes); }},
      {"verified", [](nbguest::Target& t,
                      const Options& o) { return nbguest::verifiedDownload(t, o.verifiedBytes); }},
      {"latency",
       [](nbguest::Target& t, const Options& o) {
         return nbguest::gatewayPing(t, o.pings) && nbguest::udpRoundTrips(t, o.latencySeconds) &&
                nbguest::tcpEchoes(t, o.latencySeconds) && nbguest::dnsQueries(t, o.latencySeconds);
       }},
  };
  for (const Step& s : steps) {
    if (!wanted(o, s.name)) continue;
    if (!s.run(t, o)) {
      std::fprintf(stderr, "nb_guest: workload %s failed\n", s.name);
      return 1;
    }
  }
  std::printf("bridge_peak_rss_kib %ld\n", nbguest::peakRssKiB(o.pid));
  return 0;
}
