#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace kt {

// Who the program acts for. session.json holds {"email": string, "token": string}.
struct Session {
  std::string email;
  std::string token;
  bool operator==(const Session&) const = default;
};

// Tolerant decoding: both members required and strings; unknown members ignored.
std::optional<Session> decodeSession(const std::string& text);
std::string encodeSession(const Session& s);

}  // namespace kt
