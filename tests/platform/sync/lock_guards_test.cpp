#include "platform/sync/lock_guards.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/trace/assert.h"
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

// Threads fighting over one section, entering it twice each time, lose no update: the contended
// path hands the lock over and wakes sleepers.
TEST(LockGuards, ContendedSectionLosesNothing) {
  CCriticalSection section;
  long long shared = 0;
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        CWriteLock outer(section);
        CReadLock inner(section);
        const long long seen = shared;
        if (i % 64 == 0) std::this_thread::yield();  // hold it long enough for others to sleep
        shared = seen + 1;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(shared, static_cast<long long>(kThreads) * kRounds);
  EXPECT_TRUE(section.TryEnter());
  section.Leave();
}

// A condition variable waiting on a section releases it fully and takes it back.
TEST(LockGuards, ConditionVariableReleasesTheSection) {
  CCriticalSection section;
  std::condition_variable_any changed;
  bool ready = false;
  std::thread other([&] {
    CWriteLock lock(section);
    ready = true;
    changed.notify_all();
  });
  {
    std::unique_lock lock(section);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return ready; }));
  }
  other.join();
}

// Only the owning thread leaves a section. An unbalanced Leave (of a free section, or from a
// thread that does not hold it) is a broken invariant and leaves the section as it was: held,
// at the depth its owner entered it.
TEST(LockGuards, LeaveByAThreadThatDoesNotOwnTheSectionChangesNothing) {
  CCriticalSection section;
  AssertionRecorder recorder;
  auto heldElsewhere = [&section] {
    bool held = false;
    std::thread probe([&] {
      held = !section.TryEnter();
      if (!held) section.Leave();
    });
    probe.join();
    return held;
  };

  section.Leave();
  EXPECT_EQ(recorder.Count("owner == Self()"), 1u) << "Leave of a free section";
  EXPECT_FALSE(heldElsewhere());

  section.Enter();
  section.Enter();
  std::thread intruder([&] { section.Leave(); });
  intruder.join();
  EXPECT_EQ(recorder.Count("owner == Self()"), 2u) << "Leave from another thread";
  EXPECT_TRUE(heldElsewhere()) << "the intruder freed the owner's lock";
  section.Leave();
  EXPECT_TRUE(heldElsewhere()) << "the intruder took one of the owner's two entries";
  section.Leave();
  EXPECT_FALSE(heldElsewhere());
  EXPECT_EQ(recorder.Expressions().size(), 2u);
}

}  // namespace
