/*
 * Converts a session to JSON text and back; text that does not parse becomes a discarded value,
 * not an exception, and so gives nullopt like a missing member.
 */
#include "backend/Session.h"

namespace kt {

std::optional<Session> decodeSession(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto e = j.find("email");
  auto t = j.find("token");
  if (e == j.end() || t == j.end() || !e->is_string() || !t->is_string()) return std::nullopt;
  return Session{e->get<std::string>(), t->get<std::string>()};
}

std::string encodeSession(const Session& s) {
  return nlohmann::json{{"email", s.email}, {"token", s.token}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kt
