// The states of a flow's guest-side connection (RFC 9293, section 3.3.2)
// and the one table of transitions between them. The flow raises events;
// only nextState() decides where they lead.
#pragma once

#include <cstdint>
#include <string_view>

namespace nb {

enum class TcpState : uint8_t {
  SynSent,      // we opened: our SYN is out, the guest's SYN-ACK awaited
  SynReceived,  // the guest opened: our SYN-ACK is out, its ACK awaited
  Established,
  FinWait1,   // our FIN is out, unacknowledged; the guest's still to come
  FinWait2,   // our FIN is acknowledged; the guest's still to come
  CloseWait,  // the guest's FIN is in; ours still to send
  Closing,    // both FINs out, ours unacknowledged
  LastAck,    // the guest's FIN came first; ours is out, unacknowledged
  TimeWait,   // both FINs done, ours first: kept to answer a resent FIN
  Closed,
};

enum class TcpEvent : uint8_t {
  SynAcked,      // the guest acknowledged our SYN (or SYN-ACK)
  FinSent,       // our FIN went out for the first time
  FinAcked,      // the guest acknowledged our FIN
  FinReceived,   // the guest's FIN was taken, in order
  TimeWaitOver,  // the TIME-WAIT period ran out
  Abort,         // a reset, a failed dial, the idle rule: nothing more
};

// The state after `event` in `state`; an event that does not apply leaves
// the state as it is.
constexpr TcpState nextState(TcpState state, TcpEvent event) {
  using S = TcpState;
  using E = TcpEvent;
  if (event == E::Abort) return S::Closed;
  switch (state) {
    case S::SynSent:
    case S::SynReceived:
      if (event == E::SynAcked) return S::Established;
      if (event == E::FinReceived) return S::CloseWait;
      break;
    case S::Established:
      if (event == E::FinSent) return S::FinWait1;
      if (event == E::FinReceived) return S::CloseWait;
      break;
    case S::FinWait1:
      if (event == E::FinAcked) return S::FinWait2;
      if (event == E::FinReceived) return S::Closing;
      break;
    case S::FinWait2:
      if (event == E::FinReceived) return S::TimeWait;
      break;
    case S::CloseWait:
      if (event == E::FinSent) return S::LastAck;
      break;
    case S::Closing:
      if (event == E::FinAcked) return S::TimeWait;
      break;
    case S::LastAck:
      if (event == E::FinAcked) return S::Closed;
      break;
    case S::TimeWait:
      if (event == E::TimeWaitOver) return S::Closed;
      break;
    case S::Closed:
      break;
  }
  return state;
}

// The guest's FIN has been taken: nothing more of its stream will come.
constexpr bool guestFinReceived(TcpState s) {
  return s == TcpState::CloseWait || s == TcpState::Closing || s == TcpState::LastAck ||
         s == TcpState::TimeWait || s == TcpState::Closed;
}

// The RFC's name: "SYN-SENT", "TIME-WAIT", ...
std::string_view stateName(TcpState s);

}  // namespace nb
