// Process-wide named counters for the diagnostic branch of the address space ("SchedulerTask",
// "TagCacheUpdates", "CReadLock(Total)", ...). A counter lives for the whole process; the
// reference returned by GetProcessCounter stays valid, so hot paths look it up once:
//
//   static ProcessCounterRef s_Updates("TagCacheUpdates");
//   s_Updates.Increment();
//
// Counters sit on hot paths (every lock guard, every cache write), so an update touches only
// the calling thread's own slot: no cache line is shared between threads. Reading a value sums
// the slots of the live threads and what ended threads left behind.
#pragma once

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "platform/com/types.h"

namespace counters_detail {

constexpr size_t kSlotsPerChunk = 64;
constexpr size_t kMaxChunks = 64;  // room for 4096 counters

// One thread's slots, created on the thread's first update and folded into the counters'
// totals when the thread ends. Only the owning thread writes its slots.
struct ThreadSlots {
  ThreadSlots();
  ~ThreadSlots();
  std::atomic<LONGLONG>* chunks[kMaxChunks] = {};
};

// The calling thread's slots once it has made an update; null before and while it ends.
extern thread_local constinit ThreadSlots* t_Fast;

// SlotOf when the thread has no slots yet or the counter's chunk does not exist yet.
std::atomic<LONGLONG>* SlotOfSlow(size_t index);

// The calling thread's slot of counter `index`; null while the thread is ending. Inline: every
// lock guard and cache write updates counters.
inline std::atomic<LONGLONG>* SlotOf(size_t index) {
  if (ThreadSlots* slots = t_Fast) {
    if (std::atomic<LONGLONG>* chunk = slots->chunks[index / kSlotsPerChunk]) {
      return &chunk[index % kSlotsPerChunk];
    }
  }
  return SlotOfSlow(index);
}

}  // namespace counters_detail

class ProcessCounter {
 public:
  ProcessCounter(std::string name, size_t index) : m_Name(std::move(name)), m_Index(index) {}
  ProcessCounter(const ProcessCounter&) = delete;
  ProcessCounter& operator=(const ProcessCounter&) = delete;

  const std::string& Name() const { return m_Name; }
  void Add(LONGLONG delta) {
    if (std::atomic<LONGLONG>* slot = counters_detail::SlotOf(m_Index)) {
      slot->store(slot->load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
    } else {
      m_Retired.fetch_add(delta, std::memory_order_relaxed);
    }
  }
  void Increment() { Add(1); }
  void Decrement() { Add(-1); }
  void Set(LONGLONG value);
  LONGLONG Value() const;

 private:
  friend struct counters_detail::ThreadSlots;
  friend std::vector<std::pair<std::string, LONGLONG>> SnapshotProcessCounters();
  LONGLONG ValueLocked() const;  // with the counters' mutex held

  const std::string m_Name;
  const size_t m_Index;
  std::atomic<LONGLONG> m_Retired{0};  // left by ended and ending threads, and by Set
};

// The counter of that name, created at 0 on first use.
ProcessCounter& GetProcessCounter(const std::string& name);

// A counter looked up once (function-local statics keep hot paths free of the lookup).
class ProcessCounterRef {
 public:
  explicit ProcessCounterRef(const std::string& name) : m_Counter(GetProcessCounter(name)) {}
  ProcessCounter* operator->() const { return &m_Counter; }
  void Increment() const { m_Counter.Increment(); }
  void Decrement() const { m_Counter.Decrement(); }
  LONGLONG Value() const { return m_Counter.Value(); }

 private:
  ProcessCounter& m_Counter;
};

// Every counter that exists now, in order of creation, with its value.
std::vector<std::pair<std::string, LONGLONG>> SnapshotProcessCounters();
