/*
 * Splits a URL by position only, decoding nothing: scheme up to the first colon, then, if "//"
 * follows, the authority, then whatever is left. The authority loses its user part before host and
 * port are separated, so an '@' or ':' in the user part cannot shift the host. Malformed input
 * yields nullopt.
 */
#include "core/UrlParts.h"

#include <cctype>

namespace kt {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The schemes whose URLs web engines read with a backslash as a path separator.
bool isWebScheme(const std::string& scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

}  // namespace

std::optional<UrlParts> UrlParts::parse(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view scheme = url.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  UrlParts u;
  u.scheme = lower(scheme);
  std::string_view rest = url.substr(colon + 1);
  // Without "//" the remainder stays whole: "localhost:8080" gives scheme "localhost" and rest
  // "8080".
  if (rest.substr(0, 2) != "//") {
    u.rest = rest;
    return u;
  }
  u.hasAuthority = true;
  rest.remove_prefix(2);
  size_t end = rest.find_first_of(isWebScheme(u.scheme) ? "/?#\\" : "/?#");
  if (end == std::string_view::npos) end = rest.size();
  std::string_view authority = rest.substr(0, end);
  u.rest = rest.substr(end);
  // The last '@' counts: "a@b@c" has host "c".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u.hasUserInfo = true;
    authority.remove_prefix(at + 1);
  }
  u.hostAndPort = authority;
  std::string_view host = authority, port;
  // Brackets come first because an IPv6 literal contains colons itself: "[::1]:80" splits into
  // "[::1]" and "80".
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (size_t c = authority.find(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (!port.empty()) {
    unsigned long value = 0;
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      value = value * 10 + static_cast<unsigned long>(c - '0');
      // Checked after each digit, so a long port cannot overflow `value`; leading zeros pass,
      // "0080" being 80.
      if (value > 65535) return std::nullopt;
    }
    u.port = static_cast<uint16_t>(value);
  }
  u.host = host;
  return u;
}

}  // namespace kt
