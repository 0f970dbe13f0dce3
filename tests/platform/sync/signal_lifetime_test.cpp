// A signal wakes the waits asleep on an object after it has let go of the object's mutex. A wait
// that ends meanwhile (its time-out, then the signal seen) may close the object's last handle:
// the signalling call must still hold the object then.
//
// The wake-up of those waits is a pthread_cond_broadcast, which this test executable interposes:
// armed on the signalling thread, it holds the broadcast until the waiter has closed the handle,
// then reads the condition variable from instrumented code before broadcasting, so that an object
// freed by then is reported by the sanitizers (glibc's own accesses are invisible to them).
#include <dlfcn.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

#include "platform/com/filetime.h"
#include "platform/sync/event.h"
#include "platform/sync/semaphore.h"
#include "platform/sync/wait.h"
#include "platform/sync/waitable_timer.h"
#include "tests/platform/sync/wait_until.h"

namespace {

// Armed on the signalling thread: the flag the next broadcast of that thread waits for.
thread_local const std::atomic<bool>* t_HoldBroadcastUntil = nullptr;
std::atomic<int> g_HeldBroadcasts{0};

}  // namespace

extern "C" int pthread_cond_broadcast(pthread_cond_t* cond) {
  using Broadcast = int (*)(pthread_cond_t*);
  static const Broadcast next = [] {
    auto found = reinterpret_cast<Broadcast>(dlsym(RTLD_NEXT, "pthread_cond_broadcast"));
    if (found == nullptr) std::abort();
    return found;
  }();
  if (const std::atomic<bool>* until = std::exchange(t_HoldBroadcastUntil, nullptr)) {
    ++g_HeldBroadcasts;
    (void)WaitUntil([until] { return until->load(); }, std::chrono::seconds(10));
    (void)*reinterpret_cast<volatile const unsigned char*>(cond);
  }
  return next(cond);
}

namespace {

// A waiter sleeps on a new object in short waits; the test signals it while it sleeps. The waiter
// wakes by its time-out, takes the signal and destroys the wrapper (the object's last handle)
// while the broadcast of the signal is held. Tried again when the signal found the waiter
// between two waits (nothing to wake, no broadcast).
template <class Wrapper, class Create, class Signal>
void ExpectObjectOutlivesItsSignal(Create create, Signal signal) {
  for (int attempt = 0;; ++attempt) {
    ASSERT_LT(attempt, 20) << "the signal never found the waiter asleep";
    auto* wrapper = new Wrapper;
    ASSERT_TRUE(create(*wrapper));
    const SyncHandle handle = wrapper->GetHandle();
    std::atomic<bool> closed{false};
    std::thread waiter([&] {
      DWORD result;
      while ((result = wrapper->Wait(100)) == WAIT_TIMEOUT) {
      }
      EXPECT_EQ(result, WAIT_OBJECT_0);
      delete wrapper;
      closed = true;
    });
    EXPECT_TRUE(WaitUntil([&] { return handle->WaitCount() == 1; }));
    const int held = g_HeldBroadcasts;
    t_HoldBroadcastUntil = &closed;
    signal(*wrapper);
    t_HoldBroadcastUntil = nullptr;
    waiter.join();
    if (g_HeldBroadcasts != held) return;
  }
}

TEST(SignalLifetime, ObjectOutlivesTheSignalWhoseWaiterClosesIt) {
  {
    SCOPED_TRACE("event Set");
    ExpectObjectOutlivesItsSignal<CEvent>([](CEvent& e) { return e.Create(FALSE); },
                                          [](CEvent& e) { EXPECT_TRUE(e.Set()); });
  }
  {
    SCOPED_TRACE("semaphore Release");
    ExpectObjectOutlivesItsSignal<CSemaphore>([](CSemaphore& s) { return s.Create(0, 1); },
                                              [](CSemaphore& s) { EXPECT_TRUE(s.Release()); });
  }
  {
    SCOPED_TRACE("waitable timer Set to a past due time");
    ExpectObjectOutlivesItsSignal<CWaitableTimer>(
        [](CWaitableTimer& t) { return t.Create(FALSE); },
        [](CWaitableTimer& t) { EXPECT_TRUE(t.Set(AddMilliseconds(FileTimeNow(), -1000))); });
  }
}

}  // namespace
