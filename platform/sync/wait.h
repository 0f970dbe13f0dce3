// Waiting for events, mutexes, semaphores and waitable timers, one or several at a time, and
// Sleep. Time-outs are measured on the monotonic clock, so a change of the wall clock neither
// shortens nor stretches a wait.
#pragma once

#include "platform/com/types.h"
#include "platform/sync/sync_object.h"

// Results of a wait. A wait for several objects returns WAIT_OBJECT_0 + i (or WAIT_ABANDONED_0 + i)
// with the index of the object that satisfied it.
constexpr DWORD WAIT_OBJECT_0 = 0x00000000;
constexpr DWORD WAIT_ABANDONED_0 = 0x00000080;
constexpr DWORD WAIT_ABANDONED = WAIT_ABANDONED_0;
constexpr DWORD WAIT_TIMEOUT = 0x00000102;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

// Waits until the object is signalled (and takes it: an auto-reset event or timer is reset, a
// semaphore's count drops by one, a mutex becomes owned by the caller) or `timeoutMs` passes
// (INFINITE: no limit; 0: look once). WAIT_FAILED for a null handle.
DWORD WaitForSingleObject(SyncHandle handle, DWORD timeoutMs);

// Waits for any one of `count` objects (the lowest index wins when several are signalled), or with
// `waitAll` for all of them at once: the objects are taken together, only when every one is
// signalled. WAIT_FAILED for 0 or more than MAXIMUM_WAIT_OBJECTS handles, a null handle, or a handle
// given twice to a wait for all.
DWORD WaitForMultipleObjects(DWORD count, const SyncHandle* handles, BOOL waitAll, DWORD timeoutMs);

// Suspends the calling thread for `ms` milliseconds; 0 gives up the rest of its time slice.
void Sleep(DWORD ms);
