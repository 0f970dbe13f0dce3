#include "runtimelib/opcmemorylock.h"

#include <utility>
#include <vector>

#include "platform/trace/assert.h"

int& COPCMemoryTreeLock::ThreadReadDepth() const {
  // One entry per lock the thread has used; in practice only the process-wide lock.
  thread_local std::vector<std::pair<const COPCMemoryTreeLock*, int>> depths;
  for (auto& [lock, depth] : depths) {
    if (lock == this) return depth;
  }
  depths.emplace_back(this, 0);
  return depths.back().second;
}

void COPCMemoryTreeLock::LockRead() {
  const std::thread::id self = std::this_thread::get_id();
  if (m_Writer.load(std::memory_order_relaxed) == self) {
    ++m_WriteDepth;  // a read inside the thread's own write hold
    return;
  }
  std::unique_lock<std::mutex> guard(m_Mutex);
  int& depth = ThreadReadDepth();
  if (depth == 0) {
    // A new reader lets waiting writers go first; a re-entrant one must not wait for them.
    m_Changed.wait(guard, [this] {
      return m_Writer == std::thread::id() && m_WaitingWriters == 0;
    });
    ++m_Readers;
  }
  ++depth;
}

void COPCMemoryTreeLock::UnlockRead() {
  const std::thread::id self = std::this_thread::get_id();
  if (m_Writer.load(std::memory_order_relaxed) == self) {
    ZV_ASSERT(m_WriteDepth > 1);
    --m_WriteDepth;
    return;
  }
  std::unique_lock<std::mutex> guard(m_Mutex);
  int& depth = ThreadReadDepth();
  ZV_ASSERT(depth > 0);
  if (depth == 0) return;
  if (--depth == 0) {
    --m_Readers;
    if (m_Readers == 0) {
      guard.unlock();
      m_Changed.notify_all();
    }
  }
}

void COPCMemoryTreeLock::LockWrite() {
  const std::thread::id self = std::this_thread::get_id();
  if (m_Writer.load(std::memory_order_relaxed) == self) {
    ++m_WriteDepth;
    return;
  }
  std::unique_lock<std::mutex> guard(m_Mutex);
  // Asking for the write side while holding the read side would wait for ourselves.
  ZV_ASSERT(ThreadReadDepth() == 0);
  ++m_WaitingWriters;
  m_Changed.wait(guard, [this] { return m_Writer == std::thread::id() && m_Readers == 0; });
  --m_WaitingWriters;
  m_WriteDepth = 1;
  m_Writer.store(self, std::memory_order_relaxed);
  m_Generation.fetch_add(1, std::memory_order_seq_cst);  // before the writer changes anything
}

void COPCMemoryTreeLock::UnlockWrite() {
  const bool writer = m_Writer.load(std::memory_order_relaxed) == std::this_thread::get_id();
  ZV_ASSERT(writer && m_WriteDepth > 0);
  if (!writer) return;
  if (--m_WriteDepth > 0) return;
  m_Generation.fetch_add(1, std::memory_order_release);  // after everything the writer changed
  {
    std::lock_guard<std::mutex> guard(m_Mutex);
    m_Writer.store(std::thread::id(), std::memory_order_relaxed);
  }
  m_Changed.notify_all();
}

bool COPCMemoryTreeLock::IsWriteHeld() const {
  return m_Writer.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

bool COPCMemoryTreeLock::IsHeld() const {
  if (IsWriteHeld()) return true;
  std::lock_guard<std::mutex> guard(m_Mutex);
  return ThreadReadDepth() > 0;
}

COPCMemoryTreeLock& MemoryTreeLock() {
  static COPCMemoryTreeLock lock;
  return lock;
}
