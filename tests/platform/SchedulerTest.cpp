/*
 * Checks that schedulers run posted tasks in order, fire timers when due and leave cancelled
 * timers alone. The ManualScheduler tests move the clock themselves with advance(), so they can
 * compare exact times and counts. The SerialQueue and GlibScheduler tests run in real time and
 * therefore put only lower limits on tick counts. Timer handles are kept in named variables,
 * because a timer stops when its handle goes.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "platform/ManualScheduler.h"
#include "platform/SerialQueue.h"
#include "platform/glib/GlibScheduler.h"

namespace kt {
namespace {

using namespace std::chrono_literals;

TEST(ManualScheduler, FiresTimersInTimeOrderWithClockAtDueTime) {
  ManualScheduler s;
  auto t0 = s.now();
  std::vector<std::pair<std::string, Duration>> log;
  // The clock is read when the task runs, not when it is set, so each entry holds the time the
  // task itself saw.
  auto rec = [&](std::string name) { return [&, name] { log.emplace_back(name, s.now() - t0); }; };
  Timer a = s.after(2s, rec("a"));
  Timer b = s.after(1s, rec("b"));
  Timer c = s.after(1s, rec("c"));  // same time as b: set later, runs later
  s.post(rec("posted"));
  s.advance(500ms);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].first, "posted");
  // One step from 0.5 s to 2.5 s: b and c are due at 1 s and a at 2 s, and each must see its own
  // due time, not the 2.5 s where the step ends.
  s.advance(2s);
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[1], std::make_pair(std::string("b"), Duration(1s)));
  EXPECT_EQ(log[2], std::make_pair(std::string("c"), Duration(1s)));
  EXPECT_EQ(log[3], std::make_pair(std::string("a"), Duration(2s)));
  EXPECT_EQ(s.now() - t0, Duration(2500ms));
}

TEST(ManualScheduler, RepeatingTimerFirstFiresAfterOneIntervalAndStopsWhenHandleGoes) {
  ManualScheduler s;
  int n = 0;
  {
    Timer t = s.every(15s, [&] { ++n; });
    s.runPending();
    EXPECT_EQ(n, 0);
    s.advance(14s);
    EXPECT_EQ(n, 0);
    s.advance(1s);
    EXPECT_EQ(n, 1);
    // Takes the clock from 15 s to 60 s, with firings at 30, 45 and 60 s, so n goes from 1 to 4.
    s.advance(45s);
    EXPECT_EQ(n, 4);
  }
  s.advance(60s);
  EXPECT_EQ(n, 4);
  EXPECT_EQ(s.pendingTimers(), 0u);
}

TEST(ManualScheduler, ReassigningOrCancellingATimerCancelsIt) {
  ManualScheduler s;
  int first = 0, second = 0;
  Timer t = s.after(1s, [&] { ++first; });
  // Overwriting the handle drops the first timer before it is due at 1 s; only the second one
  // fires.
  t = s.after(2s, [&] { ++second; });
  s.advance(3s);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  Timer u = s.after(1s, [&] { ++first; });
  u.cancel();
  EXPECT_FALSE(u.active());
  s.advance(2s);
  EXPECT_EQ(first, 0);
}

TEST(ManualScheduler, TimerTaskHoldingOwnerWeaklyDoesNothingOnceOwnerIsGone) {
  ManualScheduler s;
  struct Owner {
    int fired = 0;
  };
  auto owner = std::make_shared<Owner>();
  int ran = 0;
  // The handle stays alive to the end, so the timer keeps firing after the owner has gone; it is
  // the failed lock() that holds ran at 1.
  Timer t = s.every(1s, [weak = std::weak_ptr<Owner>(owner), &ran] {
    if (auto o = weak.lock()) {
      ++o->fired;
      ++ran;
    }
  });
  s.advance(1s);
  owner.reset();
  s.advance(3s);
  EXPECT_EQ(ran, 1);
}

TEST(ManualScheduler, WaitUntilRunsTasksPostedFromOtherThreads) {
  ManualScheduler s;
  std::vector<int> got;
  std::thread worker([&] {
    for (int i = 0; i < 100; ++i) s.post([&, i] { got.push_back(i); });
  });
  EXPECT_TRUE(s.waitUntil([&] { return got.size() == 100; }, 5s));
  worker.join();
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
  EXPECT_FALSE(s.waitUntil([] { return false; }, 50ms));
}

TEST(SerialQueue, RunsTasksInOrderOnItsOwnThreadWithTimers) {
  SerialQueue q("test.queue");
  std::vector<int> order;
  std::promise<void> done;
  for (int i = 0; i < 50; ++i)
    q.post([&, i] {
      EXPECT_TRUE(q.runsHere());
      order.push_back(i);
    });
  int ticks = 0;
  Timer every = q.every(10ms, [&] { ++ticks; });
  Timer cancelled = q.after(5ms, [&] { ADD_FAILURE() << "cancelled timer ran"; });
  cancelled.cancel();
  Timer once = q.after(80ms, [&] { done.set_value(); });
  EXPECT_FALSE(q.runsHere());
  ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  // Cancelled on the queue's own thread, where no tick can be running at the same time. The count
  // read next is therefore final, and ticks needs no lock.
  q.sync([&] { every.cancel(); });
  int frozen = 0;
  q.sync([&] { frozen = ticks; });
  std::this_thread::sleep_for(50ms);
  q.sync([&] { EXPECT_EQ(ticks, frozen); });
  // 80 ms at 10 ms a tick gives about 8; asking for 3 leaves room for a slow machine.
  EXPECT_GE(frozen, 3);
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

TEST(SerialQueue, SyncFromItsOwnThreadRunsInline) {
  SerialQueue q("test.queue");
  bool inner = false;
  // If the inner call were queued and waited for, the queue's thread would wait for itself for
  // ever.
  q.sync([&] { q.sync([&] { inner = true; }); });
  EXPECT_TRUE(inner);
}

TEST(GlibScheduler, PostKeepsOrderAndTimersRunOnTheMainLoop) {
  GlibScheduler s;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::vector<std::string> log;
  s.post([&] {
    log.push_back("a");
    s.post([&] { log.push_back("c"); });  // queued behind b, never run inline
    log.push_back("b-after-post");
  });
  s.post([&] { log.push_back("b"); });
  Timer cancelled = s.after(10ms, [&] { log.push_back("cancelled"); });
  cancelled.cancel();
  int ticks = 0;
  Timer rep = s.every(5ms, [&] { ++ticks; });
  std::thread other([&] { s.post([&] { log.push_back("from-thread"); }); });
  // Joined before the loop starts, so its task is already queued. With a, b-after-post, b and c it
  // makes the five entries required below.
  other.join();
  Timer quit = s.after(60ms, [&] {
    EXPECT_TRUE(s.runsHere());
    g_main_loop_quit(loop);
  });
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  ASSERT_GE(log.size(), 5u);
  EXPECT_EQ(log[0], "a");
  EXPECT_EQ(log[1], "b-after-post");
  EXPECT_EQ(log[2], "b");
  EXPECT_EQ(std::count(log.begin(), log.end(), "cancelled"), 0);
  EXPECT_EQ(std::count(log.begin(), log.end(), "from-thread"), 1);
  EXPECT_GE(ticks, 3);
}

}  // namespace
}  // namespace kt
