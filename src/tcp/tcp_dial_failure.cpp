#include "tcp/tcp_dial_failure.hpp"

#include <cerrno>

#include <boost/asio/error.hpp>

namespace nb {

DialFailureAnswer answerForDialFailure(const ErrorCode& ec) {
  namespace error = boost::asio::error;
  if (ec == error::network_unreachable || ec == error::network_down)
    return DialFailureAnswer::NetUnreachable;
  const ErrorCode hostDown(EHOSTDOWN, boost::system::system_category());
  if (ec == error::host_unreachable || ec == hostDown || ec == error::timed_out)
    return DialFailureAnswer::HostUnreachable;
  return DialFailureAnswer::Reset;
}

}  // namespace nb
