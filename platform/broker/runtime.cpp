#include "platform/broker/runtime.h"

#include "platform/broker/broker.h"
#include "platform/broker/peer.h"
#include "platform/trace/trace.h"

namespace {

// The runtime whose loop runs on this thread.
thread_local const CBrokerRuntime* t_Loop = nullptr;

}  // namespace

// --- CWorkerPool ---

CWorkerPool::~CWorkerPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Stopping = true;
    threads.swap(m_Threads);
  }
  m_Wake.notify_all();
  for (std::thread& thread : threads) thread.join();
}

void CWorkerPool::Submit(kj::Function<void()> task) {
  std::unique_lock<std::mutex> lock(m_Lock);
  m_Queue.push_back(kj::mv(task));
  if (m_Queue.size() > m_Idle && m_Threads.size() < kMaxThreads && !m_Stopping) {
    m_Threads.emplace_back([this] { Main(); });
    return;
  }
  lock.unlock();
  m_Wake.notify_one();
}

void CWorkerPool::Main() {
  std::unique_lock<std::mutex> lock(m_Lock);
  for (;;) {
    while (m_Queue.empty() && !m_Stopping) {
      ++m_Idle;
      m_Wake.wait(lock);
      --m_Idle;
    }
    if (m_Queue.empty()) return;  // stopping, and nothing left to run
    {
      // Destroyed at the end of this block, on the worker, before the lock is taken again.
      kj::Function<void()> task = kj::mv(m_Queue.front());
      m_Queue.pop_front();
      lock.unlock();
      try {
        task();
      } catch (const std::exception& e) {
        ZV_TRACE(0, "Broker worker: a task failed: %s", e.what());
      } catch (const kj::Exception& e) {
        ZV_TRACE(0, "Broker worker: a task failed: %s", e.getDescription().cStr());
      }
    }
    lock.lock();
  }
}

// --- CLoopQueue ---

bool CLoopQueue::Post(kj::Function<void()> work) {
  std::lock_guard<std::mutex> lock(m_Lock);
  if (m_Stopped) return false;
  m_Work.push_back(kj::mv(work));
  if (m_Wake != nullptr) {
    std::exchange(m_Wake, nullptr)->fulfill();
  }
  return true;
}

// --- waiting for the loop ---

BrokerDeadline DeadlineAfter(DWORD milliseconds) {
  if (milliseconds == INFINITE) return BrokerDeadline::max();
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
}

HRESULT WaitForLoopCall(CLoopCall& call, BrokerDeadline deadline) {
  std::unique_lock<std::mutex> lock(call.lock);
  if (deadline == BrokerDeadline::max()) {
    call.finished.wait(lock, [&] { return call.done; });
  } else if (!call.finished.wait_until(lock, deadline, [&] { return call.done; })) {
    call.abandoned = true;
    return RPC_E_TIMEOUT;
  }
  return call.hr;
}

HRESULT HResultFromException(const kj::Exception& exception) {
  switch (exception.getType()) {
    case kj::Exception::Type::DISCONNECTED:
      return RPC_E_DISCONNECTED;
    case kj::Exception::Type::UNIMPLEMENTED:
      return E_NOTIMPL;
    default:
      return RPC_E_SERVERFAULT;
  }
}

// --- CBrokerRuntime ---

CBrokerRuntime::CBrokerRuntime() {
  std::mutex readyLock;
  std::condition_variable ready;
  bool started = false;
  m_Thread = std::thread([&] { Main(&readyLock, &ready, &started); });
  std::unique_lock<std::mutex> lock(readyLock);
  ready.wait(lock, [&] { return started; });
}

CBrokerRuntime::~CBrokerRuntime() { Stop(); }

void CBrokerRuntime::Stop() {
  {
    std::lock_guard<std::mutex> lock(m_Queue->m_Lock);
    m_Queue->m_StopRequested = true;
    if (m_Queue->m_Wake != nullptr) std::exchange(m_Queue->m_Wake, nullptr)->fulfill();
  }
  if (m_Thread.joinable()) m_Thread.join();
}

