#include "link/request_kind.hpp"

#include <boost/beast/core/string.hpp>

#include "link/origin.hpp"

namespace nb {

namespace http = boost::beast::http;

namespace {

// "/metrics", with or without a query.
bool metricsTarget(std::string_view target) {
  return target.substr(0, target.find('?')) == "/metrics";
}

}  // namespace

RequestClass classifyRequest(const http::request_header<>& header,
                             const std::vector<std::string>& allowedOrigins, bool metricsServed) {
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
  if (originField != header.end() && !originAllowed(originField->value(), allowedOrigins)) {
    return {RequestKind::ForeignOrigin, {}, originField->value()};
  }
  return {RequestKind::Upgrade, keyField->value(), {}};
}

}  // namespace nb
