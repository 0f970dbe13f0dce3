// The task allocator: every array or string handed out to a caller is allocated here, and the
// caller frees it with CoTaskMemFree. Allocation failure can be injected so that the
// E_OUTOFMEMORY paths of the server are exercised by tests.
#pragma once

#include <cstddef>

#include "platform/com/olestr.h"
#include "platform/com/types.h"

void* CoTaskMemAlloc(size_t size);
void* CoTaskMemRealloc(void* block, size_t size);
void CoTaskMemFree(void* block);

// A zero-terminated copy of `text` in task memory, for strings handed out to a caller (null when
// memory runs out).
LPWSTR TaskMemString(WStringView text);

// Fault injection shared by every allocation of the platform layer (task memory, strings,
// arrays, objects): after `succeedFirst` more allocations succeed, the next `failCount` fail.
// A failCount of 0 switches injection off.
void SetAllocationFailure(size_t succeedFirst, size_t failCount);

// True when the allocation about to be made must fail. Each call counts as one allocation.
bool AllocationShouldFail();

// Switches injection on for its lifetime: the next `succeedFirst` allocations succeed and the
// following `failCount` fail; off again when it goes out of scope.
class ScopedAllocationFailure {
 public:
  ScopedAllocationFailure(size_t succeedFirst, size_t failCount) {
    SetAllocationFailure(succeedFirst, failCount);
  }
  ~ScopedAllocationFailure() { SetAllocationFailure(0, 0); }
  ScopedAllocationFailure(const ScopedAllocationFailure&) = delete;
  ScopedAllocationFailure& operator=(const ScopedAllocationFailure&) = delete;
};
