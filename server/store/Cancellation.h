#pragma once
// Stops the database work of a request whose client went away. The request's thread makes the token current
// (Cancellation::Scope) while it runs the request; each statement the engines run then registers how to stop
// itself (sqlite3_interrupt, a PostgreSQL cancel request) for as long as it runs, and a statement that starts
// after cancel() fails at once.
//
// Threads: cancel() may be called from any thread (the I/O thread that saw the client go); the scope and
// the hooks belong to the thread that runs the request.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace kt::server {

class Cancellation {
 public:
  void cancel() {
    std::lock_guard held(mutex_);
    cancelled_ = true;
    if (stop_) stop_();
  }
  bool cancelled() const { return cancelled_.load(); }

  // The token the calling thread runs for, or null.
  static Cancellation* current() { return current_; }

  class Scope {
   public:
    explicit Scope(Cancellation& token) : before_(current_) { current_ = &token; }
    ~Scope() { current_ = before_; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Cancellation* before_;
  };

  // While it lives, cancel() calls `stop` (at once when the token is already cancelled).
  class Hook {
   public:
    Hook(Cancellation* token, std::function<void()> stop) : token_(token) {
      if (!token_) return;
      std::lock_guard held(token_->mutex_);
      token_->stop_ = std::move(stop);
      if (token_->cancelled_) token_->stop_();
    }
    ~Hook() {
      if (!token_) return;
      std::lock_guard held(token_->mutex_);
      token_->stop_ = nullptr;
    }
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;

   private:
    Cancellation* token_;
  };

 private:
  static inline thread_local Cancellation* current_ = nullptr;
  std::mutex mutex_;
  std::atomic<bool> cancelled_{false};
  std::function<void()> stop_;
};

}  // namespace kt::server
