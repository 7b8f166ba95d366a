#pragma once
// A scheduler in virtual time, for tests and benchmarks (library kt_platform_manual; no program links it).
// Its thread is the thread that constructed it; tasks run only inside runPending(), advance() and
// waitUntil(), on that thread. post/after/every are thread-safe, so real worker threads (HTTP, capture) can
// hand results over to it.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "platform/Scheduler.h"

namespace kt {

class ManualScheduler final : public Scheduler {
 public:
  ManualScheduler();

  void post(Task task) override;
  Timer after(Duration delay, Task task) override;
  Timer every(Duration interval, Task task) override;
  bool runsHere() const override;
  Clock::time_point now() const override;

  // Runs every task that is due now (posted tasks and timers at or before now), including tasks those
  // tasks post. Returns how many ran.
  size_t runPending();
  // Moves virtual time forward by `d`, firing due timers in time order (timers at the same time in the
  // order they were set), with time standing at each timer's due time while it runs.
  void advance(Duration d);
  // Runs due tasks until `done()` holds, waiting in real time for tasks posted from other threads;
  // false when `realTimeout` passes first. Virtual time does not move.
  bool waitUntil(const std::function<bool()>& done,
                 std::chrono::milliseconds realTimeout = std::chrono::seconds(10));
  // Number of timers not yet fired or cancelled (repeating ones included).
  size_t pendingTimers() const;

 private:
  struct Entry {
    Task task;
    std::shared_ptr<std::atomic<bool>> cancelled;
    Duration interval{};  // zero for one-shot
  };
  using Key = std::tuple<Clock::time_point, uint64_t>;
  std::shared_ptr<std::atomic<bool>> schedule(Duration delay, Duration interval, Task task);
  bool runOne(Clock::time_point limit);

  mutable std::mutex mutex_;
  std::condition_variable posted_;
  std::map<Key, Entry> queue_;
  Clock::time_point now_;
  uint64_t seq_ = 0;
  std::thread::id owner_;
};

}  // namespace kt
