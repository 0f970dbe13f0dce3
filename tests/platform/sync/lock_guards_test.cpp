#include "platform/sync/lock_guards.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/trace/counters.h"

namespace {

LONGLONG Count(const char* name) { return GetProcessCounter(name).Value(); }

// The owning thread enters again (re-entrant); the guards count live and total instances.
TEST(LockGuards, ReentrantAndCounted) {
  CCriticalSection section;
  const LONGLONG readTotal = Count("CReadLock(Total)");
  const LONGLONG writeTotal = Count("CWriteLock(Total)");
  {
    CWriteLock write(section);
    {
      CReadLock read(&section);
      CWriteLock again(section);
      EXPECT_EQ(Count("CReadLock"), 1);
      EXPECT_EQ(Count("CWriteLock"), 2);
    }
    EXPECT_EQ(Count("CReadLock"), 0);
    EXPECT_EQ(Count("CWriteLock"), 1);
  }
  EXPECT_EQ(Count("CWriteLock"), 0);
  EXPECT_EQ(Count("CReadLock(Total)"), readTotal + 1);
  EXPECT_EQ(Count("CWriteLock(Total)"), writeTotal + 2);
  EXPECT_TRUE(section.TryEnter());  // fully released
  section.Leave();
}

// Both guards exclude other threads: a second thread waits until the first lets go.
TEST(LockGuards, ExcludeOtherThreads) {
  CCriticalSection section;
  std::atomic<bool> entered{false};
  std::thread other;
  {
    CReadLock read(section);
    other = std::thread([&] {
      EXPECT_FALSE(section.TryEnter());
      CWriteLock write(section);
      entered = true;
    });
    // The other thread's guard exists (counted) but cannot have entered while we hold the lock.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Count("CWriteLock") == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(Count("CWriteLock"), 1);
    EXPECT_FALSE(entered.load());
  }
  other.join();
  EXPECT_TRUE(entered.load());
  EXPECT_EQ(Count("CWriteLock"), 0);
  EXPECT_EQ(Count("CReadLock"), 0);
}

}  // namespace
