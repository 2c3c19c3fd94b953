// Start-up: options, the banner, the capture file, the listener, then the
// loop for the rest of the process's life. Nothing is ever shut down in
// order: the process ends when it is killed or its listener fails. Only a
// capture is finished first on SIGINT or SIGTERM, so that the frames still
// buffered reach its file.
#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "guest.hpp"
#include "capture/capture_file.hpp"
#include "capture/packet_capture.hpp"
#include "clock.hpp"
#include "flows/asio_host_network.hpp"
#include "link/endpoint.hpp"
#include "link/http_server.hpp"
#include "link/origin.hpp"
#include "log.hpp"
#include "metrics/gateway_metrics.hpp"
#include "options.hpp"
#include "services/system_resolver.hpp"

namespace {

constexpr const char* version = "20260511e";

// Every guest flow holds a host socket; the default soft limit of 1024
// descriptors would cap the relay far below what the machine allows.
void raiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

[[noreturn]] void startFailed(const std::string& error) {
  std::fprintf(stderr, "error: %s\n", error.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  raiseOpenFileLimit();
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
  const std::string address = opt.host + ":" + std::to_string(opt.port);

  boost::asio::io_context io;
  nb::AsioClock clock(io);
  nb::AsioHostNetwork net(io);
  nb::SystemResolver resolver(io);
  nb::StdoutLog log;
  nb::Guest br(io, clock, net, resolver, log);

  // The banner comes before the listener opens, so that it is shown even
  // when opening fails.
  log.printf("WQ-583 network bridge %s", version);
  log.printf("listening on ws://%s", address.c_str());
  log.line("set Bridge URL in the web app to this address");
  if (!nb::loopbackHost(opt.host))
    log.line(
        "warning: listening on a non-loopback address; the relay is reachable from the network");

  std::unique_ptr<nb::PacketCapture> capture;
  boost::asio::signal_set stopSignals(io);
  if (!opt.pcap.empty()) {
    std::string error;
    auto file = nb::openCaptureFile(opt.pcap, error);
    if (!file) startFailed("pcap " + opt.pcap + ": " + error);
    capture = std::make_unique<nb::PacketCapture>(
        std::move(file), nb::CaptureLimits{.fileBytes = uint64_t(opt.pcapLimit)}, log);
    guest.setCapture(capture.get());
    log.printf("capturing frames to %s", opt.pcap.c_str());
    stopSignals.add(SIGINT);
    stopSignals.add(SIGTERM);
    stopSignals.async_wait([&](const boost::system::error_code& ec, int signal) {
      if (ec) return;
      guest.setCapture(nullptr);
      capture.reset();  // writes out what is buffered
      std::signal(signal, SIG_DFL);
      std::raise(signal);
    });
  }

  nb::Endpoint endpoint{.br = guest, .allowedOrigins = opt.origins};
  if (opt.metrics) {
    endpoint.metrics = [&] {
      return nb::renderMetrics({guest, endpoint, &net.tcpDialFailures(), capture.get()});
    };
  }
  nb::HttpServer server(io, endpoint, startFailed);
  if (std::string error = server.listen(address); !error.empty()) startFailed(error);

  io.run();
  return 0;
}
