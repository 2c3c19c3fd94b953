// The synthetic guest's workloads. Each one drives the gateway through
// the wire, measures, and prints "name value" result lines.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "guest/ws_wire.hpp"

namespace nbguest {

struct Target {
  WsWire& wire;
  pid_t bridgePid;  // for CPU time and memory; 0: not measured
  FILE* out;        // result lines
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
// One connection that downloads `bytes` from a loopback server.
bool download(Target& t, uint64_t bytes);
// One connection that uploads `bytes` to a loopback server.
bool upload(Target& t, uint64_t bytes);

// `guests` guests of one gateway (started with -guests at least that
// many), each on its own connection to the path /gN and its own thread:
// DHCP, then a DNS query for "localhost" (answered from the host's own
// files, so nothing leaves the machine), then, all at once, a download of
// `bytes` from a loopback server of its own. Reports the gateway's memory
// per guest, its CPU per GB and the slowest guest's rate against the
// fastest.
bool manyGuests(const std::string& host, const std::string& port, pid_t bridgePid, int guests,
                uint64_t bytes, FILE* out);

}  // namespace nbguest
