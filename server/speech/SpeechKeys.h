#pragma once
// Short-lived keys for the streaming speech service, handed out by "live_token".
//
// A key is 256 random bits, bound to the account that asked for it, and opens speech connections until it
// expires. Only its SHA-256 is kept, in the database, so that a key handed out by one server instance opens
// a connection on any other. Keys are never logged. An account holds at most `perAccount` keys: a new one
// replaces its oldest (the recorder asks for one key per recording and connects at once). Expired keys go
// when their account asks again, and all of them once a key lifetime.
//
// Threads: every method may be called from any thread; each takes the database's lock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/Result.h"
#include "server/WallClock.h"
#include "server/store/Database.h"

namespace kt::server {

class SpeechKeys {
 public:
  SpeechKeys(Database& db, WallClock clock, std::chrono::seconds ttl, size_t perAccount = 8);

  Result<std::string> issue(int64_t accountId);
  // The account of a key that is known and not expired; nothing also when the database cannot be read.
  std::optional<int64_t> check(std::string_view key);

 private:
  Database& db_;
  WallClock clock_;
  std::chrono::seconds ttl_;
  size_t perAccount_;
  std::atomic<int64_t> lastSweepMs_{0};
};

}  // namespace kt::server
