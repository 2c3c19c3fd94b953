// The gateway's counters as one Prometheus scrape. Everything is counted
// as plain integers on the loop thread where it happens; this only reads
// them, on the loop thread, when /metrics is asked for.
#pragma once

#include <cstdint>
#include <string>

namespace nb {

class GatewayCapture;
class Guests;

// With several guests every figure is the gateway's total over them.
struct MetricsSources {
  const Guests& guests;
  const uint64_t* tcpDialFailures = nullptr;  // the host network's count, when it keeps one
  const GatewayCapture* capture = nullptr;    // with -pcap
  bool sandbox = false;                       // with -sandbox: its refused system calls
};

std::string renderMetrics(const MetricsSources& from);

}  // namespace nb
