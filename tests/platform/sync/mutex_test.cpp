/*
 * Tests CMutex ownership: repeated waits by the owner, one release per level, release refused to a
 * thread that does not own it, abandonment when an owning thread ends, and the object outliving
 * its wrapper. WaitOnOtherThread probes from a new thread, so the probe never counts as the test
 * thread's own ownership.
 */
#include "platform/sync/mutex.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/sync/wait.h"

namespace {

// The probe thread is joined before returning. If it took the mutex, it releases it before it
// ends, so later checks do not see an abandoned mutex.
DWORD WaitOnOtherThread(CMutex& mutex, DWORD timeoutMs) {
  DWORD result = WAIT_FAILED;
  std::thread([&] {
    result = mutex.Wait(timeoutMs);
    if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED_0) mutex.Release();
  }).join();
  return result;
}

TEST(Mutex, OwnerMayWaitAgainAndReleasesEachLevel) {
  CMutex mutex;
  ASSERT_TRUE(mutex.Create(FALSE));
  ASSERT_EQ(mutex.Wait(0), WAIT_OBJECT_0);
  ASSERT_EQ(mutex.Wait(0), WAIT_OBJECT_0);
  // The test thread holds two levels, so the probe times out after 20 ms.
  EXPECT_EQ(WaitOnOtherThread(mutex, 20), WAIT_TIMEOUT);
  EXPECT_TRUE(mutex.Release());
  EXPECT_EQ(WaitOnOtherThread(mutex, 20), WAIT_TIMEOUT) << "still owned once";
  EXPECT_TRUE(mutex.Release());
  // Two waits were balanced by two releases, so a third release finds no owner.
  EXPECT_FALSE(mutex.Release()) << "no longer the owner";
  EXPECT_EQ(WaitOnOtherThread(mutex, 0), WAIT_OBJECT_0);
}

TEST(Mutex, InitialOwnerAndReleaseByAnotherThread) {
  CMutex mutex;
  ASSERT_TRUE(mutex.Create(TRUE));
  EXPECT_EQ(WaitOnOtherThread(mutex, 20), WAIT_TIMEOUT);
  BOOL releasedElsewhere = TRUE;
  std::thread([&] { releasedElsewhere = mutex.Release(); }).join();
  // A release from a thread that is not the owner returns FALSE and leaves the owner as it was.
  EXPECT_FALSE(releasedElsewhere);
  EXPECT_TRUE(mutex.Release());
  EXPECT_EQ(WaitOnOtherThread(mutex, 0), WAIT_OBJECT_0);
}

TEST(Mutex, OwnerEndingWithoutReleaseAbandonsIt) {
  CMutex mutex;
  ASSERT_TRUE(mutex.Create(FALSE));
  // The thread ends still owning the mutex.
  std::thread([&] { ASSERT_EQ(mutex.Wait(0), WAIT_OBJECT_0); }).join();
  EXPECT_EQ(mutex.Wait(0), WAIT_ABANDONED_0) << "taken, but reported abandoned";
  EXPECT_EQ(WaitOnOtherThread(mutex, 0), WAIT_TIMEOUT) << "owned by this thread now";
  EXPECT_TRUE(mutex.Release());
  EXPECT_EQ(mutex.Wait(0), WAIT_OBJECT_0) << "abandonment is reported once";
  EXPECT_TRUE(mutex.Release());
}

// The wrapper goes while a thread owns the mutex; that thread's ownership keeps the object alive
// until it ends (ASan checks there is no use after free and no leak).
TEST(Mutex, OutlivesItsWrapperWhileOwned) {
  auto mutex = std::make_unique<CMutex>();
  ASSERT_TRUE(mutex->Create(FALSE));
  // The raw handle goes into the lambda so the thread can take ownership without going through the
  // wrapper, which it then destroys.
  std::thread owner([handle = mutex->GetHandle(), &mutex] {
    ASSERT_EQ(WaitForSingleObject(handle, 0), WAIT_OBJECT_0);
    mutex.reset();
  });
  owner.join();
  EXPECT_EQ(mutex, nullptr);
}

}  // namespace
