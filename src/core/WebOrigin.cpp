#include "core/WebOrigin.h"

#include <cctype>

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

// The schemes whose URLs web engines read with a backslash as a path separator.
static bool isWebScheme(const std::string& scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::optional<WebOrigin> WebOrigin::parse(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view scheme = url.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  WebOrigin o;
  o.scheme_ = lower(scheme);
  o.port_ = defaultPort(o.scheme_);
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return o;
  rest.remove_prefix(2);
  // There a backslash ends the authority: the host of "https://evil.example\@app/" is evil.example.
  std::string_view authority = rest.substr(0, rest.find_first_of(isWebScheme(o.scheme_) ? "/?#\\" : "/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (!port.empty()) {
    unsigned long value = 0;
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      value = value * 10 + static_cast<unsigned long>(c - '0');
      if (value > 65535) return std::nullopt;
    }
    o.port_ = static_cast<uint16_t>(value);
  }
  o.host_ = lower(host);
  return o;
}

bool WebOrigin::sameOrigin(const WebOrigin& other) const {
  return !host_.empty() && !scheme_.empty() && scheme_ == other.scheme_ && host_ == other.host_ &&
         port_ == other.port_;
}

}  // namespace kt
