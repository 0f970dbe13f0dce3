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
  std::unique_lock<std::mutex> guard(m_Mutex);
  if (m_Writer == self) {
    ++m_WriteDepth;  // a read inside the thread's own write hold
    return;
  }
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
  std::unique_lock<std::mutex> guard(m_Mutex);
  if (m_Writer == self) {
    ZV_ASSERT(m_WriteDepth > 1);
    --m_WriteDepth;
    return;
  }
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
  std::unique_lock<std::mutex> guard(m_Mutex);
  if (m_Writer == self) {
    ++m_WriteDepth;
    return;
  }
  // Asking for the write side while holding the read side would wait for ourselves.
  ZV_ASSERT(ThreadReadDepth() == 0);
  ++m_WaitingWriters;
  m_Changed.wait(guard, [this] { return m_Writer == std::thread::id() && m_Readers == 0; });
  --m_WaitingWriters;
  m_Writer = self;
  m_WriteDepth = 1;
}

void COPCMemoryTreeLock::UnlockWrite() {
  std::unique_lock<std::mutex> guard(m_Mutex);
  ZV_ASSERT(m_Writer == std::this_thread::get_id() && m_WriteDepth > 0);
  if (m_Writer != std::this_thread::get_id()) return;
  if (--m_WriteDepth == 0) {
    m_Writer = std::thread::id();
    guard.unlock();
    m_Changed.notify_all();
  }
}

bool COPCMemoryTreeLock::IsWriteHeld() const {
  std::lock_guard<std::mutex> guard(m_Mutex);
  return m_Writer == std::this_thread::get_id();
}

bool COPCMemoryTreeLock::IsHeld() const {
  std::lock_guard<std::mutex> guard(m_Mutex);
  return m_Writer == std::this_thread::get_id() || ThreadReadDepth() > 0;
}

COPCMemoryTreeLock& MemoryTreeLock() {
  static COPCMemoryTreeLock lock;
  return lock;
}
