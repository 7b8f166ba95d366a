#pragma once
// The scheduler contract every timer and every hop between threads goes through.
//
// A Scheduler runs tasks one after another on one thread of its own ("its thread"): the GLib main loop
// (GlibScheduler, the app's main thread), a serial queue (SerialQueue, one worker thread), or a manual
// clock in tests (ManualScheduler, runs on the thread that drives it, in virtual time).
//
// Threads: post/after/every/sync may be called from any thread. Tasks run on the scheduler's thread, in
// the order they became due. A task must not block for long: the main thread runs the UI.
//
// Timers are owned handles: destroying or reassigning a Timer cancels it, and a cancelled task never
// starts afterwards. Tasks that refer back to an owner capture it weakly (std::weak_ptr) and do nothing
// once it is gone.
//
// "A task on the main thread with waiting points" is written as continuation callbacks: an asynchronous
// operation takes a Callback<T> and states the thread it completes on; code that must resume on the main
// thread wraps its continuation with resumeOn(mainScheduler, ...). Controller fields are touched only in
// continuations that run on the main scheduler.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "core/Result.h"

namespace kt {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using Task = std::function<void()>;

class Timer {
 public:
  Timer() = default;
  explicit Timer(std::shared_ptr<std::atomic<bool>> cancelled) : cancelled_(std::move(cancelled)) {}
  Timer(Timer&& other) noexcept : cancelled_(std::move(other.cancelled_)) {}
  Timer& operator=(Timer&& other) noexcept {
    if (this != &other) {
      cancel();
      cancelled_ = std::move(other.cancelled_);
    }
    return *this;
  }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { cancel(); }

  void cancel() {
    if (cancelled_) cancelled_->store(true);
    cancelled_.reset();
  }
  // True while the handle refers to a timer that was not cancelled (a one-shot timer stays "active" after
  // it fired; owners reset their handle in the task when that matters).
  bool active() const { return cancelled_ && !cancelled_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

class Scheduler {
 public:
  virtual ~Scheduler() = default;

  // Runs `task` on the scheduler's thread as soon as possible, after tasks posted before it.
  virtual void post(Task task) = 0;
  // Runs `task` once, `delay` from now.
  virtual Timer after(Duration delay, Task task) = 0;
  // Runs `task` every `interval`; the first run is one interval from now.
  virtual Timer every(Duration interval, Task task) = 0;
  // True when called on the scheduler's thread.
  virtual bool runsHere() const = 0;
  // The scheduler's clock (virtual time for ManualScheduler).
  virtual Clock::time_point now() const = 0;

  // Runs `task` on the scheduler's thread and waits for it; runs it inline when already there.
  // Never call it from a thread the scheduler's thread might be waiting on.
  void sync(const Task& task);
};

// Wraps a continuation so that it runs on `s` whatever thread completes the operation.
template <class T>
Callback<T> resumeOn(Scheduler& s, Callback<T> done) {
  return [&s, done = std::move(done)](Result<T> r) mutable {
    s.post([done = std::move(done), r = std::move(r)]() mutable { done(std::move(r)); });
  };
}

}  // namespace kt
