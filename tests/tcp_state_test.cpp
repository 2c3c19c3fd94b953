// The connection states' transitions, against RFC 9293's diagram.
#include "tcp/tcp_state.hpp"

#include <gtest/gtest.h>

namespace nb {
namespace {

using S = TcpState;
using E = TcpEvent;

TEST(TcpState, transitions_follow_the_rfc_diagram) {
  struct Case {
    S from;
    E event;
    S to;
  } cases[] = {
      // Opening, either way.
      {S::SynSent, E::SynAcked, S::Established},
      {S::SynReceived, E::SynAcked, S::Established},
      {S::SynReceived, E::FinReceived, S::CloseWait},
      // Our FIN first.
      {S::Established, E::FinSent, S::FinWait1},
      {S::FinWait1, E::FinAcked, S::FinWait2},
      {S::FinWait2, E::FinReceived, S::TimeWait},
      {S::TimeWait, E::TimeWaitOver, S::Closed},
      // Both at once.
      {S::FinWait1, E::FinReceived, S::Closing},
      {S::Closing, E::FinAcked, S::TimeWait},
      // The guest's FIN first: no TIME-WAIT on our side.
      {S::Established, E::FinReceived, S::CloseWait},
      {S::CloseWait, E::FinSent, S::LastAck},
      {S::LastAck, E::FinAcked, S::Closed},
      // Events that do not apply change nothing: a resent FIN, a FIN
      // acknowledged twice, a SYN acknowledged late.
      {S::FinWait1, E::FinSent, S::FinWait1},
      {S::LastAck, E::FinSent, S::LastAck},
      {S::TimeWait, E::FinReceived, S::TimeWait},
      {S::CloseWait, E::FinReceived, S::CloseWait},
      {S::FinWait2, E::FinAcked, S::FinWait2},
      {S::CloseWait, E::SynAcked, S::CloseWait},
      {S::Established, E::TimeWaitOver, S::Established},
      {S::Closed, E::SynAcked, S::Closed},
  };
  for (const Case& c : cases)
    EXPECT_EQ(stateName(nextState(c.from, c.event)), stateName(c.to))
        << stateName(c.from) << " + event " << int(c.event);
}

TEST(TcpState, abort_closes_from_every_state) {
  for (int s = 0; s <= int(S::Closed); ++s)
    EXPECT_EQ(nextState(S(s), E::Abort), S::Closed) << stateName(S(s));
}

}  // namespace
}  // namespace nb
