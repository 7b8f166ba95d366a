/*
 * Turns the default GLib context without blocking in it, so the condition and the clock are
 * checked between iterations.
 */
#include "support/MainLoop.h"

#include <glib.h>

#include <thread>

namespace kt::test {

bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Sleeps only when nothing was dispatched: pending events run back to back, and an idle loop
    // does not keep a core busy.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void spinFor(std::chrono::milliseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  // The condition ends the spin; the extra second keeps the timeout from coming first.
  spinUntil([&] { return std::chrono::steady_clock::now() >= until; }, d + std::chrono::seconds(1));
}

}  // namespace kt::test
