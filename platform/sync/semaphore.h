// A counting semaphore: each wait takes one unit, Release gives units back, up to the maximum.
#pragma once

#include "platform/sync/sync_object.h"

class CSemaphore : public CSyncHandle {
 public:
  CSemaphore() = default;

  // Creates the semaphore with `initialCount` units; 0 <= initialCount <= maximumCount and
  // maximumCount > 0, else FALSE. FALSE too when it already exists or cannot be allocated.
  BOOL Create(LONG initialCount, LONG maximumCount);
  // Adds `count` (> 0) units; FALSE, with the count unchanged, when that would pass the maximum.
  // The count before the call goes to *previousCount when given.
  BOOL Release(LONG count = 1, LONG* previousCount = nullptr);
};