bool CBrokerRuntime::IsAnyLoopThread() { return t_Loop != nullptr; }

kj::LowLevelAsyncIoProvider& CBrokerRuntime::LowLevelIo() { return *m_Io->lowLevelProvider; }

kj::Timer& CBrokerRuntime::Timer() { return m_Io->provider->getTimer(); }

kj::TaskSet& CBrokerRuntime::Tasks() { return *m_Tasks; }

void CBrokerRuntime::Main(std::mutex* readyLock, std::condition_variable* ready, bool* started) {
  kj::AsyncIoContext io = kj::setupAsyncIo();
  auto tasks = kj::heap<kj::TaskSet>(*this);
  m_Io = &io;
  m_Tasks = tasks.get();
  t_Loop = this;
  {
    std::lock_guard<std::mutex> lock(*readyLock);
    *started = true;
    ready->notify_all();
  }

  Pump().wait(io.waitScope);

  // Teardown, still on the loop: the loop's own tasks first (a listener's accept loop), then
  // every peer, whose capabilities must go while the loop exists.
  tasks = nullptr;
  m_Tasks = nullptr;
  for (auto& entry : m_Peers) entry.first->SetCloseReason(E_ABORT);  // this side ends them
  auto peers = std::move(m_Peers);
  peers.clear();
  // Work posted meanwhile finds its peer closed; nothing can be posted after this drain.
  std::vector<kj::Function<void()>> last;
  {
    std::lock_guard<std::mutex> lock(m_Queue->m_Lock);
    m_Queue->m_Stopped = true;
    last.swap(m_Queue->m_Work);
  }
  for (auto& work : last) work();
  last.clear();
  m_WakeOwner = nullptr;
  io.waitScope.poll();
  t_Loop = nullptr;
  m_Io = nullptr;
}

kj::Promise<void> CBrokerRuntime::Pump() {
  std::vector<kj::Function<void()>> work;
  {
    std::lock_guard<std::mutex> lock(m_Queue->m_Lock);
    work.swap(m_Queue->m_Work);
    if (work.empty()) {
      if (m_Queue->m_StopRequested) return kj::READY_NOW;
      auto paf = kj::newPromiseAndCrossThreadFulfiller<void>();
      m_Queue->m_Wake = paf.fulfiller.get();
      m_WakeOwner = kj::mv(paf.fulfiller);
      return paf.promise.then([this] {
        m_WakeOwner = nullptr;  // disarmed by whoever fulfilled it
        return Pump();
      });
    }
  }
  for (auto& item : work) {
    try {
      item();
    } catch (const kj::Exception& e) {
      ZV_TRACE(0, "Broker loop: posted work failed: %s", e.getDescription().cStr());
    } catch (const std::exception& e) {
      ZV_TRACE(0, "Broker loop: posted work failed: %s", e.what());
    }
  }
  work.clear();
  // Let I/O in between batches.
  return kj::evalLater([this] { return Pump(); });
}

void CBrokerRuntime::taskFailed(kj::Exception&& exception) {
  ZV_TRACE(1, "Broker loop: a task failed: %s", exception.getDescription().cStr());
}

CBrokerPeer& CBrokerRuntime::AddPeer(kj::Own<CBrokerPeer> peer) {
  CBrokerPeer& added = *peer;
  m_Peers.emplace(peer.get(), kj::mv(peer));
  return added;
}

void CBrokerRuntime::ClosePeer(CBrokerPeer& peer, HRESULT reason) {
  // Closing twice, or while the loop ends (every peer goes then anyway), does nothing more.
  if (peer.m_Closing || m_Tasks == nullptr) return;
  peer.SetCloseReason(reason);
  peer.m_Closing = true;
  peer.m_Link->MarkClosed();  // no new work for it from now on
  CBrokerPeer* key = &peer;
  // Destroyed on a later turn: this may run inside one of the peer's own callbacks.
  m_Tasks->add(kj::evalLater([this, key] {
    auto found = m_Peers.find(key);
    if (found == m_Peers.end()) return;
    kj::Own<CBrokerPeer> doomed = kj::mv(found->second);
    m_Peers.erase(found);
  }));
}
