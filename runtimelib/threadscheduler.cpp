#include "runtimelib/threadscheduler.h"

#include <algorithm>
#include <new>
#include <system_error>
#include <unordered_map>

#include "platform/com/taskmem.h"
#include "platform/sync/lock_guards.h"
#include "platform/sync/thread_priority.h"
#include "platform/sync/wait.h"
#include "platform/trace/assert.h"
#include "platform/trace/counters.h"
#include "platform/trace/trace.h"

namespace {

// Commands posted to a pooled thread.
constexpr DWORD kQuitCommand = 1;
constexpr DWORD kRunTaskCommand = 2;

using Ticks = std::chrono::duration<LONGLONG, std::ratio<1, 10'000'000>>;

// The handle of the task running on this pooled thread, 0 between runs and on other threads.
thread_local DWORD t_CurrentTask = 0;

// The first due time of a fixed-rate task after `due` that is later than `now`.
FILETIME NextDue(const FILETIME& due, DWORD periodMs, const FILETIME& now) {
  const ULONGLONG period = static_cast<ULONGLONG>(periodMs) * kFileTimeTicksPerMs;
  ULONGLONG next = FileTimeToTicks(due) + period;
  const ULONGLONG current = FileTimeToTicks(now);
  if (next <= current) next += ((current - next) / period + 1) * period;
  return TicksToFileTime(next);
}

// Creating a thread allocates its stack; it takes part in allocation-failure injection.
template <class... Args>
bool StartThread(std::thread* thread, Args&&... args) {
  if (AllocationShouldFail()) return false;
  try {
    *thread = std::thread(std::forward<Args>(args)...);
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

}  // namespace

struct COPCThreadScheduler::Task {
  Task(COPCThreadScheduler* scheduler, LPTASKROUTINE routine, void* context, IUnknown* owner,
       DWORD period)
      : m_Scheduler(scheduler), m_Routine(routine), m_Context(context), m_Owner(owner),
        m_Period(period) {
    Live().Increment();
    Total().Increment();
  }
  ~Task() { Live().Decrement(); }

  static ProcessCounter& Live() {
    static ProcessCounter& counter = GetProcessCounter("SchedulerTask");
    return counter;
  }
  static ProcessCounter& Total() {
    static ProcessCounter& counter = GetProcessCounter("SchedulerTask(Total)");
    return counter;
  }

  const COPCThreadScheduler* const m_Scheduler;
  const LPTASKROUTINE m_Routine;
  void* const m_Context;
  const ComPtr<IUnknown> m_Owner;  // kept alive while the record exists
  DWORD m_Handle = 0;              // set once by the task table

  // Guarded by the scheduler lock.
  DWORD m_Period;           // ms, 0 = run once
  FILETIME m_Due{};         // of the queue entry, or of the run going on
  Queue::node_type m_Node;  // the task's own queue entry, held here while not queued
  Queue::iterator m_Entry;  // valid while m_Queued
  bool m_Queued = false;
  bool m_Running = false;
  bool m_RunAgain = false;  // came due during its run: runs again when the run ends
  bool m_InTable = false;
  std::thread::id m_RunningThread;
};

// The process-wide table from task handle to task record. Its lock is a leaf: taken under a
// scheduler lock, never the other way round.
class CTaskTable {
 public:
  using Task = COPCThreadScheduler::Task;

  static CTaskTable& Instance() {
    static CTaskTable* table = new CTaskTable;  // never destroyed: schedulers may outlive statics
    return *table;
  }

  // Gives the task a handle that is not 0 and not in use; 0 when the table cannot grow.
  DWORD Insert(const std::shared_ptr<Task>& task) {
    if (AllocationShouldFail()) return 0;
    std::lock_guard lock(m_Mutex);
    DWORD handle;
    do {
      handle = m_NextHandle++;
    } while (handle == 0 || m_Tasks.count(handle) != 0);
    try {
      m_Tasks.emplace(handle, task);
    } catch (const std::bad_alloc&) {
      return 0;
    }
    task->m_Handle = handle;
    return handle;
  }

  // The task of that handle when it belongs to `scheduler`.
  std::shared_ptr<Task> Find(DWORD handle, const COPCThreadScheduler* scheduler) {
    std::lock_guard lock(m_Mutex);
    auto it = m_Tasks.find(handle);
    if (it == m_Tasks.end() || it->second->m_Scheduler != scheduler) return nullptr;
    return it->second;
  }

  // The caller holds its own reference, so the record is not destroyed here.
  void Remove(DWORD handle) {
    std::lock_guard lock(m_Mutex);
    m_Tasks.erase(handle);
  }

  // Removes every task of `scheduler` and hands the records to the caller.
  std::vector<std::shared_ptr<Task>> TakeAll(const COPCThreadScheduler* scheduler) {
    std::vector<std::shared_ptr<Task>> taken;
    std::lock_guard lock(m_Mutex);
    for (auto it = m_Tasks.begin(); it != m_Tasks.end();) {
      if (it->second->m_Scheduler == scheduler) {
        taken.push_back(std::move(it->second));
        it = m_Tasks.erase(it);
      } else {
        ++it;
      }
    }
    return taken;
  }

 private:
  std::mutex m_Mutex;
  std::unordered_map<DWORD, std::shared_ptr<Task>> m_Tasks;  // guarded by m_Mutex
  DWORD m_NextHandle = 1;                                    // guarded by m_Mutex
};

struct COPCThreadScheduler::PooledThread {
  std::thread m_Thread;
  std::thread::id m_Id;  // set before the timer thread starts, constant afterwards
  CSemaphore m_Ready;    // one unit while the thread is idle: the command slot is free
  CSemaphore m_Work;     // one unit while a command waits
  bool m_Working = true;  // guarded by the scheduler lock; cleared by Stop from this thread

  // The command, written by the poster between taking m_Ready and releasing m_Work.
  DWORD m_Command = 0;
  LPTASKROUTINE m_Routine = nullptr;
  void* m_Context = nullptr;
  std::shared_ptr<Task> m_Task;
};

struct COPCThreadScheduler::Engine {
  CWaitableTimer m_Timer;   // auto reset, set to the earliest due time
  CEvent m_StopEvent;       // manual reset, set by Stop
  CSemaphore m_FreeThreads;  // one unit per thread in m_Free
  std::vector<std::unique_ptr<PooledThread>> m_Threads;
  std::vector<PooledThread*> m_Free;  // guarded by the scheduler lock
  std::vector<PooledThread*> m_Busy;  // guarded by the scheduler lock
  std::thread m_TimerThread;
  std::thread::id m_TimerId;
};

COPCThreadScheduler::COPCThreadScheduler(DWORD numThreads, int priority, const CWallClock& clock)
    : m_NumThreads(std::max<DWORD>(numThreads, 1)), m_Priority(priority), m_Clock(clock),
      m_ClockWall(clock.Now()), m_ClockSteady(std::chrono::steady_clock::now()) {}

COPCThreadScheduler::~COPCThreadScheduler() {
  Stop();
  if (m_Engine) {
    ZV_ASSERT(!IsOwnThread(m_Engine.get()));
    JoinThreads(m_Engine.get());
  }
  // The records (and their owners) are released here, outside m_Lock.
  CTaskTable::Instance().TakeAll(this).clear();
}

BOOL COPCThreadScheduler::Start() {
  std::unique_ptr<Engine> previous;
  {
    CWriteLock lock(m_Lock);
    if (m_Working) return TRUE;
    if (m_Engine && IsOwnThread(m_Engine.get())) {
      ZV_TRACE(0, "COPCThreadScheduler::Start: called from a thread of the stopped scheduler");
      return FALSE;
    }
    previous = std::move(m_Engine);
  }
  if (previous) JoinThreads(previous.get());  // a thread left by Stop from its own task
  previous.reset();

  std::unique_ptr<Engine> engine;
  bool created = false;
  if (!AllocationShouldFail()) {
    try {
      engine = std::make_unique<Engine>();
      created = engine->m_Timer.Create(FALSE, m_Clock) && engine->m_StopEvent.Create(TRUE) &&
                engine->m_FreeThreads.Create(static_cast<LONG>(m_NumThreads),
                                             static_cast<LONG>(m_NumThreads));
      for (DWORD i = 0; created && i < m_NumThreads; ++i) {
        auto thread = AllocationShouldFail() ? nullptr : std::make_unique<PooledThread>();
        created = thread && thread->m_Ready.Create(1, 1) && thread->m_Work.Create(0, 1);
        if (created) {
          engine->m_Free.push_back(thread.get());
          engine->m_Threads.push_back(std::move(thread));
        }
      }
      engine->m_Busy.reserve(m_NumThreads);
    } catch (const std::bad_alloc&) {
      created = false;
    }
  }
  if (!created) {
    ZV_TRACE(0, "COPCThreadScheduler::Start: cannot create the objects of %u pooled threads",
             static_cast<unsigned>(m_NumThreads));
    return FALSE;
  }

  Engine* running = engine.get();
  {
    CWriteLock lock(m_Lock);
    m_Engine = std::move(engine);
  }
  bool started = true;
  for (auto& thread : running->m_Threads) {
    started = StartThread(&thread->m_Thread, &COPCThreadScheduler::PooledThreadLoop, this, running,
                          thread.get());
    if (!started) break;
    thread->m_Id = thread->m_Thread.get_id();
  }
  if (started) {
    started = StartThread(&running->m_TimerThread, &COPCThreadScheduler::TimerThread, this, running);
    if (started) running->m_TimerId = running->m_TimerThread.get_id();
  }
  if (!started) {
    ZV_TRACE(0, "COPCThreadScheduler::Start: cannot start the threads of the scheduler");
    JoinThreads(running);
    return FALSE;
  }

  CWriteLock lock(m_Lock);
  m_Working = TRUE;
  ArmTimerLocked();  // tasks kept from before a Stop
  return TRUE;
}

void COPCThreadScheduler::Stop() {
  Engine* engine;
  {
    CWriteLock lock(m_Lock);
    if (!m_Working) return;
    m_Working = FALSE;
    engine = m_Engine.get();
  }
  JoinThreads(engine);
}

void COPCThreadScheduler::JoinThreads(Engine* engine) {
  engine->m_StopEvent.Set();
  if (engine->m_TimerThread.joinable()) engine->m_TimerThread.join();
  const std::thread::id self = std::this_thread::get_id();
  for (auto& thread : engine->m_Threads) {
    if (!thread->m_Thread.joinable()) continue;
    bool working;
    {
      CWriteLock lock(m_Lock);
      // Stopping from one of the pool's own tasks: that thread ends when its task returns.
      if (thread->m_Id == self) thread->m_Working = false;
      working = thread->m_Working;
    }
    if (thread->m_Id == self) continue;
    if (working) {
      // Waits until the thread has finished its current run.
      const DWORD ready = thread->m_Ready.Wait(INFINITE);
      ZV_ASSERT(ready == WAIT_OBJECT_0);
      thread->m_Command = kQuitCommand;
      thread->m_Work.Release(1);
    }
    thread->m_Thread.join();
  }
}

bool COPCThreadScheduler::IsOwnThread(const Engine* engine) const {
  const std::thread::id self = std::this_thread::get_id();
  if (engine->m_TimerId == self) return true;
  return std::any_of(engine->m_Threads.begin(), engine->m_Threads.end(),
                     [self](const auto& thread) { return thread->m_Id == self; });
}

BOOL COPCThreadScheduler::Schedule(LPTASKROUTINE pRoutine, void* pContext, const FILETIME& startTime,
                                   DWORD periodMs, DWORD* phTask, IUnknown* pOwner) {
  if (phTask != nullptr) *phTask = 0;
  ZV_ASSERT(pRoutine != NULL);
  if (pRoutine == nullptr || AllocationShouldFail()) return FALSE;
  std::shared_ptr<Task> task;  // declared before the lock: released after it
  try {
    task = std::make_shared<Task>(this, pRoutine, pContext, pOwner, periodMs);
    // The task's queue entry is made once, here: it moves in and out of the queue afterwards
    // (runs, Reschedule, clock jumps), so nothing after Schedule can fail for lack of memory.
    Queue entry;
    entry.emplace(FILETIME{}, 0);
    task->m_Node = entry.extract(entry.begin());
  } catch (const std::bad_alloc&) {
    return FALSE;
  }

  CWriteLock lock(m_Lock);
  ZV_ASSERT(m_Working);
  if (!m_Working) return FALSE;
  const DWORD handle = CTaskTable::Instance().Insert(task);
  if (handle == 0) return FALSE;
  task->m_InTable = true;
  ++m_ScheduledCount;
  const FILETIME now = NowLocked();
  EnqueueLocked(task.get(), IsZero(startTime) ? now : startTime);
  if (phTask != nullptr) *phTask = handle;
  return TRUE;
}

BOOL COPCThreadScheduler::Reschedule(DWORD hTask, const FILETIME& startTime, DWORD periodMs) {
  std::shared_ptr<Task> task;
  CWriteLock lock(m_Lock);
  task = CTaskTable::Instance().Find(hTask, this);
  if (!task) return FALSE;
  const FILETIME now = NowLocked();
  DequeueLocked(task.get());
  task->m_RunAgain = false;
  task->m_Period = periodMs;
  EnqueueLocked(task.get(), IsZero(startTime) ? now : startTime);
  return TRUE;
}

BOOL COPCThreadScheduler::Cancel(DWORD hTask, BOOL wait) {
  std::shared_ptr<Task> task;  // the record may go with it: released after the lock
  CWriteLock lock(m_Lock);
  task = CTaskTable::Instance().Find(hTask, this);
  if (!task) return FALSE;
  const BOOL wouldRunAgain = task->m_Queued || task->m_RunAgain;
  DequeueLocked(task.get());
  task->m_RunAgain = false;
  LeaveTableLocked(task.get());
  // From the task's own routine there is nothing to wait for: the run ends when it returns.
  if (wait && task->m_Running && task->m_RunningThread != std::this_thread::get_id()) {
    ++m_CancelWaits;
    m_RunEnded.wait(m_Lock, [&task] { return !task->m_Running; });
    --m_CancelWaits;
  }
  return wouldRunAgain;
}

DWORD COPCThreadScheduler::CurrentTask() { return t_CurrentTask; }

LONG COPCThreadScheduler::GetScheduledCount() const { return m_ScheduledCount.load(); }
LONG COPCThreadScheduler::GetRunningCount() const { return m_RunningCount.load(); }
LONG COPCThreadScheduler::GetCompletedCount() const { return m_CompletedCount.load(); }

void COPCThreadScheduler::TimerThread(Engine* engine) {
  int error = 0;
  if (!SetCurrentThreadPriority(THREAD_PRIORITY_HIGHEST, &error)) {
    ZV_TRACE(1, "COPCThreadScheduler: the timer thread runs at normal priority (raising it failed, errno %d)",
             error);
  }
  const SyncHandle stopOrTimer[] = {engine->m_StopEvent.GetHandle(), engine->m_Timer.GetHandle()};
  for (;;) {
    const DWORD result = WaitForMultipleObjects(2, stopOrTimer, FALSE, INFINITE);
    if (result != WAIT_OBJECT_0 + 1) {
      ZV_ASSERT(result == WAIT_OBJECT_0);
      return;
    }
    if (!DispatchDueTasks(engine)) return;
  }
}

bool COPCThreadScheduler::DispatchDueTasks(Engine* engine) {
  const SyncHandle stopOrFree[] = {engine->m_StopEvent.GetHandle(),
                                   engine->m_FreeThreads.GetHandle()};
  for (;;) {
    // A free pooled thread first. A burst larger than the pool waits here for threads to come
    // back, which delays later tasks but loses none.
    if (engine->m_FreeThreads.Wait(0) != WAIT_OBJECT_0) {
      const DWORD free = WaitForMultipleObjects(2, stopOrFree, FALSE, INFINITE);
      if (free != WAIT_OBJECT_0 + 1) {
        ZV_ASSERT(free == WAIT_OBJECT_0);
        return false;
      }
    }

    std::shared_ptr<Task> task;  // released after the lock
    PooledThread* thread = nullptr;
    bool moreDue = false;
    {
      CWriteLock lock(m_Lock);
      const FILETIME now = NowLocked();
      while (thread == nullptr && !m_Queue.empty() && m_Queue.begin()->first <= now) {
        task = CTaskTable::Instance().Find(m_Queue.begin()->second, this);
        if (!task) {  // left the table without leaving the queue: nothing to run
          m_Queue.erase(m_Queue.begin());
          continue;
        }
        DequeueLocked(task.get());
        if (task->m_Running) {
          task->m_RunAgain = true;
          continue;
        }
        if (task->m_Period != 0) {
          EnqueueLocked(task.get(), NextDue(task->m_Due, task->m_Period, now));
        }
        thread = engine->m_Free.back();
        engine->m_Free.pop_back();
        engine->m_Busy.push_back(thread);
        task->m_Running = true;
        task->m_RunningThread = thread->m_Id;
        ++m_RunningCount;
      }
      moreDue = !m_Queue.empty() && m_Queue.begin()->first <= now;
      // The timer fired (auto reset): set it again for what is left.
      if (!moreDue) ArmTimerLocked();
      if (thread != nullptr) {
        // An idle thread in the free list has its ready unit: this does not block.
        const DWORD ready = thread->m_Ready.Wait(INFINITE);
        ZV_ASSERT(ready == WAIT_OBJECT_0);
        thread->m_Command = kRunTaskCommand;
        thread->m_Routine = task->m_Routine;
        thread->m_Context = task->m_Context;
        thread->m_Task = task;
      }
    }
    if (thread == nullptr) {
      engine->m_FreeThreads.Release(1);  // nothing due after all (cancelled or moved meanwhile)
    } else {
      thread->m_Work.Release(1);
    }
    if (!moreDue) return true;
  }
}

void COPCThreadScheduler::PooledThreadLoop(Engine* engine, PooledThread* thread) {
  int error = 0;
  if (m_Priority != 0 && !SetCurrentThreadPriority(m_Priority, &error)) {
    ZV_TRACE(1, "COPCThreadScheduler: a pooled thread runs at normal priority (setting %d failed, errno %d)",
             m_Priority, error);
  }
  for (;;) {
    const DWORD work = thread->m_Work.Wait(INFINITE);
    ZV_ASSERT(work == WAIT_OBJECT_0);
    if (thread->m_Command != kRunTaskCommand) return;
    // The routine traces its own entry, exit and result.
    t_CurrentTask = thread->m_Task->m_Handle;
    (void)thread->m_Routine(thread->m_Context);
    t_CurrentTask = 0;
    if (!FinishRun(engine, thread)) return;
  }
}

bool COPCThreadScheduler::FinishRun(Engine* engine, PooledThread* thread) {
  std::shared_ptr<Task> task = std::move(thread->m_Task);  // released after the lock
  thread->m_Ready.Release(1);
  bool working;
  {
    CWriteLock lock(m_Lock);
    task->m_Running = false;
    task->m_RunningThread = std::thread::id();
    --m_RunningCount;
    ++m_CompletedCount;
    if (task->m_InTable) {
      if (task->m_RunAgain) {
        task->m_RunAgain = false;
        EnqueueLocked(task.get(), NowLocked());
      } else if (!task->m_Queued) {
        LeaveTableLocked(task.get());  // a run-once task that has run
      }
    }
    if (m_CancelWaits > 0) m_RunEnded.notify_all();
    working = thread->m_Working;
    if (working) {
      engine->m_Busy.erase(std::find(engine->m_Busy.begin(), engine->m_Busy.end(), thread));
      engine->m_Free.push_back(thread);
    }
  }
  if (working) engine->m_FreeThreads.Release(1);
  return working;
}

FILETIME COPCThreadScheduler::NowLocked() {
  using std::chrono::steady_clock;
  // The wall clock read between two monotonic readings; read again when the thread was
  // preempted in between, so that a preemption is not taken for a jump.
  steady_clock::time_point before, after;
  FILETIME wall;
  for (int attempt = 0;; ++attempt) {
    before = steady_clock::now();
    wall = m_Clock.Now();
    after = steady_clock::now();
    if (after - before < std::chrono::milliseconds(1) || attempt == 2) break;
  }
  const steady_clock::time_point steady = before + (after - before) / 2;
  const LONGLONG wallMoved =
      static_cast<LONGLONG>(FileTimeToTicks(wall) - FileTimeToTicks(m_ClockWall));
  const LONGLONG steadyMoved = std::chrono::duration_cast<Ticks>(steady - m_ClockSteady).count();
  const LONGLONG jump = wallMoved - steadyMoved;
  if (jump > kClockJumpToleranceMs * LONGLONG(kFileTimeTicksPerMs) ||
      -jump > kClockJumpToleranceMs * LONGLONG(kFileTimeTicksPerMs)) {
    // Every queued task keeps the time it had left: shift the whole queue with the clock. The
    // entries move over as they are (the order stays), so the shift allocates nothing.
    Queue shifted;
    while (!m_Queue.empty()) {
      Queue::node_type node = m_Queue.extract(m_Queue.begin());
      std::shared_ptr<Task> task = CTaskTable::Instance().Find(node.mapped(), this);
      if (!task) continue;
      const LONGLONG moved =
          std::max<LONGLONG>(static_cast<LONGLONG>(FileTimeToTicks(node.key())) + jump, 0);
      task->m_Due = node.key() = TicksToFileTime(static_cast<ULONGLONG>(moved));
      task->m_Entry = shifted.insert(shifted.end(), std::move(node));
    }
    m_Queue.swap(shifted);
    ZV_TRACE(1, "COPCThreadScheduler: the wall clock jumped by %lld ms; %zu queued tasks keep the time they had left",
             static_cast<long long>(jump / LONGLONG(kFileTimeTicksPerMs)), m_Queue.size());
    m_ClockWall = wall;
    m_ClockSteady = steady;
  }
  return wall;
}

void COPCThreadScheduler::EnqueueLocked(Task* task, const FILETIME& due) {
  ZV_ASSERT(!task->m_Queued);
  task->m_Due = due;
  task->m_Node.key() = due;
  task->m_Node.mapped() = task->m_Handle;
  task->m_Entry = m_Queue.insert(std::move(task->m_Node));
  task->m_Queued = true;
  if (task->m_Entry == m_Queue.begin()) ArmTimerLocked();
}

void COPCThreadScheduler::DequeueLocked(Task* task) {
  if (!task->m_Queued) return;
  task->m_Node = m_Queue.extract(task->m_Entry);
  task->m_Queued = false;
}

void COPCThreadScheduler::ArmTimerLocked() {
  if (!m_Engine) return;
  if (m_Queue.empty()) {
    m_Engine->m_Timer.Cancel();
  } else {
    m_Engine->m_Timer.Set(m_Queue.begin()->first);
  }
}

void COPCThreadScheduler::LeaveTableLocked(Task* task) {
  CTaskTable::Instance().Remove(task->m_Handle);
  task->m_InTable = false;
  --m_ScheduledCount;
}
