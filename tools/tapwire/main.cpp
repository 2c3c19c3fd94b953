// tapwire: a Linux TAP device on the gateway's WebSocket.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <boost/asio.hpp>

#include "base/run_loop.hpp"
#include "tapwire/limits.hpp"
#include "tapwire/note.hpp"
#include "tapwire/options.hpp"
#include "tapwire/relay.hpp"
#include "tapwire/tap_device.hpp"

int main(int argc, char** argv) {
  using namespace tapwire;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  const char* envToken = std::getenv("TAPWIRE_TOKEN");
  ParsedOptions parsed =
      parseOptions(args, envToken ? std::optional<std::string_view>(envToken) : std::nullopt);
  const Options& options = parsed.options;
  if (options.help) {
    std::fputs(usage(argv[0]).c_str(), stdout);
    return 0;
  }
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "tapwire: %s\n%s", parsed.error.c_str(), usage(argv[0]).c_str());
    return 2;
  }

  // Before any thread exists: entering a namespace moves only this thread.
  TapDevice tap = openTap({options.tap, options.mac, options.netns, tapMTU, options.offload});
  if (tap.fd < 0) {
    note("%s", tap.error.c_str());
    return 1;
  }
  note("TAP %s is up%s%s", options.tap.c_str(), options.netns.empty() ? "" : " in namespace ",
       options.netns.c_str());
  if (options.tokenInUrl)
    note("the token in --url is shown to every user of this machine in the process list; give "
         "it with --token-file or TAPWIRE_TOKEN");

  std::signal(SIGPIPE, SIG_IGN);
  boost::asio::io_context io(1);
  Relay relay(io, tap.fd, options);
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) relay.stop();
  });
  if (options.busyPollMicros > 0) note("busy polling for %ld us after each event", options.busyPollMicros);
  relay.start();
  nb::runLoop(io, std::chrono::microseconds(options.busyPollMicros));
  return relay.exitCode();
}
