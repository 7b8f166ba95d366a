// Messages from the page with arbitrary frame facts and bodies. Only a main-frame message from the web
// app's own origin with a well-formed body reaches the handler, with exactly the method and arguments of
// the body; every message, accepted or not, gets exactly one reply, also when the channel goes away
// before its task runs; and the event statement for the message's method and arguments reads back as
// the same JSON.
//
// Input: one flag byte, then "<frame uri>\n<body>".
//   bit 0     the message comes from the main frame
//   bits 1-2  how the handler answers: at once with a value, at once with an error, in a later task, or
//             only after the channel is gone
//   bit 3     the channel is destroyed before its task runs
//   bit 4     no handler is set
//   bits 5-6  which web app address the channel serves
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/BridgeChannel.h"
#include "fuzz/FuzzCheck.h"
#include "platform/ManualScheduler.h"

using nlohmann::json;

namespace {

using kt::fuzz::check;

struct App {
  const char* url;
  const char* scheme;
  const char* host;  // lower case
  unsigned port;
  const char* canonical;  // the origin as the web engine writes it
};

constexpr App APPS[] = {
    {"https://app.example.com/", "https", "app.example.com", 443, "https://app.example.com"},
    {"http://127.0.0.1:8787/", "http", "127.0.0.1", 8787, "http://127.0.0.1:8787"},
    {"http://[::1]:8787", "http", "[::1]", 8787, "http://[::1]:8787"},
    {"HTTPS://App.Example.com:8443/base", "https", "app.example.com", 8443, "https://app.example.com:8443"},
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Could a web engine have sent `uri` from the app's origin? Read the way web URLs are: the authority ends
// at the first '/', '?', '#' or '\' (a path separator in web URLs), user information before the last '@'
// is not part of the host, an empty port is the default one, and no space or control byte is in host or
// port.
bool mayBeAppOrigin(std::string_view uri, const App& app) {
  std::string text = lower(uri);
  std::string prefix = std::string(app.scheme) + "://";
  if (text.compare(0, prefix.size(), prefix) != 0) return false;
  std::string rest = text.substr(prefix.size());
  std::string authority = rest.substr(0, rest.find_first_of("/?#\\"));
  if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  for (unsigned char c : authority) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  const std::string host = app.host;
  if (authority == host) return true;
  if (authority.compare(0, host.size() + 1, host + ":") != 0) return false;
  std::string port = authority.substr(host.size() + 1);
  if (port.empty()) return app.port == (app.scheme == std::string_view("https") ? 443u : 80u);
  unsigned long value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return false;
  }
  return value == app.port;
}

// The app's origin followed by a plain path: a web engine's own spelling of one of the app's pages.
bool plainAppPage(std::string_view uri, const App& app) {
  std::string_view origin = app.canonical;
  if (uri.substr(0, origin.size()) != origin) return false;
  std::string_view path = uri.substr(origin.size());
  if (!path.empty() && path.front() != '/') return false;
  for (char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '.' || c == '-';
    if (!plain) return false;
  }
  return true;
}

struct Handler : kt::BridgeHandler {
  enum class Mode { Value, Error, Later, AfterChannel };
  Mode mode = Mode::Value;
  kt::ManualScheduler* main = nullptr;
  std::vector<std::pair<std::string, json>> calls;
  std::vector<kt::Callback<json>> held;

