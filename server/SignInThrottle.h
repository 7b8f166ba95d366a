#pragma once
// Slows down password guessing: after `failures` wrong passwords for one e-mail address within `window`,
// that address is refused until the oldest of them leaves the window. A right password clears the count.
// (Every local client comes from the loopback address, so the count is kept per account address.)
// One sign-in per address is checked at a time: guesses for one address cannot run side by side past the
// count.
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
  };
  SignInThrottle(WallClock clock, Limits limits);

  // Seconds to wait before this address may try again; nullopt when it may try now.
  std::optional<int64_t> retryAfter(const std::string& email);
  // Marks a sign-in of this address as under way until the handle is destroyed; null when one already is.
  std::shared_ptr<void> enter(const std::string& email);
  void failed(const std::string& email);
  void succeeded(const std::string& email);

 private:
  void prune(int64_t now);

  WallClock clock_;
  Limits limits_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::deque<int64_t>> failures_;  // times in ms, oldest first
  int64_t lastSweepMs_ = 0;
  std::shared_ptr<std::pair<std::mutex, std::unordered_set<std::string>>> underWay_ =
      std::make_shared<std::pair<std::mutex, std::unordered_set<std::string>>>();
};

}  // namespace kt::server
