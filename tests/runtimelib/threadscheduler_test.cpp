#include "runtimelib/threadscheduler.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/com/taskmem.h"
#include "platform/sync/event.h"
#include "platform/sync/thread_priority.h"
#include "platform/sync/wait.h"
#include "platform/trace/assert.h"
#include "platform/trace/counters.h"
#include "platform/trace/trace.h"
#include "tests/platform/sync/jumping_clock.h"
#include "tests/platform/sync/wait_until.h"
#include "tests/runtimelib/new_failure.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr FILETIME kNow{0, 0};

// A task body with what the tests observe of it: runs, the steady times of the runs, and the
// largest number of runs going on at once.
struct Probe {
  std::function<void()> body;
  std::atomic<int> runs{0};
  std::atomic<int> active{0};
  std::atomic<int> maxActive{0};
  std::mutex mutex;
  std::vector<steady_clock::time_point> times;  // guarded by mutex

  static HRESULT Routine(void* context) {
    auto* probe = static_cast<Probe*>(context);
    const int active = ++probe->active;
    int seen = probe->maxActive.load();
    while (active > seen && !probe->maxActive.compare_exchange_weak(seen, active)) {
    }
    {
      std::lock_guard lock(probe->mutex);
      probe->times.push_back(steady_clock::now());
    }
    if (probe->body) probe->body();
    --probe->active;
    ++probe->runs;
    return S_OK;
  }

  std::vector<steady_clock::time_point> Times() {
    std::lock_guard lock(mutex);
    return times;
  }
};

// An owner whose life the tests watch.
class COwner : public ComObject<IUnknown> {
 public:
  explicit COwner(std::atomic<bool>* alive) : m_Alive(alive) { *m_Alive = true; }
  ~COwner() override { *m_Alive = false; }

 private:
  std::atomic<bool>* m_Alive;
};

ULONG RefCount(IUnknown* object) {
  object->AddRef();
  return object->Release();
}

FILETIME InMs(LONGLONG ms, const CWallClock& clock = SystemWallClock()) {
  return AddMilliseconds(clock.Now(), ms);
}

