/*
 * Sorts a request by its header fields in a fixed order: upgrade, key, origin, then token. The
 * first check that fails names the result, so a foreign page is turned away before its token is
 * looked at.
 */
#include "link/request_kind.hpp"

#include <boost/beast/core/string.hpp>

#include "link/origin.hpp"

namespace nb {

namespace http = boost::beast::http;

namespace {

// "/metrics", with or without a query.
bool metricsTarget(std::string_view target) {
  // Without a '?', find gives npos and substr keeps the whole target. "/metrics?x=1" matches,
  // "/metrics/" does not.
  return target.substr(0, target.find('?')) == "/metrics";
}

}  // namespace

RequestClass classifyRequest(const http::request_header<>& header,
                             const std::vector<std::string>& allowedOrigins,
                             const AccessTokens* tokens, bool metricsServed) {
  auto upgradeField = header.find(http::field::upgrade);
  if (upgradeField == header.end() || !boost::beast::iequals(upgradeField->value(), "websocket")) {
    if (metricsServed && header.method() == http::verb::get && metricsTarget(header.target()))
      return {RequestKind::Metrics, {}, {}};
    return {RequestKind::Plain, {}, {}};
  }
  auto keyField = header.find(http::field::sec_websocket_key);
  if (keyField == header.end() || keyField->value().empty()) {
    return {RequestKind::UpgradeWithoutKey, {}, {}};
  }
  auto originField = header.find(http::field::origin);
  // A request without an Origin field passes: only an origin that is present can be foreign.
  if (originField != header.end() && !originAllowed(originField->value(), allowedOrigins)) {
    return {RequestKind::ForeignOrigin, {}, originField->value()};
  }
  // Starts out as accepted; with `tokens` null it is returned as it is, without a credential.
  RequestClass upgrade{RequestKind::Upgrade, keyField->value(), {}};
  if (tokens) {
    std::string_view target(header.target().data(), header.target().size());
    // One guest answers on every path: the path names the guest a bound
    // token must be good for (see access_tokens.hpp).
    TokenCredential credential;
    // A refusal changes only the kind, so `key` stays set; the credential is moved in on
    // acceptance alone.
    switch (checkToken(*tokens, target, guestNameOf(target), &credential)) {
      case TokenCheck::Missing: upgrade.kind = RequestKind::NoToken; break;
      case TokenCheck::Refused: upgrade.kind = RequestKind::WrongToken; break;
      case TokenCheck::Accepted: upgrade.credential = std::move(credential); break;
    }
  }
  return upgrade;
}

}  // namespace nb
