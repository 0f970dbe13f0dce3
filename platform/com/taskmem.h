// The task allocator: every array or string handed out to a caller is allocated here, and the
// caller frees it with CoTaskMemFree. Allocation failure can be injected so that the
// E_OUTOFMEMORY paths of the server are exercised by tests.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

#include "platform/com/hresult.h"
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

// True when the allocation about to be made must fail (an injected failure is recorded as an
// out-of-memory error, see below). Each call counts as one allocation.
bool AllocationShouldFail();

// Out-of-memory record of the process. Once an allocation failed (a task memory block, an object,
// an injected failure, or an operator new that found no memory: the process installs a new
// handler that records before std::bad_alloc is thrown), the process is in trouble even when the
// call that failed recovered, and the component's state reads FAILED from then on. An atomic
// flag: any thread, any lock.
void RecordOutOfMemory();
bool IsOutOfMemoryRecorded();
// Records `hr` when it is E_OUTOFMEMORY and hands it on, for results that come from elsewhere
// than the allocations above (a database engine out of memory, a factory of a subclass).
inline HRESULT NoteOutOfMemory(HRESULT hr) {
  if (hr == E_OUTOFMEMORY) RecordOutOfMemory();
  return hr;
}
// Forgets the record. Tests only: a test executable run whole would otherwise carry one test's
// injected failure into the state of the next; a real process keeps the record for its life.
void ClearOutOfMemoryRecordForTests();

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

// Runs `allocate`, whose allocations throw std::bad_alloc when memory runs out (a container
// insert, a string copy), and answers E_OUTOFMEMORY instead of letting the exception out of an
// HRESULT method; the failure is recorded either way. Counts as one allocation for the injection above, so that tests reach the
// E_OUTOFMEMORY path; `allocate` is then not run. Make its changes undoable, or let it only
// allocate (reserve, copy into a local) and commit afterwards.
template <class Allocate>
HRESULT TryAllocate(Allocate&& allocate) {
  if (AllocationShouldFail()) return E_OUTOFMEMORY;
  try {
    std::forward<Allocate>(allocate)();
  } catch (const std::bad_alloc&) {
    // Usually recorded by the new handler already; a bad_alloc thrown by other means is not.
    RecordOutOfMemory();
    return E_OUTOFMEMORY;
  }
  return S_OK;
}
