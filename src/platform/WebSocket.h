#pragma once
// WebSocket client contract: one connection per connect(), messages in both directions, the closing
// handshake.
//
// Threads: every member of WebSocket and WebSocketConnector may be called from any thread and returns at
// once; no call waits for the network. Completions (`done`) run on the connection's own I/O thread, one
// at a time, never on the caller's stack; they must hand work off rather than block.
//
// Lifetime: connect() gives the caller the only owning handle. Destroying it ends the connection: a
// closing handshake already under way may finish (for a few seconds at most), anything else is cut, and
// every completion not yet run is called once with an error. Destroying the connector ends every
// connection it made and waits for their threads; calls on a handle that outlived it fail at once.
//
// Loopback: a connection to a loopback address whose listening socket belongs to another user is dropped
// before any byte (TLS or the opening request) is sent; the first receive fails with LoopbackListener's
// refusal.
//
// Secrets: request headers (for example a service key) are sent on the wire only; they never appear in
// an error text.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/Result.h"

namespace kt {

struct WebSocketMessage {
  enum class Kind { Text, Binary };
  Kind kind = Kind::Text;
  std::string data;
  bool operator==(const WebSocketMessage&) const = default;
};

struct WebSocketRequest {
  std::string url;                                           // ws://host[:port]/path?query or wss://...
  std::vector<std::pair<std::string, std::string>> headers;  // added to the opening request
  std::chrono::seconds timeout{60};                          // connecting and each handshake
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;

  // Queues one message; messages leave in the order queued, once the connection is open. `done` (may be
  // empty) tells the outcome; when the connection fails or was closed, queued messages fail.
  virtual void send(WebSocketMessage message, Callback<void> done = nullptr) = 0;
  // Asks for the next message. At most one receive may be outstanding. Fails when the connection could
  // not be opened (refused, TLS verification, handshake declined), broke, or was closed by either side.
  virtual void receive(Callback<WebSocketMessage> done) = 0;
  // Starts the closing handshake with `code` and no reason once queued messages are out. A receive
  // outstanding meanwhile still gets the messages that arrive before the peer's close frame.
  virtual void close(uint16_t code) = 0;
};

class WebSocketConnector {
 public:
  virtual ~WebSocketConnector() = default;

  // Starts opening a connection and returns its handle at once; failures of the network, TLS or the
  // handshake surface as the first receive failing. Fails at once only for an address the connector
  // refuses (not ws/wss, no host, credentials in it, or rules of the implementation).
  virtual Result<std::shared_ptr<WebSocket>> connect(const WebSocketRequest& request) = 0;
};

}  // namespace kt
