// The reader/writer lock of the memory address space: one per process, shared by every tree.
// Readers (getters, item ID resolution, browsing) run side by side; a writer (setters, adding
// and removing nodes) runs alone.
//
// The lock is re-entrant, because node classes are layered (a driver's getter takes the read
// side and calls the base getter, which takes it again):
//  - a thread holding the read side may take it again at once, even while a writer waits;
//  - a thread holding the write side may take either side again;
//  - a thread holding only the read side must not ask for the write side (it would wait for
//    itself): that is a broken invariant.
// Writers are preferred: a thread that does not hold the lock yet waits while a writer waits.
//
// Lock order: the tree lock is the innermost lock of the engine. Nothing that may take another
// engine lock (the scanner, a tag, a channel, a node's attach notification) is called while it
// is held; a driver's node getters may take their own leaf locks under it.
// Lock order of the engine: docs/engineering.md, "Lock order of the engine".
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/com/types.h"

class COPCMemoryTreeLock {
 public:
  COPCMemoryTreeLock() = default;
  COPCMemoryTreeLock(const COPCMemoryTreeLock&) = delete;
  COPCMemoryTreeLock& operator=(const COPCMemoryTreeLock&) = delete;

  void LockRead();
  void UnlockRead();
  void LockWrite();
  void UnlockWrite();

  // A count that changes twice for every outermost write hold: odd while a writer holds the lock,
  // even otherwise. A reader that saw the same even value before and after it read something from
  // the tree may keep what it read until the count moves.
  uint64_t Generation() const { return m_Generation.load(std::memory_order_acquire); }

  // Whether the calling thread holds the write side (for assertions).
  bool IsWriteHeld() const;
  // Whether the calling thread holds either side.
  bool IsHeld() const;

 private:
  // Read holds of the calling thread that count in m_Readers (0 while it holds the write side).
  int& ThreadReadDepth() const;

  mutable std::mutex m_Mutex;
  std::condition_variable m_Changed;
  // Guarded by m_Mutex.
  LONG m_Readers = 0;         // threads holding the read side
  LONG m_WaitingWriters = 0;  // threads waiting for the write side
  // The thread holding the write side, or none: changed under m_Mutex, read without it by a
  // thread asking whether it is the writer (only the writer itself can find its own ID there),
  // so that the writer's nested holds take no mutex.
  std::atomic<std::thread::id> m_Writer{};
  std::atomic<uint64_t> m_Generation{0};
  LONG m_WriteDepth = 0;  // the writer's holds, read holds taken under it included; the writer's
};

// The process-wide lock of the memory trees.
COPCMemoryTreeLock& MemoryTreeLock();

// Scoped holds of the tree lock (the process-wide one unless another is given).
class CTreeReadLock {
 public:
  explicit CTreeReadLock(COPCMemoryTreeLock& lock = MemoryTreeLock()) : m_Lock(lock) {
    m_Lock.LockRead();
  }
  ~CTreeReadLock() { m_Lock.UnlockRead(); }
  CTreeReadLock(const CTreeReadLock&) = delete;
  CTreeReadLock& operator=(const CTreeReadLock&) = delete;

 private:
  COPCMemoryTreeLock& m_Lock;
};

class CTreeWriteLock {
 public:
  explicit CTreeWriteLock(COPCMemoryTreeLock& lock = MemoryTreeLock()) : m_Lock(lock) {
    m_Lock.LockWrite();
  }
  ~CTreeWriteLock() { m_Lock.UnlockWrite(); }
  CTreeWriteLock(const CTreeWriteLock&) = delete;
  CTreeWriteLock& operator=(const CTreeWriteLock&) = delete;

 private:
  COPCMemoryTreeLock& m_Lock;
};
