/*
 * Backs CSemaphore with a counted sync object. Create checks the range before allocating, Release
 * adds units inside the object's state change, and each wait that completes takes one unit through
 * Acquire.
 */
#include "platform/sync/semaphore.h"

#include <new>

#include "platform/com/taskmem.h"
#include "platform/sync/wait.h"

namespace {

class SemaphoreObject : public CSyncObject {
 public:
  SemaphoreObject(LONG initialCount, LONG maximumCount)
      : m_Maximum(maximumCount), m_Count(initialCount) {}

  bool Add(LONG count, LONG* previousCount) {
    bool added = false;
    ChangeState([&] {
      // The limit is tested as count > m_Maximum - m_Count so the sum cannot overflow LONG.
      // Example: with a maximum of 10 and a count of 7, adding 4 fails and adding 3 succeeds. A
      // failure leaves both the count and *previousCount untouched.
      if (count <= 0 || count > m_Maximum - m_Count) return false;
      if (previousCount != nullptr) *previousCount = m_Count;
      m_Count += count;
      added = true;
      return true;
    });
    return added;
  }

 protected:
  bool IsSignalled(std::thread::id, uint64_t) override { return m_Count > 0; }
  DWORD Acquire(std::thread::id, uint64_t) override {
    --m_Count;
    return WAIT_OBJECT_0;
  }

 private:
  const LONG m_Maximum;
  LONG m_Count;  // guarded by m_Mutex
};

}  // namespace

BOOL CSemaphore::Create(LONG initialCount, LONG maximumCount) {
  if (!CanCreate()) return FALSE;
  // Bad ranges are rejected before any allocation; for example, an initial count of 5 with a
  // maximum of 3 returns FALSE.
  if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) return FALSE;
  if (AllocationShouldFail()) return FALSE;
  return Attach(new (std::nothrow) SemaphoreObject(initialCount, maximumCount));
}

BOOL CSemaphore::Release(LONG count, LONG* previousCount) {
  if (!HasHandle()) return FALSE;
  return static_cast<SemaphoreObject*>(m_Handle)->Add(count, previousCount) ? TRUE : FALSE;
}
