/*
 * Issues random keys and later maps a presented key back to its account by hashing it again and
 * looking up the hash.
 */
#include "server/SpeechKeys.h"

#include "server/Crypto.h"

namespace kt::server {

namespace {
constexpr size_t KEY_BYTES = 32;
}

SpeechKeys::SpeechKeys(WallClock clock, std::chrono::seconds ttl) : clock_(std::move(clock)), ttl_(ttl) {}

Result<std::string> SpeechKeys::issue(int64_t accountId) {
  auto key = crypto::randomHex(KEY_BYTES);
  if (!key) return key.error();
  int64_t now = clock_();
  std::lock_guard lock(mutex_);
  // Expired keys are dropped only here, so check must still compare the time itself. Both treat a
  // key as expired at exactly expiresMs.
  std::erase_if(keys_, [now](const auto& kv) { return kv.second.expiresMs <= now; });
  keys_[crypto::sha256Hex(*key)] =
      Entry{accountId, now + std::chrono::duration_cast<std::chrono::milliseconds>(ttl_).count()};
  return *key;
}

std::optional<int64_t> SpeechKeys::check(std::string_view key) {
  if (key.empty()) return std::nullopt;
  std::string hash = crypto::sha256Hex(key);
  std::lock_guard lock(mutex_);
  auto it = keys_.find(hash);
  if (it == keys_.end() || clock_() >= it->second.expiresMs) return std::nullopt;
  return it->second.accountId;
}

}  // namespace kt::server
