#include "metrics/gateway_metrics.hpp"

#include "guests.hpp"
#include "capture/gateway_capture.hpp"
#include "flows/tcp_flows.hpp"
#include "flows/udp_flows.hpp"
#include "link/browser_connection.hpp"
#include "link/endpoint.hpp"
#include "metrics/process_figures.hpp"
#include "metrics/prometheus_text.hpp"
#include "sandbox/refused_calls.hpp"
#include "services/dns_relay.hpp"

namespace nb {
namespace {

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
  DnsCounters dns;
};

Totals addUp(const Guests& guests) {
  Totals t;
  guests.forEach([&](const Guest& g, const BrowserConnection* browser) {
    t.traffic += g.traffic;
    if (browser) t.queuedBytes += browser->queuedBytes();
    t.drops += g.drops;
    t.tcpOpen += g.tcpFlows().size();
    t.udpOpen += g.udpFlows().size();
    t.tcpOpened += g.tcpFlows().opened();
    t.udpOpened += g.udpFlows().opened();
    t.dns += g.dnsRelay().counters();
  });
  return t;
}

void linkFigures(PrometheusText& m, const Totals& totals) {
  const LinkCounters& t = totals.traffic;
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
  m.family("netbridge_link_queue_bytes", "gauge",
           "Bytes waiting in the browser connection's outgoing queue.");
  m.sample("netbridge_link_queue_bytes", {}, queued);
  m.family("netbridge_link_queue_high_water_total", "counter",
           "Times the outgoing queue reached its high-water mark and paused the producers.");
  m.sample("netbridge_link_queue_high_water_total", {}, t.queueHighWater);
}

void dropFigures(PrometheusText& m, const DropCounters& drops) {
  m.family("netbridge_drops_total", "counter", "Guest frames and work refused, by reason.");
  for (size_t i = 0; i < size_t(Drop::Count); ++i)
    m.sample("netbridge_drops_total", {{"reason", dropName(Drop(i))}}, drops[Drop(i)]);
}

void flowFigures(PrometheusText& m, const Totals& t, const MetricsSources& from) {
  m.family("netbridge_flows_open", "gauge", "Guest flows relayed now.");
  m.sample("netbridge_flows_open", {{"protocol", "tcp"}}, t.tcpOpen);
  m.sample("netbridge_flows_open", {{"protocol", "udp"}}, t.udpOpen);
  m.family("netbridge_flows_opened_total", "counter", "Guest flows opened.");
  m.sample("netbridge_flows_opened_total", {{"protocol", "tcp"}}, t.tcpOpened);
  m.sample("netbridge_flows_opened_total", {{"protocol", "udp"}}, t.udpOpened);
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

void sandboxFigures(PrometheusText& m) {
  m.family("netbridge_sandbox_refused_calls_total", "counter",
           "System calls the sandbox refused (they failed with EPERM), by call.");
  for (const RefusedCall& call : refusedCallsSoFar())
    m.sample("netbridge_sandbox_refused_calls_total", {{"call", call.name}}, call.count);
}

void processFigures(PrometheusText& m) {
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
  if (from.sandbox) sandboxFigures(m);
  processFigures(m);
  return m.text();
}

}  // namespace nb
