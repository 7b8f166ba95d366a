#pragma once
// Failures that reach a client as an HTTP status with the body {"error": text}.
#include <string>

#include "core/Result.h"

namespace kt::server {

inline constexpr const char* HTTP_ERROR_DOMAIN = "HTTP";

// An error answered with `status` and `message` as the "error" text.
inline Error httpError(int status, std::string message) {
  return Error{HTTP_ERROR_DOMAIN, status, std::move(message)};
}

// The status an error is answered with: its own for errors made by httpError, 500 for every other failure
// (whose text is not shown to the client).
inline int httpStatusOf(const Error& e) {
  return e.domain == HTTP_ERROR_DOMAIN ? static_cast<int>(e.code) : 500;
}

inline std::string httpMessageOf(const Error& e) {
  return e.domain == HTTP_ERROR_DOMAIN ? e.description : std::string("The server failed to do that.");
}

}  // namespace kt::server
