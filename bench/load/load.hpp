// nb_load: the small clients and servers of bench/run, run inside its
// network namespaces. Clients loop for a fixed time and print
// "name value" result lines; servers run until they are killed.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace nbload {

using Clock = std::chrono::steady_clock;

// IPv4 socket address from dotted text and port; false when malformed.
bool makeAddress(const std::string& ip, const std::string& port, sockaddr_in& out);

// The value below which a share `p` of the samples lie (sorts them).
double percentile(std::vector<double>& v, double p);

// Short connections: connect, a request, an answer, close (by default a
// 100-byte request and a 1 KiB answer; an answer as long as the request is
// its echo). The client also reports each connection's time.
inline constexpr size_t crrRequestLen = 100;
inline constexpr size_t crrAnswerLen = 1024;
int crrServer(const sockaddr_in& at, size_t requestLen, size_t answerLen);
int crrClient(const sockaddr_in& to, double seconds, size_t requestLen, size_t answerLen);

// UDP request/response: one 64-byte datagram out, its echo back.
int udpEchoServer(const sockaddr_in& at);
int udpRrClient(const sockaddr_in& to, double seconds);

// DNS: queries of one type (A, MX, TXT) for one name, or with `fresh` for
// a new name under it each time; a server that answers from a hosts file
// and under ".fresh.bench", and delays the names it is told to.
uint16_t dnsTypeNumber(const std::string& text);  // 0: not a type the client asks
int dnsClient(const sockaddr_in& to, const std::string& name, double seconds, uint16_t type,
              bool fresh);
int dnsServer(const sockaddr_in& at, const std::string& hostsFile, const std::string& slowName,
              double slowSeconds);

// The round trip of a small message between two processes over loopback
// TCP, as between tapwire and netbridge.
int hopRtt(double seconds);

}  // namespace nbload
