#pragma once
// Lets callbacks that an object hands out (timers, completions, posted tasks) find out whether the object
// still exists, without keeping it alive. The object holds a WeakGuard as a member; a callback holds a
// Ref, or is wrapped by wrap().
//
// Threads: ref() and copying a Ref are safe on any thread, also while the guard is being reset or
// destroyed. Whether the owner still exists is only meaningful on the thread that destroys it (the owner's
// own thread, mostly the main thread): that is where Ref::get() and wrapped callbacks are called.
#include <memory>
#include <utility>

namespace kt {

template <class T>
class WeakGuard {
 public:
  explicit WeakGuard(T& owner) : token_(std::make_shared<T*>(&owner)), weak_(token_) {}
  WeakGuard(const WeakGuard&) = delete;
  WeakGuard& operator=(const WeakGuard&) = delete;

  // Ends the guard early: called first in the owner's destructor when members destroyed before the guard
  // could still run callbacks.
  void reset() { token_.reset(); }

  class Ref {
   public:
    // The owner, or null once it is gone.
    T* get() const {
      auto token = weak_.lock();
      return token ? *token : nullptr;
    }
    bool expired() const { return weak_.expired(); }

   private:
    friend class WeakGuard;
    explicit Ref(std::weak_ptr<T*> weak) : weak_(std::move(weak)) {}
    std::weak_ptr<T*> weak_;
  };

  Ref ref() const { return Ref(weak_); }

  // `fn` wrapped so that it runs, with the arguments it is called with, only while the owner exists.
  template <class Fn>
  auto wrap(Fn fn) const {
    return [owner = ref(), fn = std::move(fn)](auto&&... args) mutable {
      if (owner.get()) fn(std::forward<decltype(args)>(args)...);
    };
  }

 private:
  std::shared_ptr<T*> token_;
  const std::weak_ptr<T*> weak_;  // never changes: copied on any thread
};

}  // namespace kt
