/*
 * Tests WaitForSingleObject and WaitForMultipleObjects over events, semaphores, mutexes and
 * waitable timers: time-outs, the index a wait for any returns, all-or-nothing taking for a wait
 * for all, abandonment reports, argument checks and object lifetime. WaitCount on a handle shows
 * how many waits are registered on it. The tests poll it with WaitUntil so they signal only once
 * another thread is asleep. CheckWrapperInvariants runs the same misuse and allocation-failure
 * checks on all four wrappers.
 */
#include "platform/sync/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "platform/com/taskmem.h"
#include "platform/sync/event.h"
#include "platform/sync/mutex.h"
#include "platform/sync/semaphore.h"
#include "platform/sync/waitable_timer.h"
#include "platform/trace/assert.h"
#include "tests/platform/sync/wait_until.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// duration_cast truncates, so 29.9 ms reads as 29, which keeps the at-least checks strict.
milliseconds Since(steady_clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
}

TEST(Wait, TimeOutAfterTheGivenTime) {
  CEvent event;
  // A manual-reset event that is never set, so every wait on it times out.
  ASSERT_TRUE(event.Create(TRUE));
  for (DWORD timeoutMs : {0u, 30u, 120u}) {
    const auto start = steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(event.GetHandle(), timeoutMs), WAIT_TIMEOUT);
    EXPECT_GE(Since(start), milliseconds(timeoutMs));
    // The registration is removed even when the wait ends by its time-out.
    EXPECT_EQ(event.GetHandle()->WaitCount(), 0u) << "the wait unregistered";
  }
}

TEST(Wait, AnyReturnsTheLowestSignalledIndex) {
  CEvent first, second;
  CSemaphore third;
  ASSERT_TRUE(first.Create(TRUE));
  ASSERT_TRUE(second.Create(FALSE));
  ASSERT_TRUE(third.Create(0, 5));
  const SyncHandle handles[] = {first.GetHandle(), second.GetHandle(), third.GetHandle()};

  EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 10), WAIT_TIMEOUT);
  third.Release(1);
  second.Set();
  // Both index 1 and index 2 are signalled. The lowest index wins, and only that object is taken.
  EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_OBJECT_0 + 2)
      << "the auto-reset event was taken by the first wait";
  EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_TIMEOUT);
  first.Set();
  third.Release(1);
  // The manual-reset event at index 0 now wins, and the semaphore keeps its unit.
  EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(third.Wait(0), WAIT_OBJECT_0) << "only the winning object is taken";
}

