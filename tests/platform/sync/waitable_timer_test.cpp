#include "platform/sync/waitable_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/sync/wait.h"
#include "tests/platform/sync/jumping_clock.h"
#include "tests/platform/sync/wait_until.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

milliseconds Since(steady_clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
}

// A timer set at `start` for `dueMs` ahead has not fired yet. Only a look taken before the due
// time can tell: on a loaded machine the thread may not get to look in time, and such a late look
// proves nothing either way.
void ExpectNotFiredYet(CWaitableTimer& timer, steady_clock::time_point start, int dueMs) {
  const DWORD early = timer.Wait(0);
  if (Since(start) < milliseconds(dueMs)) {
    EXPECT_EQ(early, WAIT_TIMEOUT) << "fired early";
  }
}

TEST(WaitableTimer, FiresAtItsDueTimeAutoOrManualReset) {
  for (BOOL manualReset : {FALSE, TRUE}) {
    SCOPED_TRACE(manualReset ? "manual reset" : "auto reset");
    CWaitableTimer timer;
    ASSERT_TRUE(timer.Create(manualReset));
    EXPECT_EQ(timer.Wait(0), WAIT_TIMEOUT) << "not set";
    const auto start = steady_clock::now();
    ASSERT_TRUE(timer.Set(AddMilliseconds(FileTimeNow(), 200)));
    ExpectNotFiredYet(timer, start, 200);
    EXPECT_EQ(timer.Wait(INFINITE), WAIT_OBJECT_0);
    EXPECT_GE(Since(start), milliseconds(199));
    EXPECT_EQ(timer.Wait(0), manualReset ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
    // Setting again makes it not signalled until the new due time.
    ASSERT_TRUE(timer.Set(AddMilliseconds(FileTimeNow(), 60'000)));
    EXPECT_EQ(timer.Wait(0), WAIT_TIMEOUT);
  }
}

TEST(WaitableTimer, PastOrZeroDueTimeFiresAtOnce) {
  for (FILETIME due : {FILETIME{0, 0}, AddMilliseconds(FileTimeNow(), -5000), FileTimeNow()}) {
    CWaitableTimer timer;
    ASSERT_TRUE(timer.Create(FALSE));
    ASSERT_TRUE(timer.Set(due));
    EXPECT_EQ(timer.Wait(0), WAIT_OBJECT_0);
  }
}

TEST(WaitableTimer, CancelDisarmsButKeepsTheSignalledState) {
  CWaitableTimer timer;
  ASSERT_TRUE(timer.Create(TRUE));
  const auto start = steady_clock::now();
  ASSERT_TRUE(timer.Set(AddMilliseconds(FileTimeNow(), 200)));
  ASSERT_TRUE(timer.Cancel());
  // A cancel that came after the due time may have found the timer fired: no verdict then.
  const bool cancelledInTime = Since(start) < milliseconds(200);
  const DWORD afterDue = timer.Wait(500);
  if (cancelledInTime) {
    EXPECT_EQ(afterDue, WAIT_TIMEOUT) << "fired although cancelled";
  }

  ASSERT_TRUE(timer.Set(FILETIME{0, 0}));
  ASSERT_EQ(timer.Wait(0), WAIT_OBJECT_0);
  ASSERT_TRUE(timer.Cancel());
  EXPECT_EQ(timer.Wait(0), WAIT_OBJECT_0) << "a manual-reset timer stays signalled";
}

// A wait that sleeps towards a far due time wakes for a nearer one set meanwhile.
TEST(WaitableTimer, SettingAnEarlierTimeWakesAWaitInProgress) {
  CWaitableTimer timer;
  ASSERT_TRUE(timer.Create(FALSE));
  ASSERT_TRUE(timer.Set(AddMilliseconds(FileTimeNow(), 3'600'000)));
  std::atomic<DWORD> result{WAIT_FAILED};
  std::thread waiter([&] { result = timer.Wait(120'000); });
  ASSERT_TRUE(WaitUntil([&] { return timer.GetHandle()->WaitCount() == 1; }));
  ASSERT_TRUE(timer.Set(AddMilliseconds(FileTimeNow(), 20)));
  waiter.join();
  EXPECT_EQ(result, WAIT_OBJECT_0);
}

// The due time becomes a monotonic deadline when the timer is set: a jump of the wall clock either
// way neither fires it early nor holds it back by the size of the jump.
TEST(WaitableTimer, WallClockJumpKeepsTheTimeLeft) {
  for (LONGLONG jumpMs : {3'600'000LL, -3'600'000LL}) {
    SCOPED_TRACE(testing::Message() << "jump " << jumpMs << " ms");
    JumpingClock clock;
    CWaitableTimer timer;
    ASSERT_TRUE(timer.Create(FALSE, clock));
    const auto start = steady_clock::now();
    ASSERT_TRUE(timer.Set(AddMilliseconds(clock.Now(), 200)));
    clock.Jump(jumpMs);
    ExpectNotFiredYet(timer, start, 200);  // not fired by the jump
    EXPECT_EQ(timer.Wait(60'000), WAIT_OBJECT_0) << "not held back by the jump";
    EXPECT_GE(Since(start), milliseconds(199));
  }
}

}  // namespace
