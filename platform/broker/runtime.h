// The broker's threads: one event-loop thread, the queue through which other threads hand it
// work, and the pool of worker threads that run incoming calls (rules in broker.h).
#pragma once

#include <kj/async-io.h>
#include <kj/async-unix.h>
#include <kj/function.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/com/hresult.h"

class CBrokerPeer;

// A one-shot wake-up between two threads, on a futex: one thread waits until another raised
// it. Raising it costs a system call only when the waiter is asleep, and the waiter wakes
// without taking a lock, so neither side runs into a lock the other still holds.
class CWakeSignal {
 public:
  // Any thread, once per arming. Safe to call with locks held: it never blocks.
  void Raise();
  // The waiting thread: true once raised, false when the deadline passed first.
  bool Wait(std::chrono::steady_clock::time_point deadline);
  bool Raised() const { return m_State.load(std::memory_order_acquire) == kRaised; }
  // The waiting thread, after Wait answered true: ready for the next Raise.
  void Rearm() { m_State.store(kIdle, std::memory_order_relaxed); }

 private:
  static constexpr uint32_t kIdle = 0, kRaised = 1, kSleeping = 2;
  std::atomic<uint32_t> m_State{kIdle};
};

// Worker threads. Tasks are taken in order of submission (a connection's release of an object
// starts before a call it sent after it); each idle worker sleeps on a wake-up signal of its
// own, and a task wakes the one idle most recently (its stack and caches are warmest). While
// none is idle a task gets a new thread (up to kMaxThreads; past that it waits until a worker
// finishes). Threads stay until the pool ends, so a burst of blocking calls costs their
// creation once.
class CWorkerPool {
 public:
  static constexpr size_t kMaxThreads = 256;

  CWorkerPool() = default;
  ~CWorkerPool();  // runs what is queued, then joins every thread
  CWorkerPool(const CWorkerPool&) = delete;
  CWorkerPool& operator=(const CWorkerPool&) = delete;

  // Any thread. The task is run and then destroyed on a worker thread.
  void Submit(kj::Function<void()> task);

 private:
  struct Worker {
    CWakeSignal wake;  // raised when a task is queued for it or the pool stops
    std::thread thread;
  };
  void Main(Worker* self);

  std::mutex m_Lock;  // guards the members below
  std::deque<kj::Function<void()>> m_Queue;
  std::vector<std::unique_ptr<Worker>> m_Workers;
  std::vector<Worker*> m_Idle;  // waiting for a task, the most recent last
  bool m_Stopping = false;
};

// The way into the loop thread from any thread. Shared with the proxies and links that reach the
// loop, which may outlive the runtime: once the loop has ended, Post refuses.
class CLoopQueue {
 public:
  CLoopQueue();
  ~CLoopQueue();
  CLoopQueue(const CLoopQueue&) = delete;
  CLoopQueue& operator=(const CLoopQueue&) = delete;

  // Runs `work` on the loop thread, in order of posting, and destroys it there. False when the
  // loop has ended; `work` is then destroyed on the calling thread, so it must not own a
  // capability (capabilities live in loop-owned slots; see CProxyManager).
  bool Post(kj::Function<void()> work);

 private:
  friend class CBrokerRuntime;
  // Wakes the idle loop: an event counter the loop watches. Written outside m_Lock, so the loop
  // never wakes into the lock its waker still holds, and only by the post that finds the loop
  // idle, so posts while it runs cost no system call.
  void Wake();

  const int m_WakeFd;  // eventfd, non-blocking
  std::mutex m_Lock;   // guards the members below
  std::vector<kj::Function<void()>> m_Work;
  bool m_Idle = false;  // set by the idle loop; the first Post clears it and wakes the loop
  bool m_StopRequested = false;
  bool m_Stopped = false;
};

// A thread that waits for the loop: the meeting point of one call handed to the loop thread.
// The loop works on the caller's data only under `lock` and only while !abandoned; the caller
// sleeps on `finished` alone and takes `lock` only when it gives up, so the loop's wake-up
// never sends it straight into a lock the loop still holds.
struct CLoopCall {
  std::mutex lock;
  CWakeSignal finished;
  bool done = false;       // under lock
  bool abandoned = false;  // under lock: the caller left (past its deadline)
  HRESULT hr = S_OK;       // under lock; after `finished` was raised, read-only

  // With `lock` held: records the result once (later ones are ignored) and wakes the caller.
  void Finish(HRESULT result) {
    if (done) return;
    done = true;
    hr = result;
    finished.Raise();
  }
};

using BrokerDeadline = std::chrono::steady_clock::time_point;
BrokerDeadline DeadlineAfter(DWORD milliseconds);  // INFINITE: time_point::max()

// Waits until the call finished or the deadline passed: its result, or RPC_E_TIMEOUT after
// marking the call abandoned (the loop then leaves the caller's data alone).
HRESULT WaitForLoopCall(CLoopCall& call, BrokerDeadline deadline);

// The HRESULT for an exception a call ended with (broker.h lists them).
HRESULT HResultFromException(const kj::Exception& exception);

class CBrokerRuntime final : public kj::TaskSet::ErrorHandler {
 public:
  // Starts the loop thread; it is ready when the constructor returns.
  CBrokerRuntime();
  ~CBrokerRuntime();  // Stop()
  CBrokerRuntime(const CBrokerRuntime&) = delete;
  CBrokerRuntime& operator=(const CBrokerRuntime&) = delete;

  // Ends the loop: its tasks are cancelled, every peer is closed (broker.h), posts still queued
  // run, the loop thread is joined, and then the worker pool runs what is queued and ends.
  // Not from a thread of this runtime.
  void Stop();

  bool Post(kj::Function<void()> work) { return m_Queue->Post(kj::mv(work)); }
  const std::shared_ptr<CLoopQueue>& Queue() const { return m_Queue; }
  CWorkerPool& Workers() { return m_Workers; }

  // Whether the calling thread is the loop thread of any runtime.
  static bool IsAnyLoopThread();

  // Loop thread only.
  kj::LowLevelAsyncIoProvider& LowLevelIo();
  kj::Timer& Timer();
  kj::TaskSet& Tasks();
  // Takes a new peer into the loop's keeping.
  CBrokerPeer& AddPeer(kj::Own<CBrokerPeer> peer);
  // Closes a peer (broker.h): its link refuses work at once; the peer itself is destroyed on a
  // later turn, never inside its own callbacks.
  void ClosePeer(CBrokerPeer& peer, HRESULT reason);

 private:
  void Main(std::mutex* readyLock, std::condition_variable* ready, bool* started);
  kj::Promise<void> Pump();
  void taskFailed(kj::Exception&& exception) override;

  std::shared_ptr<CLoopQueue> m_Queue = std::make_shared<CLoopQueue>();
  CWorkerPool m_Workers;
  std::thread m_Thread;

  // Loop thread only.
  kj::AsyncIoContext* m_Io = nullptr;
  kj::TaskSet* m_Tasks = nullptr;
  kj::Own<kj::UnixEventPort::FdObserver> m_WakeObserver;  // of the queue's wake-up counter
  std::unordered_map<CBrokerPeer*, kj::Own<CBrokerPeer>> m_Peers;
};
