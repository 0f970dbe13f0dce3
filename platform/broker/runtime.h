// The broker's threads: one event-loop thread, the queue through which other threads hand it
// work, and the pool of worker threads that run incoming calls (rules in broker.h).
#pragma once

#include <kj/async-io.h>
#include <kj/function.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/com/hresult.h"

class CBrokerPeer;

// Worker threads. A task that arrives while no worker is idle gets a new thread (up to
// kMaxThreads; past that it waits in the queue); threads stay until the pool ends, so a burst
// of blocking calls costs their creation once.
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
  void Main();

  std::mutex m_Lock;  // guards the members below
  std::condition_variable m_Wake;
  std::deque<kj::Function<void()>> m_Queue;
  std::vector<std::thread> m_Threads;
  size_t m_Idle = 0;
  bool m_Stopping = false;
};

// The way into the loop thread from any thread. Shared with the proxies and links that reach the
// loop, which may outlive the runtime: once the loop has ended, Post refuses.
class CLoopQueue {
 public:
  // Runs `work` on the loop thread, in order of posting, and destroys it there. False when the
  // loop has ended; `work` is then destroyed on the calling thread, so it must not own a
  // capability (capabilities live in loop-owned slots; see CProxyManager).
  bool Post(kj::Function<void()> work);

 private:
  friend class CBrokerRuntime;
  std::mutex m_Lock;  // guards the members below
  std::vector<kj::Function<void()>> m_Work;
  // Armed by the idle loop; the first Post fulfils it and disarms it.
  const kj::CrossThreadPromiseFulfiller<void>* m_Wake = nullptr;
  bool m_StopRequested = false;
  bool m_Stopped = false;
};

// A thread that waits for the loop: the meeting point of one call handed to the loop thread.
// The loop works on the caller's data only under `lock` and only while !abandoned.
struct CLoopCall {
  std::mutex lock;
  std::condition_variable finished;
  bool done = false;       // under lock
  bool abandoned = false;  // under lock: the caller left (past its deadline)
  HRESULT hr = S_OK;       // under lock

  // With `lock` held: records the result once (later ones are ignored) and wakes the caller.
  void Finish(HRESULT result) {
    if (done) return;
    done = true;
    hr = result;
    finished.notify_all();
  }
};

using BrokerDeadline = std::chrono::steady_clock::time_point;
BrokerDeadline DeadlineAfter(DWORD milliseconds);  // INFINITE: time_point::max()

// Waits until the call finished or the deadline passed: its result, or RPC_E_TIMEOUT after
// marking the call abandoned (the loop then leaves the caller's data alone).
HRESULT WaitForLoopCall(CLoopCall& call, BrokerDeadline deadline);

// The HRESULT for an exception a call ended with (broker.h lists them).
HRESULT HResultFromException(const kj::Exception& exception);

class CBrokerRuntime : public kj::TaskSet::ErrorHandler {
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
  kj::Own<kj::CrossThreadPromiseFulfiller<void>> m_WakeOwner;
  std::unordered_map<CBrokerPeer*, kj::Own<CBrokerPeer>> m_Peers;
};
