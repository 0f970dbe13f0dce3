/*
 * Provides one process-wide system wall clock, built on first use.
 */
#include "platform/sync/wall_clock.h"

const CWallClock& SystemWallClock() {
  static const CWallClock clock;
  return clock;
}
