#pragma once
// The failure of a database that cannot be reached: answered 503, so that a client tries again later.
#include <string>

#include "core/Result.h"

namespace kt::server {

inline constexpr const char* STORE_UNAVAILABLE_DOMAIN = "DatabaseUnavailable";

inline Error storeUnavailable(std::string detail) {
  return Error{STORE_UNAVAILABLE_DOMAIN, 1, std::move(detail)};
}

// A statement stopped before its end: it ran past the statement time limit, or its client went away.
inline constexpr const char* STORE_STOPPED_DOMAIN = "DatabaseStatementStopped";

inline Error storeStopped(std::string detail) {
  return Error{STORE_STOPPED_DOMAIN, 1, std::move(detail)};
}

}  // namespace kt::server
