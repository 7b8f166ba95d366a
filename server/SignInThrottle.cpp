/*
 * Keeps the recent failure times of each address and a set of addresses now being checked. The two
 * have separate mutexes, so holding an enter handle does not block the counting methods.
 */
#include "server/SignInThrottle.h"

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
    // Times are appended in order, so expired ones sit at the front and the loop can stop at the
    // first recent one.
    auto& times = it->second;
    while (!times.empty() && times.front() + windowMs <= now) times.pop_front();
    it = times.empty() ? failures_.erase(it) : std::next(it);
  }
}

std::optional<int64_t> SignInThrottle::retryAfter(const std::string& email) {
  const int64_t now = clock_();
  const int64_t windowMs = std::chrono::duration_cast<std::chrono::milliseconds>(limits_.window).count();
  std::lock_guard lock(mutex_);
  prune(now);
  auto it = failures_.find(email);
  if (it == failures_.end()) return std::nullopt;
  auto& times = it->second;
  while (!times.empty() && times.front() + windowMs <= now) times.pop_front();
  if (static_cast<int>(times.size()) < limits_.failures) return std::nullopt;
  // Rounds up to whole seconds, so a client that waits this long is not early: 1500 ms left gives
  // 2499 / 1000 = 2.
  return std::max<int64_t>(1, (times.front() + windowMs - now + 999) / 1000);
}

std::shared_ptr<void> SignInThrottle::enter(const std::string& email) {
  auto& [mutex, set] = *underWay_;
  std::lock_guard lock(mutex);
  if (!set.insert(email).second) return nullptr;
  // The deleter frees nothing; it only takes the address out of the set. Its copy of the shared
  // state lets the handle outlive the throttle.
  return std::shared_ptr<void>(underWay_.get(), [state = underWay_, email](void*) {
    std::lock_guard held(state->first);
    state->second.erase(email);
  });
}

void SignInThrottle::failed(const std::string& email) {
  std::lock_guard lock(mutex_);
  auto& times = failures_[email];
  // Only the newest `failures` times are kept, which bounds the memory per address.
  times.push_back(clock_());
  while (static_cast<int>(times.size()) > limits_.failures) times.pop_front();
}

void SignInThrottle::succeeded(const std::string& email) {
  std::lock_guard lock(mutex_);
  failures_.erase(email);
}

}  // namespace kt::server
