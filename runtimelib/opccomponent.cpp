#include "runtimelib/opccomponent.h"

#include <atomic>

namespace {
std::atomic<bool> g_OutOfMemoryRecorded{false};
}  // namespace

void RecordOutOfMemory() { g_OutOfMemoryRecorded.store(true, std::memory_order_relaxed); }

bool IsOutOfMemoryRecorded() { return g_OutOfMemoryRecorded.load(std::memory_order_relaxed); }

void ClearOutOfMemoryRecord() { g_OutOfMemoryRecorded.store(false, std::memory_order_relaxed); }
