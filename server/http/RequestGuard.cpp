/*
 * Builds the sets of host names and origins this server goes by, then tests each request head
 * against them. Both sides are brought to one form first, lower case with an explicit port, so
 * that plain set lookups suffice. The Host is checked on all requests, the Origin on those that
 * change state or open a WebSocket.
 */
#include "server/http/RequestGuard.h"

#include <algorithm>

namespace kt::server {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// "host:port" of an http(s) URL, with the scheme's port added when none is written; empty when malformed.
std::pair<std::string, std::string> authorityOf(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return {};
  std::string name = lower(url.substr(0, scheme));
  std::string rest = url.substr(scheme + 3);
  rest = lower(rest.substr(0, rest.find_first_of("/?#")));
  if (rest.empty()) return {};
  // An IPv6 literal holds colons of its own: "[::1]" ends in ']' and has no port, while
  // "[::1]:8787" does not and has one.
  bool hasPort = rest.back() != ']' && rest.rfind(':') != std::string::npos;
  std::string withPort = hasPort ? rest : rest + (name == "https" ? ":443" : ":80");
  return {name, withPort};
}

}  // namespace

bool changesState(const std::string& method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

RequestGuard::RequestGuard(const std::string& listenHost, uint16_t port, const std::string& publicBase) {
  // Built by appending: GCC 12 at -O2 and above warns falsely (-Wrestrict) on ":" + std::to_string(...).
  std::string p = ":";
  p += std::to_string(port);
  // A bare IPv6 listen address needs brackets before a port can follow it.
  std::string listen = listenHost.find(':') != std::string::npos ? "[" + listenHost + "]" : listenHost;
  for (const std::string& host :
       {std::string("127.0.0.1"), std::string("localhost"), std::string("[::1]"), lower(listen)}) {
    hosts_.insert(host + p);
    origins_.insert("http://" + host + p);
  }
  if (!publicBase.empty()) {
    auto [scheme, authority] = authorityOf(publicBase);
    if (!authority.empty()) {
      hosts_.insert(authority);
      origins_.insert(scheme + "://" + authority);
    }
  }
}

std::optional<ApiResponse> RequestGuard::check(const ApiRequest& head, bool upgrade) const {
  std::string host = lower(head.header("host"));
  // A Host without a port means port 80 (browsers leave the default port out).
  if (!host.empty() && host.back() != ']' && host.rfind(':') == std::string::npos) host += ":80";
  if (!hosts_.count(host)) return ApiResponse::error(421, "This server does not answer to that host name.");
  auto origin = head.headers.find("origin");
  // An upgrade is a GET, which changesState() lets pass, so it has to be named separately.
  if (origin != head.headers.end() && (upgrade || changesState(head.method))) {
    std::string value = lower(origin->second);
    // An Origin of "null" has no "://", so its authority comes back empty and it is refused.
    auto [scheme, authority] = authorityOf(value);
    if (authority.empty() || !origins_.count(scheme + "://" + authority)) {
      return ApiResponse::error(403, "Requests from other sites are refused.");
    }
  }
  return std::nullopt;
}

}  // namespace kt::server
