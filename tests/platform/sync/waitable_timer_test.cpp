#include "platform/sync/waitable_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/sync/wait.h"
#include "tests/platform/sync/wait_until.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The system clock moved by a settable offset: a wall clock that can jump.
class JumpingClock : public CWallClock {
 public:
  FILETIME Now() const override { return AddMilliseconds(FileTimeNow(), m_OffsetMs.load()); }
  void Jump(LONGLONG ms) { m_OffsetMs += ms; }

 private:
  std::atomic<LONGLONG> m_OffsetMs{0};
};

milliseconds Since(steady_clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
}

TEST(WaitableTimer, FiresAtItsDueTimeAutoOrManualReset) {
  for (BOOL manualReset : {FALSE, TRUE}) {
    SCOPED_TRACE(manualReset ? "manual reset" : "auto reset");
    CWaitableTimer timer;
    ASSERT_TRUE(timer.Create(manualReset));
    EXPECT_EQ(timer.Wait(0), WAIT_TIMEOUT) << "not set";
    const auto start = steady_clock::now();
    ASSERT_TRUE(timer.Set(AddMilliseconds(FileTimeNow(), 100)));
    EXPECT_EQ(timer.Wait(0), WAIT_TIMEOUT);
    EXPECT_EQ(timer.Wait(INFINITE), WAIT_OBJECT_0);
    EXPECT_GE(Since(start), milliseconds(99));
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
  ASSERT_TRUE(timer.Set(AddMilliseconds(FileTimeNow(), 30)));
  ASSERT_TRUE(timer.Cancel());
  EXPECT_EQ(timer.Wait(300), WAIT_TIMEOUT);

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
    EXPECT_EQ(timer.Wait(0), WAIT_TIMEOUT) << "not fired by the jump";
    EXPECT_EQ(timer.Wait(60'000), WAIT_OBJECT_0) << "not held back by the jump";
    EXPECT_GE(Since(start), milliseconds(199));
  }
}

}  // namespace
