#pragma once
// Drives the default GLib main context from a test that stands in for the program's main loop.
#include <chrono>
#include <functional>

namespace kt::test {

// Runs main-loop iterations until `done()` holds; false when `timeout` (real time) passes first.
bool spinUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));
// Runs main-loop iterations for `d`.
void spinFor(std::chrono::milliseconds d);

}  // namespace kt::test
