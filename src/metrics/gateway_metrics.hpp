// The gateway's counters as one Prometheus scrape. Everything is counted
// as plain integers on the loop thread where it happens; this only reads
// them, on the loop thread, when /metrics is asked for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nb {

class GatewayCapture;
class Guests;
class LogWriter;
class BrowserRefusals;
class CertificateStore;
class TlsHandshakes;

// With several guests every figure is the gateway's total over them.
struct MetricsSources {
  const Guests& guests;
  const uint64_t* tcpDialFailures = nullptr;  // the host network's count, when it keeps one
  const GatewayCapture* capture = nullptr;    // with -pcap
  const LogWriter* log = nullptr;             // the log on standard output, when there is one
  const BrowserRefusals* refusals = nullptr;  // the listener's count, when it has one
  std::string_view version = {};              // of the build, as -version prints it
  bool sandbox = false;                       // with -sandbox: its refused system calls
  // On a TLS listener: its handshakes, and the certificate in use.
  const TlsHandshakes* tlsHandshakes = nullptr;
  const CertificateStore* certificates = nullptr;
};

std::string renderMetrics(const MetricsSources& from);

}  // namespace nb
