// The check every new guest flow passes before a host socket is made for
// it: the bridge's destination rules, a refusal counted under its own
// reason and logged at most once a second per protocol.
#pragma once

#include "flows/destination_rules.hpp"
#include "flows/flow_key.hpp"

namespace nb {

class Guest;

// True when the rules refuse the flow; the refusal is then counted and
// logged, and the caller makes no flow (TCP answers RST-ACK, UDP drops).
bool refusedByRules(Guest& guest, FlowProtocol protocol, const FlowKey& key);

}  // namespace nb
