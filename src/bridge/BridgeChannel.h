#pragma once
// The native end of the channel "nt": checks each message from the page and hands the accepted ones to
// the command handler, and builds the statements that deliver bridge events to the page.
//
// A message is accepted only when it comes from the main frame, the frame's origin (scheme, host and
// port) is the web app's, the body is a JSON object and its "method" is a string. Anything else is
// answered with the error "not allowed" and goes no further.
//
// Threads: main thread. receive() returns at once; the handler runs in a task posted to `main`, and the
// reply is delivered on the main thread exactly once.
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "bridge/BridgeHandler.h"
#include "core/WeakGuard.h"
#include "core/WebOrigin.h"
#include "platform/Scheduler.h"
#include "platform/WebView.h"

namespace kt {

class BridgeChannel {
 public:
  inline static const std::string NOT_ALLOWED = "not allowed";

  struct Message {
    std::string method;
    nlohmann::json args;  // always an object
  };

  BridgeChannel(const std::string& webAppUrl, Scheduler& main);
  ~BridgeChannel();

  // The handler of accepted messages; it must outlive the channel. Without one, every accepted
  // message fails with "Unknown request.".
  void setHandler(BridgeHandler* handler) { handler_ = handler; }

  void receive(const FrameFacts& frame, const std::string& body,
               std::function<void(const BridgeReply&)> reply);

  // True for the main frame of a document on the web app's origin.
  bool accepts(const FrameFacts& frame) const;
  // The message in `body`: a JSON object whose "method" is a string; "args" becomes {} unless it is an
  // object. Nullopt for anything else.
  static std::optional<Message> parseMessage(const std::string& body);
  // "window.__ntEmit && window.__ntEmit(<name literal>, <compact JSON>)", or nullopt when the payload
  // has no JSON form (text that is not UTF-8, a number that is not finite).
  static std::optional<std::string> emitStatement(const std::string& name, const nlohmann::json& payload);

 private:
  std::optional<WebOrigin> webApp_;
  Scheduler& main_;
  BridgeHandler* handler_ = nullptr;
  WeakGuard<BridgeChannel> guard_{*this};  // accepted messages run only while the channel exists
};

}  // namespace kt
