/*
 * Checks conversions between FILETIME ticks (100-nanosecond units from 1601-01-01) and automation
 * DATE values (days from 1899-12-30, with the time of day as the fraction), and between DATE and
 * text. Each case goes through TicksToFileTime and FileTimeToVariantTime, then back through
 * VariantTimeToFileTime and FileTimeToTicks, and both ends are compared. The accepted range runs
 * from 1601-01-01 to the end of 9999-12-31 at millisecond resolution. Values outside that range,
 * NaN, infinity and null outputs must be refused with the listed HRESULTs.
 */
#include "platform/com/vardate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// 100-nanosecond ticks per day: 86,400 seconds × 10,000,000.
constexpr ULONGLONG kTicksPerDay = 864'000'000'000ULL;
// 1899-12-30 00:00 UTC as a FILETIME.
constexpr ULONGLONG kDateZeroTicks = 109'205 * kTicksPerDay;

}  // namespace

// Below zero, a DATE's fraction is still the time of day. So -1.25 is day -1 at 06:00, 0.75 days
// before day zero, which gives kDateZeroTicks minus 3/4 day. Likewise -1.75 is 18:00 of that day,
// 0.25 days before zero.
TEST(VariantTime, FileTimeAndDateAtKnownPoints) {
  struct Case {
    ULONGLONG ticks;
    DATE date;
  } cases[] = {
      {kDateZeroTicks, 0.0},
      {kDateZeroTicks + kTicksPerDay / 4 * 5, 1.25},            // 1899-12-31 06:00
      {kDateZeroTicks - kTicksPerDay / 4 * 3, -1.25},           // 1899-12-29 06:00
      {kDateZeroTicks - kTicksPerDay / 4, -1.75},               // 1899-12-29 18:00
      {0, -109'205.0},                                          // 1601-01-01
      {133'233'768'000'000'000ULL, 45'000.75},                  // 2023-03-15 18:00
      {kDateZeroTicks + 2'958'465 * kTicksPerDay, 2'958'465.0},  // 9999-12-31
  };
  // Each row of the table is checked in both directions. For example, 45,000.75 days × 864e9
  // ticks, plus the 94,353,120,000,000,000 ticks of day zero, gives 133,233,768,000,000,000.
  for (const auto& c : cases) {
    DATE date = 0;
    ASSERT_EQ(FileTimeToVariantTime(TicksToFileTime(c.ticks), &date), S_OK) << c.date;
    // Exact equality holds because every case lies on a whole number of quarter days, which a
    // double stores exactly.
    EXPECT_EQ(date, c.date);
    FILETIME time{};
    ASSERT_EQ(VariantTimeToFileTime(c.date, &time), S_OK) << c.date;
    EXPECT_EQ(FileTimeToTicks(time), c.ticks) << c.date;
  }
}

TEST(VariantTime, MillisecondsRoundTripAcrossTheWholeRange) {
  // Deterministic spread of instants from 1601 to 9999, at millisecond resolution.
  const ULONGLONG last = kDateZeroTicks + 2'958'466 * kTicksPerDay - 1;
  // A fixed seed and a 64-bit linear congruential step, wrapping modulo 2^64, give the same
  // instants on every run.
  ULONGLONG state = 0x9E3779B97F4A7C15ULL;
  for (int i = 0; i < 20000; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // Dropping the top bit and taking the remainder by last keeps ticks in [0, last), where last
    // is the end of 9999-12-31 less one tick. Dividing and then multiplying by 10,000 rounds down
    // to a whole millisecond.
    const ULONGLONG ticks = (state >> 1) % last / 10'000 * 10'000;
    DATE date = 0;
    ASSERT_EQ(FileTimeToVariantTime(TicksToFileTime(ticks), &date), S_OK) << ticks;
    FILETIME back{};
    ASSERT_EQ(VariantTimeToFileTime(date, &back), S_OK) << date;
    // ASSERT stops at the first bad instant rather than reporting thousands of them.
    ASSERT_EQ(FileTimeToTicks(back), ticks) << date;
  }
  // Finer digits round to the nearest millisecond.
  FILETIME back{};
  DATE date = 0;
  // 6,000 ticks is 0.6 ms past a whole millisecond, so the round trip gives 10,000 ticks (the next
  // millisecond), not the truncated 0.
  ASSERT_EQ(FileTimeToVariantTime(TicksToFileTime(133'233'768'000'006'000ULL), &date), S_OK);
  ASSERT_EQ(VariantTimeToFileTime(date, &back), S_OK);
  EXPECT_EQ(FileTimeToTicks(back), 133'233'768'000'010'000ULL);
}

TEST(VariantTime, OutOfRange) {
  DATE date = 0;
  FILETIME time{};
  // 10000-01-01 and a FILETIME beyond any clock.
  EXPECT_EQ(FileTimeToVariantTime(TicksToFileTime(kDateZeroTicks + 2'958'466 * kTicksPerDay),
                                  &date),
            DISP_E_OVERFLOW);
  EXPECT_EQ(FileTimeToVariantTime(TicksToFileTime(0x8000000000000000ULL), &date),
            DISP_E_OVERFLOW);
  // Day zero minus 109,206 days is one day before tick 0, the earliest FILETIME.
  EXPECT_EQ(VariantTimeToFileTime(-109'206.0, &time), DISP_E_OVERFLOW);  // 1600-12-31
  // 2,958,466 is the first day past 9999-12-31, the same bound the FileTime direction refuses
  // above.
  EXPECT_EQ(VariantTimeToFileTime(2'958'466.0, &time), DISP_E_OVERFLOW);
  EXPECT_EQ(VariantTimeToFileTime(std::numeric_limits<double>::quiet_NaN(), &time),
            DISP_E_OVERFLOW);
  EXPECT_EQ(VariantTimeToFileTime(std::numeric_limits<double>::infinity(), &time),
            DISP_E_OVERFLOW);
  EXPECT_EQ(FileTimeToVariantTime(FILETIME{}, nullptr), E_POINTER);
  EXPECT_EQ(VariantTimeToFileTime(0.0, nullptr), E_POINTER);
}

TEST(VariantTime, TextRoundTripsForWholeSeconds) {
  // Every day from 0100 to 9999 in steps, with a spread of times: the printed text parses back
  // to the same second.
  ULONGLONG state = 12345;
  // Steps of 997 days from day -657,434 to 9999-12-31 visit about 3,600 days spread over the whole
  // range.
  for (int day = -657'434; day <= 2'958'465; day += 997) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The high bits of the state pick a second of the day in [0, 86,400).
    const int seconds = static_cast<int>((state >> 33) % 86'400);
    // Below day zero the time is subtracted, because a negative DATE's fraction counts away from
    // zero: day -2 at 06:00 is -2.25.
    const DATE date = day >= 0 ? day + seconds / 86'400.0 : day - seconds / 86'400.0;
    std::string text;
    ASSERT_EQ(DateToText(date, &text), S_OK) << date;
    DATE parsed = 0;
    ASSERT_TRUE(TextToDate(Utf8ToWide(text), &parsed)) << text;
    // Text holds whole seconds, so the parsed value may differ from the double, but by less than
    // half a second.
    EXPECT_NEAR(parsed, date, 0.5 / 86'400) << text;
    std::string again;
    ASSERT_EQ(DateToText(parsed, &again), S_OK);
    // Printing the parsed value again must give identical text, so printing and parsing agree on
    // every visited day.
    EXPECT_EQ(again, text);
  }
}
