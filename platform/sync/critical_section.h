// A critical section: an exclusive lock that the owning thread may enter again (re-entrant).
// Engine state is guarded by these, taken through the scoped guards of lock_guards.h; the order
// in which the engine takes them is docs/engineering.md, "Lock order of the engine".
//
// Every tag, item and subscription holds several, and a cache write takes five of them, so the
// lock is a 16-byte futex word with an owner and a depth rather than a 40-byte recursive pthread
// mutex: an uncontended Enter/Leave is one atomic exchange each, a contended one sleeps in the
// kernel (std::atomic wait/notify).
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/trace/assert.h"

// An address unique to the calling thread while it lives; identifies a critical section's owner.
inline thread_local constinit char t_CriticalSectionOwnerToken = 0;

class CCriticalSection {
 public:
  CCriticalSection() = default;
  CCriticalSection(const CCriticalSection&) = delete;
  CCriticalSection& operator=(const CCriticalSection&) = delete;

  void Enter() {
    if (TryEnter()) return;
    EnterContended();
    m_Owner.store(Self(), std::memory_order_relaxed);
    m_Depth = 1;
  }

  // Only the owning thread may leave. A Leave from any other thread (an unbalanced unlock) is a
  // broken invariant and changes nothing: it must never free a lock that someone else holds.
  void Leave() {
    const uintptr_t owner = m_Owner.load(std::memory_order_relaxed);
    ZV_ASSERT(owner == Self());
    if (owner != Self()) return;
    if (--m_Depth != 0) return;
    m_Owner.store(0, std::memory_order_relaxed);
    if (m_State.exchange(kFree, std::memory_order_release) == kContended) m_State.notify_one();
  }

  bool TryEnter() {
    const uintptr_t self = Self();
    // Only this thread ever stores its own token, so a relaxed read that sees it is current.
    if (m_Owner.load(std::memory_order_relaxed) == self) {
      ++m_Depth;
      return true;
    }
    uint32_t expected = kFree;
    if (!m_State.compare_exchange_strong(expected, kLocked, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
      return false;
    }
    m_Owner.store(self, std::memory_order_relaxed);
    m_Depth = 1;
    return true;
  }

  // BasicLockable, so std::scoped_lock and condition_variable_any can take it.
  void lock() { Enter(); }
  void unlock() { Leave(); }
  bool try_lock() { return TryEnter(); }

 private:
  static constexpr uint32_t kFree = 0;
  static constexpr uint32_t kLocked = 1;     // held, nobody waits
  static constexpr uint32_t kContended = 2;  // held, and a thread may be asleep on it

  static uintptr_t Self() { return reinterpret_cast<uintptr_t>(&t_CriticalSectionOwnerToken); }

  void EnterContended() {
    // A short spin first: engine locks are held for a few hundred nanoseconds at most.
    for (int spin = 0; spin < 64; ++spin) {
      uint32_t expected = kFree;
      if (m_State.load(std::memory_order_relaxed) == kFree &&
          m_State.compare_exchange_weak(expected, kLocked, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
        return;
      }
    }
    // Marked contended, so the holder's Leave wakes a sleeper.
    while (m_State.exchange(kContended, std::memory_order_acquire) != kFree) {
      m_State.wait(kContended, std::memory_order_relaxed);
    }
  }

  std::atomic<uint32_t> m_State{kFree};
  uint32_t m_Depth = 0;  // written and read by the owner only
  std::atomic<uintptr_t> m_Owner{0};
};
