#include "link/request_kind.hpp"

#include <boost/beast/core/string.hpp>

#include "link/origin.hpp"

namespace nb {

namespace http = boost::beast::http;

RequestClass classifyRequest(const http::fields& header,
                             const std::vector<std::string>& allowedOrigins) {
  auto upgradeField = header.find(http::field::upgrade);
  if (upgradeField == header.end() || !boost::beast::iequals(upgradeField->value(), "websocket")) {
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
