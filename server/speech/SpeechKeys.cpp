#include "server/speech/SpeechKeys.h"

#include <algorithm>

#include "server/accounts/Crypto.h"

namespace kt::server {

namespace {
constexpr size_t KEY_BYTES = 32;
}

SpeechKeys::SpeechKeys(Database& db, WallClock clock, std::chrono::seconds ttl, size_t perAccount)
    : db_(db), clock_(std::move(clock)), ttl_(ttl), perAccount_(std::max<size_t>(1, perAccount)) {}

Result<std::string> SpeechKeys::issue(int64_t accountId) {
  auto key = crypto::randomHex(KEY_BYTES);
  if (!key) return key.error();
  const int64_t now = clock_();
  const int64_t ttlMs = std::chrono::duration_cast<std::chrono::milliseconds>(ttl_).count();
  const bool sweep = now - lastSweepMs_.load() >= ttlMs;
  auto stored = db_.transaction<void>([&]() -> Result<void> {
    // Keys of accounts that stopped asking: once a lifetime, not at every call.
    if (sweep) {
      if (auto r = db_.query("DELETE FROM speech_keys WHERE expires_ms <= ?").bind(now).run(); !r) return r;
    }
    auto mine = db_.query(
        "DELETE FROM speech_keys WHERE account_id = ?1 AND (expires_ms <= ?2 OR id NOT IN "
        "(SELECT id FROM speech_keys WHERE account_id = ?1 ORDER BY id DESC LIMIT ?3))");
    if (auto r = mine.bind(accountId, now, static_cast<int64_t>(perAccount_) - 1).run(); !r) return r;
    auto insert = db_.query("INSERT INTO speech_keys(hash, account_id, expires_ms) VALUES(?, ?, ?)");
    return insert.bind(crypto::sha256Hex(*key), accountId, now + ttlMs).run();
  });
  if (!stored) return stored.error();
  if (sweep) lastSweepMs_ = now;
  return *key;
}

std::optional<int64_t> SpeechKeys::check(std::string_view key) {
  if (key.empty()) return std::nullopt;
  auto held = db_.lock();
  auto q = db_.query("SELECT account_id FROM speech_keys WHERE hash = ? AND expires_ms > ?");
  q.bind(crypto::sha256Hex(key), clock_());
  if (!q.next()) return std::nullopt;
  return q.integer(0);
}

}  // namespace kt::server
