#pragma once
// The address rules of the WebSocket client, apart from any connection: which "ws"/"wss" URLs it opens and
// what it connects to for each. Pure: no I/O, no name lookup.
//
// - Only "ws" and "wss" (any case), with a host, no user part, a port of 1...65535 when one is given, and
//   no control character or space anywhere.
// - "ws" (no encryption) only to this computer: a loopback address or "localhost".
#include <string>

#include "core/Result.h"

namespace kt {

struct WebSocketAddress {
  static constexpr const char* INVALID = "Not a valid WebSocket address.";
  static constexpr const char* PLAIN_NOT_LOCAL =
      "An unencrypted WebSocket address must point at this computer.";

  bool tls = false;           // "wss"
  std::string host;           // as written, without brackets
  std::string port;           // decimal; 443 for "wss" and 80 for "ws" when none is written
  std::string hostHeader;     // host[:port] as written
  std::string path;           // path and query, starting with '/'; the fragment dropped
  bool loopbackOnly = false;  // only loopback addresses that `host` resolves to may be tried

  // Fails with INVALID, or with PLAIN_NOT_LOCAL for "ws" to anywhere but this computer.
  static Result<WebSocketAddress> parse(const std::string& url);
};

// True for an IPv4 or IPv6 address written as such (no name).
bool isIpLiteral(const std::string& host);
// True for "localhost" (any case) and loopback IP addresses.
bool isLoopbackHost(const std::string& host);

}  // namespace kt
