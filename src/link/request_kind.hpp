// What an HTTP request asks of the endpoint, decided from its header alone:
// the status text, the metrics, a WebSocket upgrade, or one of the two
// refusals of an upgrade. Method and path matter only for the metrics; the
// body is never looked at.
#pragma once

#include <boost/beast/http/message.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guests/access_tokens.hpp"

namespace nb {

enum class RequestKind {
  Plain,              // no upgrade asked for: the status text
  Metrics,            // GET /metrics while metrics are served
  UpgradeWithoutKey,  // an upgrade without a usable key: 400
  ForeignOrigin,      // an upgrade from a page we do not serve: 403
  NoToken,            // an upgrade without an access token that is required: 401
  WrongToken,         // an upgrade with a token that is not accepted: 401
  Upgrade,            // becomes the browser connection
};

struct RequestClass {
  RequestKind kind = RequestKind::Plain;
  std::string_view key;     // the Sec-WebSocket-Key of an upgrade
  std::string_view origin;  // the Origin of a ForeignOrigin refusal
  // The token that let an Upgrade in, when tokens are required.
  std::optional<TokenCredential> credential;
};

// The views in the result point into `header`. Browser origins are checked
// only for upgrades: a plain GET changes nothing and reads nothing private.
// With `tokens`, an upgrade must carry one of them in its target (see
// access_tokens.hpp).
RequestClass classifyRequest(const boost::beast::http::request_header<>& header,
                             const std::vector<std::string>& allowedOrigins,
                             const AccessTokens* tokens = nullptr, bool metricsServed = false);

}  // namespace nb
