#include "platform/com/taskmem.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// Injection state. `g_failRemaining` is 0 when injection is off: the hot path reads one atomic.
std::atomic<size_t> g_succeedRemaining{0};
std::atomic<size_t> g_failRemaining{0};

std::atomic<bool> g_OutOfMemoryRecorded{false};

// Records every failed operator new of the process before it throws, so that the containers'
// failures caught deep in the engine count as well as the ones this layer reports. Installed
// once, before main, by the first user of this file.
[[noreturn]] void RecordingNewHandler() {
  RecordOutOfMemory();
  throw std::bad_alloc();
}
[[maybe_unused]] const bool g_NewHandlerInstalled = [] {
  std::set_new_handler(RecordingNewHandler);
  return true;
}();

}  // namespace

void RecordOutOfMemory() { g_OutOfMemoryRecorded.store(true, std::memory_order_relaxed); }

bool IsOutOfMemoryRecorded() { return g_OutOfMemoryRecorded.load(std::memory_order_relaxed); }

void ClearOutOfMemoryRecordForTests() {
  g_OutOfMemoryRecorded.store(false, std::memory_order_relaxed);
}

void SetAllocationFailure(size_t succeedFirst, size_t failCount) {
  g_succeedRemaining.store(succeedFirst);
  g_failRemaining.store(failCount);
}

bool AllocationShouldFail() {
  if (g_failRemaining.load(std::memory_order_relaxed) == 0) return false;
  size_t succeed = g_succeedRemaining.load();
  while (succeed > 0) {
    if (g_succeedRemaining.compare_exchange_weak(succeed, succeed - 1)) return false;
  }
  size_t fail = g_failRemaining.load();
  while (fail > 0) {
    if (g_failRemaining.compare_exchange_weak(fail, fail - 1)) {
      RecordOutOfMemory();
      return true;
    }
  }
  return false;
}

void* CoTaskMemAlloc(size_t size) {
  if (AllocationShouldFail()) return nullptr;
  // A zero-byte request still yields a distinct block, as callers free what they receive.
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) RecordOutOfMemory();
  return block;
}

void* CoTaskMemRealloc(void* block, size_t size) {
  if (AllocationShouldFail()) return nullptr;
  void* moved = std::realloc(block, size == 0 ? 1 : size);
  if (moved == nullptr) RecordOutOfMemory();
  return moved;
}

void CoTaskMemFree(void* block) { std::free(block); }

LPWSTR TaskMemString(WStringView text) {
  auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(OLECHAR)));
  if (copy == nullptr) return nullptr;
  if (!text.empty()) std::memcpy(copy, text.data(), text.size() * sizeof(OLECHAR));
  copy[text.size()] = 0;
  return copy;
}
