#include "platform/broker/runtime.h"

#include <linux/futex.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/broker/broker.h"
#include "platform/broker/peer.h"
#include "platform/trace/trace.h"

namespace {

// The runtime whose loop runs on this thread.
thread_local const CBrokerRuntime* t_Loop = nullptr;

}  // namespace

// --- CWakeSignal ---

namespace {

long Futex(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* timeout) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  return ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, timeout, nullptr, 0);
}

}  // namespace

void CWakeSignal::Raise() {
  if (m_State.exchange(kRaised, std::memory_order_acq_rel) == kSleeping) {
    (void)Futex(&m_State, FUTEX_WAKE_PRIVATE, 1, nullptr);
  }
}

bool CWakeSignal::Wait(std::chrono::steady_clock::time_point deadline) {
  uint32_t state = m_State.load(std::memory_order_acquire);
  while (state != kRaised) {
    if (state == kIdle &&
        !m_State.compare_exchange_weak(state, kSleeping, std::memory_order_acq_rel)) {
      continue;  // raised meanwhile (or a spurious failure): look again
    }
    timespec remaining{};
    const timespec* timeout = nullptr;
    if (deadline != std::chrono::steady_clock::time_point::max()) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        // Back from sleeping, unless raised meanwhile.
        uint32_t sleeping = kSleeping;
        if (m_State.compare_exchange_strong(sleeping, kIdle, std::memory_order_acq_rel)) {
          return false;
        }
        return sleeping == kRaised;
      }
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      remaining.tv_sec = static_cast<time_t>(ns / 1000000000);
      remaining.tv_nsec = static_cast<long>(ns % 1000000000);
      timeout = &remaining;
    }
    // The futex timeout is relative, on the monotonic clock, as steady_clock is.
    (void)Futex(&m_State, FUTEX_WAIT_PRIVATE, kSleeping, timeout);
    state = m_State.load(std::memory_order_acquire);
  }
  return true;
}

// --- CWorkerPool ---

CWorkerPool::~CWorkerPool() {
  std::vector<std::unique_ptr<Worker>> workers;
  {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Stopping = true;
    for (Worker* idle : m_Idle) idle->wake.Raise();
    m_Idle.clear();
    workers.swap(m_Workers);
  }
  for (auto& worker : workers) worker->thread.join();
}

void CWorkerPool::Submit(kj::Function<void()> task) {
  Worker* idle = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Queue.push_back(kj::mv(task));
    if (!m_Idle.empty()) {
      idle = m_Idle.back();
      m_Idle.pop_back();
    } else if (m_Workers.size() < kMaxThreads && !m_Stopping) {
      auto worker = std::make_unique<Worker>();
      Worker* self = worker.get();
      worker->thread = std::thread([this, self] { Main(self); });
      m_Workers.push_back(std::move(worker));
    }
  }
  // Outside the lock, which the woken worker takes first thing.
  if (idle != nullptr) idle->wake.Raise();
}

namespace {

// Runs a worker's task and destroys it, on the worker, before the pool's lock is taken again.
void RunTask(kj::Function<void()> task) {
  try {
    task();
  } catch (const std::exception& e) {
    ZV_TRACE(0, "Broker worker: a task failed: %s", e.what());
  } catch (const kj::Exception& e) {
    ZV_TRACE(0, "Broker worker: a task failed: %s", e.getDescription().cStr());
  }
}

}  // namespace

void CWorkerPool::Main(Worker* self) {
  std::unique_lock<std::mutex> lock(m_Lock);
  for (;;) {
    if (!m_Queue.empty()) {
      kj::Function<void()> task = kj::mv(m_Queue.front());
      m_Queue.pop_front();
      lock.unlock();
      RunTask(kj::mv(task));
      lock.lock();
    } else if (m_Stopping) {
      return;  // nothing left to run
    } else {
      self->wake.Rearm();
      m_Idle.push_back(self);
      lock.unlock();
      (void)self->wake.Wait(std::chrono::steady_clock::time_point::max());
      lock.lock();
    }
  }
}

// --- CLoopQueue ---

CLoopQueue::CLoopQueue() : m_WakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (m_WakeFd < 0) {
    ZV_TRACE(0, "Broker: eventfd failed: %s", std::strerror(errno));
    std::abort();  // the loop could never be woken
  }
}

CLoopQueue::~CLoopQueue() { ::close(m_WakeFd); }

bool CLoopQueue::Post(kj::Function<void()> work) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(m_Lock);
    if (m_Stopped) return false;
    m_Work.push_back(kj::mv(work));
    wake = std::exchange(m_Idle, false);
  }
  if (wake) Wake();
  return true;
}

void CLoopQueue::Wake() {
  const uint64_t one = 1;
  // Only EAGAIN can fail it (the counter at its maximum), and the loop wakes then anyway.
  (void)!::write(m_WakeFd, &one, sizeof one);
}

// --- waiting for the loop ---

BrokerDeadline DeadlineAfter(DWORD milliseconds) {
  if (milliseconds == INFINITE) return BrokerDeadline::max();
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
}

HRESULT WaitForLoopCall(CLoopCall& call, BrokerDeadline deadline) {
  // Recorded once, before the raise: readable without the lock the loop may still hold.
  if (call.finished.Wait(deadline)) return call.hr;
  std::lock_guard<std::mutex> lock(call.lock);
  if (call.done) return call.hr;  // finished just as the deadline passed
  call.abandoned = true;
  return RPC_E_TIMEOUT;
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
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(m_Queue->m_Lock);
    m_Queue->m_StopRequested = true;
    wake = std::exchange(m_Queue->m_Idle, false);
  }
  if (wake) m_Queue->Wake();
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
  m_WakeObserver = kj::heap<kj::UnixEventPort::FdObserver>(
      io.unixEventPort, m_Queue->m_WakeFd, kj::UnixEventPort::FdObserver::OBSERVE_READ);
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
  m_WakeObserver = nullptr;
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
      // The counter is empty here (drained at each wake-up), as an edge-triggered watch needs.
      m_Queue->m_Idle = true;
      return m_WakeObserver->whenBecomesReadable().then([this] {
        uint64_t count = 0;
        (void)!::read(m_Queue->m_WakeFd, &count, sizeof count);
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
