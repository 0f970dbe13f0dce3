// Points in time: FILETIME counts 100-nanosecond intervals since 1601-01-01 UTC.
// A zero FILETIME means "never" (or "now" where a start time is asked for).
#pragma once

#include <chrono>
#include <compare>

#include "platform/com/hresult.h"
#include "platform/com/types.h"

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

constexpr ULONGLONG FileTimeToTicks(const FILETIME& ft) {
  return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
constexpr FILETIME TicksToFileTime(ULONGLONG ticks) {
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}
constexpr bool IsZero(const FILETIME& ft) { return FileTimeToTicks(ft) == 0; }

constexpr bool operator==(const FILETIME& a, const FILETIME& b) {
  return FileTimeToTicks(a) == FileTimeToTicks(b);
}
constexpr std::strong_ordering operator<=>(const FILETIME& a, const FILETIME& b) {
  return FileTimeToTicks(a) <=> FileTimeToTicks(b);
}

constexpr ULONGLONG kFileTimeTicksPerMs = 10'000;
constexpr ULONGLONG kFileTimeTicksPerSecond = 10'000'000;
// 100-ns ticks from 1601-01-01 to the Unix epoch 1970-01-01.
constexpr ULONGLONG kUnixEpochTicks = 116'444'736'000'000'000ULL;

// `ft` moved by a signed number of milliseconds.
constexpr FILETIME AddMilliseconds(const FILETIME& ft, LONGLONG ms) {
  return TicksToFileTime(FileTimeToTicks(ft) + static_cast<ULONGLONG>(ms) * kFileTimeTicksPerMs);
}

// Current UTC time from the real-time clock.
HRESULT CoFileTimeNow(FILETIME* now);
FILETIME FileTimeNow();

FILETIME SystemClockToFileTime(std::chrono::system_clock::time_point tp);
std::chrono::system_clock::time_point FileTimeToSystemClock(const FILETIME& ft);
