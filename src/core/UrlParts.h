#pragma once
// The parts of a URL that addresses are checked by: the scheme and, for URLs with an authority
// ("scheme://"), the user part, host and port, with the rest (path, query, fragment) left as written.
// Nothing is decoded. The authority ends at '/', '?' or '#', and in http(s), ws(s), ftp and file URLs also
// at a backslash, as web engines read it: the host of "https://evil.example\@app/" is evil.example.
//
// One parser for every place that decides by host (the bridge's origins, the WebSocket client's address
// rules), so that they can never read one URL two ways.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kt {

struct UrlParts {
  std::string scheme;            // lower-cased; letters, digits, '+', '-', '.', starting with a letter
  bool hasAuthority = false;     // "scheme://"
  bool hasUserInfo = false;      // an '@' in the authority (the host is what follows the last one)
  std::string host;              // as written; IPv6 literals keep their brackets; may be empty
  std::string hostAndPort;       // the authority without its user part, as written
  std::optional<uint16_t> port;  // the explicit port; "host:" counts as none
  std::string rest;              // everything after the authority (after "scheme:" without one)

  // Nullopt when `url` has no scheme, an IPv6 host lacks its ']', a host without brackets holds a ':'
  // other than the port's, or the port is not a number up to 65535.
  static std::optional<UrlParts> parse(std::string_view url);
};

}  // namespace kt
