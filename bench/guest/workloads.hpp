// The synthetic guest's workloads. Each one drives the gateway through
// the wire, measures, and prints "name value" result lines.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "guest/ws_wire.hpp"

namespace nbguest {

// How the guest's TCP behaves.
struct GuestTcpSettings {
  // Its SYNs carry MSS 1460 and window scaling; it sends segments of the
  // gateway's MSS, reads the gateway's window with the gateway's scale and
  // offers a window of 4 MiB when scaling is agreed. Without, it offers
  // 65535 bytes and sends 1460-byte segments.
  bool options = false;
  // Share of the frames that arrive while it downloads dropped on arrival
  // (percent).
  double dropPercent = 0;
};

struct Target {
  WsWire& wire;
  pid_t bridgePid;  // for CPU time and memory; 0: not measured
  FILE* out;        // result lines
  GuestTcpSettings tcp{};
};

// Opens `count` connections one after another and times each SYN to its
// SYN-ACK; each is reset right after.
bool synLatency(Target& t, int count);
// Opens `count` TCP connections to a server that keeps them, and leaves
// them idle: the gateway's memory per flow.
bool idleTcpFlows(Target& t, int count);
// Sends one datagram from each of `count` source ports to an echo server:
// the gateway's memory per UDP flow.
bool udpFlows(Target& t, int count);
// One connection that downloads `bytes` from a loopback server; every
// byte is compared with what the server sends.
bool download(Target& t, uint64_t bytes);
// The same with the SHA-256 of the stream compared with the server's;
// reports its rate, for a run with frames dropped beside one without.
bool verifiedDownload(Target& t, uint64_t bytes);
// One connection that uploads `bytes` to a loopback server.
bool upload(Target& t, uint64_t bytes);

// Latency through the gateway alone: `count` pings of the gateway 10 ms
// apart; 64-byte UDP requests to an echo server, one at a time, for
// `seconds`; TCP connect, a 64-byte echo and close, one after another, for
// `seconds`; DNS queries for "localhost" to the gateway, one at a time, for
// `seconds`. Medians and the 99th percentiles.
bool gatewayPing(Target& t, int count);
bool udpRoundTrips(Target& t, double seconds);
bool tcpEchoes(Target& t, double seconds);
bool dnsQueries(Target& t, double seconds);

// `guests` guests of one gateway (started with -guests at least that
// many), each on its own connection to the path /gN and its own thread:
// DHCP, then a DNS query for "localhost" (answered from the host's own
// files, so nothing leaves the machine), then, all at once, a download of
// `bytes` from a loopback server of its own. Reports the gateway's memory
// per guest, its CPU per GB and the slowest guest's rate against the
// fastest.
bool manyGuests(const std::string& host, const std::string& port, pid_t bridgePid, int guests,
                uint64_t bytes, const GuestTcpSettings& tcp, FILE* out);

// The probes of a guest that tries to hold the gateway (a gateway started
// with -guests 2 or more and a deny list that lets 127.0.0.1 through).
//
// One guest (path /flood) sends one-byte segments past a one-byte gap, at
// `rate` frames a second for `seconds`, each just after the one before,
// while another guest (path /ping) pings the gateway every 10 ms. Reports
// the ping's median, 99th percentile and maximum, the gateway's CPU (cores)
// during the flood, and how much of what was held the gateway acknowledges
// once the gap is filled.
bool outOfOrderFlood(const std::string& host, const std::string& port, pid_t bridgePid,
                     double seconds, int rate, const GuestTcpSettings& tcp, FILE* out);
// One guest (path /stuck) opens `flows` connections to a server that
// accepts them and never reads, and sends on each as long as the gateway's
// window lets it. Reports the bytes the gateway acknowledged and its
// resident memory, in all and per flow.
bool stuckUploads(const std::string& host, const std::string& port, pid_t bridgePid, int flows,
                  const GuestTcpSettings& tcp, FILE* out);

}  // namespace nbguest
