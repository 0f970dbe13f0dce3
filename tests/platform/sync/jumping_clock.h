// A wall clock that a test can step: the system clock moved by an offset that Jump changes.
// Waitable timers and the thread scheduler read due times through it.
#pragma once

#include <atomic>

#include "platform/sync/wall_clock.h"

class JumpingClock : public CWallClock {
 public:
  FILETIME Now() const override { return AddMilliseconds(FileTimeNow(), m_OffsetMs.load()); }
  void Jump(LONGLONG ms) { m_OffsetMs += ms; }

 private:
  std::atomic<LONGLONG> m_OffsetMs{0};
};
