#include "packet/reassembly.hpp"

#include "bridge.hpp"

namespace nb {

void Reassembler::add(const ipv4Packet&) { br_.drops.count(Drop::FragmentInvalid); }

}  // namespace nb
