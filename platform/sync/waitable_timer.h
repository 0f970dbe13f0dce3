// A waitable timer: becomes signalled at an absolute due time, a UTC FILETIME; an auto-reset timer
// is reset by the wait that takes it, a manual-reset timer stays signalled until it is set again.
//
// Wall-clock changes: Set turns the due time into a deadline on the monotonic clock (the time
// left until the due time, read from the timer's wall clock at that moment). A later jump of the
// wall clock does not move the deadline: the timer fires when the time that was left has passed.
// Whoever keeps due times on the wall clock (the thread scheduler) notices the jump itself and
// sets the timer again.
#pragma once

#include "platform/com/filetime.h"
#include "platform/sync/sync_object.h"
#include "platform/sync/wall_clock.h"

class CWaitableTimer : public CSyncHandle {
 public:
  CWaitableTimer() = default;

  // Creates the timer, not set and not signalled, reading the wall clock `clock` (which must
  // outlive the timer). FALSE when it already exists or cannot be allocated.
  BOOL Create(BOOL manualReset, const CWallClock& clock = SystemWallClock());
  // Resets the timer to not signalled and arms it for `dueTime`; a due time that has passed
  // signals it at once.
  BOOL Set(const FILETIME& dueTime);
  // Disarms the timer; its signalled state does not change.
  BOOL Cancel();
};
