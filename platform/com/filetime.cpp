/*
 * Converts between the system clock and FILETIME by rescaling to 100-ns ticks and shifting by the
 * 1601-to-1970 offset.
 */
#include "platform/com/filetime.h"

FILETIME SystemClockToFileTime(std::chrono::system_clock::time_point tp) {
  auto ticks = std::chrono::duration_cast<std::chrono::duration<LONGLONG, std::ratio<1, 10'000'000>>>(
                   tp.time_since_epoch())
                   .count();
  // A time before 1970 gives negative ticks, but the unsigned wrap plus the offset still lands on
  // the right count; 1970-01-01 becomes kUnixEpochTicks.
  return TicksToFileTime(static_cast<ULONGLONG>(ticks) + kUnixEpochTicks);
}

std::chrono::system_clock::time_point FileTimeToSystemClock(const FILETIME& ft) {
  auto ticks = static_cast<LONGLONG>(FileTimeToTicks(ft) - kUnixEpochTicks);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::duration<LONGLONG, std::ratio<1, 10'000'000>>(ticks)));
}

FILETIME FileTimeNow() { return SystemClockToFileTime(std::chrono::system_clock::now()); }

HRESULT CoFileTimeNow(FILETIME* now) {
  if (now == nullptr) return E_INVALIDARG;
  *now = FileTimeNow();
  return S_OK;
}
