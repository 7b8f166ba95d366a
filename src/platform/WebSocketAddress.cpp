/*
 * Turns a WebSocket URL into the parts a connection needs, or refuses it. Raw bytes are checked
 * first, then UrlParts splits the text, and scheme, host, port and path are checked and
 * normalised. The loopback rule for plain ws comes last, as it needs the bare host.
 */
#include "platform/WebSocketAddress.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cctype>

#include "core/UrlParts.h"

namespace kt {

namespace {

constexpr const char* INVALID_ADDRESS = WebSocketAddress::INVALID;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

bool isIpLiteral(const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

bool isLoopbackHost(const std::string& host) {
  if (lower(host) == "localhost") return true;
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

Result<WebSocketAddress> WebSocketAddress::parse(const std::string& url) {
  for (unsigned char c : url) {
    // The unsigned type matters: as signed values, bytes from 0x80 up would be negative and
    // refused here.
    if (c <= 0x20 || c == 0x7f) return recorderError(INVALID_ADDRESS);
  }
  auto parts = UrlParts::parse(url);
  if (!parts || !parts->hasAuthority || parts->hasUserInfo || parts->host.empty()) {
    return recorderError(INVALID_ADDRESS);
  }
  WebSocketAddress a;
  if (parts->scheme == "wss") {
    a.tls = true;
  } else if (parts->scheme != "ws") {
    return recorderError(INVALID_ADDRESS);
  }
  std::string_view host = parts->host;
  // "[::1]" becomes "::1", the form make_address() takes; "[]" becomes empty and is refused next.
  if (host.front() == '[') host = host.substr(1, host.size() - 2);
  if (host.empty()) return recorderError(INVALID_ADDRESS);
  a.host = host;
  // An absent port is an empty optional, which does not equal 0, so only a written 0 fails here.
  if (parts->port == 0) return recorderError(INVALID_ADDRESS);
  a.port = std::to_string(parts->port.value_or(a.tls ? 443 : 80));
  a.hostHeader = parts->hostAndPort;
  // The rest starts at '/', '?' or '#' (a backslash ends a ws(s) authority too, and is no path).
  std::string_view rest = parts->rest;
  rest = rest.substr(0, rest.find('#'));
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?') return recorderError(INVALID_ADDRESS);
  a.path = rest.empty() ? "/" : std::string(rest);
  // "?a=1" becomes "/?a=1", since the path in an HTTP request line must start with a slash.
  if (a.path.front() == '?') a.path.insert(a.path.begin(), '/');
  if (!a.tls) {
    if (!isLoopbackHost(a.host)) return recorderError(PLAIN_NOT_LOCAL);
    a.loopbackOnly = true;
  }
  return a;
}

}  // namespace kt
