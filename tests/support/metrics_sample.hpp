// One figure of a running gateway's /metrics (started with -metrics), read
// over a loopback connection of its own: for end-to-end tests that wait for
// a counter to move.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/ws_client.hpp"

namespace nb::test {

// The value of the sample written exactly as `series` (with its labels:
// `netbridge_log_events_total{kind="arp"}`), or nothing when the gateway did
// not answer or has no such sample.
inline std::optional<uint64_t> metricsSample(uint16_t port, std::string_view series) {
  auto s = TestSocket::connect(port);
  if (!s || !s->send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"))
    return std::nullopt;
  auto r = readResponse(*s);
  if (!r || r->status != 200) return std::nullopt;
  std::string line = "\n" + std::string(series) + " ";
  size_t at = r->body.find(line);
  if (at == std::string::npos) return std::nullopt;
  return std::stoull(r->body.substr(at + line.size()));
}

}  // namespace nb::test
