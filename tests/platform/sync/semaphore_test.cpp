/*
 * Tests CSemaphore: Create checks its counts, each Wait takes one unit, and Release(count,
 * previous) is refused when it would pass the maximum or when count is not positive. Two producer
 * threads and two consumer threads share units without losing any.
 */
#include "platform/sync/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/sync/wait.h"

namespace {

TEST(Semaphore, CreateChecksCounts) {
  struct Case {
    LONG initial, maximum;
    BOOL created;
  };
  // A case is created only if maximum is positive and 0 <= initial <= maximum. For example, {2, 1}
  // fails because 2 > 1, and {0, 0} fails because the maximum is 0.
  for (const Case& c : {Case{0, 1, TRUE}, Case{1, 1, TRUE}, Case{3, 5, TRUE}, Case{2, 1, FALSE},
                        Case{-1, 1, FALSE}, Case{0, 0, FALSE}, Case{0, -4, FALSE}}) {
    SCOPED_TRACE(testing::Message() << c.initial << " of " << c.maximum);
    CSemaphore semaphore;
    EXPECT_EQ(semaphore.Create(c.initial, c.maximum), c.created);
    // A failed Create leaves the wrapper without a handle.
    EXPECT_EQ(semaphore.GetHandle() != nullptr, c.created != FALSE);
  }
}

TEST(Semaphore, WaitsTakeUnitsAndReleaseStopsAtTheMaximum) {
  CSemaphore semaphore;
  ASSERT_TRUE(semaphore.Create(2, 3));
  EXPECT_EQ(semaphore.Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(semaphore.Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(semaphore.Wait(0), WAIT_TIMEOUT);

  LONG previous = -1;
  // Two waits emptied the count, so previous reports 0 and the count becomes 2.
  EXPECT_TRUE(semaphore.Release(2, &previous));
  EXPECT_EQ(previous, 0);
  EXPECT_FALSE(semaphore.Release(2, &previous)) << "2 + 2 passes the maximum of 3";
  // Releases of zero or fewer units fail.
  EXPECT_FALSE(semaphore.Release(0));
  EXPECT_FALSE(semaphore.Release(-1));
  EXPECT_TRUE(semaphore.Release(1, &previous));
  // The count is 3 now, exactly the maximum, so the loop below takes three units and the fourth
  // wait times out.
  EXPECT_EQ(previous, 2) << "the failed releases left the count alone";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(semaphore.Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(semaphore.Wait(0), WAIT_TIMEOUT);
}

// Producers and consumers on two threads each: every unit released is taken exactly once, and no
// release is lost while consumers sleep.
TEST(Semaphore, NoUnitLostBetweenThreads) {
  constexpr int kPerProducer = 5000;
  CSemaphore semaphore;
  // The maximum equals the total released, so Release never fails even when the producers run far
  // ahead of the consumers.
  ASSERT_TRUE(semaphore.Create(0, 2 * kPerProducer));
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < 2; ++p) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(semaphore.Release());
    });
  }
  for (int c = 0; c < 2; ++c) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerProducer; ++i) {
        // The 60 s bound turns a lost release into a failed assertion instead of a hang.
        ASSERT_EQ(semaphore.Wait(60'000), WAIT_OBJECT_0);
        ++taken;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken, 2 * kPerProducer);
  // 10000 units were released and 10000 taken, so none is left.
  EXPECT_EQ(semaphore.Wait(0), WAIT_TIMEOUT);
}

}  // namespace
