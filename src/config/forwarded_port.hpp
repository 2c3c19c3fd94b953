// One forwarded port as the command line gives it:
// PROTO:[ADDR:]HOSTPORT:GUESTPORT, for example "tcp:8080:80" or
// "udp:[::1]:5353:53".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nb {

enum class ForwardProto { Tcp, Udp };

struct ForwardedPort {
  ForwardProto proto = ForwardProto::Tcp;
  // The host address to listen on, without brackets ("127.0.0.1", "::").
  std::string address = "127.0.0.1";
  uint16_t hostPort = 0;
  uint16_t guestPort = 0;
  // As the command line spelt it.
  std::string text;

  std::string_view protoName() const { return proto == ForwardProto::Tcp ? "tcp" : "udp"; }
  // "127.0.0.1:8080", "[::1]:2222"
  std::string hostEndpoint() const;
  bool loopbackOnly() const;
};

// Nothing, with the problem in `error`, when `text` is not such a forward.
std::optional<ForwardedPort> parseForwardedPort(std::string_view text, std::string& error);

}  // namespace nb
