#include "services/host_lookup.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace nb {
namespace {

namespace ip = boost::asio::ip;

LookupResult::Status statusOf(int gaiError) {
  if (gaiError == EAI_NONAME) return LookupResult::Status::NotFound;
#ifdef EAI_NODATA
  if (gaiError == EAI_NODATA) return LookupResult::Status::NotFound;
#endif
  return LookupResult::Status::Failed;
}

}  // namespace

LookupResult hostLookup(const std::string& name) {
  // A name with a zero byte in it cannot be a host name, and getaddrinfo
  // would silently look up only the part before it.
  if (name.empty() || name.find('\0') != std::string::npos) {
    return {LookupResult::Status::NotFound, {}, {}};
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type, or every address comes back once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int err = ::getaddrinfo(name.c_str(), nullptr, &hints, &list);
  if (err != 0) return {statusOf(err), {}, {}};

  LookupResult result{LookupResult::Status::Found, {}, {}};
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    ip::address a;
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, b.size());
      a = ip::address_v4(b);
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, b.size());
      a = ip::address_v6(b, sin6->sin6_scope_id);
    } else {
      continue;
    }
    // The hosts file may name an address twice.
    if (std::find(result.addresses.begin(), result.addresses.end(), a) == result.addresses.end()) {
      result.addresses.push_back(a);
    }
  }
  ::freeaddrinfo(list);
  return result;
}

}  // namespace nb
