#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/RecordingFolders.h"
#include "support/TempDir.h"

namespace kt {
namespace {

namespace fs = std::filesystem;

// A check from another process (the companion asking whether a recording is idle) must never make the
// folder look taken to the recorder that is locking it.
TEST(FolderLock, AskingNeverKeepsTheHolderOut) {
  test::TempDir tmp;
  const fs::path folder = tmp / "2025-03-04T09-15-00Z";
  fs::create_directories(folder);
  std::atomic<bool> done{false};
  std::atomic<long> checks{0};
  std::thread asking([&] {
    while (!done.load()) {
      (void)FolderLock::isLocked(folder);
      ++checks;
    }
  });
  while (checks.load() == 0) std::this_thread::yield();
  int refused = 0;
  for (int i = 0; i < 3000; ++i) {
    FolderLock lock(folder);
    refused += !lock.valid();
  }
  done = true;
  asking.join();
  EXPECT_EQ(refused, 0) << "of 3000 locks, while " << checks.load() << " checks ran";
}

TEST(FolderLock, HeldByOneHolderSeenByAllAndLeavesNothingBehind) {
  test::TempDir tmp;
  const fs::path folder = tmp / "2025-03-04T09-15-00Z";
  fs::create_directories(folder);
  EXPECT_FALSE(FolderLock::isLocked(folder));
  {
    FolderLock held(folder);
    ASSERT_TRUE(held.valid());
    EXPECT_TRUE(FolderLock::isLocked(folder)) << "seen from the holder's own process";
    FolderLock second(folder);
    EXPECT_FALSE(second.valid()) << "one holder at a time, also within one process";
    FolderLock moved = std::move(held);
    EXPECT_TRUE(moved.valid());
    EXPECT_TRUE(FolderLock::isLocked(folder));
  }
  EXPECT_FALSE(FolderLock::isLocked(folder));
  EXPECT_TRUE(fs::is_empty(folder)) << "the lock's file goes with the lock";

  // Held by another process: seen here and keeps this one out, until that process is gone.
  int toChild[2], fromChild[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(fromChild), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(toChild[1]);
    ::close(fromChild[0]);
    FolderLock lock(folder);
    char c = lock.valid() ? 'y' : 'n';
    (void)!::write(fromChild[1], &c, 1);
    (void)!::read(toChild[0], &c, 1);  // until the parent closes its end
    ::_exit(0);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  char c = 0;
  ASSERT_EQ(::read(fromChild[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  EXPECT_TRUE(FolderLock::isLocked(folder));
  EXPECT_FALSE(FolderLock(folder).valid());
  ::close(toChild[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(fromChild[0]);
  EXPECT_FALSE(FolderLock::isLocked(folder));
  EXPECT_TRUE(FolderLock(folder).valid());
}

}  // namespace
}  // namespace kt
