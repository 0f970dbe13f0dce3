#include "platform/sync/waitable_timer.h"

#include <algorithm>
#include <new>

#include "platform/com/taskmem.h"
#include "platform/sync/wait.h"

namespace {

using Ticks = std::chrono::duration<LONGLONG, std::ratio<1, 10'000'000>>;

// Due times further ahead than this are taken as this far: it keeps the monotonic deadline within
// range, and no timer of the server is meant to fire a century from now.
constexpr LONGLONG kMaxDelayTicks = 100LL * 366 * 24 * 3600 * 10'000'000;

class TimerObject : public CSyncObject {
 public:
  TimerObject(bool manualReset, const CWallClock& clock)
      : m_ManualReset(manualReset), m_Clock(clock) {}

  // Either change makes the waits recompute when to look again.
  void Set(const FILETIME& dueTime) {
    ChangeState([&] {
      const auto now = std::chrono::steady_clock::now();
      LONGLONG delay =
          static_cast<LONGLONG>(FileTimeToTicks(dueTime) - FileTimeToTicks(m_Clock.Now()));
      delay = std::clamp<LONGLONG>(delay, 0, kMaxDelayTicks);
      m_Deadline = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(Ticks(delay));
      m_Armed = true;
      m_Signalled = false;
      return true;
    });
  }

  void Cancel() {
    ChangeState([this] {
      m_Armed = false;
      return true;
    });
  }

 protected:
  bool IsSignalled(std::thread::id, uint64_t) override {
    if (m_Armed && std::chrono::steady_clock::now() >= m_Deadline) {
      m_Armed = false;
      m_Signalled = true;
    }
    return m_Signalled;
  }

  DWORD Acquire(std::thread::id, uint64_t) override {
    if (!m_ManualReset) m_Signalled = false;
    return WAIT_OBJECT_0;
  }

  TimePoint SignalTime() const override { return m_Armed ? m_Deadline : TimePoint::max(); }

 private:
  const bool m_ManualReset;
  const CWallClock& m_Clock;
  // Guarded by m_Mutex.
  bool m_Armed = false;
  bool m_Signalled = false;
  TimePoint m_Deadline;
};

TimerObject* Object(SyncHandle handle) { return static_cast<TimerObject*>(handle); }

}  // namespace

BOOL CWaitableTimer::Create(BOOL manualReset, const CWallClock& clock) {
  if (!CanCreate() || AllocationShouldFail()) return FALSE;
  return Attach(new (std::nothrow) TimerObject(manualReset != FALSE, clock));
}

BOOL CWaitableTimer::Set(const FILETIME& dueTime) {
  if (!HasHandle()) return FALSE;
  Object(m_Handle)->Set(dueTime);
  return TRUE;
}

BOOL CWaitableTimer::Cancel() {
  if (!HasHandle()) return FALSE;
  Object(m_Handle)->Cancel();
  return TRUE;
}
