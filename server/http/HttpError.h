#pragma once
// Failures that reach a client as an HTTP status with the body {"error": text}.
#include <string>

#include "core/Result.h"
#include "server/store/StoreError.h"

namespace kt::server {

inline constexpr const char* HTTP_ERROR_DOMAIN = "HTTP";

// An error answered with `status` and `message` as the "error" text.
inline Error httpError(int status, std::string message) {
  return Error{HTTP_ERROR_DOMAIN, status, std::move(message)};
}

// The status an error is answered with: its own for errors made by httpError, 503 while the database cannot
// be reached (the client tries again later) or a statement ran past its time limit, 500 for every other
// failure (whose text is not shown to the client).
inline int httpStatusOf(const Error& e) {
  if (e.domain == HTTP_ERROR_DOMAIN) return static_cast<int>(e.code);
  return e.domain == STORE_UNAVAILABLE_DOMAIN || e.domain == STORE_STOPPED_DOMAIN ? 503 : 500;
}

inline std::string httpMessageOf(const Error& e) {
  if (e.domain == HTTP_ERROR_DOMAIN) return e.description;
  if (e.domain == STORE_UNAVAILABLE_DOMAIN)
    return "The Library's database cannot be reached now; try again shortly.";
  if (e.domain == STORE_STOPPED_DOMAIN) return "That took the database too long and was stopped.";
  return "The server failed to do that.";
}

}  // namespace kt::server
