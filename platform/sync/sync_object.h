// Waitable objects (events, mutexes, semaphores, waitable timers) and the wrappers that own them.
//
// Each object is a CSyncObject: a signalled state guarded by the object's own mutex. A wait for
// one object sleeps on the object's condition variable; a wait for several (wait.h) registers a
// waiter with each of them, checks their states and sleeps until one of them wakes it or its time
// runs out. Registering allocates nothing (the entries live in the wait), so a wait never fails
// for lack of memory. Objects are reference counted: the wrapper that created an object holds one
// reference (its handle), every wait in progress holds one, a thread that owns a mutex holds one,
// and a change of state holds one until it has woken the waits, so an object outlives each of its
// uses even when its wrapper goes first.
//
// Lock order: an object's m_Mutex before the mutex of a waiter registered with it. A wait for all
// of several objects locks their mutexes in address order; nothing else holds two object mutexes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/com/types.h"

class CSyncObject;
using SyncHandle = CSyncObject*;

// A wait for several objects in progress. An object whose state changes sets m_Woken and
// notifies m_Cond.
struct SyncWaiter {
  std::mutex m_Mutex;
  std::condition_variable m_Cond;
  bool m_Woken = false;  // guarded by m_Mutex
};

// A waiter's entry in one object's list of waiters, kept by the wait; guarded by that object's
// m_Mutex while registered.
struct SyncWaiterLink {
  SyncWaiter* m_Waiter = nullptr;
  SyncWaiterLink* m_Prev = nullptr;
  SyncWaiterLink* m_Next = nullptr;
};

class CSyncObject {
 public:
  CSyncObject(const CSyncObject&) = delete;
  CSyncObject& operator=(const CSyncObject&) = delete;

  void AddRef() noexcept { m_RefCount.fetch_add(1, std::memory_order_relaxed); }
  void Release() noexcept {
    if (m_RefCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // Number of waits blocked on the object now (diagnostics and tests).
  size_t WaitCount();

 protected:
  CSyncObject() = default;
  virtual ~CSyncObject() = default;

  using TimePoint = std::chrono::steady_clock::time_point;

  // The state of the object as one wait sees it; all hooks run with m_Mutex held. `thread` is the
  // waiting thread and `ticket` the value Ticket() had when that wait began.
  virtual bool IsSignalled(std::thread::id thread, uint64_t ticket) = 0;
  // Takes the object for a wait it satisfies: WAIT_OBJECT_0, or WAIT_ABANDONED_0 when the object
  // is a mutex whose previous owner ended without releasing it.
  virtual DWORD Acquire(std::thread::id thread, uint64_t ticket) = 0;
  // Events number their pulses so that a pulse releases only the waits that had begun.
  virtual uint64_t Ticket() const { return 0; }
  // When an object becomes signalled by itself (a timer reaching its deadline), the monotonic time
  // at which it will; TimePoint::max() for objects that change only when called.
  virtual TimePoint SignalTime() const { return TimePoint::max(); }

  // Applies `change` under m_Mutex; when it returns true (waits may now be satisfied, or a timer's
  // deadline moved), wakes the waits blocked on the object. Waits for this object alone are
  // notified after m_Mutex is released, so that a woken thread does not run straight into it. The
  // caller's reference (a wrapper's handle) does not keep the object alive until then: a wait
  // that ends meanwhile (by its time-out, having seen the change) may close the last handle, so
  // the notification holds a reference of its own.
  template <class Change>
  void ChangeState(Change change) {
    bool notify = false;
    {
      std::lock_guard lock(m_Mutex);
      if (!change()) return;
      WakeRegisteredWaiters();
      notify = m_SingleWaits > 0;
      if (notify) AddRef();
    }
    if (notify) {
      m_Cond.notify_all();
      Release();
    }
  }

  // With m_Mutex held: whether any wait is blocked on the object.
  bool HasWaiters() const { return m_SingleWaits > 0 || m_Waiters != nullptr; }

  std::mutex m_Mutex;

 private:
  friend struct SyncWait;  // the wait functions (wait.cpp)

  void WakeRegisteredWaiters();
  // With m_Mutex held.
  void Register(SyncWaiterLink* link);
  void Unregister(SyncWaiterLink* link);

  std::atomic<ULONG> m_RefCount{1};
  std::condition_variable m_Cond;      // waits for this object alone sleep here
  size_t m_SingleWaits = 0;            // guarded by m_Mutex
  // Waits for several objects, a list through their entries; guarded by m_Mutex.
  SyncWaiterLink* m_Waiters = nullptr;
  size_t m_WaiterCount = 0;
};

// Base of the wrappers: owns one handle, released when the wrapper is destroyed. Creating a second
// time is the broken invariant "m_Handle == NULL"; using a wrapper that has no object is the broken
// invariant "m_Handle != NULL" (the call then fails: FALSE or WAIT_FAILED).
class CSyncHandle {
 public:
  CSyncHandle(const CSyncHandle&) = delete;
  CSyncHandle& operator=(const CSyncHandle&) = delete;

  SyncHandle GetHandle() const { return m_Handle; }
  // WaitForSingleObject on the handle: WAIT_OBJECT_0, WAIT_ABANDONED_0 (mutex), WAIT_TIMEOUT, or
  // WAIT_FAILED without a handle.
  DWORD Wait(DWORD timeoutMs);

 protected:
  CSyncHandle() = default;
  ~CSyncHandle();

  // True when the wrapper may create its object (it has none yet).
  bool CanCreate() const;
  // True when the wrapper has an object to work on.
  bool HasHandle() const;
  // Takes the first reference of a new object; FALSE when allocation failed (`object` is null).
  BOOL Attach(CSyncObject* object);

  SyncHandle m_Handle = nullptr;
};
