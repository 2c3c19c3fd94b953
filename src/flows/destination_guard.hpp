// The check every new guest flow passes before a host socket is made for
// it: the bridge's destination rules, a refusal counted under its own
// reason and logged at most once a second per protocol.
#pragma once

#include "flows/flow_key.hpp"

namespace nb {

class Guest;

// An ICMP echo (-ping) has no port: its key's remote port is 0, and rules
// narrowed to ports that leave out 0 do not apply to it.
enum class FlowProtocol { Tcp, Udp, Icmp };

// True when the rules refuse the flow; the refusal is then counted and
// logged, and the caller makes no flow (TCP answers RST-ACK, UDP and ICMP
// drop).
bool refusedByRules(Guest& guest, FlowProtocol protocol, const FlowKey& key);

}  // namespace nb
