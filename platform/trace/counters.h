// Process-wide named counters for the diagnostic branch of the address space ("SchedulerTask",
// "TagCacheUpdates", "CReadLock(Total)", ...). A counter lives for the whole process; the
// reference returned by ProcessCounter stays valid, so hot paths look it up once:
//
//   static ProcessCounterRef s_Updates("TagCacheUpdates");
//   s_Updates.Increment();
#pragma once

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "platform/com/types.h"

class ProcessCounter {
 public:
  explicit ProcessCounter(std::string name) : m_Name(std::move(name)) {}
  const std::string& Name() const { return m_Name; }
  void Increment() { m_Value.fetch_add(1, std::memory_order_relaxed); }
  void Decrement() { m_Value.fetch_sub(1, std::memory_order_relaxed); }
  void Add(LONGLONG delta) { m_Value.fetch_add(delta, std::memory_order_relaxed); }
  void Set(LONGLONG value) { m_Value.store(value, std::memory_order_relaxed); }
  LONGLONG Value() const { return m_Value.load(std::memory_order_relaxed); }

 private:
  const std::string m_Name;
  std::atomic<LONGLONG> m_Value{0};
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
