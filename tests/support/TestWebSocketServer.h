#pragma once
// A real WebSocket server on 127.0.0.1 for tests (Beast), plain or over TLS. It records each
// connection's opening request, every message the client sends and the code of the client's close frame.
// A test can send messages to a client, close a connection, or decline the opening handshake; it plays
// whatever service the code under test talks to.
//
// Threads: one server thread runs every connection. Handlers run on it; every other member may be
// called from any thread. Connections are numbered 0, 1, ... in the order their opening request arrived.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/WebSocket.h"
#include "support/TestCertificates.h"
#include "support/TestHttpServer.h"

namespace kt::test {

class TestWebSocketServer {
 public:
  // The answer to an opening request: 101 accepts it, any other status declines it with that status.
  using UpgradeHandler = std::function<int(const RecordedRequest&)>;
  // Called for each message a client sends, after it was recorded.
  using MessageHandler = std::function<void(size_t connection, const WebSocketMessage&)>;

  explicit TestWebSocketServer(std::optional<TlsIdentity> tls = std::nullopt);
  ~TestWebSocketServer();
  TestWebSocketServer(const TestWebSocketServer&) = delete;
  TestWebSocketServer& operator=(const TestWebSocketServer&) = delete;

  uint16_t port() const { return port_; }
  // "ws://127.0.0.1:<port>", or "wss://..." with TLS.
  std::string base() const;
  void setUpgradeHandler(UpgradeHandler h);
  void setMessageHandler(MessageHandler h);
  // false: connections opened from now on are accepted and then never read from, like a service that
  // hangs; what the client sends piles up in the sockets' buffers and then at the client.
  void setReading(bool reading);

  size_t connectionCount() const;
  RecordedRequest request(size_t connection) const;
  std::vector<WebSocketMessage> received(size_t connection) const;
  // The code of the client's close frame, once it came.
  std::optional<uint16_t> closeCode(size_t connection) const;
  // True once the connection has ended (closed, dropped or declined).
  bool ended(size_t connection) const;

  void send(size_t connection, WebSocketMessage message);
  void close(size_t connection, uint16_t code);

  // Waits (real time) until `done()` holds; it is re-checked whenever the server records something.
  bool waitFor(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
  bool tls_ = false;
};

}  // namespace kt::test
