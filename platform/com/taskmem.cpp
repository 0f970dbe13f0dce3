#include "platform/com/taskmem.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// Injection state. `g_failRemaining` is 0 when injection is off: the hot path reads one atomic.
std::atomic<size_t> g_succeedRemaining{0};
std::atomic<size_t> g_failRemaining{0};

}  // namespace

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
    if (g_failRemaining.compare_exchange_weak(fail, fail - 1)) return true;
  }
  return false;
}

void* CoTaskMemAlloc(size_t size) {
  if (AllocationShouldFail()) return nullptr;
  // A zero-byte request still yields a distinct block, as callers free what they receive.
  return std::malloc(size == 0 ? 1 : size);
}

void* CoTaskMemRealloc(void* block, size_t size) {
  if (AllocationShouldFail()) return nullptr;
  return std::realloc(block, size == 0 ? 1 : size);
}

void CoTaskMemFree(void* block) { std::free(block); }

LPWSTR TaskMemString(WStringView text) {
  auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(OLECHAR)));
  if (copy == nullptr) return nullptr;
  if (!text.empty()) std::memcpy(copy, text.data(), text.size() * sizeof(OLECHAR));
  copy[text.size()] = 0;
  return copy;
}
