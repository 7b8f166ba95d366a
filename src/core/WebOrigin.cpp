/*
 * Reduces a URL to a normalised scheme, host and port, so that sameOrigin can compare two of them
 * field by field.
 */
#include "core/WebOrigin.h"

#include <cctype>

#include "core/UrlParts.h"

namespace kt {

static std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

static uint16_t defaultPort(const std::string& scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return 0;
}

std::optional<WebOrigin> WebOrigin::parse(std::string_view url) {
  auto parts = UrlParts::parse(url);
  if (!parts) return std::nullopt;
  WebOrigin o;
  o.scheme_ = parts->scheme;
  o.host_ = lower(parts->host);
  // An explicit default port and a missing one come out equal: https with ":443" and without both
  // give 443.
  o.port_ = parts->port.value_or(defaultPort(o.scheme_));
  return o;
}

bool WebOrigin::sameOrigin(const WebOrigin& other) const {
  // URLs without a host match nothing, not even themselves.
  return !host_.empty() && !scheme_.empty() && scheme_ == other.scheme_ && host_ == other.host_ &&
         port_ == other.port_;
}

}  // namespace kt
