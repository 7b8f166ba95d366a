/*
 * Keeps the times of recent wrong passwords per key and derives from their number either a refusal
 * or a delay. failed() adds a time, succeeded() drops the key, and retryAfter() and delay() read
 * through recent(), which first removes what has left the window. These share mutex_; the set of
 * keys under way has a mutex of its own.
 */
#include "server/accounts/SignInThrottle.h"

#include <algorithm>
#include <iterator>

namespace kt::server {

SignInThrottle::SignInThrottle(WallClock clock, Limits limits) : clock_(std::move(clock)), limits_(limits) {}

void SignInThrottle::prune(int64_t now) {
  const int64_t windowMs = std::chrono::duration_cast<std::chrono::milliseconds>(limits_.window).count();
  // Old entries of every address go once a window, so addresses tried once are not kept for ever.
  if (now - lastSweepMs_ < windowMs) return;
  lastSweepMs_ = now;
  for (auto it = failures_.begin(); it != failures_.end();) {
    auto& times = it->second;
    while (!times.empty() && times.front() + windowMs <= now) times.pop_front();
    it = times.empty() ? failures_.erase(it) : std::next(it);
  }
}

// Call with mutex_ held and use the pointer only under that same lock, as prune() and succeeded()
// erase entries.
std::deque<int64_t>* SignInThrottle::recent(const std::string& key, int64_t now) {
  const int64_t windowMs = std::chrono::duration_cast<std::chrono::milliseconds>(limits_.window).count();
  prune(now);
  auto it = failures_.find(key);
  if (it == failures_.end()) return nullptr;
  auto& times = it->second;
  while (!times.empty() && times.front() + windowMs <= now) times.pop_front();
  return &times;
}

std::optional<int64_t> SignInThrottle::retryAfter(const std::string& key) {
  const int64_t now = clock_();
  const int64_t windowMs = std::chrono::duration_cast<std::chrono::milliseconds>(limits_.window).count();
  std::lock_guard lock(mutex_);
  auto* times = recent(key, now);
  if (!times || static_cast<int>(times->size()) < limits_.failures) return std::nullopt;
  // Free again when all but failures - 1 of them have left the window.
  int64_t freed = (*times)[times->size() - static_cast<size_t>(limits_.failures)] + windowMs;
  // Rounds up to whole seconds: 1500 ms left gives 2. With a limit of 5 and 7 stored times, the
  // entry at index 2 decides, for once it has left only 4 remain.
  return std::max<int64_t>(1, (freed - now + 999) / 1000);
}

std::chrono::milliseconds SignInThrottle::delay(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto* times = recent(key, clock_());
  const int excess = times ? static_cast<int>(times->size()) - limits_.failures : -1;
  if (excess < 0) return std::chrono::milliseconds(0);
  const std::chrono::milliseconds longest = limits_.maxDelay;
  // An excess of 0 gives 1 s, 1 gives 2 s and 4 gives 16 s; 5 would give 32 s and is cut to the
  // default 30. The shift stops at 20 so that it cannot overflow.
  return std::min(longest, std::chrono::milliseconds(1000) * (int64_t(1) << std::min(excess, 20)));
}

std::shared_ptr<void> SignInThrottle::enter(const std::string& key) {
  auto& [mutex, set] = *underWay_;
  std::lock_guard lock(mutex);
  if (!set.insert(key).second) return nullptr;
  // The handle owns no object: its deleter only takes the key out of the set. It holds its own
  // reference to the state, so it may outlive the throttle.
  return std::shared_ptr<void>(underWay_.get(), [state = underWay_, key](void*) {
    std::lock_guard held(state->first);
    state->second.erase(key);
  });
}

void SignInThrottle::failed(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto& times = failures_[key];
  times.push_back(clock_());
  // Enough to reach the longest delay.
  while (static_cast<int>(times.size()) > limits_.failures + 32) times.pop_front();
}

void SignInThrottle::succeeded(const std::string& key) {
  std::lock_guard lock(mutex_);
  failures_.erase(key);
}

}  // namespace kt::server
