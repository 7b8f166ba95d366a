/*
 * Turns tasks into sources on the default GLib main context. Each task moves into a heap Source
 * that runSource() runs and GLib frees through freeSource() once the source is removed. A timer's
 * Source shares a cancel flag with the Timer handed back; a posted task has none.
 */
#include "platform/glib/GlibScheduler.h"

#include <glib.h>

namespace kt {

namespace {

struct Source {
  Task task;
  std::shared_ptr<std::atomic<bool>> cancelled;
  bool repeat = false;
};

gboolean runSource(gpointer data) {
  auto* s = static_cast<Source*>(data);
  if (s->cancelled && s->cancelled->load()) return G_SOURCE_REMOVE;
  s->task();
  // The flag is read again because a repeating task may cancel its own timer while it runs.
  if (!s->repeat || (s->cancelled && s->cancelled->load())) return G_SOURCE_REMOVE;
  return G_SOURCE_CONTINUE;
}

void freeSource(gpointer data) {
  delete static_cast<Source*>(data);
}

// Cuts fractions of a millisecond off; a negative duration becomes 0, which is due at once.
guint toMs(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<guint>(ms);
}

}  // namespace

GlibScheduler::GlibScheduler() : owner_(std::this_thread::get_id()) {}

void GlibScheduler::post(Task task) {
  auto* s = new Source{std::move(task), nullptr, false};
  // An idle source at default priority: always queued, never run inline, so post() keeps its order.
  g_idle_add_full(G_PRIORITY_DEFAULT, runSource, s, freeSource);
}

Timer GlibScheduler::after(Duration delay, Task task) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto* s = new Source{std::move(task), cancelled, false};
  g_timeout_add_full(G_PRIORITY_DEFAULT, toMs(delay), runSource, s, freeSource);
  return Timer(cancelled);
}

Timer GlibScheduler::every(Duration interval, Task task) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto* s = new Source{std::move(task), cancelled, true};
  g_timeout_add_full(G_PRIORITY_DEFAULT, toMs(interval), runSource, s, freeSource);
  return Timer(cancelled);
}

bool GlibScheduler::runsHere() const {
  return std::this_thread::get_id() == owner_;
}

bool GlibScheduler::runUntil(const std::function<bool()>& done, Duration limit) {
  const auto deadline = Clock::now() + limit;
  // A timer that fires at the deadline wakes the blocking iteration below even when nothing else happens.
  auto wake = after(limit, [] {});
  // The condition is tested before the deadline, so work finished by the last iteration still
  // counts as done.
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    g_main_context_iteration(nullptr, TRUE);
  }
  return true;
}

}  // namespace kt
