#include "metrics/gateway_metrics.hpp"

#include "guests/guests.hpp"
#include "capture/gateway_capture.hpp"
#include "tcp/tcp_flows.hpp"
#include "udp/udp_flows.hpp"
#include "link/browser_refusals.hpp"
#include "link/certificate_store.hpp"
#include "link/tls_handshakes.hpp"
#include "link/endpoint.hpp"
#include "base/log_writer.hpp"
#include "metrics/process_figures.hpp"
#include "metrics/prometheus_text.hpp"
#include "sandbox/refused_calls.hpp"
#include "services/dns_relay.hpp"
#include "services/icmp_echo_relay.hpp"

namespace nb {
namespace {

// The results are label values that dashboards and alerts may select on, so renaming one starts a
// new time series. There is no default case, which lets a compiler that checks enum switches point
// here when a failure is added.
std::string_view failureName(DnsFailure f) {
  switch (f) {
    case DnsFailure::NotFound: return "not-found";
    case DnsFailure::Failed: return "failed";
    case DnsFailure::TimedOut: return "timed-out";
    case DnsFailure::Refused: return "refused";
    case DnsFailure::Count: break;
  }
  return "unknown";
}

// The guests' figures added up.
struct Totals {
  LinkCounters traffic;
  uint64_t queuedBytes = 0;
  DropCounters drops;
  uint64_t tcpOpen = 0, udpOpen = 0, tcpOpened = 0, udpOpened = 0;
  uint64_t echoOpen = 0, echoOpened = 0;  // -ping's echo sockets
  DnsCounters dns;
  std::array<uint64_t, size_t(LogKind::Count)> logEvents{}, logHeldBack{};

