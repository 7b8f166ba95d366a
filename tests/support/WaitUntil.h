#pragma once
// The one polling wait of the tests: checks `done` until it holds or `timeout` of real time has passed,
// running `poll.step` (the work the condition depends on: a main context, a scheduler's due tasks) before
// each check and pausing `poll.every` between checks. Waits are for what a test can observe; a fixed
// sleep stands in for none.
#include <chrono>
#include <functional>
#include <thread>

namespace kt::test {

struct Poll {
  std::chrono::milliseconds every{2};
  std::function<void()> step;
};

inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                      const Poll& poll = {}) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (poll.step) poll.step();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(poll.every);
  }
}

// For conditions that cost something to check (another program run, a D-Bus round trip): checked every
// 100 ms.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  return waitUntil(done, timeout, {.every = std::chrono::milliseconds(100)});
}

}  // namespace kt::test
