#pragma once
// Short-lived keys for the streaming speech service, handed out by "live_token".
//
// A key is 256 random bits, bound to the account that asked for it, and opens speech connections until it
// expires. Only its SHA-256 is kept, in memory: keys do not outlive the server. Keys are never logged.
// An account holds at most `perAccount` keys: a new one replaces its oldest (the recorder asks for one key
// per recording and connects at once). Expired keys go when their account asks again, and all of them
// once a key lifetime.
//
// Threads: every method may be called from any thread.
#include <chrono>
#include <cstdint>
#include <deque>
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
  SpeechKeys(WallClock clock, std::chrono::seconds ttl, size_t perAccount = 8);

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
  size_t perAccount_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> keys_;                     // by SHA-256 of the key
  std::unordered_map<int64_t, std::deque<std::string>> byAccount_;  // SHA-256s, oldest first
  int64_t lastSweepMs_ = 0;
};

}  // namespace kt::server
