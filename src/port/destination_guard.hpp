// The checks every new guest flow passes before a host socket is made for
// it: the gateway's own address, which is never relayed, and the
// bridge's destination rules. Each refusal is counted under its own reason
// and logged at most once a second per reason.
#pragma once

#include "config/destination_rules.hpp"
#include "packet/flow_key.hpp"

namespace nb {

class GuestPort;

// True when the flow is addressed to the gateway (10.0.0.254). Its
// services are the intake's to answer (DHCP, DNS over UDP, echo); a flow
// that reaches the relays for it asks for a port the gateway does not
// serve, and relaying it would reach whatever holds that address on the
// host's network instead. The refusal is then counted and logged, and the
// caller makes no flow (TCP answers RST-ACK, UDP drops).
bool refusedAsGatewayAddress(GuestPort& guest, FlowProtocol protocol, const FlowKey& key);

// True when the rules refuse the flow; the refusal is then counted and
// logged, and the caller makes no flow (TCP answers RST-ACK, UDP and ICMP
// drop).
bool refusedByRules(GuestPort& guest, FlowProtocol protocol, const FlowKey& key);

}  // namespace nb
