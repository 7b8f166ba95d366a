#pragma once
// The main-thread scheduler: the default GLib main context, run by GTK's main loop in the app.
// Its thread is the thread that constructed it (the main thread).
#include <thread>

#include "platform/Scheduler.h"

namespace kt {

class GlibScheduler final : public Scheduler {
 public:
  GlibScheduler();
  void post(Task task) override;
  Timer after(Duration delay, Task task) override;
  Timer every(Duration interval, Task task) override;
  bool runsHere() const override;
  Clock::time_point now() const override { return Clock::now(); }

  // Runs the default main context on this thread until `done()` holds or `limit` passes; true when done.
  // For programs without a GTK main loop (the command-line tool).
  bool runUntil(const std::function<bool()>& done, Duration limit);

 private:
  std::thread::id owner_;
};

}  // namespace kt