// A thread blocked on several objects is woken by whichever is signalled, from another thread.
TEST(Wait, AnyWakesForEachObject) {
  for (int index : {0, 1, 2}) {
    CEvent stop;
    CSemaphore units;
    CWaitableTimer timer;
    ASSERT_TRUE(stop.Create(TRUE));
    ASSERT_TRUE(units.Create(0, 1));
    ASSERT_TRUE(timer.Create(FALSE));
    const SyncHandle handles[] = {stop.GetHandle(), units.GetHandle(), timer.GetHandle()};
    std::atomic<DWORD> result{WAIT_FAILED};
    std::thread waiter([&] { result = WaitForMultipleObjects(3, handles, FALSE, 120'000); });
    // The wait must be registered before the signal; otherwise the test checks an immediate return
    // instead of a wake-up.
    ASSERT_TRUE(WaitUntil([&] { return stop.GetHandle()->WaitCount() == 1; }));
    if (index == 0) stop.Set();
    if (index == 1) units.Release(1);
    if (index == 2) timer.Set(AddMilliseconds(FileTimeNow(), 10));
    waiter.join();
    EXPECT_EQ(result, WAIT_OBJECT_0 + index);
    // The registrations on the objects that did not fire are removed too.
    for (SyncHandle h : handles) EXPECT_EQ(h->WaitCount(), 0u);
  }
}

// A wait for all takes nothing until every object is signalled, then takes them all together.
TEST(Wait, AllTakesEveryObjectAtOnceOrNone) {
  CEvent event;
  CSemaphore semaphore;
  CMutex mutex;
  ASSERT_TRUE(event.Create(FALSE));
  ASSERT_TRUE(semaphore.Create(1, 2));
  ASSERT_TRUE(mutex.Create(FALSE));
  const SyncHandle handles[] = {event.GetHandle(), semaphore.GetHandle(), mutex.GetHandle()};

  // The event is not set, so the wait for all times out even though the semaphore and the mutex
  // are free.
  EXPECT_EQ(WaitForMultipleObjects(3, handles, TRUE, 20), WAIT_TIMEOUT);
  std::atomic<DWORD> result{WAIT_FAILED};
  std::thread waiter([&] {
    result = WaitForMultipleObjects(3, handles, TRUE, 120'000);
    // A successful wait for all leaves this thread owning the mutex. It releases it so the mutex
    // is not abandoned when the thread ends.
    if (result == WAIT_OBJECT_0) mutex.Release();
  });
  ASSERT_TRUE(WaitUntil([&] { return event.GetHandle()->WaitCount() == 1; }));
  // This thread takes the semaphore's only unit, which shows the blocked wait held nothing. The
  // Release and Set that follow make all three objects available.
  EXPECT_EQ(semaphore.Wait(0), WAIT_OBJECT_0) << "the blocked wait for all took no unit";
  semaphore.Release(1);
  event.Set();
  waiter.join();
  EXPECT_EQ(result, WAIT_OBJECT_0);
  // The wait for all took the unit along with the event and the mutex.
  EXPECT_EQ(semaphore.Wait(0), WAIT_TIMEOUT) << "the unit went with the event";
  EXPECT_EQ(event.Wait(0), WAIT_TIMEOUT);
}

TEST(Wait, AbandonedMutexIsReportedWithItsIndex) {
  CEvent event;
  CMutex mutex;
  ASSERT_TRUE(event.Create(TRUE));
  ASSERT_TRUE(mutex.Create(FALSE));
  const SyncHandle handles[] = {event.GetHandle(), mutex.GetHandle()};
  std::thread([&] { ASSERT_EQ(mutex.Wait(0), WAIT_OBJECT_0); }).join();
  // The event at index 0 is never set, so the abandoned mutex at index 1 is reported and this
  // thread now owns it.
  EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 0), WAIT_ABANDONED_0 + 1);
  mutex.Release();
  // Abandoned a second time, to check the wait for all.
  std::thread([&] { ASSERT_EQ(mutex.Wait(0), WAIT_OBJECT_0); }).join();
  event.Set();
  EXPECT_EQ(WaitForMultipleObjects(2, handles, TRUE, 0), WAIT_ABANDONED_0 + 1);
  mutex.Release();
}

TEST(Wait, BadArgumentsFail) {
  CEvent a, b;
  ASSERT_TRUE(a.Create(TRUE));
  ASSERT_TRUE(b.Create(TRUE));
  a.Set();
  const SyncHandle twice[] = {a.GetHandle(), a.GetHandle()};
  const SyncHandle withNull[] = {a.GetHandle(), nullptr};
  // MAXIMUM_WAIT_OBJECTS + 1 entries, all the same unset event.
  SyncHandle tooMany[MAXIMUM_WAIT_OBJECTS + 1];
  std::fill(std::begin(tooMany), std::end(tooMany), b.GetHandle());

  EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
  // A count of zero fails even though the array is valid.
  EXPECT_EQ(WaitForMultipleObjects(0, twice, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(WaitForMultipleObjects(1, nullptr, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(WaitForMultipleObjects(2, withNull, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, tooMany, FALSE, 0), WAIT_FAILED);
  // A repeated handle fails a wait for all but not a wait for any.
  EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
  EXPECT_EQ(WaitForMultipleObjects(2, twice, FALSE, 0), WAIT_OBJECT_0) << "any: a repeat is harmless";
  // Exactly MAXIMUM_WAIT_OBJECTS entries are accepted; b is never set, so the wait times out.
  EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, tooMany, FALSE, 0), WAIT_TIMEOUT);
}

// The wrapper may go while another thread waits on its object: the wait holds its own reference.
TEST(Wait, ObjectOutlivesItsWrapperDuringAWait) {
  auto event = std::make_unique<CEvent>();
  ASSERT_TRUE(event->Create(TRUE));
  const SyncHandle handle = event->GetHandle();
  std::atomic<DWORD> result{WAIT_FAILED};
  std::thread waiter([&] { result = WaitForSingleObject(handle, 200); });
  ASSERT_TRUE(WaitUntil([&] { return handle->WaitCount() == 1; }));
  // The wrapper is destroyed while the waiter is registered. The wait still ends by its time-out
  // instead of failing.
  event.reset();
  waiter.join();
  EXPECT_EQ(result, WAIT_TIMEOUT);
}

// Creating twice and using a wrapper that was never created are broken invariants and the calls
// fail; a failed allocation leaves the wrapper empty and ready to create.
template <class Wrapper, class Create, class Use>
void CheckWrapperInvariants(Create create, Use use) {
  Wrapper wrapper;
  {
    AssertionRecorder recorder;
    // Use and Wait on a wrapper that was never created both fail. Each raises "m_Handle != NULL",
    // and a use made of several calls raises it more than twice.
    EXPECT_FALSE(use(wrapper));
    EXPECT_EQ(wrapper.Wait(0), WAIT_FAILED);
    EXPECT_GE(recorder.Count("m_Handle != NULL"), 2u);
    EXPECT_EQ(recorder.Count("m_Handle == NULL"), 0u);
  }
  {
    // While ScopedAllocationFailure is active, Create fails and leaves no handle, so the next
    // Create below can succeed.
    ScopedAllocationFailure failure(0, 1);
    EXPECT_FALSE(create(wrapper));
    EXPECT_EQ(wrapper.GetHandle(), nullptr);
  }
  ASSERT_TRUE(create(wrapper));
  const SyncHandle first = wrapper.GetHandle();
  {
    AssertionRecorder recorder;
    // A second Create raises "m_Handle == NULL" once and fails.
    EXPECT_FALSE(create(wrapper));
    EXPECT_EQ(recorder.Count("m_Handle == NULL"), 1u);
  }
  EXPECT_EQ(wrapper.GetHandle(), first) << "the first object is kept";
}

TEST(Wait, WrapperInvariantsAndAllocationFailure) {
  {
    SCOPED_TRACE("event");
    // The calls are joined with | rather than ||, so each call runs even after another has failed.
    CheckWrapperInvariants<CEvent>([](CEvent& e) { return e.Create(TRUE); },
                                   [](CEvent& e) { return e.Set() | e.Reset() | e.Pulse(); });
  }
  {
    SCOPED_TRACE("mutex");
    CheckWrapperInvariants<CMutex>([](CMutex& m) { return m.Create(FALSE); },
                                   [](CMutex& m) { return m.Release(); });
  }
  {
    SCOPED_TRACE("semaphore");
    CheckWrapperInvariants<CSemaphore>([](CSemaphore& s) { return s.Create(0, 1); },
                                       [](CSemaphore& s) { return s.Release(1); });
  }
  {
    SCOPED_TRACE("waitable timer");
    CheckWrapperInvariants<CWaitableTimer>(
        [](CWaitableTimer& t) { return t.Create(FALSE); },
        [](CWaitableTimer& t) { return t.Set(FILETIME{0, 0}) | t.Cancel(); });
  }
}

TEST(Wait, SleepLastsAtLeastItsTime) {
  const auto start = steady_clock::now();
  // Sleep(0) returns at once; the total time still has to reach the 25 ms slept.
  Sleep(0);
  Sleep(25);
  EXPECT_GE(Since(start), milliseconds(25));
}

}  // namespace
