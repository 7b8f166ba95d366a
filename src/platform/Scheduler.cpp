/*
 * Hands a task to the scheduler's thread and blocks the caller until it has run.
 */
#include "platform/Scheduler.h"

#include <condition_variable>
#include <mutex>

namespace kt {

void Scheduler::sync(const Task& task) {
  if (runsHere()) {
    task();
    return;
  }
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  post([&] {
    task();
    // Notifying under the lock keeps cv alive until notify_one() returns.
    std::lock_guard lock(m);
    done = true;
    cv.notify_one();
  });
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return done; });
}

}  // namespace kt
