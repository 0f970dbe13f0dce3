// The wall clock that absolute due times (UTC FILETIMEs) are written in. Waitable timers and the
// thread scheduler read it through this class so that tests can make it jump.
#pragma once

#include "platform/com/filetime.h"

class CWallClock {
 public:
  virtual ~CWallClock() = default;
  // The current UTC time; by default the real-time clock of the system.
  virtual FILETIME Now() const { return FileTimeNow(); }
};

// The system's real-time clock.
const CWallClock& SystemWallClock();
