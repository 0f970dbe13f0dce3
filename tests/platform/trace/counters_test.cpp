/*
 * Checks the process-wide named counters: each name maps to one counter object however it is
 * reached, a snapshot lists every counter once in the order the counters were created, and counts
 * from many threads, whether live or ended, add up to one total that Set can replace.
 */
#include "platform/trace/counters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

TEST(ProcessCounters, OneCounterPerName) {
  ProcessCounter& a = GetProcessCounter("test.OneCounterPerName.A");
  ProcessCounter& b = GetProcessCounter("test.OneCounterPerName.B");
  // A second lookup of the same name must return the very same object, so addresses are compared,
  // not values.
  EXPECT_EQ(&a, &GetProcessCounter("test.OneCounterPerName.A"));
  EXPECT_NE(&a, &b);
  EXPECT_EQ(a.Name(), "test.OneCounterPerName.A");
  EXPECT_EQ(a.Value(), 0);

  // The ref reaches the same counter "A", so its Increment, the arrow's Decrement and Add on the
  // counter all change one value: 0 + 1 + 10 - 1 = 10, while "B" stays at 0.
  static ProcessCounterRef ref("test.OneCounterPerName.A");
  ref.Increment();
  a.Add(10);
  ref->Decrement();
  EXPECT_EQ(a.Value(), 10);
  EXPECT_EQ(ref.Value(), 10);
  EXPECT_EQ(b.Value(), 0);
  // Set replaces the whole value, and the ref sees it at once as -3.
  a.Set(-3);
  EXPECT_EQ(ref.Value(), -3);
}

TEST(ProcessCounters, SnapshotListsCountersInOrderOfCreation) {
  GetProcessCounter("test.Snapshot.First").Set(1);
  GetProcessCounter("test.Snapshot.Second").Set(2);
  // First is created before Second but changed last: 1 + 1 = 2, and its entry must still come
  // first.
  GetProcessCounter("test.Snapshot.First").Increment();
  const auto snapshot = SnapshotProcessCounters();
  auto find = [&](const std::string& name) {
    return std::find_if(snapshot.begin(), snapshot.end(), [&](const auto& entry) { return entry.first == name; });
  };
  auto first = find("test.Snapshot.First");
  auto second = find("test.Snapshot.Second");
  ASSERT_NE(first, snapshot.end());
  ASSERT_NE(second, snapshot.end());
  // Comparing the two iterators compares positions in the snapshot, which is creation order.
  EXPECT_LT(first, second);
  EXPECT_EQ(first->second, 2);
  EXPECT_EQ(second->second, 2);
  // The later lookup and Increment of "First" must not have added a second entry for the same
  // name.
  EXPECT_EQ(std::count_if(snapshot.begin(), snapshot.end(),
                          [](const auto& entry) { return entry.first == "test.Snapshot.First"; }),
            1);
}

// Threads that look up and count the same names all land on the same counters.
TEST(ProcessCounters, ThreadsShareCounters) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 1000; ++i) {
        GetProcessCounter("test.Threads.Shared").Increment();
        // Each thread t has a name of its own, so the shared counter gets 4 × 1000 = 4000 and each
        // own counter 1000.
        GetProcessCounter("test.Threads.Own" + std::to_string(t)).Increment();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(GetProcessCounter("test.Threads.Shared").Value(), 4000);
  for (int t = 0; t < 4; ++t) EXPECT_EQ(GetProcessCounter("test.Threads.Own" + std::to_string(t)).Value(), 1000);
}

// Each thread counts into its own slot: a reader sees live threads' counts while they run, what
// ended threads left behind, and Set adjusts the total whatever the slots hold.
TEST(ProcessCounters, LiveAndEndedThreadsBothCount) {
  ProcessCounter& counter = GetProcessCounter("test.Threads.LiveAndEnded");
  // Joining before reading makes the ended thread's 5 the only count so far.
  std::thread ended([&] { counter.Add(5); });
  ended.join();
  EXPECT_EQ(counter.Value(), 5);

  std::mutex mutex;
  std::condition_variable changed;
  bool counted = false, release = false;
  std::thread live([&] {
    counter.Add(7);
    std::unique_lock lock(mutex);
    counted = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    counter.Add(1);
  });
  {
    std::unique_lock lock(mutex);
    // Waiting for `counted` guarantees the live thread's Add(7) has happened, so the total is 5 +
    // 7 = 12.
    changed.wait(lock, [&] { return counted; });
  }
  EXPECT_EQ(counter.Value(), 12);
  // Set to 100 while the live thread's 7 is still held, and the total must read exactly 100.
  counter.Set(100);
  EXPECT_EQ(counter.Value(), 100);
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  live.join();
  // The live thread's later Add(1) is counted on top of the value that Set made: 100 + 1 = 101.
  EXPECT_EQ(counter.Value(), 101);
  counter.Increment();
  EXPECT_EQ(counter.Value(), 102);
}

}  // namespace
