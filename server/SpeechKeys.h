#pragma once
// Short-lived keys for the streaming speech service, handed out by "live_token".
//
// A key is 256 random bits, bound to the account that asked for it, and opens speech connections until it
// expires. Only its SHA-256 is kept, in memory: keys do not outlive the server. Keys are never logged.
//
// Threads: every method may be called from any thread.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/Result.h"
#include "server/WallClock.h"

namespace kt::server {

class SpeechKeys {
 public:
  SpeechKeys(WallClock clock, std::chrono::seconds ttl);

  Result<std::string> issue(int64_t accountId);
  // The account of a key that is known and not expired.
  std::optional<int64_t> check(std::string_view key);

 private:
  struct Entry {
    int64_t accountId;
    int64_t expiresMs;
  };
  WallClock clock_;
  std::chrono::seconds ttl_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> keys_;  // by SHA-256 of the key
};

}  // namespace kt::server
