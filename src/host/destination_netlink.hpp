// The kernel's answer to "which IPv4 addresses do the interfaces hold?",
// read from rtnetlink: the request to send, and a reader for the
// datagrams of the answer. Netlink fields are in the host's byte order.
//
// Pure: no I/O.
#pragma once

#include <cstdint>
#include <vector>

#include "packet/bytes.hpp"

namespace nb {

// An RTM_GETADDR dump request for every IPv4 address, numbered `seq`.
Bytes addressDumpRequest(uint32_t seq);

// Where one datagram of the answer leaves the dump.
struct AddressDumpProgress {
  bool done = false;  // NLMSG_DONE seen: the addresses are all there
  int error = 0;      // the kernel's errno when it refused the request; 0: none
};

// Adds to `into` the local and broadcast address of every IPv4 address
// message of dump `seq` in `datagram`. Messages of another number (a
// dump given up earlier) and of other kinds are passed over; a truncated
// message ends the datagram.
AddressDumpProgress readAddressDump(ByteSpan datagram, uint32_t seq, std::vector<IPv4>& into);

}  // namespace nb