double Ms(steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double MsSince(steady_clock::time_point start) { return Ms(steady_clock::now() - start); }

class ThreadScheduler : public testing::Test {
 protected:
  COPCThreadScheduler m_Scheduler{3, 0};
  void SetUp() override { ASSERT_TRUE(m_Scheduler.Start()); }
};

// A zero start time and one in the past both run at once, even with a period of an hour; a start
// long past does not make a periodic task catch up the runs it "missed".
TEST_F(ThreadScheduler, ZeroAndPastStartTimesRunAtOnce) {
  struct Case {
    const char* name;
    FILETIME start;
    DWORD period;
  };
  for (const Case& c : {Case{"zero, run once", kNow, 0}, Case{"zero, hourly", kNow, 3'600'000},
                        Case{"10 s ago, hourly", InMs(-10'000), 3'600'000},
                        Case{"year 1601", FILETIME{1, 0}, 3'600'000}}) {
    SCOPED_TRACE(c.name);
    Probe probe;
    DWORD handle = 0;
    ASSERT_TRUE(m_Scheduler.Schedule(&Probe::Routine, &probe, c.start, c.period, &handle));
    EXPECT_NE(handle, 0u);
    EXPECT_TRUE(WaitUntil([&] { return probe.runs == 1; }));
    m_Scheduler.Cancel(handle, TRUE);
  }

  Probe fast;
  DWORD handle = 0;
  const auto start = steady_clock::now();
  ASSERT_TRUE(m_Scheduler.Schedule(&Probe::Routine, &fast, InMs(-10'000), 100, &handle));
  ASSERT_TRUE(WaitUntil([&] { return fast.runs >= 3; }));
  m_Scheduler.Cancel(handle, TRUE);
  EXPECT_LE(fast.runs, MsSince(start) / 100 + 2) << "no catching up on 100 runs from the past";
}

// Fixed rate: run k never comes before the first due time + k periods, and runs are not lost.
TEST_F(ThreadScheduler, PeriodicTaskRunsAboutEveryPeriod) {
  constexpr int kPeriodMs = 40;
  Probe probe;
  DWORD handle = 0;
  const auto scheduled = steady_clock::now();  // no later than the first due time
  ASSERT_TRUE(m_Scheduler.Schedule(&Probe::Routine, &probe, kNow, kPeriodMs, &handle));
  ASSERT_TRUE(WaitUntil([&] { return probe.runs >= 12; }));
  EXPECT_TRUE(m_Scheduler.Cancel(handle, TRUE)) << "a periodic task is always queued";
  const auto times = probe.Times();
  // Never early also means never more runs than periods.
  for (size_t k = 1; k < times.size(); ++k) {
    EXPECT_GE(Ms(times[k] - scheduled), k * kPeriodMs - 1.0) << "run " << k << " came early";
  }
  const double elapsed = Ms(times.back() - scheduled);
  EXPECT_GE(times.size() - 1, elapsed / kPeriodMs / 3) << "runs went missing";
}

// A task that is due but still queued (every pooled thread is busy) is cancelled: Cancel answers
// TRUE and the task never runs, although a task queued behind it does.
TEST_F(ThreadScheduler, CancelOfAQueuedTaskReturnsTrueAndItNeverRuns) {
  std::atomic<bool> ownerAlive{false};
  ComPtr<COwner> owner;
  ASSERT_EQ(CreateComObject(&owner, &ownerAlive), S_OK);
  const LONGLONG liveBefore = GetProcessCounter("SchedulerTask").Value();
  const LONGLONG totalBefore = GetProcessCounter("SchedulerTask(Total)").Value();

  // The three pooled threads are held, so that nothing due can leave the queue.
  CEvent release;
  ASSERT_TRUE(release.Create(TRUE));
  std::vector<Probe> blockers(3);
  for (auto& blocker : blockers) {
    blocker.body = [&] { EXPECT_EQ(release.Wait(120'000), WAIT_OBJECT_0); };
    ASSERT_TRUE(m_Scheduler.Schedule(&Probe::Routine, &blocker, kNow, 0, nullptr));
  }
  ASSERT_TRUE(WaitUntil([&] { return m_Scheduler.GetRunningCount() == 3; }));

  Probe cancelled, sentinel;
  DWORD handle = 0;
  ASSERT_TRUE(m_Scheduler.Schedule(&Probe::Routine, &cancelled, kNow, 0, &handle,
                                   owner->GetUnknown()));
  ASSERT_TRUE(m_Scheduler.Schedule(&Probe::Routine, &sentinel, kNow, 0, nullptr));
  EXPECT_EQ(RefCount(owner.Get()), 2u) << "the task holds its owner";
  EXPECT_EQ(m_Scheduler.GetScheduledCount(), 5);
  EXPECT_EQ(GetProcessCounter("SchedulerTask").Value(), liveBefore + 5);
  EXPECT_EQ(GetProcessCounter("SchedulerTask(Total)").Value(), totalBefore + 5);

  EXPECT_TRUE(m_Scheduler.Cancel(handle, FALSE)) << "due, but still queued";
  EXPECT_EQ(RefCount(owner.Get()), 1u) << "released when the task left";
  EXPECT_FALSE(m_Scheduler.Cancel(handle, FALSE)) << "no longer known";
  release.Set();
  ASSERT_TRUE(WaitUntil([&] { return sentinel.runs == 1; }));
  EXPECT_EQ(cancelled.runs, 0);
  EXPECT_TRUE(WaitUntil([&] { return m_Scheduler.GetScheduledCount() == 0; }));
  // The worker lets go of the sentinel's record only after its run has ended.
  EXPECT_TRUE(WaitUntil(
      [&] { return GetProcessCounter("SchedulerTask").Value() == liveBefore; }));
  EXPECT_EQ(GetProcessCounter("SchedulerTask(Total)").Value(), totalBefore + 5);
}

// A run-once task that has run is gone: Cancel answers FALSE, which is how callers learn that a
// delayed action already happened. Handles of other schedulers, 0 and unknown ones are FALSE too.
TEST_F(ThreadScheduler, CancelAfterTheRunOrOfUnknownHandlesReturnsFalse) {
  Probe probe;
  DWORD handle = 0;
  ASSERT_TRUE(m_Scheduler.Schedule(&Probe::Routine, &probe, kNow, 0, &handle));
  ASSERT_TRUE(WaitUntil([&] { return m_Scheduler.GetCompletedCount() == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return m_Scheduler.GetScheduledCount() == 0; }));
  EXPECT_FALSE(m_Scheduler.Cancel(handle, FALSE));
  EXPECT_FALSE(m_Scheduler.Cancel(handle, TRUE));
  EXPECT_FALSE(m_Scheduler.Cancel(0, FALSE));
  EXPECT_FALSE(m_Scheduler.Reschedule(handle, kNow, 0));

  COPCThreadScheduler other(1, 0);
  ASSERT_TRUE(other.Start());
  DWORD otherHandle = 0;
  ASSERT_TRUE(other.Schedule(&Probe::Routine, &probe, InMs(3'600'000), 0, &otherHandle));
  EXPECT_NE(otherHandle, handle) << "handles are unique in the process";
  EXPECT_FALSE(m_Scheduler.Cancel(otherHandle, FALSE));
  EXPECT_FALSE(m_Scheduler.Reschedule(otherHandle, kNow, 0));
  EXPECT_TRUE(other.Cancel(otherHandle, FALSE));
}

// Cancel with wait returns only after the run going on elsewhere has finished; without wait it
// returns at once and the owner stays alive until the run ends.
TEST_F(ThreadScheduler, CancelWithWaitReturnsAfterTheRunFinished) {
  struct Case {
    DWORD period;
    BOOL wait;
    BOOL result;  // a periodic task would run again; a running run-once task would not
  };
  for (const Case& c : {Case{0, TRUE, FALSE}, Case{25, TRUE, TRUE}, Case{0, FALSE, FALSE},
                        Case{25, FALSE, TRUE}}) {
    SCOPED_TRACE(testing::Message() << "period " << c.period << ", wait " << c.wait);
    std::atomic<bool> ownerAlive{false};
    ComPtr<COwner> owner;
    ASSERT_EQ(CreateComObject(&owner, &ownerAlive), S_OK);
    CEvent release;
    ASSERT_TRUE(release.Create(TRUE));
    std::atomic<bool> finished{false};
    Probe probe;
    probe.body = [&] {
      EXPECT_EQ(release.Wait(120'000), WAIT_OBJECT_0);
      finished = true;
    };
    DWORD handle = 0;
    ASSERT_TRUE(m_Scheduler.Schedule(&Probe::Routine, &probe, kNow, c.period, &handle,
                                     owner->GetUnknown()));
    owner.Reset();
    ASSERT_TRUE(WaitUntil([&] { return probe.active == 1; }));

    std::atomic<bool> returned{false};
    BOOL result = -1;
    std::thread canceller([&] {
      result = m_Scheduler.Cancel(handle, c.wait);
      returned = true;
      EXPECT_EQ(finished.load(), c.wait != FALSE);
    });
    if (c.wait) {
      Sleep(50);
      EXPECT_FALSE(returned) << "returned while the run was going on";
    } else {
      ASSERT_TRUE(WaitUntil([&] { return returned.load(); }));
      EXPECT_TRUE(ownerAlive) << "the running task still holds its owner";
    }
    release.Set();
    canceller.join();
    EXPECT_EQ(result, c.result);
    EXPECT_TRUE(WaitUntil([&] { return !ownerAlive; }));
    EXPECT_TRUE(WaitUntil([&] { return m_Scheduler.GetRunningCount() == 0; }));
    EXPECT_EQ(probe.runs, 1);
  }
}

// A task that cancels itself, with wait, from its own routine returns at once.
TEST_F(ThreadScheduler, TaskThatCancelsItselfDoesNotDeadlock) {
  Probe probe;
  std::atomic<DWORD> handle{0};
  std::atomic<BOOL> result{-1};
  CEvent handleStored;
  ASSERT_TRUE(handleStored.Create(TRUE));
  probe.body = [&] {
    ASSERT_EQ(handleStored.Wait(120'000), WAIT_OBJECT_0);
    result = m_Scheduler.Cancel(handle, TRUE);
  };
  DWORD h = 0;
  ASSERT_TRUE(m_Scheduler.Schedule(&Probe::Routine, &probe, kNow, 10, &h));
  handle = h;
  handleStored.Set();
  ASSERT_TRUE(WaitUntil([&] { return probe.runs == 1; }));
  EXPECT_EQ(result, TRUE);
  EXPECT_TRUE(WaitUntil([&] { return m_Scheduler.GetScheduledCount() == 0; }));
  // Nothing runs it again: a later task runs, it does not.
  Probe sentinel;
  ASSERT_TRUE(m_Scheduler.Schedule(&Probe::Routine, &sentinel, InMs(60), 0, nullptr));
  ASSERT_TRUE(WaitUntil([&] { return sentinel.runs == 1; }));
  EXPECT_EQ(probe.runs, 1);
}

// Inside a routine CurrentTask is the running task's own handle; elsewhere it is 0.
TEST_F(ThreadScheduler, CurrentTaskIsTheHandleOfTheRunningTask) {
  EXPECT_EQ(COPCThreadScheduler::CurrentTask(), 0u);
  Probe first, second;
  std::atomic<DWORD> seenByFirst{0}, seenBySecond{0};
  first.body = [&] { seenByFirst = COPCThreadScheduler::CurrentTask(); };
  second.body = [&] { seenBySecond = COPCThreadScheduler::CurrentTask(); };
  DWORD firstHandle = 0, secondHandle = 0;
  ASSERT_TRUE(m_Scheduler.Schedule(&Probe::Routine, &first, kNow, 0, &firstHandle));
  ASSERT_TRUE(m_Scheduler.Schedule(&Probe::Routine, &second, kNow, 0, &secondHandle));
  ASSERT_TRUE(WaitUntil([&] { return first.runs == 1 && second.runs == 1; }));
  EXPECT_EQ(seenByFirst, firstHandle);
  EXPECT_EQ(seenBySecond, secondHandle);
  EXPECT_NE(firstHandle, secondHandle);
}

// A burst larger than the pool waits for free threads and loses nothing.
TEST(ThreadSchedulerPool, TwoHundredTasksOnThreeThreadsRunExactlyOnce) {
  COPCThreadScheduler scheduler(3, 0);
  ASSERT_TRUE(scheduler.Start());
  std::vector<Probe> probes(200);
  std::atomic<int> active{0}, maxActive{0};
  for (auto& probe : probes) {
    probe.body = [&] {
      const int now = ++active;
      int seen = maxActive.load();
      while (now > seen && !maxActive.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::yield();
      --active;
    };
  }
  for (size_t i = 0; i < probes.size(); ++i) {
    // Half due at once, half spread over the next 50 ms.
    const FILETIME start = i % 2 ? kNow : InMs(static_cast<LONGLONG>(i % 50));
    ASSERT_TRUE(scheduler.Schedule(&Probe::Routine, &probes[i], start, 0, nullptr));
  }
  ASSERT_TRUE(WaitUntil([&] { return scheduler.GetCompletedCount() == 200; }));
  for (auto& probe : probes) EXPECT_EQ(probe.runs, 1);
  EXPECT_LE(maxActive, 3);
  EXPECT_TRUE(WaitUntil([&] { return scheduler.GetScheduledCount() == 0; }));
  EXPECT_EQ(scheduler.GetRunningCount(), 0);
}

// A task whose run takes longer than its period never runs on two threads at once, and keeps
// running.
TEST_F(ThreadScheduler, TaskNeverOverlapsItself) {
  Probe probe;
  probe.body = [] { Sleep(30); };
  DWORD handle = 0;
  ASSERT_TRUE(m_Scheduler.Schedule(&Probe::Routine, &probe, kNow, 10, &handle));
  ASSERT_TRUE(WaitUntil([&] { return probe.runs >= 5; }));
  m_Scheduler.Cancel(handle, TRUE);
  EXPECT_EQ(probe.maxActive, 1);
}

TEST_F(ThreadScheduler, RescheduleMovesATask) {
  Probe probe;
  DWORD handle = 0;
  ASSERT_TRUE(m_Scheduler.Schedule(&Probe::Routine, &probe, InMs(3'600'000), 3'600'000, &handle));
  // Brought forward, with a short period: it runs now and again.
  ASSERT_TRUE(m_Scheduler.Reschedule(handle, kNow, 20));
  ASSERT_TRUE(WaitUntil([&] { return probe.runs >= 3; }));
  // Pushed back an hour: it stops running.
  ASSERT_TRUE(m_Scheduler.Reschedule(handle, InMs(3'600'000), 20));
  const int runs = probe.runs;
  Probe sentinel;
  ASSERT_TRUE(m_Scheduler.Schedule(&Probe::Routine, &sentinel, InMs(100), 0, nullptr));
  ASSERT_TRUE(WaitUntil([&] { return sentinel.runs == 1; }));
  EXPECT_LE(probe.runs, runs + 1) << "at most a run already handed out";
  EXPECT_TRUE(m_Scheduler.Cancel(handle, TRUE));
  EXPECT_FALSE(m_Scheduler.Reschedule(handle, kNow, 0));

  // A run-once task rescheduled from its own routine runs again (a keep-alive check re-arms
  // itself this way), and leaves when a run ends without being rescheduled.
  Probe once;
  std::atomic<DWORD> onceHandle{0};
  CEvent handleStored;
  ASSERT_TRUE(handleStored.Create(TRUE));
  once.body = [&] {
    if (once.runs == 0) {
      ASSERT_EQ(handleStored.Wait(120'000), WAIT_OBJECT_0);
      EXPECT_TRUE(m_Scheduler.Reschedule(onceHandle, InMs(20), 0));
    }
  };
  DWORD h = 0;
  ASSERT_TRUE(m_Scheduler.Schedule(&Probe::Routine, &once, kNow, 0, &h));
  onceHandle = h;
  handleStored.Set();
  ASSERT_TRUE(WaitUntil([&] { return once.runs == 2; }));
  EXPECT_TRUE(WaitUntil([&] { return m_Scheduler.GetScheduledCount() == 0; }));
  EXPECT_FALSE(m_Scheduler.Cancel(h, FALSE));
}

// Stop waits for the runs going on, runs nothing more, and joins its threads; queued tasks stay
// known and run again after a new Start.
TEST(ThreadSchedulerStop, StopWithTasksQueuedAndRunningEndsCleanly) {
  std::atomic<bool> ownerAlive{false};
  ComPtr<COwner> owner;
  ASSERT_EQ(CreateComObject(&owner, &ownerAlive), S_OK);
  CEvent release;
  ASSERT_TRUE(release.Create(TRUE));
  std::vector<Probe> blocking(3), queued(10);
  for (auto& probe : blocking) probe.body = [&] { EXPECT_EQ(release.Wait(120'000), WAIT_OBJECT_0); };
  Probe later;
  DWORD laterHandle = 0;
  {
    COPCThreadScheduler scheduler(3, 0);
    ASSERT_TRUE(scheduler.Start());
    for (auto& probe : blocking) ASSERT_TRUE(scheduler.Schedule(&Probe::Routine, &probe, kNow, 0, nullptr));
    ASSERT_TRUE(WaitUntil([&] { return scheduler.GetRunningCount() == 3; }));
    for (auto& probe : queued) ASSERT_TRUE(scheduler.Schedule(&Probe::Routine, &probe, kNow, 0, nullptr));
    ASSERT_TRUE(scheduler.Schedule(&Probe::Routine, &later, InMs(200), 0, &laterHandle,
                                   owner->GetUnknown()));

    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
      scheduler.Stop();
      stopped = true;
    });
    Sleep(50);
    EXPECT_FALSE(stopped) << "Stop returned while tasks were running";
    release.Set();
    stopper.join();
    EXPECT_EQ(scheduler.GetRunningCount(), 0);
    int ran = scheduler.GetCompletedCount();
    Sleep(300);  // past the due time of `later`
    EXPECT_EQ(scheduler.GetCompletedCount(), ran) << "a task ran after Stop";
    EXPECT_EQ(later.runs, 0);
    EXPECT_TRUE(ownerAlive) << "queued tasks keep their owners";

    // After a new Start the queued tasks run.
    ASSERT_TRUE(scheduler.Start());
    ASSERT_TRUE(WaitUntil([&] { return later.runs == 1; }));
    for (auto& probe : queued) EXPECT_TRUE(WaitUntil([&] { return probe.runs == 1; }));

    ASSERT_TRUE(scheduler.Schedule(&Probe::Routine, &later, InMs(3'600'000), 0, nullptr,
                                   owner->GetUnknown()));
    scheduler.Stop();
    scheduler.Stop();  // a second Stop does nothing
    EXPECT_TRUE(ownerAlive);
  }
  EXPECT_EQ(RefCount(owner.Get()), 1u) << "the destroyed scheduler released the tasks left";
}

// Stop from one of the scheduler's own tasks does not wait for its own thread.
TEST(ThreadSchedulerStop, StopFromOwnTaskDoesNotDeadlock) {
  COPCThreadScheduler scheduler(2, 0);
  ASSERT_TRUE(scheduler.Start());
  Probe probe;
  probe.body = [&] { scheduler.Stop(); };
  ASSERT_TRUE(scheduler.Schedule(&Probe::Routine, &probe, kNow, 0, nullptr));
  ASSERT_TRUE(WaitUntil([&] { return probe.runs == 1; }));
  AssertionRecorder recorder;
  EXPECT_FALSE(scheduler.Schedule(&Probe::Routine, &probe, kNow, 0, nullptr));
  EXPECT_EQ(recorder.Count("m_Working"), 1u);
}

// The pooled threads run at the priority given at construction (lowering needs no privilege).
TEST(ThreadSchedulerPool, PooledThreadsRunAtTheirPriority) {
  COPCThreadScheduler scheduler(2, THREAD_PRIORITY_LOWEST);
  ASSERT_TRUE(scheduler.Start());
  std::atomic<int> nice{-100};
  Probe probe;
  probe.body = [&] { nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid))); };
  ASSERT_TRUE(scheduler.Schedule(&Probe::Routine, &probe, kNow, 0, nullptr));
  ASSERT_TRUE(WaitUntil([&] { return probe.runs == 1; }));
  EXPECT_EQ(nice, ThreadPriorityToNice(THREAD_PRIORITY_LOWEST, getpriority(PRIO_PROCESS, 0)));
}

TEST(ThreadSchedulerInvariants, ScheduleOnAStoppedSchedulerOrWithoutRoutineFails) {
  COPCThreadScheduler scheduler(1, 0);
  Probe probe;
  DWORD handle = 77;
  AssertionRecorder recorder;
  EXPECT_FALSE(scheduler.Schedule(&Probe::Routine, &probe, kNow, 0, &handle));
  EXPECT_EQ(handle, 0u);
  EXPECT_EQ(recorder.Count("m_Working"), 1u);
  ASSERT_TRUE(scheduler.Start());
  EXPECT_FALSE(scheduler.Schedule(nullptr, &probe, kNow, 0, &handle));
  EXPECT_EQ(recorder.Count("pRoutine != NULL"), 1u);
  EXPECT_EQ(scheduler.GetScheduledCount(), 0);
}

// Every allocation of Schedule and Start fails in turn: the call fails cleanly, nothing is left
// behind (ASan checks for leaks), and the owner's count is back.
TEST(ThreadSchedulerInvariants, AllocationFailuresAreReportedAndLeaveNothing) {
  std::atomic<bool> ownerAlive{false};
  ComPtr<COwner> owner;
  ASSERT_EQ(CreateComObject(&owner, &ownerAlive), S_OK);
  TraceCapture trace(0);

  COPCThreadScheduler scheduler(2, 0);
  size_t failures = 0;
  for (size_t succeed = 0;; ++succeed) {
    BOOL started;
    {
      ScopedAllocationFailure failure(succeed, 1);
      started = scheduler.Start();
    }
    if (started) break;
    ++failures;
    ASSERT_LT(failures, 100u);
  }
  EXPECT_GE(failures, 5u) << "engine, timer, event, semaphore, threads";
  EXPECT_EQ(trace.Count("COPCThreadScheduler::Start: cannot start the threads of the scheduler") +
                trace.Count("COPCThreadScheduler::Start: cannot create the objects of 2 pooled threads"),
            failures);

  const LONGLONG liveBefore = GetProcessCounter("SchedulerTask").Value();
  Probe probe;
  for (size_t succeed : {0u, 1u}) {
    DWORD handle = 77;
    {
      ScopedAllocationFailure failure(succeed, 1);
      EXPECT_FALSE(scheduler.Schedule(&Probe::Routine, &probe, kNow, 0, &handle, owner->GetUnknown()));
    }
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(RefCount(owner.Get()), 1u);
    EXPECT_EQ(GetProcessCounter("SchedulerTask").Value(), liveBefore);
    EXPECT_EQ(scheduler.GetScheduledCount(), 0);
  }
  ASSERT_TRUE(scheduler.Schedule(&Probe::Routine, &probe, kNow, 0, nullptr, owner->GetUnknown()));
  EXPECT_TRUE(WaitUntil([&] { return probe.runs == 1; }));
  EXPECT_EQ(probe.runs, 1);
}

// Reschedule moves the task's own queue entry: with every allocation failing it still moves a
// task, forward and back, and changes its period, without losing its place in the queue.
TEST_F(ThreadScheduler, RescheduleNeedsNoMemory) {
  Probe probe;
  DWORD handle = 0;
  ASSERT_TRUE(m_Scheduler.Schedule(&Probe::Routine, &probe, InMs(3'600'000), 0, &handle));
  {
    newfailure::ScopedNewFailure failure(0, SIZE_MAX);
    EXPECT_TRUE(m_Scheduler.Reschedule(handle, InMs(7'200'000), 0));
    EXPECT_TRUE(m_Scheduler.Reschedule(handle, kNow, 20));
  }
  EXPECT_TRUE(WaitUntil([&] { return probe.runs >= 3; })) << "the moved task runs, periodically";
  EXPECT_TRUE(m_Scheduler.Cancel(handle, TRUE));
  EXPECT_EQ(m_Scheduler.GetScheduledCount(), 0);
}

// A wall clock (one that can jump) that makes every operator new of a thread other than the
// test's own take part in the allocation-failure countdown once that thread has read it: the
// scheduler's timer and pooled threads read it while they work.
class FailingThreadsClock : public JumpingClock {
 public:
  FILETIME Now() const override {
    if (std::this_thread::get_id() != m_TestThread) newfailure::t_NewMayFail = true;
    return JumpingClock::Now();
  }

 private:
  const std::thread::id m_TestThread = std::this_thread::get_id();
};

// Allocations that fail on the scheduler's own threads neither end them (which would end the
// process) nor lose a task: a periodic task that comes due during its own run on the only pooled
// thread makes the timer thread wait for a free thread, run again after the run, and requeue at
// its next due time; a clock jump then shifts the queue. All of it while every allocation fails.
TEST(ThreadSchedulerInvariants, SchedulerThreadsNeedNoMemoryForQueuedTasks) {
  struct FailureOff {
    ~FailureOff() { SetAllocationFailure(0, 0); }
  } failureOff;
  FailingThreadsClock clock;
  COPCThreadScheduler scheduler(1, 0, clock);
  ASSERT_TRUE(scheduler.Start());

  // Allocation-free: a routine that counts its runs; the first one turns failures on and outlasts
  // several periods.
  struct Runs {
    std::atomic<int> count{0};
    static HRESULT Routine(void* context) {
      auto* runs = static_cast<Runs*>(context);
      if (runs->count == 0) {
        SetAllocationFailure(0, SIZE_MAX);
        std::this_thread::sleep_for(milliseconds(100));
      }
      ++runs->count;
      return S_OK;
    }
  } runs;
  DWORD handle = 0;
  ASSERT_TRUE(scheduler.Schedule(&Runs::Routine, &runs, kNow, 20, &handle));
  ASSERT_TRUE(WaitUntil([&] { return runs.count >= 5; }));
  EXPECT_TRUE(AllocationShouldFail()) << "failures were on throughout";

  clock.Jump(-3'600'000);
  const int beforeJump = runs.count;
  EXPECT_TRUE(WaitUntil([&] { return runs.count >= beforeJump + 3; })) << "runs on after the jump";
  EXPECT_EQ(scheduler.GetScheduledCount(), 1);
  SetAllocationFailure(0, 0);
  EXPECT_TRUE(scheduler.Cancel(handle, TRUE));
}

// A queued task keeps the time it had left when the wall clock jumps: a jump back does not stall
// the queue by the hour, a jump forward neither fires tasks early nor makes a periodic task catch
// up an hour of runs.
TEST(ThreadSchedulerClock, WallClockJumpKeepsTheTimeLeft) {
  TraceCapture trace(1);
  {
    SCOPED_TRACE("back an hour");
    JumpingClock clock;
    COPCThreadScheduler scheduler(2, 0, clock);
    ASSERT_TRUE(scheduler.Start());
    Probe probe;
    const auto start = steady_clock::now();
    ASSERT_TRUE(scheduler.Schedule(&Probe::Routine, &probe, InMs(300, clock), 0, nullptr));
    clock.Jump(-3'600'000);
    ASSERT_TRUE(WaitUntil([&] { return probe.runs == 1; }, std::chrono::seconds(60)));
    EXPECT_GE(MsSince(start), 299.0);
  }
  {
    SCOPED_TRACE("forward an hour");
    JumpingClock clock;
    Probe periodic, later;  // outlive the scheduler, which still runs `periodic` at the end
    COPCThreadScheduler scheduler(2, 0, clock);
    ASSERT_TRUE(scheduler.Start());
    ASSERT_TRUE(scheduler.Schedule(&Probe::Routine, &periodic, kNow, 50, nullptr));
    const auto start = steady_clock::now();
    ASSERT_TRUE(scheduler.Schedule(&Probe::Routine, &later, InMs(1'000, clock), 0, nullptr));
    ASSERT_TRUE(WaitUntil([&] { return periodic.runs >= 2; }));
    const int runsBefore = periodic.runs;
    const auto jumped = steady_clock::now();
    clock.Jump(3'600'000);
    ASSERT_TRUE(WaitUntil([&] { return periodic.runs >= runsBefore + 4; }));
    EXPECT_LE(periodic.runs - runsBefore, MsSince(jumped) / 50 + 2) << "caught up after the jump";
    ASSERT_TRUE(WaitUntil([&] { return later.runs == 1; }, std::chrono::seconds(60)));
    const auto times = later.Times();
    EXPECT_GE(Ms(times[0] - start), 999.0)
        << "fired early by the jump";
  }
  // One trace line per jump, with the hour as measured (give or take the reading of the clocks).
  std::vector<long long> jumps;
  for (const std::string& text : trace.Texts()) {
    long long ms = 0;
    size_t tasks = 0;
    if (std::sscanf(text.c_str(),
                    "COPCThreadScheduler: the wall clock jumped by %lld ms; %zu queued tasks keep",
                    &ms, &tasks) == 2) {
      jumps.push_back(ms);
    }
  }
  ASSERT_EQ(jumps.size(), 2u);
  EXPECT_NEAR(jumps[0], -3'600'000, 100);
  EXPECT_NEAR(jumps[1], 3'600'000, 100);
}

}  // namespace
