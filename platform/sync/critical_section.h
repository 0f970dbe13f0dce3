// A critical section: an exclusive lock that the owning thread may enter again (re-entrant).
// Engine state is guarded by these, taken through the scoped guards of lock_guards.h.
#pragma once

#include <mutex>

class CCriticalSection {
 public:
  CCriticalSection() = default;
  CCriticalSection(const CCriticalSection&) = delete;
  CCriticalSection& operator=(const CCriticalSection&) = delete;

  void Enter() { m_Mutex.lock(); }
  void Leave() { m_Mutex.unlock(); }
  bool TryEnter() { return m_Mutex.try_lock(); }

  // BasicLockable, so std::scoped_lock and condition_variable_any can take it.
  void lock() { Enter(); }
  void unlock() { Leave(); }
  bool try_lock() { return TryEnter(); }

 private:
  std::recursive_mutex m_Mutex;
};
