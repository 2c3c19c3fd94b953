#include "tapwire/options.hpp"

#include <net/if.h>

#include <cctype>
#include <charconv>

#include "guests/access_tokens.hpp"
#include "link/token_store.hpp"
#include "tapwire/limits.hpp"
#include "base/run_loop.hpp"

namespace tapwire {

std::optional<WsUrl> parseWsUrl(std::string_view text) {
  constexpr std::string_view scheme = "ws://";
  if (!text.starts_with(scheme)) return std::nullopt;
  std::string_view rest = text.substr(scheme.size());
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  WsUrl url;
  // A request line needs a path, so a URL without one asks for "/".
  url.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  url.hostHeader = std::string(authority);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view host = authority, port = "80";
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  unsigned number = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (host.empty() || ec != std::errc() || end != port.data() + port.size() || number == 0 ||
      number > 65535)
    return std::nullopt;
  url.host = std::string(host);
  url.port = std::to_string(number);
  return url;
}

std::optional<nb::MAC> parseMac(std::string_view text) {
  nb::MAC mac;
  // Six pairs of digits and five colons make 17 characters. Fixing the length here keeps the reads
  // at p[2] and p + 2 inside the text.
  if (text.size() != 17) return std::nullopt;
  for (size_t i = 0; i < 6; ++i) {
    const char* p = text.data() + i * 3;
    if (i < 5 && p[2] != ':') return std::nullopt;
    // The end check demands two hex digits, as from_chars would accept "a:" as a single one.
    auto [end, ec] = std::from_chars(p, p + 2, mac[i], 16);
    if (ec != std::errc() || end != p + 2) return std::nullopt;
  }
  // A group address would make every frame to the guest a multicast.
  if (mac[0] & 1) return std::nullopt;
  return mac;
}

std::string hideToken(std::string_view url) {
  std::string out(url);
  size_t query = out.find('?');
  if (query == std::string::npos) return out;
  for (size_t at = query + 1; at < out.size();) {
    size_t end = std::min(out.find('&', at), out.find('#', at));
    if (end == std::string::npos) end = out.size();
    if (out.compare(at, 6, "token=") == 0) {
      out.replace(at + 6, end - at - 6, "***");
      end = at + 9;
    }
    if (end >= out.size() || out[end] == '#') break;
    at = end + 1;
  }
  return out;
}

namespace {

// The first line of the file that is neither blank nor a comment, trimmed;
// or the problem in `error`, which never holds the file's text.
std::string readTokenFile(const std::string& path, std::string& error) {
  std::string text = nb::readSmallFile(path, maxTokenFileLen, error);
  if (!error.empty()) {
    error = "cannot read the token file " + path + ": " + error;
    return {};
  }
  std::string_view rest = text;
  while (!rest.empty()) {
    std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    while (!line.empty() && std::isspace(uint8_t(line.front()))) line.remove_prefix(1);
    while (!line.empty() && std::isspace(uint8_t(line.back()))) line.remove_suffix(1);
    if (!line.empty() && line[0] != '#') return std::string(line);
  }
  error = "no token in the token file " + path;
  return {};
}

// Splits "--name=value" / "--name value"; `next` is consumed when used.
struct Flag {
  std::string_view name;
  // Empty only when the argument has no '='. "--origin=" holds a present but empty value, so it
  // does not take the next argument.
  std::optional<std::string_view> value;
};

Flag splitFlag(std::string_view arg) {
  while (arg.starts_with('-')) arg.remove_prefix(1);
  size_t eq = arg.find('=');
  if (eq == std::string_view::npos) return {arg, std::nullopt};
  return {arg.substr(0, eq), arg.substr(eq + 1)};
}

// Finds the token (file, environment, URL), puts it into the URL dialled
// and hides it in the one shown. Returns the problem, or "".
std::string takeToken(Options& o, std::optional<std::string_view> envToken) {
  o.tokenInUrl = hideToken(o.urlText) != o.urlText;
  if (!o.tokenFile.empty()) {
    std::string error;
    o.token = readTokenFile(o.tokenFile, error);
    if (!error.empty()) return error;
  } else if (envToken && !envToken->empty()) {
    o.token = std::string(*envToken);
  }
  if (!o.token.empty()) {
    if (o.tokenInUrl)
      return "--url already holds a token: give it with --token-file or TAPWIRE_TOKEN alone";
    if (!nb::urlSafe(o.token)) {
      std::string from = o.tokenFile.empty() ? "TAPWIRE_TOKEN" : o.tokenFile;
      return "the token in " + from + " may hold only letters, digits and - . _ ~";
    }
    o.url.path += (o.url.path.find('?') == std::string::npos ? "?" : "&") + ("token=" + o.token);
  }
  std::string shown = o.urlText;
  if (!o.token.empty())
    shown += std::string(shown.find('?') == std::string::npos ? "?" : "&") + "token=***";
  o.shownUrl = hideToken(shown);
  return {};
}

}  // namespace

ParsedOptions parseOptions(const std::vector<std::string_view>& args,
                           std::optional<std::string_view> envToken) {
  ParsedOptions out;
  Options& o = out.options;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (!arg.starts_with('-') || arg == "-" ) {
      out.error = "unexpected argument: " + std::string(arg);
      return out;
    }
    Flag flag = splitFlag(arg);
    if (flag.name == "help" || flag.name == "h") {
      o.help = true;
      return out;
    }
    if (flag.name == "no-offload" && !flag.value) {
      o.offload = false;
      continue;
    }
    std::string* target = nullptr;
    std::string macText, busyPollText;
    if (flag.name == "url") target = &o.urlText;
    else if (flag.name == "tap") target = &o.tap;
    else if (flag.name == "netns") target = &o.netns;
    else if (flag.name == "origin") target = &o.origin;
    else if (flag.name == "token-file") target = &o.tokenFile;
    else if (flag.name == "mac") target = &macText;
    else if (flag.name == "busy-poll") target = &busyPollText;
    else {
      out.error = "unknown option: " + std::string(arg);
      return out;
    }
    if (!flag.value) {
      if (i + 1 == args.size()) {
        out.error = "option needs a value: " + std::string(arg);
        return out;
      }
      flag.value = args[++i];
    }
    *target = std::string(*flag.value);
    if (target == &macText) {
      o.mac = parseMac(macText);
      if (!o.mac) {
        out.error = "not a unicast MAC address (xx:xx:xx:xx:xx:xx): " + macText;
        return out;
      }
    }
    if (target == &busyPollText) {
      const char* end = busyPollText.data() + busyPollText.size();
      auto [at, ec] = std::from_chars(busyPollText.data(), end, o.busyPollMicros);
      if (ec != std::errc() || at != end || o.busyPollMicros < 0 ||
          o.busyPollMicros > nb::maxBusyPoll.count()) {
        out.error = "busy-poll takes microseconds from 0 to " +
                    std::to_string(nb::maxBusyPoll.count()) + ": " + busyPollText;
        return out;
      }
    }
  }
  auto url = parseWsUrl(o.urlText);
  if (!url) {
    out.error = "not a ws://host[:port][/path] URL: " + hideToken(o.urlText);
    return out;
  }
  o.url = *url;
  if (std::string problem = takeToken(o, envToken); !problem.empty()) {
    out.error = problem;
    return out;
  }
  if (o.tap.empty() || o.tap.size() >= IFNAMSIZ) {
    out.error = "TAP name must have 1 to " + std::to_string(IFNAMSIZ - 1) + " characters";
    return out;
  }
  if (o.netns.find('/') != std::string::npos) {
    out.error = "namespace name must not contain '/': " + o.netns;
    return out;
  }
  return out;
}

