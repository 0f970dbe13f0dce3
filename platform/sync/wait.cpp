#include "platform/sync/wait.h"

#include <algorithm>
#include <array>

// The waits. A wait for one object sleeps on the object's own condition variable. A wait for
// several registers its waiter with every object before the first look at their states, and clears
// the waiter's m_Woken flag before each look, so a change that happens between a look and the sleep
// still wakes it.
struct SyncWait {
  using Clock = std::chrono::steady_clock;

  static Clock::time_point Deadline(DWORD timeoutMs) {
    return timeoutMs == INFINITE ? Clock::time_point::max()
                                 : Clock::now() + std::chrono::milliseconds(timeoutMs);
  }

  static DWORD One(CSyncObject* object, DWORD timeoutMs) {
    const Clock::time_point deadline = Deadline(timeoutMs);
    const std::thread::id thread = std::this_thread::get_id();
    std::unique_lock lock(object->m_Mutex);
    const uint64_t ticket = object->Ticket();
    for (;;) {
      if (object->IsSignalled(thread, ticket)) return object->Acquire(thread, ticket);
      if (timeoutMs == 0 || Clock::now() >= deadline) return WAIT_TIMEOUT;
      const Clock::time_point wake = std::min(deadline, object->SignalTime());
      ++object->m_SingleWaits;
      if (wake == Clock::time_point::max()) {
        object->m_Cond.wait(lock);
      } else {
        object->m_Cond.wait_until(lock, wake);
      }
      --object->m_SingleWaits;
    }
  }

  SyncWait(DWORD count, const SyncHandle* handles, bool waitAll)
      : m_Count(count), m_Handles(handles), m_WaitAll(waitAll), m_Thread(std::this_thread::get_id()) {
    for (DWORD i = 0; i < m_Count; ++i) {
      CSyncObject* object = m_Handles[i];
      object->AddRef();
      m_Links[i].m_Waiter = &m_Waiter;
      std::lock_guard lock(object->m_Mutex);
      object->Register(&m_Links[i]);
      m_Tickets[i] = object->Ticket();
    }
    if (m_WaitAll) {
      for (DWORD i = 0; i < m_Count; ++i) m_Order[i] = i;
      std::sort(m_Order.begin(), m_Order.begin() + m_Count, [this](DWORD a, DWORD b) {
        return std::less<CSyncObject*>()(m_Handles[a], m_Handles[b]);
      });
    }
  }

  ~SyncWait() {
    for (DWORD i = 0; i < m_Count; ++i) {
      CSyncObject* object = m_Handles[i];
      {
        std::lock_guard lock(object->m_Mutex);
        object->Unregister(&m_Links[i]);
      }
      object->Release();
    }
  }

  DWORD Run(DWORD timeoutMs) {
    const Clock::time_point deadline = Deadline(timeoutMs);
    for (;;) {
      {
        std::lock_guard lock(m_Waiter.m_Mutex);
        m_Waiter.m_Woken = false;
      }
      Clock::time_point wake = deadline;
      DWORD result = m_WaitAll ? TryAll(&wake) : TryAny(&wake);
      if (result != WAIT_TIMEOUT) return result;
      if (timeoutMs == 0 || Clock::now() >= deadline) return WAIT_TIMEOUT;

      std::unique_lock lock(m_Waiter.m_Mutex);
      if (wake == Clock::time_point::max()) {
        m_Waiter.m_Cond.wait(lock, [this] { return m_Waiter.m_Woken; });
      } else {
        m_Waiter.m_Cond.wait_until(lock, wake, [this] { return m_Waiter.m_Woken; });
      }
    }
  }

  // Takes the first signalled object; otherwise lowers *wake to the earliest self-signal time.
  DWORD TryAny(Clock::time_point* wake) {
    for (DWORD i = 0; i < m_Count; ++i) {
      CSyncObject* object = m_Handles[i];
      std::lock_guard lock(object->m_Mutex);
      if (object->IsSignalled(m_Thread, m_Tickets[i])) {
        return object->Acquire(m_Thread, m_Tickets[i]) + i;
      }
      *wake = std::min(*wake, object->SignalTime());
    }
    return WAIT_TIMEOUT;
  }

  // Takes every object when all are signalled at once, under all their locks.
  DWORD TryAll(Clock::time_point* wake) {
    std::array<std::unique_lock<std::mutex>, MAXIMUM_WAIT_OBJECTS> locks;
    for (DWORD k = 0; k < m_Count; ++k) {
      locks[k] = std::unique_lock(m_Handles[m_Order[k]]->m_Mutex);
    }
    bool all = true;
    for (DWORD i = 0; i < m_Count; ++i) {
      if (!m_Handles[i]->IsSignalled(m_Thread, m_Tickets[i])) {
        all = false;
        *wake = std::min(*wake, m_Handles[i]->SignalTime());
      }
    }
    if (!all) return WAIT_TIMEOUT;
    DWORD result = WAIT_OBJECT_0;
    for (DWORD i = 0; i < m_Count; ++i) {
      if (m_Handles[i]->Acquire(m_Thread, m_Tickets[i]) == WAIT_ABANDONED_0 &&
          result == WAIT_OBJECT_0) {
        result = WAIT_ABANDONED_0 + i;
      }
    }
    return result;
  }

  const DWORD m_Count;
  const SyncHandle* const m_Handles;
  const bool m_WaitAll;
  const std::thread::id m_Thread;
  SyncWaiter m_Waiter;
  std::array<SyncWaiterLink, MAXIMUM_WAIT_OBJECTS> m_Links{};  // this wait's entry in each object
  std::array<uint64_t, MAXIMUM_WAIT_OBJECTS> m_Tickets{};
  std::array<DWORD, MAXIMUM_WAIT_OBJECTS> m_Order{};  // lock order of a wait for all
};

DWORD WaitForSingleObject(SyncHandle handle, DWORD timeoutMs) {
  if (handle == nullptr) return WAIT_FAILED;
  handle->AddRef();
  const DWORD result = SyncWait::One(handle, timeoutMs);
  handle->Release();
  return result;
}

DWORD WaitForMultipleObjects(DWORD count, const SyncHandle* handles, BOOL waitAll, DWORD timeoutMs) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) return WAIT_FAILED;
  for (DWORD i = 0; i < count; ++i) {
    if (handles[i] == nullptr) return WAIT_FAILED;
    // Taking the same object twice in one step has no meaning (a mutex cannot be counted twice).
    if (waitAll && std::find(handles, handles + i, handles[i]) != handles + i) return WAIT_FAILED;
  }
  SyncWait wait(count, handles, waitAll != FALSE);
  return wait.Run(timeoutMs);
}

void Sleep(DWORD ms) {
  if (ms == 0) {
    std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
}
