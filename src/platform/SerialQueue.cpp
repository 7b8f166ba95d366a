/*
 * Runs tasks and timers one at a time on a single worker thread that drives an io_context.
 * One-shot and repeating timers share one mechanism: the calling thread picks the deadline, the
 * worker arms it, and a flag shared with the caller's Timer decides whether the task may still
 * run.
 */
#include "platform/SerialQueue.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/ThreadName.h"

namespace kt {

namespace asio = boost::asio;

struct SerialQueue::Impl {
  asio::io_context io{1};
  // Without this guard run() would return once the queue is idle, and later posts would not run.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread::id thread;
};

namespace {

struct Repeating : std::enable_shared_from_this<Repeating> {
  Repeating(asio::io_context& io, Duration interval, Task task, std::shared_ptr<std::atomic<bool>> cancelled)
      : timer(io), interval(interval), task(std::move(task)), cancelled(std::move(cancelled)) {}
  void arm(Clock::time_point at) {
    timer.expires_at(at);
    // The handler holds a reference, so the object lives while a wait is pending. Cancelling only
    // sets the flag: the wait still expires, then does nothing.
    timer.async_wait([self = shared_from_this(), at](const boost::system::error_code& ec) {
      if (ec || self->cancelled->load()) return;
      self->task();
      // A zero interval marks a one-shot; the second look at the flag catches a task that cancels
      // its own timer.
      if (self->cancelled->load() || self->interval == Duration::zero()) return;
      // Counting from the planned time avoids drift: at 100 ms, a task that takes 30 ms still
      // starts at 100, 200 and 300.
      self->arm(at + self->interval);
    });
  }
  asio::steady_timer timer;
  Duration interval;
  Task task;
  std::shared_ptr<std::atomic<bool>> cancelled;
};

}  // namespace

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), impl_(std::make_unique<Impl>()) {
  thread_ = std::thread([this, name = label_] {
    nameThisThread(name);
    impl_->io.run();
  });
  impl_->thread = thread_.get_id();
}

SerialQueue::~SerialQueue() {
  impl_->work.reset();
  impl_->io.stop();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

void SerialQueue::post(Task task) {
  asio::post(impl_->io, std::move(task));
}

Timer SerialQueue::after(Duration delay, Task task) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto r = std::make_shared<Repeating>(impl_->io, Duration::zero(), std::move(task), cancelled);
  auto at = Clock::now() + delay;
  // A steady_timer must not be used from two threads at once, so the worker arms it; time spent
  // queued does not move the deadline.
  asio::post(impl_->io, [r, at] { r->arm(at); });
  return Timer(cancelled);
}

Timer SerialQueue::every(Duration interval, Task task) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto r = std::make_shared<Repeating>(impl_->io, interval, std::move(task), cancelled);
  auto at = Clock::now() + interval;
  asio::post(impl_->io, [r, at] { r->arm(at); });
  return Timer(cancelled);
}

bool SerialQueue::runsHere() const {
  return std::this_thread::get_id() == thread_.get_id();
}

asio::io_context& SerialQueue::context() {
  return impl_->io;
}

}  // namespace kt
