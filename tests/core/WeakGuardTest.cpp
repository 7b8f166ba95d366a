/*
 * Checks that wrapped callbacks and refs stop reaching the owner once its guard ends, through the
 * owner's destruction or through reset(), also while other threads are taking refs.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "core/WeakGuard.h"

namespace kt {
namespace {

struct Owner {
  int calls = 0;
  WeakGuard<Owner> guard{*this};
};

TEST(WeakGuard, CallbacksRunOnlyWhileTheOwnerExists) {
  auto owner = std::make_unique<Owner>();
  int sum = 0;
  // The callback touches only sum, which outlives the owner, so its effect can still be checked
  // afterwards.
  std::function<void(int)> add = owner->guard.wrap([&sum](int n) { sum += n; });
  auto ref = owner->guard.ref();
  add(2);
  EXPECT_EQ(sum, 2);
  EXPECT_EQ(ref.get(), owner.get());
  EXPECT_FALSE(ref.expired());

  owner.reset();
  add(3);
  EXPECT_EQ(sum, 2) << "a wrapped callback does nothing once its owner is gone";
  EXPECT_EQ(ref.get(), nullptr);
  EXPECT_TRUE(ref.expired());
}

TEST(WeakGuard, ResetEndsTheGuardBeforeTheOwnerGoes) {
  Owner owner;
  auto call = owner.guard.wrap([&owner] { ++owner.calls; });
  call();
  owner.guard.reset();
  call();
  EXPECT_EQ(owner.calls, 1);
  // A ref taken after reset() is empty although the owner still exists.
  EXPECT_EQ(owner.guard.ref().get(), nullptr);
}

// Refs are taken on other threads while the owner's thread ends the guard (run under ThreadSanitizer too).
TEST(WeakGuard, RefsMayBeTakenOnAnyThreadWhileTheGuardEnds) {
  auto owner = std::make_unique<Owner>();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // The threads use the guard by reference, so the owner must live until they are joined; only
    // the guard is ended meanwhile.
    threads.emplace_back([&guard = owner->guard] {
      for (int n = 0; n < 1000; ++n) (void)guard.ref().expired();
    });
  }
  owner->guard.reset();
  for (auto& t : threads) t.join();
  EXPECT_TRUE(owner->guard.ref().expired());
}

}  // namespace
}  // namespace kt
