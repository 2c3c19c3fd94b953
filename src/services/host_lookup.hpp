// One name looked up with the host's own resolver (getaddrinfo): the hosts
// file, DNS, whatever the host is set up to use. Blocks for as long as that
// takes, so it is only ever called on the resolver pool's threads.
#pragma once

#include <string>

#include "services/resolver.hpp"

namespace nb {

LookupResult hostLookup(const std::string& name);

}  // namespace nb
