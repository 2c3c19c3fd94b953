// Command line of tapwire and the gateway URL it names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packet/bytes.hpp"

namespace tapwire {

// A ws:// URL split into what the dial and the upgrade request need.
struct WsUrl {
  std::string host;        // without brackets
  std::string port;        // decimal text
  std::string path;        // starts with "/"
  std::string hostHeader;  // as written in the URL, port included when given
};

std::optional<WsUrl> parseWsUrl(std::string_view text);
std::optional<nb::MAC> parseMac(std::string_view text);

struct Options {
  std::string urlText = "ws://127.0.0.1:8765/";
  WsUrl url;
  std::string tap = "tap0";
  std::optional<nb::MAC> mac;
  std::string netns;   // empty: the current namespace
  std::string origin;  // empty: no Origin header
  // Checksum and TCP segmentation offload on the TAP (offload.hpp).
  bool offload = true;
  // us the loop keeps polling after the last event before it sleeps
  // (run_loop.hpp); 0: it sleeps at once.
  long busyPollMicros = 0;
  bool help = false;
};

struct ParsedOptions {
  Options options;
  std::string error;  // empty when the command line was accepted
};

ParsedOptions parseOptions(const std::vector<std::string_view>& args);
std::string usage(std::string_view program);

}  // namespace tapwire
