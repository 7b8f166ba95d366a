#include "server/speech/SpeechKeys.h"

#include <algorithm>
#include <iterator>

#include "server/accounts/Crypto.h"

namespace kt::server {

namespace {
constexpr size_t KEY_BYTES = 32;
}

SpeechKeys::SpeechKeys(WallClock clock, std::chrono::seconds ttl, size_t perAccount)
    : clock_(std::move(clock)), ttl_(ttl), perAccount_(std::max<size_t>(1, perAccount)) {}

Result<std::string> SpeechKeys::issue(int64_t accountId) {
  auto key = crypto::randomHex(KEY_BYTES);
  if (!key) return key.error();
  const int64_t now = clock_();
  const int64_t ttlMs = std::chrono::duration_cast<std::chrono::milliseconds>(ttl_).count();
  std::lock_guard lock(mutex_);
  // Keys of accounts that stopped asking: once a lifetime, not at every call.
  if (now - lastSweepMs_ >= ttlMs) {
    lastSweepMs_ = now;
    std::erase_if(keys_, [now](const auto& kv) { return kv.second.expiresMs <= now; });
    for (auto it = byAccount_.begin(); it != byAccount_.end();) {
      std::erase_if(it->second, [this](const std::string& hash) { return !keys_.count(hash); });
      it = it->second.empty() ? byAccount_.erase(it) : std::next(it);
    }
  }
  auto& mine = byAccount_[accountId];
  auto expired = [&](const std::string& hash) {
    auto it = keys_.find(hash);
    return it == keys_.end() || it->second.expiresMs <= now;
  };
  while (!mine.empty() && (mine.size() >= perAccount_ || expired(mine.front()))) {
    keys_.erase(mine.front());
    mine.pop_front();
  }
  std::string hash = crypto::sha256Hex(*key);
  keys_[hash] = Entry{accountId, now + ttlMs};
  mine.push_back(std::move(hash));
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
