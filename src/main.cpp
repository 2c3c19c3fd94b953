// Start-up: options, the banner, the capture file, the listener, then the
// loop for the rest of the process's life. Nothing is ever shut down in
// order: the process ends when it is killed or its listener fails. Only
// what is still buffered is written first, on SIGINT or SIGTERM and on a
// fatal error: the log's lines, and a capture's frames.
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "capture/capture_file.hpp"
#include "capture/capture_path.hpp"
#include "capture/gateway_capture.hpp"
#include "capture/packet_capture.hpp"
#include "base/clock.hpp"
#include "host/asio_host_network.hpp"
#include "host/destination_address_watch.hpp"
#include "services/icmp_echo_relay.hpp"
#include "guests/port_forwards.hpp"
#include "guests/guests.hpp"
#include "link/certificate_store.hpp"
#include "link/endpoint.hpp"
#include "link/http_server.hpp"
#include "link/origin.hpp"
#include "link/token_store.hpp"
#include "base/log_writer.hpp"
#include "config/memory_budgets.hpp"
#include "metrics/gateway_metrics.hpp"
#include "metrics/process_figures.hpp"
#include "config/options.hpp"
#include "base/run_loop.hpp"
#include "sandbox/refused_calls.hpp"
#include "sandbox/sandbox.hpp"
#include "config/rate_limits.hpp"
#include "services/system_resolver.hpp"
#include "version.hpp"

namespace {

// The protocol generation the banner names; the build's own version, which
// -version prints, is NETBRIDGE_VERSION (cmake/version.cmake).
constexpr const char* version = "20260511e";

// Every guest flow holds a host socket; the default soft limit of 1024
// descriptors would cap the relay far below what the machine allows.
// Returns the limit in force.
uint64_t raiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    rlim_t wanted = lim.rlim_max;
    lim.rlim_cur = wanted;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) getrlimit(RLIMIT_NOFILE, &lim);
  }
  return lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : uint64_t(lim.rlim_cur);
}

