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

// `url` with the value of every "token" query parameter replaced by "***",
// for every message that shows a URL.
std::string hideToken(std::string_view url);

struct Options {
  std::string urlText = "ws://127.0.0.1:8765/";
  // The URL dialled: the path carries the access token, when there is one.
  WsUrl url;
  // The URL as messages show it: its token hidden.
  std::string shownUrl;
  // From --token-file, TAPWIRE_TOKEN or (visible to every user in the
  // process list) the query of --url; empty: none.
  std::string token;
  std::string tokenFile;
  bool tokenInUrl = false;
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

// `envToken`: the value of TAPWIRE_TOKEN, nothing when it is not set. The
// token file, when named, is read here.
ParsedOptions parseOptions(const std::vector<std::string_view>& args,
                           std::optional<std::string_view> envToken = std::nullopt);
std::string usage(std::string_view program);

}  // namespace tapwire
