// What an HTTP request asks of the endpoint, decided from its header alone:
// the status text, a WebSocket upgrade, or one of the two refusals of an
// upgrade. Method, path and body are never looked at.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace nb {

enum class RequestKind {
  Plain,              // no upgrade asked for: the status text
  UpgradeWithoutKey,  // an upgrade without a usable key: 400
  ForeignOrigin,      // an upgrade from a page we do not serve: 403
  Upgrade,            // becomes the browser connection
};

struct RequestClass {
  RequestKind kind = RequestKind::Plain;
  std::string_view key;     // the Sec-WebSocket-Key of an Upgrade
  std::string_view origin;  // the Origin of a ForeignOrigin refusal
};

// The views in the result point into `header`.
RequestClass classifyRequest(const boost::beast::http::fields& header,
                             const std::vector<std::string>& allowedOrigins);

}  // namespace nb
