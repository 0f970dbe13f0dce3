// A mutex: owned by one thread at a time, which may wait for it again (each wait needs its own
// Release). When the owning thread ends without releasing it, the next wait that takes it returns
// WAIT_ABANDONED_0: the mutex is then owned by that waiter, but what it guarded may be inconsistent.
#pragma once

#include "platform/sync/sync_object.h"

class CMutex : public CSyncHandle {
 public:
  CMutex() = default;

  // Creates the mutex, owned by the calling thread when `initialOwner` is set. FALSE when it already
  // exists or cannot be allocated.
  BOOL Create(BOOL initialOwner);
  // Gives up one level of ownership; FALSE when the calling thread does not own the mutex.
  BOOL Release();
};
