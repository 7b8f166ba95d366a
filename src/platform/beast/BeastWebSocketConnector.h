#pragma once
// The WebSocket client on Boost.Beast (see WebSocket.h for the contract).
//
// - "wss": TLS 1.2 or later, the peer's certificate verified against the system's certificate store (plus
//   `extraCaPem` when given) and against the host name of the address (SNI sent for names).
// - "ws" (no encryption): only to this computer. The host must be a loopback address or "localhost", and
//   only loopback addresses it resolves to are tried.
// - TCP_NODELAY on every connection; binary and text messages go out as single frames.
//
// Each connection runs on an I/O thread of its own, which ends shortly after its handle is gone; the
// connector joins these threads (and its destructor ends and joins those still running), so none is
// left running when the program exits.
#include <memory>
#include <string>

#include "platform/WebSocket.h"

namespace kt {

class BeastWebSocketConnector final : public WebSocketConnector {
 public:
  struct Options {
    // PEM certificates trusted in addition to the system store (a test's own authority). Empty in the app.
    std::string extraCaPem;
  };

  BeastWebSocketConnector();
  explicit BeastWebSocketConnector(Options options);
  ~BeastWebSocketConnector() override;

  Result<std::shared_ptr<WebSocket>> connect(const WebSocketRequest& request) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kt
