#pragma once
// A request as the router sees it and the answer it gives, independent of the HTTP library.
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/Result.h"

namespace kt::server {

struct ApiRequest {
  std::string method;                          // "GET", "POST", ...
  std::string target;                          // path and query, as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  // The local user the client runs as, when the kernel tells it (a loopback connection); and whether that
  // is the server's own user. In-process callers are the server's own.
  std::optional<uint32_t> peerUid;
  bool fromOwner = true;

  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
  std::string_view path() const { return std::string_view(target).substr(0, target.find('?')); }
  std::string_view query() const {
    auto q = target.find('?');
    return q == std::string::npos ? std::string_view() : std::string_view(target).substr(q + 1);
  }
};

struct ApiResponse {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::filesystem::path file;  // when set, the body is this file's content
  std::vector<std::pair<std::string, std::string>> headers;
  // A file answer that takes ranges: the request's Range header ("" for none). The part asked for goes
  // out as 206 with its Content-Range, a range past the end as 416 (see ByteRange).
  std::optional<std::string> fileRange;

  static ApiResponse json(int status, const nlohmann::json& value) {
    return ApiResponse{status, "application/json", value.dump(), {}, {}};
  }
  // {"error": message}
  static ApiResponse error(int status, const std::string& message) {
    return json(status, nlohmann::json{{"error", message}});
  }
  static ApiResponse fromError(const Error& e);
  // 405 with the Allow header.
  static ApiResponse methodNotAllowed(const char* allow) {
    ApiResponse r = error(405, "Method not allowed.");
    r.headers.emplace_back("Allow", allow);
    return r;
  }
  // A page of the web app: not cached without asking, not sniffed, never framed, and held to `policy`
  // (see pagePolicy).
  static ApiResponse webPage(std::string contentType, std::string body, const std::string& policy) {
    ApiResponse r{200, std::move(contentType), std::move(body), {}, {}};
    r.headers.emplace_back("Cache-Control", "no-cache");
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    r.headers.emplace_back("Content-Security-Policy", policy);
    return r;
  }
  // The page's Content-Security-Policy: everything from the page's own origin only; its requests reach
  // that origin, the speech service on it (ws: or wss: of `host`, the request's Host, when it is a plain
  // host[:port]) and the page's own blob: URLs, plus `moreConnect` (a space-separated list of origins);
  // media plays from the page's blob: URLs; no plugin, no <base>, never framed. So a script in the page
  // cannot reach another port of this computer.
  static std::string pagePolicy(std::string_view host, std::string_view moreConnect = {}) {
    std::string connect = "'self' blob:";
    const bool plain =
        !host.empty() && host.find_first_not_of(
                             "abcdefghijklmnopqrstuvwxyz"
                             "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-:[]") == std::string_view::npos;
    if (plain) connect += " ws://" + std::string(host) + " wss://" + std::string(host);
    if (!moreConnect.empty()) connect += " " + std::string(moreConnect);
    return "default-src 'self'; connect-src " + connect +
           "; media-src 'self' blob:; img-src 'self' data: blob:; object-src 'none'; base-uri 'none'; "
           "frame-ancestors 'none'";
  }
};

}  // namespace kt::server
