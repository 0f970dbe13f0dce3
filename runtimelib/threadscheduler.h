// The thread scheduler: every periodic and deferred task of the engine runs on one of three of
// these (component, DA and AE), each a timer thread in front of a fixed pool of worker threads.
//
// Tasks. Schedule queues a routine with its context to run at a start time (zero: now; a time
// that has passed: at once), once (period 0) or every period milliseconds. The owner given with a
// task is AddRef'd and kept alive as long as the task record exists, that is until the task has
// left the table and no run of it is still going on. Handles come from one table for the whole
// process and are never 0.
//
// Periodic tasks run at a fixed rate: the next due time is the previous one plus the period.
// Runs that could not happen in time (the pool or the task itself was busy for longer than a
// period) are skipped, not caught up: the next due time is then the first one still ahead.
// A task never runs on two threads at once: when it comes due while a run of it is still going
// on, it runs again as soon as that run has ended.
//
// Cancel returns TRUE when the task was still waiting for a run (it will not run again), FALSE
// when its last run had already started or it was not found; a run-once task that has run is no
// longer found. Reschedule moves a task that is still in the table (queued, periodic, or a
// run-once task during its run, which then runs again) to a new start time and period.
//
// Time. Due times are UTC FILETIMEs and the queue is ordered by them. The timer thread sleeps on a
// waitable timer, which turns the earliest due time into a deadline on the monotonic clock. The
// wall clock can jump (an administrator or a time service stepping it). Rule: a queued task keeps
// the time it had left when the wall clock jumped. Whenever the scheduler looks at its queue it
// compares how far the wall clock and the monotonic clock have moved since the last look; when
// they differ by more than kClockJumpToleranceMs, every queued due time is shifted by the
// difference. So a jump backwards does not stall the queue for the size of the jump, and a jump
// forwards does not make everything due at once. Start times given after a jump are taken as they
// are, in the new time.
//
// Threads. Start creates the pooled threads and the timer thread (which asks for the highest
// thread priority; a refusal is traced, not fatal); Stop ends them and joins them, after their
// current runs have finished. No task runs after Stop has returned; tasks still queued stay in
// the table (Cancel still answers for them) and run again after a new Start. Stop called from a
// task of this scheduler does not wait for its own thread, which ends when the task returns and
// is joined by the destructor or the next Start. Start, Stop and the destructor are the owner's
// calls, made one at a time; the scheduler must not be destroyed on one of its own threads.
//
// Locks. m_Lock (the scheduler lock) guards the queue, the task states, the pool lists and the
// counters that are not atomic; it is never held while a routine runs, nor while a task record or
// its owner is released. The process-wide task table has its own lock, taken under m_Lock. Lock
// order: docs/engineering.md, "Lock order of the engine".
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/com/filetime.h"
#include "platform/com/unknown.h"
#include "platform/sync/critical_section.h"
#include "platform/sync/event.h"
#include "platform/sync/semaphore.h"
#include "platform/sync/wall_clock.h"
#include "platform/sync/waitable_timer.h"

// A task routine: runs on a pooled thread with the context given to Schedule. A failing result is
// the routine's own to trace; a periodic task stays scheduled.
using LPTASKROUTINE = HRESULT (*)(void* context);

class COPCThreadScheduler {
 public:
  // Differences between wall-clock and monotonic progress up to this are taken as reading noise.
  static constexpr LONGLONG kClockJumpToleranceMs = 10;

  // `numThreads` pooled threads (at least 1) at thread priority `priority` (0 normal). Due times
  // are read from `clock`, which must outlive the scheduler.
  COPCThreadScheduler(DWORD numThreads, int priority, const CWallClock& clock = SystemWallClock());
  ~COPCThreadScheduler();
  COPCThreadScheduler(const COPCThreadScheduler&) = delete;
  COPCThreadScheduler& operator=(const COPCThreadScheduler&) = delete;

  // Creates and starts the threads. FALSE (traced) when a thread or one of the objects they use
  // cannot be created; nothing is left running then. TRUE at once when already started.
  BOOL Start();
  // Ends the timer thread and every pooled thread after its current run, and joins them.
  void Stop();

  // Queues a task; *phTask (optional) receives its handle, or 0 on failure. FALSE when the record
  // cannot be allocated. Scheduling on a stopped scheduler, or with no routine, is a broken
  // invariant ("m_Working", "pRoutine != NULL") and fails.
  BOOL Schedule(LPTASKROUTINE pRoutine, void* pContext, const FILETIME& startTime, DWORD periodMs,
                DWORD* phTask, IUnknown* pOwner = nullptr);
  // New start time (zero: now) and period of a task still in the table; FALSE when not found.
  // Allocates nothing (the task's queue entry is made by Schedule), so it never fails otherwise;
  // neither do the scheduler's own threads when they requeue a task.
  BOOL Reschedule(DWORD hTask, const FILETIME& startTime, DWORD periodMs);
  // Removes the task (see above for the result). With `wait`, a caller that is not the task's own
  // thread returns only after a run in progress has finished.
  BOOL Cancel(DWORD hTask, BOOL wait);

  // The time on the scheduler's wall clock, in which start times are given.
  FILETIME Now() const { return m_Clock.Now(); }
  // The handle of the task whose routine runs on the calling thread; 0 outside a task routine.
  // A routine that may have been replaced by a newer task of the same kind (a delayed action
  // cancelled too late) compares it with the handle its owner keeps.
  static DWORD CurrentTask();

  // Tasks of this scheduler in the table now, runs going on now, and runs finished so far.
  LONG GetScheduledCount() const;
  LONG GetRunningCount() const;
  LONG GetCompletedCount() const;

 private:
  struct Task;
  struct PooledThread;
  struct Engine;
  friend class CTaskTable;

  using Queue = std::multimap<FILETIME, DWORD>;  // due time → task handle, earliest first

  void TimerThread(Engine* engine);
  void PooledThreadLoop(Engine* engine, PooledThread* thread);
  // Hands every due task to a free pooled thread; false when the scheduler stops meanwhile.
  bool DispatchDueTasks(Engine* engine);
  // After a run: the task's state, the counters, and the thread back in the free list. False when
  // the thread must end (Stop was called from its own task).
  bool FinishRun(Engine* engine, PooledThread* thread);

  // With m_Lock held.
  FILETIME NowLocked();
  void EnqueueLocked(Task* task, const FILETIME& due);
  void DequeueLocked(Task* task);
  void ArmTimerLocked();
  void LeaveTableLocked(Task* task);

  void JoinThreads(Engine* engine);
  bool IsOwnThread(const Engine* engine) const;

  const DWORD m_NumThreads;
  const int m_Priority;
  const CWallClock& m_Clock;

  mutable CCriticalSection m_Lock;
  // Guarded by m_Lock.
  BOOL m_Working = FALSE;
  Queue m_Queue;
  std::unique_ptr<Engine> m_Engine;  // threads and objects of the last Start
  FILETIME m_ClockWall{};            // wall and monotonic readings of the last clock check
  std::chrono::steady_clock::time_point m_ClockSteady;
  std::condition_variable_any m_RunEnded;  // notified when a run ends and Cancel waits for one
  int m_CancelWaits = 0;

  // Written under m_Lock, read without it.
  std::atomic<LONG> m_ScheduledCount{0};
  std::atomic<LONG> m_RunningCount{0};
  std::atomic<LONG> m_CompletedCount{0};
};