  void addLog(const LogLimiter& limiter) {
    for (size_t i = 0; i < size_t(LogKind::Count); ++i) {
      logEvents[i] += limiter.events(LogKind(i));
      logHeldBack[i] += limiter.heldBack(LogKind(i));
    }
  }
};

Totals addUp(const Guests& guests) {
  Totals t;
  guests.forEach([&](const Guest& g, const GuestLink* link) {
    t.traffic += g.traffic;
    if (link) t.queuedBytes += link->queuedBytes();
    t.drops += g.drops;
    t.tcpOpen += g.tcpFlows().size();
    t.udpOpen += g.udpFlows().size();
    t.tcpOpened += g.tcpFlows().opened();
    t.udpOpened += g.udpFlows().opened();
    t.echoOpen += g.echoRelay().size();
    t.echoOpened += g.echoRelay().opened();
    t.dns += g.dnsRelay().counters();
    t.addLog(g.logLimiter());
  });
  t.addLog(guests.logLimiter());
  return t;
}

void linkFigures(PrometheusText& m, const Totals& totals) {
  const LinkCounters& t = totals.traffic;
  // Each family is declared once, directly before its samples, because the Prometheus text format
  // wants the lines of one metric in a single group. A new sample belongs under its own family.
  m.family("netbridge_frames_total", "counter",
           "Ethernet frames received from the guest and queued for it.");
  m.sample("netbridge_frames_total", {{"direction", "from_guest"}}, t.framesFromGuest);
  m.sample("netbridge_frames_total", {{"direction", "to_guest"}}, t.framesToGuest);
  m.family("netbridge_frame_bytes_total", "counter", "Bytes of those frames.");
  m.sample("netbridge_frame_bytes_total", {{"direction", "from_guest"}}, t.bytesFromGuest);
  m.sample("netbridge_frame_bytes_total", {{"direction", "to_guest"}}, t.bytesToGuest);

  m.family("netbridge_browser_connects_total", "counter", "Browser connections accepted.");
  m.sample("netbridge_browser_connects_total", {}, t.browserConnects);
  m.family("netbridge_browser_replacements_total", "counter",
           "Browser connections that replaced an open one.");
  m.sample("netbridge_browser_replacements_total", {}, t.browserReplacements);

  uint64_t queued = totals.queuedBytes;
  // A gauge, since the queue drains as well as fills. It is the sum over guests with a browser, so
  // one guest holding 3000 bytes and another 500 give 3500.
  m.family("netbridge_link_queue_bytes", "gauge",
           "Bytes waiting in the browser connection's outgoing queue.");
  m.sample("netbridge_link_queue_bytes", {}, queued);
  m.family("netbridge_link_queue_high_water_total", "counter",
           "Times the outgoing queue reached its high-water mark and paused the producers.");
  m.sample("netbridge_link_queue_high_water_total", {}, t.queueHighWater);
}

void dropFigures(PrometheusText& m, const DropCounters& drops) {
  m.family("netbridge_drops_total", "counter", "Guest frames and work refused, by reason.");
  // Goes through the enum by number, so its values must run from 0 up to Count without gaps.
  // Reasons that have not occurred are passed on too, with the value 0.
  for (size_t i = 0; i < size_t(Drop::Count); ++i)
    m.sample("netbridge_drops_total", {{"reason", dropName(Drop(i))}}, drops[Drop(i)]);
}

void flowFigures(PrometheusText& m, const Totals& t, const MetricsSources& from) {
  m.family("netbridge_flows_open", "gauge", "Guest flows relayed now.");
  m.sample("netbridge_flows_open", {{"protocol", "tcp"}}, t.tcpOpen);
  m.sample("netbridge_flows_open", {{"protocol", "udp"}}, t.udpOpen);
  m.sample("netbridge_flows_open", {{"protocol", "icmp"}}, t.echoOpen);
  m.family("netbridge_flows_opened_total", "counter", "Guest flows opened.");
  m.sample("netbridge_flows_opened_total", {{"protocol", "tcp"}}, t.tcpOpened);
  m.sample("netbridge_flows_opened_total", {{"protocol", "udp"}}, t.udpOpened);
  m.sample("netbridge_flows_opened_total", {{"protocol", "icmp"}}, t.echoOpened);
  m.family("netbridge_host_dial_failures_total", "counter",
           "Host connections or sockets that could not be opened for a guest flow.");
  if (from.tcpDialFailures)
    m.sample("netbridge_host_dial_failures_total", {{"protocol", "tcp"}}, *from.tcpDialFailures);
  m.sample("netbridge_host_dial_failures_total", {{"protocol", "udp"}},
           t.drops[Drop::UdpDialFailed]);
}

void dnsFigures(PrometheusText& m, const DnsCounters& dns) {
  m.family("netbridge_dns_queries_total", "counter", "DNS queries from the guest.");
  m.sample("netbridge_dns_queries_total", {}, dns.queries);
  m.family("netbridge_dns_cache_hits_total", "counter", "DNS queries answered from the cache.");
  m.sample("netbridge_dns_cache_hits_total", {}, dns.cacheHits);
  m.family("netbridge_dns_lookups_total", "counter", "Names handed to the host's resolver.");
  m.sample("netbridge_dns_lookups_total", {}, dns.lookups);
  m.family("netbridge_dns_lookup_failures_total", "counter",
           "Lookups that gave the guest no addresses, by reason.");
  // `failures` is indexed by the enum's value, so the order of DnsFailure decides which count gets
  // which label.
  for (size_t i = 0; i < size_t(DnsFailure::Count); ++i)
    m.sample("netbridge_dns_lookup_failures_total", {{"reason", failureName(DnsFailure(i))}},
             dns.failures[i]);
  m.histogram("netbridge_dns_lookup_duration_seconds",
              "Time the host's resolver took to answer a lookup.", dns.latency);
}

// The gateway's own counts, which guests that come and go do not take
// with them.
void captureFigures(PrometheusText& m, const GatewayCapture& c) {
  m.family("netbridge_pcap_frames_total", "counter", "Frames written to the capture files.");
  m.sample("netbridge_pcap_frames_total", {}, c.framesCaptured());
  m.family("netbridge_pcap_dropped_total", "counter",
           "Frames left out of the capture because its writer was behind.");
  m.sample("netbridge_pcap_dropped_total", {}, c.framesLeftOut());
  m.family("netbridge_pcap_bytes_total", "counter",
           "Bytes of the capture files together, counted against -pcap-limit.");
  m.sample("netbridge_pcap_bytes_total", {}, c.bytes());
  m.family("netbridge_pcap_refusals_total", "counter",
           "Frames left out and files refused or ended by the capture, by reason.");
  for (size_t i = 0; i < size_t(CaptureRefusal::Count); ++i)
    m.sample("netbridge_pcap_refusals_total", {{"reason", captureRefusalName(CaptureRefusal(i))}},
             c.refusals()[CaptureRefusal(i)]);
}

void logFigures(PrometheusText& m, const Totals& t, const LogWriter* log) {
  m.family("netbridge_log_events_total", "counter",
           "Events of each kind that has a log line, whether the line was written or not.");
  for (size_t i = 0; i < size_t(LogKind::Count); ++i)
    m.sample("netbridge_log_events_total", {{"kind", logKindName(LogKind(i))}}, t.logEvents[i]);
  m.family("netbridge_log_lines_held_back_total", "counter",
           "Log lines held back because their kind had written its share of the second.");
  for (size_t i = 0; i < size_t(LogKind::Count); ++i)
    m.sample("netbridge_log_lines_held_back_total", {{"kind", logKindName(LogKind(i))}},
             t.logHeldBack[i]);
  if (!log) return;
  m.family("netbridge_log_lines_left_out_total", "counter",
           "Log lines left out because the reader of standard output was behind.");
  m.sample("netbridge_log_lines_left_out_total", {}, log->linesLeftOut());
}

void browserFigures(PrometheusText& m, const MetricsSources& from) {
  m.family("netbridge_guests", "gauge", "Guests the gateway holds now.");
  m.sample("netbridge_guests", {}, uint64_t(from.guests.size()));
  if (!from.refusals) return;
  m.family("netbridge_browser_refusals_total", "counter",
           "Browser connections and upgrades refused, and sessions ended, by reason.");
  for (size_t i = 0; i < size_t(BrowserRefusal::Count); ++i)
    m.sample("netbridge_browser_refusals_total", {{"reason", refusalName(BrowserRefusal(i))}},
             (*from.refusals)[BrowserRefusal(i)]);
}

void tlsFigures(PrometheusText& m, const TlsHandshakes& handshakes,
                const CertificateStore& certificates) {
  m.family("netbridge_tls_handshakes_total", "counter",
           "TLS handshakes of the listener, by how they ended.");
  for (size_t i = 0; i < size_t(TlsHandshakeResult::Count); ++i)
    m.sample("netbridge_tls_handshakes_total",
             {{"result", tlsHandshakeResultName(TlsHandshakeResult(i))}},
             handshakes[TlsHandshakeResult(i)]);
  m.family("netbridge_tls_certificate_reloads_total", "counter",
           "Reloads of the TLS certificate and key (SIGHUP, or the files replaced), by outcome.");
  m.sample("netbridge_tls_certificate_reloads_total", {{"result", "loaded"}}, certificates.reloads());
  m.sample("netbridge_tls_certificate_reloads_total", {{"result", "failed"}},
           certificates.reloadFailures());
  m.family("netbridge_tls_certificate_expiry_seconds", "gauge",
           "When the TLS certificate in use expires, in seconds since the Unix epoch.");
  m.sample("netbridge_tls_certificate_expiry_seconds", {}, uint64_t(certificates.info().notAfter));
}

void buildFigures(PrometheusText& m, std::string_view version) {
  m.family("netbridge_build_info", "gauge", "The version of this build, as a label; always 1.");
  m.sample("netbridge_build_info", {{"version", version}}, uint64_t(1));
}

void sandboxFigures(PrometheusText& m) {
  m.family("netbridge_sandbox_refused_calls_total", "counter",
           "System calls the sandbox refused (they failed with EPERM), by call.");
  for (const RefusedCall& call : refusedCallsSoFar())
    m.sample("netbridge_sandbox_refused_calls_total", {{"call", call.name}}, call.count);
}

void processFigures(PrometheusText& m) {
  m.family("process_cpu_seconds_total", "counter", "Total user and system CPU time in seconds.");
  m.sample("process_cpu_seconds_total", {}, cpuSeconds());
  if (auto start = startTimeSeconds()) {
    m.family("process_start_time_seconds", "gauge",
             "Start time of the process since the Unix epoch in seconds.");
    m.sample("process_start_time_seconds", {}, *start);
  }
  if (auto fds = openDescriptors()) {
    m.family("process_open_fds", "gauge", "Number of open file descriptors.");
    m.sample("process_open_fds", {}, *fds);
  }
  if (auto rss = residentBytes()) {
    m.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    m.sample("process_resident_memory_bytes", {}, *rss);
  }
}

}  // namespace

std::string renderMetrics(const MetricsSources& from) {
  Totals totals = addUp(from.guests);
  PrometheusText m;
  linkFigures(m, totals);
  dropFigures(m, totals.drops);
  flowFigures(m, totals, from);
  dnsFigures(m, totals.dns);
  if (from.capture) captureFigures(m, *from.capture);
  logFigures(m, totals, from.log);
  browserFigures(m, from);
  if (from.tlsHandshakes && from.certificates) tlsFigures(m, *from.tlsHandshakes, *from.certificates);
  if (!from.version.empty()) buildFigures(m, from.version);
  if (from.sandbox) sandboxFigures(m);
  processFigures(m);
  return m.text();
}

}  // namespace nb