std::string usage(std::string_view program) {
  std::string text = "usage: " + std::string(program) + " [options]\n";
  text += R"(Joins a Linux TAP device to the gateway's WebSocket: each Ethernet frame
read from the TAP is sent as one binary message, each binary message received
is written to the TAP. Reconnects when the gateway goes away.

  --url ws://HOST[:PORT][/PATH]  gateway address (default ws://127.0.0.1:8765/)
  --tap NAME                     TAP device to create (default tap0)
  --mac xx:xx:xx:xx:xx:xx        MAC address of the TAP (default: the kernel's choice)
  --netns NAME                   create the TAP inside network namespace NAME
                                 (/var/run/netns/NAME); the WebSocket is still
                                 opened from the current namespace
  --origin TEXT                  Origin header to send with the upgrade request
  --token-file PATH              read the gateway's access token from PATH (its
                                 first line that is not blank or a # comment);
                                 without it, from the environment's
                                 TAPWIRE_TOKEN. Never shown: messages print
                                 the URL with token=***
  --no-offload                   no checksum or segmentation offload on the TAP:
                                 the guest's kernel then sends frame by frame
  --busy-poll MICROSECONDS       keep polling for frames and answers this long
                                 after the last one before sleeping: lower
                                 latency for a core kept busy that long after
                                 each burst (default 0: off)
  --help                         this text

Needs CAP_NET_ADMIN (and CAP_SYS_ADMIN for --netns). Stops on SIGINT or SIGTERM.
Exits with status 3 when the gateway refuses the upgrade for good (401, 403).
)";
  return text;
}

}  // namespace tapwire
