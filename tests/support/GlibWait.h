#pragma once
// Runs the default GLib main context from a test until a condition holds (GTK drawing, window manager
// replies, X events). Header-only: tests that use it link GLib themselves.
#include <glib.h>

#include <chrono>
#include <functional>

#include "support/WaitUntil.h"

namespace kt::test {

inline bool pumpUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  return waitUntil(done, timeout, {.step = [] {
                     while (g_main_context_iteration(nullptr, FALSE)) {
                     }
                   }});
}

// Runs the main context for `d` of real time.
inline void pumpFor(std::chrono::milliseconds d) {
  pumpUntil([] { return false; }, d);
}

}  // namespace kt::test
