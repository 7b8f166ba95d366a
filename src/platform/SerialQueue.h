#pragma once
// A serial queue: one worker thread running an io_context. Used where a component needs its own
// thread with timers (the live transcriber's queue). Destruction stops the thread after the task that
// is running; tasks not yet run are dropped.
#include <memory>
#include <string>
#include <thread>

#include "platform/Scheduler.h"

namespace boost::asio {
class io_context;
}

namespace kt {

class SerialQueue final : public Scheduler {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue() override;
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void post(Task task) override;
  Timer after(Duration delay, Task task) override;
  Timer every(Duration interval, Task task) override;
  bool runsHere() const override;
  Clock::time_point now() const override { return Clock::now(); }

  const std::string& label() const { return label_; }
  // The io_context, for components that run asynchronous I/O on this queue's thread.
  boost::asio::io_context& context();

 private:
  struct Impl;
  std::string label_;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
};

}  // namespace kt
