#pragma once
// Slows down password guessing, counted per key (the router keys by e-mail address and by the local user
// who guesses, so that one user's guesses never hold back another's sign-in). After `failures` wrong
// passwords for one key within `window`, either the key is refused until the oldest of them leaves the
// window (retryAfter), or each further sign-in is held back, one second after the first excess failure and
// twice as long after each next one, up to `maxDelay` (delay): the right password still gets in. A right
// password clears the count. One sign-in per key is checked at a time: guesses cannot run side by side past
// the count.
//
// Threads: every method may be called from any thread.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "server/WallClock.h"

namespace kt::server {

class SignInThrottle {
 public:
  struct Limits {
    int failures = 5;
    std::chrono::seconds window{900};
    std::chrono::seconds maxDelay{30};
  };
  SignInThrottle(WallClock clock, Limits limits);

  // Seconds to wait before this key may try again; nullopt when it may try now.
  std::optional<int64_t> retryAfter(const std::string& key);
  // How long the next sign-in of this key is held back before it is checked (zero below the count).
  std::chrono::milliseconds delay(const std::string& key);
  // Marks a sign-in of this key as under way until the handle is destroyed; null when one already is.
  std::shared_ptr<void> enter(const std::string& key);
  void failed(const std::string& key);
  void succeeded(const std::string& key);

 private:
  void prune(int64_t now);
  // The failures of `key` still in the window, oldest first. Holds mutex_.
  std::deque<int64_t>* recent(const std::string& key, int64_t now);

  WallClock clock_;
  Limits limits_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::deque<int64_t>> failures_;  // times in ms, oldest first
  int64_t lastSweepMs_ = 0;
  std::shared_ptr<std::pair<std::mutex, std::unordered_set<std::string>>> underWay_ =
      std::make_shared<std::pair<std::mutex, std::unordered_set<std::string>>>();
};

}  // namespace kt::server