// The lines before the error come before it.
[[noreturn]] void startFailed(nb::LogWriter& log, const std::string& error) {
  log.flush(nb::logging::exitWait);
  std::fprintf(stderr, "error: %s\n", error.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t descriptorLimit = raiseOpenFileLimit();
  // A peer that goes away mid-write must be an error result, not a signal.
  std::signal(SIGPIPE, SIG_IGN);

  const std::string program = argc > 0 ? argv[0] : "netbridge";
  nb::OptionsResult parsed =
      nb::parseOptions(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
  if (parsed.help) {
    std::fputs(nb::usageText(program).c_str(), stderr);
    return 0;
  }
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), nb::usageText(program).c_str());
    return 2;
  }
  const nb::Options& opt = parsed.options;
  if (opt.version) {
    std::printf("netbridge %s\n", NETBRIDGE_VERSION);
    return 0;
  }
  const std::string address = opt.host + ":" + std::to_string(opt.port);

  // Before the token store, which waits for SIGHUP on it.
  boost::asio::io_context io;

  // Read before the banner, so that a bad file ends the start like a bad
  // option. The error names the file and line, never a token.
  std::unique_ptr<nb::TokenStore> tokens;
  if (!opt.tokenFile.empty()) {
    tokens = std::make_unique<nb::TokenStore>(opt.tokenFile);
    if (std::string error = tokens->load(); !error.empty()) {
      std::fprintf(stderr, "error: %s\n", error.c_str());
      return 2;
    }
  }
  // The same for the TLS certificate and key; the error never shows the key.
  std::unique_ptr<nb::CertificateStore> certificates;
  if (!opt.tlsCert.empty()) {
    certificates = std::make_unique<nb::CertificateStore>(opt.tlsCert, opt.tlsKey);
    if (std::string error = certificates->load(); !error.empty()) {
      std::fprintf(stderr, "error: %s\n", error.c_str());
      return 2;
    }
  }
  const bool nonLoopback = !nb::loopbackHost(opt.host);

  nb::AsioClock clock(io);
  nb::AsioHostNetwork net(io);
  nb::LogWriter log;
  auto fatal = [&log](const std::string& error) { startFailed(log, error); };
  const size_t guestCount = size_t(opt.guests);
  // Before the guests, whose captures it outlives.
  std::unique_ptr<nb::GatewayCapture> capture;
  nb::DestinationRules rules(opt.rules, nb::gatewayShared(nonLoopback, opt.guests));
  // One guest keeps today's bound on its waiting lookups; several share the
  // resolver pool's queue.
  const bool forwarding = !opt.forwards.empty();
  nb::GuestBudget budget = nb::shareAmong(
      guestCount, descriptorLimit, guestCount == 1 ? nb::dnsMaxPendingLookups : nb::resolverQueue,
      forwarding);
  nb::SystemResolver resolver(io, nb::resolverLimitsFor(guestCount, budget.pendingLookups));
  const uint64_t processMemory = nb::processMemoryLimit();
  const nb::MemoryBudgets memory = nb::memoryBudgets(guestCount, processMemory, opt.guestMemory,
                                                     opt.gatewayMemory, forwarding);
  const bool shared = nb::gatewayShared(nonLoopback, opt.guests);
  const nb::RateLimits rates = nb::rateLimits(shared, opt.rates);
  // A shared gateway without tokens lets anyone in: each guest then
  // belongs to the browser that made it.
  const bool sessions = guestCount > 1 && !tokens;
  nb::Guests guests(io, clock, net, resolver, log, guestCount,
                    {budget, rules, opt.tcpOptions, opt.logLevel, opt.ping, opt.udpErrors, sessions,
                     memory, opt.dnsAll, rates, opt.connectFirst, opt.tcpIdle, opt.udpIdle});

  // The banner comes before the listener opens, so that it is shown even
  // when opening fails.
  log.printf("WQ-583 network bridge %s", version);
  log.printf("listening on %s://%s", certificates ? "wss" : "ws", address.c_str());
  log.line("set Bridge URL in the web app to this address");
  const char* reachableWarning =
      "warning: listening on a non-loopback address; the relay is reachable from the network";
  if (nonLoopback) log.line(reachableWarning);
  for (const nb::ForwardedPort& forward : opt.forwards) {
    std::string proto(forward.protoName());
    log.printf("forwarding %s %s to guest port %d", proto.c_str(), forward.hostEndpoint().c_str(),
               forward.guestPort);
    if (!forward.loopbackOnly()) log.line(reachableWarning);
  }

  if (guests.several()) log.printf("serving up to %zu guests, one per path", guestCount);
  // Read before the rules are printed, and followed from then on; the
  // guests' rules share the set.
  std::unique_ptr<nb::HostAddressWatch> hostWatch;
  if (nb::HostAddresses* hostAddresses = rules.hostAddresses()) {
    hostWatch = std::make_unique<nb::HostAddressWatch>(io, clock, *hostAddresses, log);
    if (std::string error = hostWatch->start(); !error.empty())
      fatal(error + " (the default deny list of a shared gateway refuses them to guests; "
                          "-deny none removes the list)");
  }
  if (opt.ping) {
    // Said once here rather than at every refused ping.
    nb::ErrorCode refused;
    if (!net.openEcho(nb::IPv4{127, 0, 0, 1}, refused))
      log.line(nb::echoRefusedAdvice(refused, unsigned(getegid())));
  }
  if (!opt.trustedProxies.empty()) {
    std::string list;
    for (const nb::AddressPrefix& p : opt.trustedProxies) list += (list.empty() ? "" : ", ") + p.text;
    log.printf("client addresses taken from the PROXY protocol or X-Forwarded-For of %s",
               list.c_str());
  }
  if (opt.dnsAll)
    log.line(
        "-dns-all: DNS questions other than A go to the name servers of /etc/resolv.conf, over "
        "UDP and TCP");
  if (opt.maxPerIp > 0)
    log.printf("at most %lld browser connections per client address", (long long)opt.maxPerIp);
  if (opt.busyPollMicros > 0)
    log.printf("busy polling for %lld us after each event", static_cast<long long>(opt.busyPollMicros));
  if (!rules.empty()) log.printf("destination rules: %s", rules.text().c_str());
  if (const nb::HostAddresses* hostAddresses = rules.hostAddresses())
    log.printf("the host's addresses: %s", hostAddresses->text().c_str());
  if (rules.defaultApplies())
    log.line(
        "the default deny list applies to a shared gateway: make exceptions with -allow, or "
        "remove it with -deny none");
  if (nb::gatewayShared(nonLoopback, opt.guests) || opt.guestMemory || opt.gatewayMemory)
    log.line(nb::memoryBudgetsLine(memory, processMemory, opt.gatewayMemory != 0));
  if (nb::rateLimitsSaid(shared, opt.rates)) log.line(nb::rateLimitsLine(rates, forwarding));
  if (tokens) {
    // Waiting for SIGHUP before saying so: a reload asked for after this
    // line is never the signal's default action, the end of the process.
    tokens->reloadOnHangup(io, log);
    log.printf("access tokens required: %zu from %s (reloaded on SIGHUP)", tokens->size(),
               tokens->path().c_str());
  }
  if (certificates) {
    // As for the tokens: SIGHUP is waited for before the line says so.
    std::string unwatched = certificates->reloadOnChanges(io, log);
    const nb::CertificateInfo& cert = certificates->info();
    log.printf("TLS certificate %s, serial %s, valid until %s, from %s (read again on SIGHUP%s)",
               cert.subject.c_str(), cert.serial.c_str(), cert.notAfterText.c_str(),
               certificates->certPath().c_str(), unwatched.empty() ? " and when replaced" : "");
    if (!unwatched.empty())
      log.printf("TLS certificate files not watched (%s): reload them with SIGHUP",
                 unwatched.c_str());
  }
  // A reload (systemctl reload sends SIGHUP) with nothing to reload must
  // not end the gateway, which is SIGHUP's default action.
  boost::asio::signal_set idleHangup(io);
  std::function<void()> waitIdleHangup = [&] {
    idleHangup.async_wait([&](const boost::system::error_code& ec, int) {
      if (ec) return;
      log.line("SIGHUP: nothing to reload (no -token-file or -tls-cert); going on");
      waitIdleHangup();
    });
  };
  if (!tokens && !certificates) {
    idleHangup.add(SIGHUP);
    waitIdleHangup();
  }

  nb::SandboxSettings sandbox{.user = opt.user};
  if (!opt.tokenFile.empty()) sandbox.reloadedFiles.push_back({"token file", opt.tokenFile});
  if (certificates) {
    sandbox.reloadedFiles.push_back({"TLS certificate", opt.tlsCert});
    sandbox.reloadedFiles.push_back({"TLS key", opt.tlsKey});
  }
  boost::asio::signal_set stopSignals(io, SIGINT, SIGTERM);
  stopSignals.async_wait([&](const boost::system::error_code& ec, int signal) {
    if (ec) return;
    guests.endCaptures();  // writes out what is buffered
    if (capture && !capture->flush())
      log.printf("capture not written out: its writer is still busy after %lld s",
                 static_cast<long long>(
                     std::chrono::duration_cast<std::chrono::seconds>(nb::captureFinishTimeout)
                         .count()));
    log.flush(nb::logging::exitWait);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
  });
  if (!opt.pcap.empty()) {
    // One file for the one guest; with several, one file each, named for
    // the guest, opened by the capture's writer when the guest is made.
    // The one guest's file is opened here, so that an unwritable path ends
    // the start; with several, a path that cannot lead to files does.
    auto store = std::make_unique<nb::DiskCaptureStore>();
    nb::OpenedFile onlyFile;
    if (!guests.several()) {
      onlyFile = store->open(opt.pcap);
      if (!onlyFile.sink) fatal("pcap " + opt.pcap + ": " + onlyFile.problem);
    } else if (std::string problem = nb::capturePatternProblem(opt.pcap); !problem.empty()) {
      fatal("pcap " + opt.pcap + ": " + problem);
    } else if (problem = store->keepFolderOf(opt.pcap); !problem.empty()) {
      fatal("pcap " + opt.pcap + ": its folder: " + problem);
    }
    sandbox.captureFolder = store->folder();
    std::string error;
    capture = nb::GatewayCapture::start(
        std::move(store), {.totalBytes = uint64_t(opt.pcapLimit)}, clock, log,
        [&io, &capture] { boost::asio::post(io, [&capture] { capture->collect(); }); }, error);
    if (!capture) fatal("pcap " + opt.pcap + ": cannot start its writer thread: " + error);
    guests.captureWith([&](const std::string& name) -> std::unique_ptr<nb::PacketCapture> {
      if (!guests.several()) return capture->onlyFile(opt.pcap, std::move(onlyFile));
      return capture->open(nb::captureFileForGuest(opt.pcap, name));
    });
    log.printf("capturing frames to %s%s", opt.pcap.c_str(),
               guests.several() ? " (one file per guest, named for it)" : "");
  }

  nb::PortForwards forwards(io, net, [&guests]() -> nb::Guest& { return guests.defaultGuest(); },
                            opt.forwards);
  if (std::string error = forwards.open(); !error.empty()) fatal(error);

  nb::Endpoint endpoint{guests, opt.origins};
  endpoint.tokens = tokens.get();
  endpoint.trustedProxies = nb::TrustedProxies(opt.trustedProxies);
  endpoint.maxPerClient = size_t(opt.maxPerIp);
  endpoint.certificates = certificates.get();
  if (tokens) tokens->whenReloaded([&] { endpoint.tokensReloaded(); });
  if (opt.metrics) {
    endpoint.metrics = [&] {
      return nb::renderMetrics({guests, &net.tcpDialFailures(), capture.get(), &log,
                                &endpoint.door.refusals, NETBRIDGE_VERSION, opt.sandbox,
                                certificates ? &endpoint.tlsHandshakes : nullptr,
                                certificates.get()});
    };
  }
  nb::HttpServer server(io, endpoint, fatal);
  if (std::string error = server.listen(address); !error.empty()) fatal(error);

  std::unique_ptr<nb::RefusedCallLog> refusedCalls;
  if (opt.sandbox) {
    // The listing of descriptors /metrics reads is opened while the
    // process may still open it (see process_figures.hpp).
    if (opt.metrics) nb::openDescriptors();
    std::string problem;
    refusedCalls = nb::RefusedCallLog::start(io, log, problem);
    if (!refusedCalls) fatal("sandbox: " + problem);
    nb::SandboxEntered entered = nb::enterSandbox(sandbox);
    if (!entered.problem.empty()) fatal("sandbox: " + entered.problem);
    log.line(entered.summary);
  }

  // Allocations that can fail under a guest's control are checked where
  // they happen, and a frame or flow that finds no memory is refused
  // (guest_intake.cpp, tcp_flows.cpp). Any other allocation that fails in
  // a handler loses that handler's work, which is said, and the loop goes
  // on: running out of memory must not end every guest's connections.
  nb::LogLimiter outOfMemoryLog(clock);
  for (;;) {
    try {
      nb::runLoop(io, std::chrono::microseconds(opt.busyPollMicros));
      return 0;
    } catch (const std::bad_alloc&) {
      uint64_t heldBack = 0;
      if (outOfMemoryLog.allow(nb::Drop::OutOfMemory, &heldBack))
        log.printf("out of memory: one event's work was lost; the gateway goes on%s",
                   nb::heldBackNote(heldBack).c_str());
    }
  }
}
