/*
 * Keeps tasks in a map ordered by due time, then by sequence number, and runs them one at a time
 * on the calling thread while moving a virtual clock. Posts and timers enter through schedule();
 * runPending(), advance() and waitUntil() drain the map through runOne(). The mutex covers the map
 * and the clock but is released while a task runs, so a task may itself post, set timers or read
 * the time.
 */
#include "platform/ManualScheduler.h"

#include <algorithm>

namespace kt {

ManualScheduler::ManualScheduler()
    : now_(Clock::time_point{} + std::chrono::hours(1)), owner_(std::this_thread::get_id()) {}

void ManualScheduler::post(Task task) {
  schedule(Duration::zero(), Duration::zero(), std::move(task));
}

Timer ManualScheduler::after(Duration delay, Task task) {
  return Timer(schedule(delay, Duration::zero(), std::move(task)));
}

Timer ManualScheduler::every(Duration interval, Task task) {
  return Timer(schedule(interval, interval, std::move(task)));
}

std::shared_ptr<std::atomic<bool>> ManualScheduler::schedule(Duration delay, Duration interval, Task task) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  // Notified under the lock: once the waiting thread can see the task, the posting thread no longer
  // touches the scheduler, which may then be destroyed.
  std::lock_guard lock(mutex_);
  // The sequence number keeps keys unique and equal times in order: two posts at the same time run
  // as they were posted.
  queue_.emplace(Key{now_ + delay, seq_++}, Entry{std::move(task), cancelled, interval});
  posted_.notify_all();
  return cancelled;
}

bool ManualScheduler::runsHere() const {
  return std::this_thread::get_id() == owner_;
}

Clock::time_point ManualScheduler::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

bool ManualScheduler::runOne(Clock::time_point limit) {
  Entry entry;
  {
    std::lock_guard lock(mutex_);
    auto it = queue_.begin();
    while (it != queue_.end() && it->second.cancelled->load()) it = queue_.erase(it);
    if (it == queue_.end() || std::get<0>(it->first) > limit) return false;
    // An entry can lie before now_, for instance one posted just before advance() sets the clock
    // to its target; time must not step back for it.
    if (std::get<0>(it->first) > now_) now_ = std::get<0>(it->first);
    entry = std::move(it->second);
    queue_.erase(it);
    // The next repetition is queued before the task runs and shares its cancelled flag, so a task
    // that cancels its own timer also stops the queued run. An interval of zero runs once.
    if (entry.interval != Duration::zero()) {
      queue_.emplace(Key{now_ + entry.interval, seq_++}, Entry{entry.task, entry.cancelled, entry.interval});
    }
  }
  entry.task();
  return true;
}

size_t ManualScheduler::runPending() {
  size_t n = 0;
  while (runOne(now())) ++n;
  return n;
}

void ManualScheduler::advance(Duration d) {
  Clock::time_point target = now() + d;
  while (runOne(target)) {
  }
  std::lock_guard lock(mutex_);
  // Timers rarely end exactly on the target: with one every 4 s, advance(10 s) fires at 4 and 8,
  // then the clock is set to 10.
  now_ = target;
}

bool ManualScheduler::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds realTimeout) {
  auto deadline = Clock::now() + realTimeout;
  for (;;) {
    runPending();
    if (done()) return true;
    std::unique_lock lock(mutex_);
    bool due = false;
    // Wake at least every 10 ms: `done` may depend on work other threads do without posting here.
    posted_.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::milliseconds(10)), [&] {
      for (auto& [key, e] : queue_) {
        if (!e.cancelled->load() && std::get<0>(key) <= now_) return due = true;
      }
      return false;
    });
    if (!due && Clock::now() >= deadline) {
      lock.unlock();
      // A task may have arrived as the time ran out, so the queue gets one last run before the
      // answer.
      runPending();
      return done();
    }
  }
}

size_t ManualScheduler::pendingTimers() const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (auto& [key, e] : queue_) n += e.cancelled->load() ? 0 : 1;
  return n;
}

}  // namespace kt
