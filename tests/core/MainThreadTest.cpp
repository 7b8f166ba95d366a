/*
 * Checks that onMainThread() tells the test's own thread from a spawned one, and that
 * KT_MAIN_THREAD_ONLY() ends the process off it when NDEBUG is not defined.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/MainThread.h"

namespace kt {
namespace {

void mainThreadOnly() {
  KT_MAIN_THREAD_ONLY();
}

TEST(MainThread, TheFirstThreadIsTheMainThread) {
  EXPECT_TRUE(onMainThread());
  bool elsewhere = true;
  std::thread([&] { elsewhere = onMainThread(); }).join();
  EXPECT_FALSE(elsewhere);
  mainThreadOnly();  // passes here
}

#ifndef NDEBUG
TEST(MainThreadDeathTest, AnEntryPointCalledFromAnotherThreadStopsADebugBuild) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The pattern requires the calling function's name before the message.
  EXPECT_DEATH(std::thread(mainThreadOnly).join(), "mainThreadOnly.*called off the main thread");
}
#endif

}  // namespace
}  // namespace kt
