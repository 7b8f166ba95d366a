#pragma once
// Runs an asynchronous operation to its end from a test, with `main` standing in for the main thread:
// the continuation is handed over to `main`, whose due tasks run while the test waits.
#include <gtest/gtest.h>

#include <optional>

#include "platform/ManualScheduler.h"

namespace kt::test {

template <class T, class Start>
Result<T> await(ManualScheduler& main, Start&& start,
                std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  std::optional<Result<T>> out;
  start(resumeOn<T>(main, [&](Result<T> r) { out.emplace(std::move(r)); }));
  if (!main.waitUntil([&] { return out.has_value(); }, timeout)) {
    ADD_FAILURE() << "operation did not complete";
    return recorderError("test: timed out");
  }
  return std::move(*out);
}

}  // namespace kt::test
