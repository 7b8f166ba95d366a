#pragma once
// The backend's wall clock (milliseconds since 1970 UTC). Expiry of links and keys and the time stamps of
// notes read it; tests pass their own to move time.
#include <chrono>
#include <cstdint>
#include <functional>

namespace kt::server {

using WallClock = std::function<int64_t()>;

inline WallClock systemWallClock() {
  return [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
}

}  // namespace kt::server
