#pragma once
// The parts of a URL that the shell compares: scheme, host and port, read by core/UrlParts (the path, query
// and fragment are never looked at). Scheme and host are lower-cased; IPv6 hosts keep their brackets.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kt {

class WebOrigin {
 public:
  // Nullopt when `url` has no scheme.
  static std::optional<WebOrigin> parse(std::string_view url);

  const std::string& scheme() const { return scheme_; }
  // Empty for URLs without an authority (about:, data:, mailto:, blob:) and for "file:///x".
  const std::string& host() const { return host_; }
  // The explicit port, else the scheme's default (80 for http/ws, 443 for https/wss), else 0.
  uint16_t port() const { return port_; }

  // True when both have a host and scheme, host and port are all equal.
  bool sameOrigin(const WebOrigin& other) const;

 private:
  std::string scheme_;
  std::string host_;
  uint16_t port_ = 0;
};

}  // namespace kt
