#pragma once
// What a request must show before the backend looks at it, since every web page the user opens and every
// other local user can reach the loopback port:
//   - a Host naming this server (127.0.0.1, localhost or [::1] with the bound port, the listen address, or
//     the host of the public base); any other name is a page that rebound its own name to 127.0.0.1: 421.
//   - no Origin, or this server's own, on requests that change state and on the speech upgrade: 403.
//     Native clients send no Origin; the web app is served from this server, so its requests carry ours.
//
// Threads: immutable after construction; any thread.
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "server/http/HttpExchange.h"

namespace kt::server {

class RequestGuard {
 public:
  RequestGuard(const std::string& listenHost, uint16_t port, const std::string& publicBase);

  // nullopt when the request may go on; else the refusal. `upgrade` is a WebSocket opening request.
  std::optional<ApiResponse> check(const ApiRequest& head, bool upgrade) const;

  // "http://host:port" forms this server answers to, lower case.
  const std::set<std::string>& origins() const { return origins_; }

 private:
  std::set<std::string> hosts_;    // "127.0.0.1:8787", ...
  std::set<std::string> origins_;  // "http://127.0.0.1:8787", ...
};

// A request that may change state: anything but GET, HEAD and OPTIONS.
bool changesState(const std::string& method);

}  // namespace kt::server
