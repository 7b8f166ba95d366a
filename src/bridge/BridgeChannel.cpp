/*
 * Passes page messages to the native handler and builds the script that carries events back.
 * receive() checks the sender and parses the body at once, then posts the accepted message to the
 * main scheduler, where the handler answers through a callback that turns its result into a reply.
 * Refused messages are answered directly, without a task.
 */
#include "bridge/BridgeChannel.h"

#include <cmath>

#include "bridge/JsLiteral.h"

namespace kt {

using nlohmann::json;

BridgeChannel::BridgeChannel(const std::string& webAppUrl, Scheduler& main)
    : webApp_(WebOrigin::parse(webAppUrl)), main_(main) {}

BridgeChannel::~BridgeChannel() = default;

bool BridgeChannel::accepts(const FrameFacts& frame) const {
  // If the web app's own URL did not parse, webApp_ is empty and every frame is refused.
  if (!frame.mainFrame || !webApp_) return false;
  auto origin = WebOrigin::parse(frame.uri);
  return origin && origin->sameOrigin(*webApp_);
}

std::optional<BridgeChannel::Message> BridgeChannel::parseMessage(const std::string& body) {
  json parsed = json::parse(body, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  auto method = parsed.find("method");
  if (method == parsed.end() || !method->is_string()) return std::nullopt;
  auto args = parsed.find("args");
  return Message{method->get<std::string>(),
                 args != parsed.end() && args->is_object() ? *args : json::object()};
}

void BridgeChannel::receive(const FrameFacts& frame, const std::string& body,
                            std::function<void(const BridgeReply&)> reply) {
  std::optional<Message> message;
  if (accepts(frame)) message = parseMessage(body);
  if (!message) {
    reply(BridgeReply{nullptr, NOT_ALLOWED});
    return;
  }
  main_.post([channel = guard_.ref(), message = std::move(*message), reply = std::move(reply)]() mutable {
    // The channel may be destroyed while the task waits; the weak reference then yields null, and
    // the page still gets an answer.
    BridgeChannel* self = channel.get();
    if (!self) {
      reply(BridgeReply{nullptr, NOT_ALLOWED});
      return;
    }
    Callback<json> done = [reply](Result<json> r) {
      if (r.ok()) {
        reply(BridgeReply{std::move(r.value()), std::nullopt});
      } else {
        reply(BridgeReply{nullptr, r.error().description});
      }
    };
    if (BridgeHandler* handler = self->handler_) {
      handler->handle(message.method, message.args, std::move(done));
    } else {
      done(recorderError("Unknown request."));
    }
  });
}

// True when every number in `v` is finite; a payload with NaN or an infinity has no JSON form.
static bool finiteNumbers(const json& v) {
  // This check is needed because dump() does not fail on NaN or an infinity: it writes null, and
  // the page would receive a changed value.
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured()) {
    for (const auto& item : v) {
      if (!finiteNumbers(item)) return false;
    }
  }
  return true;
}

std::optional<std::string> BridgeChannel::emitStatement(const std::string& name, const json& payload) {
  if (!finiteNumbers(payload)) return std::nullopt;
  std::string text;
  try {
    text = payload.dump();
  } catch (const json::exception&) {
    return std::nullopt;  // text in the payload that is not UTF-8
  }
  // The name needs quoting as a script literal, while JSON text can stand as an expression as it
  // is. The && makes the statement do nothing on a page that has not defined __ntEmit.
  std::string quoted = jsStringLiteral(name);
  return "window.__ntEmit && window.__ntEmit(" + quoted + ", " + text + ")";
}

}  // namespace kt