  void handle(const std::string& method, const json& args, kt::Callback<json> reply) override {
    calls.emplace_back(method, args);
    switch (mode) {
      case Mode::Value:
        return reply(json{{"method", method}});
      case Mode::Error:
        return reply(kt::recorderError("refused: " + method));
      case Mode::Later:
        return main->post([reply, method] { reply(json{{"method", method}}); });
      case Mode::AfterChannel:
        held.push_back(std::move(reply));
        return;
    }
  }
};

// window.__ntEmit && window.__ntEmit(<name>, <payload>) read back as the JSON array [name, payload].
void checkEmit(const std::string& name, const json& payload) {
  auto statement = kt::BridgeChannel::emitStatement(name, payload);
  check(statement.has_value());  // a payload parsed from JSON always has a JSON form
  const std::string head = "window.__ntEmit && window.__ntEmit(";
  check(statement->compare(0, head.size(), head) == 0 && statement->back() == ')');
  json call = json::parse("[" + statement->substr(head.size(), statement->size() - head.size() - 1) + "]",
                          nullptr, false);
  check(call.is_array() && call.size() == 2 && call[0] == name && call[1] == payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static kt::ManualScheduler main;
  const uint8_t flags = data[0];
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  auto newline = rest.find('\n');
  const std::string uri = rest.substr(0, newline);
  const std::string body = newline == std::string::npos ? std::string() : rest.substr(newline + 1);
  const bool mainFrame = flags & 1;
  const auto mode = static_cast<Handler::Mode>((flags >> 1) & 3);
  const bool destroyFirst = flags & 8;
  const bool withHandler = !(flags & 16);
  const App& app = APPS[(flags >> 5) & 3];

  Handler handler;
  handler.mode = mode;
  handler.main = &main;
  std::vector<kt::BridgeReply> replies;
  auto channel = std::make_unique<kt::BridgeChannel>(app.url, main);
  if (withHandler) channel->setHandler(&handler);
  channel->receive({mainFrame, uri}, body, [&](const kt::BridgeReply& r) { replies.push_back(r); });
  const bool refusedAtOnce = !replies.empty();
  if (destroyFirst) channel.reset();
  main.runPending();
  channel.reset();
  for (auto& reply : handler.held) reply(json("late"));
  main.runPending();

  // Exactly one reply, whatever happened.
  check(replies.size() == 1);
  const kt::BridgeReply& reply = replies.front();

  json parsed = json::parse(body, nullptr, false);
  const bool wellFormed = parsed.is_object() && parsed.contains("method") && parsed["method"].is_string();
  const bool fromApp = mainFrame && mayBeAppOrigin(uri, app);

  // Reaching the handler needs the main frame, the app's origin and a well-formed body; nothing else
  // is handed over, and what is handed over is the body's method and arguments.
  check(handler.calls.size() <= 1);
  if (!handler.calls.empty()) {
    check(fromApp && wellFormed && withHandler && !destroyFirst && !refusedAtOnce);
    const auto& [method, args] = handler.calls.front();
    check(method == parsed["method"].get<std::string>());
    auto given = parsed.find("args");
    check(args == (given != parsed.end() && given->is_object() ? *given : json::object()));
    checkEmit(method, args);
  }
  // Refusals answer at once, with no value.
  if (!mainFrame || !wellFormed || !mayBeAppOrigin(uri, app)) {
    check(refusedAtOnce && handler.calls.empty());
    check(reply.value.is_null() && reply.error == kt::BridgeChannel::NOT_ALLOWED);
    return 0;
  }
  // The engine's own spelling of an app page is never refused.
  if (plainAppPage(uri, app)) check(!refusedAtOnce);
  if (refusedAtOnce) return 0;
  if (destroyFirst) {
    check(handler.calls.empty() && reply.error == kt::BridgeChannel::NOT_ALLOWED);
  } else if (!withHandler) {
    check(reply.error == std::string("Unknown request."));
  } else {
    check(handler.calls.size() == 1);
    const std::string method = handler.calls.front().first;
    switch (mode) {
      case Handler::Mode::Value:
      case Handler::Mode::Later:
        check(!reply.error && reply.value == json{{"method", method}});
        break;
      case Handler::Mode::Error:
        check(reply.value.is_null() && reply.error == "refused: " + method);
        break;
      case Handler::Mode::AfterChannel:
        check(!reply.error && reply.value == "late");
        break;
    }
  }
  return 0;
}
