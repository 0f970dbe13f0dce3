// The broker's hand-offs between threads: the wake-up signal, a caller waiting for the loop, the
// worker pool and the loop's queue. A lost wake-up shows as a wait that never ends, so every wait
// here has a generous bound and fails the test past it.
#include "platform/broker/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/broker/broker.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kBound = 60s;

// Counts events and lets a test wait for a number of them.
class Counter {
 public:
  void Add() {
    std::lock_guard lock(m_Lock);
    ++m_Count;
    m_Changed.notify_all();
  }
  bool WaitFor(size_t count) {
    std::unique_lock lock(m_Lock);
    return m_Changed.wait_for(lock, kBound, [&] { return m_Count >= count; });
  }
  size_t Count() {
    std::lock_guard lock(m_Lock);
    return m_Count;
  }

 private:
  std::mutex m_Lock;
  std::condition_variable m_Changed;
  size_t m_Count = 0;
};

TEST(BrokerWakeSignal, WaitsUntilRaisedOrTheDeadline) {
  CWakeSignal early;
  early.Raise();
  EXPECT_TRUE(early.Wait(Clock::now()));  // raised before the wait: no sleep at all

  CWakeSignal never;
  const auto start = Clock::now();
  EXPECT_FALSE(never.Wait(start + 50ms));
  EXPECT_GE(Clock::now() - start, 50ms);
  // A raise after the waiter gave up is kept for nobody and harms nothing.
  never.Raise();
  EXPECT_TRUE(never.Raised());

  // Raised from another thread while the waiter sleeps, many times over with re-arming: no
  // wake-up is lost.
  CWakeSignal ping, pong;
  std::thread other([&] {
    for (int i = 0; i < 2000; ++i) {
      if (!ping.Wait(Clock::now() + kBound)) return;
      ping.Rearm();
      pong.Raise();
    }
  });
  int answered = 0;
  for (; answered < 2000; ++answered) {
    ping.Raise();
    if (!pong.Wait(Clock::now() + kBound)) break;
    pong.Rearm();
  }
  other.join();
  EXPECT_EQ(answered, 2000);
}

TEST(BrokerLoopCall, ACallerGetsTheResultOrGivesUpAtItsDeadline) {
  auto call = std::make_shared<CLoopCall>();
  std::thread loop([call] {
    std::lock_guard lock(call->lock);
    call->Finish(E_ACCESSDENIED);
    call->Finish(S_OK);  // a later result is ignored
  });
  EXPECT_EQ(WaitForLoopCall(*call, DeadlineAfter(INFINITE)), E_ACCESSDENIED);
  loop.join();

  auto late = std::make_shared<CLoopCall>();
  EXPECT_EQ(WaitForLoopCall(*late, DeadlineAfter(20)), RPC_E_TIMEOUT);
  std::lock_guard lock(late->lock);
  EXPECT_TRUE(late->abandoned);  // the loop leaves the caller's data alone from now on
}

// More blocking tasks than idle workers: each gets a thread at once, none waits behind another.
TEST(BrokerWorkerPool, BlockingTasksRunSideBySide) {
  constexpr size_t kTasks = 40;
  std::mutex gate;
  std::condition_variable opened;
  bool open = false;
  Counter started, finished, again;
  {
    CWorkerPool pool;
    for (size_t i = 0; i < kTasks; ++i) {
      pool.Submit([&] {
        started.Add();
        std::unique_lock lock(gate);
        opened.wait(lock, [&] { return open; });
        lock.unlock();
        finished.Add();
      });
    }
    EXPECT_TRUE(started.WaitFor(kTasks));
    {
      std::lock_guard lock(gate);
      open = true;
    }
    opened.notify_all();
    EXPECT_TRUE(finished.WaitFor(kTasks));
    // The threads stay: a second round runs on them, each task exactly once.
    for (size_t i = 0; i < 1000; ++i) pool.Submit([&] { again.Add(); });
    EXPECT_TRUE(again.WaitFor(1000));
  }
  EXPECT_EQ(finished.Count(), kTasks);
}

// Several threads submitting at once, and tasks submitting tasks: every one runs exactly once,
// and the pool's end runs what is still queued.
TEST(BrokerWorkerPool, EveryTaskRunsOnceUnderConcurrentSubmission) {
  constexpr int kThreads = 4, kPerThread = 2000;
  std::atomic<int> ran{0};
  Counter done;
  {
    CWorkerPool pool;
    std::vector<std::thread> submitters;
    for (int t = 0; t < kThreads; ++t) {
      submitters.emplace_back([&] {
        for (int i = 0; i < kPerThread; ++i) {
          pool.Submit([&] {
            ran.fetch_add(1);
            pool.Submit([&] {
              ran.fetch_add(1);
              done.Add();
            });
          });
        }
      });
    }
    for (std::thread& submitter : submitters) submitter.join();
    EXPECT_TRUE(done.WaitFor(kThreads * kPerThread));
  }
  EXPECT_EQ(ran.load(), 2 * kThreads * kPerThread);
}

// The loop runs posted work in order of posting, whether it was busy or idle when it came (an
// idle loop is woken; one that runs takes the work on its next turn).
TEST(BrokerLoopQueue, PostedWorkRunsInOrderAndWakesAnIdleLoop) {
  CBrokerRuntime runtime;
  std::vector<int> order;  // loop thread only
  Counter ran;
  for (int round = 0; round < 50; ++round) {
    // A burst, then an idle loop.
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(runtime.Post([&, value = round * 20 + i] {
        EXPECT_TRUE(CBrokerRuntime::IsAnyLoopThread());
        order.push_back(value);
        ran.Add();
      }));
    }
    ASSERT_TRUE(ran.WaitFor(static_cast<size_t>(round + 1) * 20));
  }
  runtime.Stop();
  ASSERT_EQ(order.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(order[i], i);
  // Once the loop has ended, a post is refused.
  EXPECT_FALSE(runtime.Post([] {}));
}

}  // namespace
