#include "platform/trace/counters.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <mutex>

namespace counters_detail {
namespace {

// Guards the counter list, the list of live threads' slots and the creation of slot chunks.
std::mutex& Mutex() {
  static std::mutex mutex;
  return mutex;
}
std::deque<ProcessCounter>& Counters() {  // a deque: elements never move
  static std::deque<ProcessCounter> counters;
  return counters;
}
std::vector<ThreadSlots*>& LiveThreads() {
  static std::vector<ThreadSlots*> threads;
  return threads;
}

// An update made while the thread is ending, after its slots are gone, goes to the counter's
// shared total.
thread_local bool t_Ended = false;

ThreadSlots* CurrentThreadSlots() {
  thread_local ThreadSlots slots;
  return &slots;
}

LONGLONG SumOfLiveSlots(size_t index) {  // with Mutex() held
  LONGLONG sum = 0;
  for (const ThreadSlots* slots : LiveThreads()) {
    if (const std::atomic<LONGLONG>* chunk = slots->chunks[index / kSlotsPerChunk]) {
      sum += chunk[index % kSlotsPerChunk].load(std::memory_order_relaxed);
    }
  }
  return sum;
}

}  // namespace

// A thread's slots are built on its first update; t_Fast is a plain pointer to them, so the update
// path skips the guarded access to a thread_local with a constructor.
thread_local constinit ThreadSlots* t_Fast = nullptr;

ThreadSlots::ThreadSlots() {
  std::lock_guard lock(Mutex());
  LiveThreads().push_back(this);
}

ThreadSlots::~ThreadSlots() {
  t_Fast = nullptr;
  t_Ended = true;
  std::lock_guard lock(Mutex());
  auto& live = LiveThreads();
  live.erase(std::find(live.begin(), live.end(), this));
  auto& counters = Counters();
  for (size_t c = 0; c < kMaxChunks; ++c) {
    if (chunks[c] == nullptr) continue;
    for (size_t i = 0; i < kSlotsPerChunk; ++i) {
      size_t index = c * kSlotsPerChunk + i;
      if (index < counters.size()) {
        counters[index].m_Retired.fetch_add(chunks[c][i].load(std::memory_order_relaxed),
                                            std::memory_order_relaxed);
      }
    }
    delete[] chunks[c];
  }
}

std::atomic<LONGLONG>* SlotOfSlow(size_t index) {
  ThreadSlots* slots = t_Fast;
  if (slots == nullptr) {
    if (t_Ended) return nullptr;
    slots = t_Fast = CurrentThreadSlots();
  }
  std::atomic<LONGLONG>*& chunk = slots->chunks[index / kSlotsPerChunk];
  if (chunk == nullptr) {
    // Readers look at the chunk pointers under the mutex; the owner publishes one under it.
    auto* fresh = new std::atomic<LONGLONG>[kSlotsPerChunk]();
    std::lock_guard lock(Mutex());
    chunk = fresh;
  }
  return &chunk[index % kSlotsPerChunk];
}

}  // namespace counters_detail

using namespace counters_detail;

LONGLONG ProcessCounter::ValueLocked() const {
  return m_Retired.load(std::memory_order_relaxed) + SumOfLiveSlots(m_Index);
}

LONGLONG ProcessCounter::Value() const {
  std::lock_guard lock(Mutex());
  return ValueLocked();
}

void ProcessCounter::Set(LONGLONG value) {
  std::lock_guard lock(Mutex());
  m_Retired.fetch_add(value - ValueLocked(), std::memory_order_relaxed);
}

ProcessCounter& GetProcessCounter(const std::string& name) {
  std::lock_guard lock(Mutex());
  auto& counters = Counters();
  for (auto& counter : counters) {
    if (counter.Name() == name) return counter;
  }
  if (counters.size() >= kSlotsPerChunk * kMaxChunks) {
    std::abort();  // a fixed, small set of names is ever created; more is a programming error
  }
  return counters.emplace_back(name, counters.size());
}

std::vector<std::pair<std::string, LONGLONG>> SnapshotProcessCounters() {
  std::lock_guard lock(Mutex());
  std::vector<std::pair<std::string, LONGLONG>> result;
  for (const auto& counter : Counters()) result.emplace_back(counter.Name(), counter.ValueLocked());
  return result;
}
