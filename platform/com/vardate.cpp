/*
 * Converts DATE values to and from FILETIME ticks and invariant-locale text. All three paths meet
 * in a signed day count. DaysFromCivil and CivilFromDays map calendar dates to days since
 * 1970-01-01, and fixed day offsets move that count to the DATE zero or the FILETIME zero.
 * SplitDate and JoinDate translate between a day plus an unsigned time-of-day fraction and the
 * DATE encoding, whose integer part counts towards zero. TextToDate scans one part at a time:
 * ReadNumber reads the leading number, the character after it picks ParseDatePart or
 * ParseTimePart, and each of these advances the shared position only when it succeeds.
 */
#include "platform/com/vardate.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "platform/com/varnumber.h"

namespace {

constexpr int64_t kSecondsPerDay = 86'400;
constexpr int64_t kMillisecondsPerDay = 86'400'000;
// One tick is 100 ns, so a day is 86,400 × 10^7 ticks.
constexpr int64_t kTicksPerDay = 864'000'000'000;
// Days from 1601-01-01 (FILETIME zero) to 1899-12-30 (DATE zero).
constexpr int64_t kFileTimeDaysToDateZero = 109'205;
// Days from 1899-12-30 to 1970-01-01.
constexpr int64_t kDateZeroToUnixDays = 25'569;

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
  // Counts years from March 1, so that a leap day is the last day of its year; January and
  // February 2000 are treated as months of year 1999.
  year -= month <= 2;
  // Floor division for negative years: year -1 falls in era -1, not era 0.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<unsigned>(year - era * 400);
  // Day of the March-based year: March 1 is 0, and January 1 is (153 × 10 + 2) / 5 = 306.
  const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // An era of 400 years has 146,097 days, and the final offset moves day zero from 0000-03-01 to
  // 1970-01-01. For example, 1970-01-01 is year 1969 of era 4 with dayOfEra 135,080, and 4 ×
  // 146,097 + 135,080 − 719,468 = 0.
  return era * 146'097 + static_cast<int64_t>(dayOfEra) - 719'468;
}

void CivilFromDays(int64_t days, int64_t* year, unsigned* month, unsigned* day) {
  days += 719'468;
  const int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
  const auto dayOfEra = static_cast<unsigned>(days - era * 146'097);
  // Takes out one day per 4 years (1460 days), puts back one per century (36,524) and takes out
  // one per 400 years (146,096), so that the day of the era becomes a plain 365-day count before
  // the division.
  const unsigned yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36'524 - dayOfEra / 146'096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Month counted from March (0) to February (11); the next two steps map it back to 1..12 and
  // move January and February into the following year.
  const unsigned shiftedMonth = (5 * dayOfYear + 2) / 153;
  *day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
  *month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
  *year = static_cast<int64_t>(yearOfEra) + era * 400 + (*month <= 2);
}

// Expects month in 1..12 because it indexes the table unchecked; ParseDatePart tests the month
// before calling it.
unsigned DaysInMonth(int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Both bounds are exclusive, and a NaN fails both comparisons.
bool InDateLimits(DATE date) { return date > kDateLowerLimit && date < kDateUpperLimit; }

// The day (towards zero) and the time of day as a non-negative fraction.
void SplitDate(DATE date, int64_t* day, double* fraction) {
  // std::trunc rounds towards zero, so −1.25 splits into day −1 and fraction 0.25.
  const double whole = std::trunc(date);
  *day = static_cast<int64_t>(whole);
  *fraction = std::fabs(date - whole);
}

// A DATE from a day and a time of day in [0, 1).
DATE JoinDate(int64_t day, double fraction) {
  // A negative day has the fraction taken away from it: day −1 with 0.25 gives −1.25, which is
  // 1899-12-29 06:00.
  return day >= 0 ? static_cast<double>(day) + fraction : static_cast<double>(day) - fraction;
}

bool IsDigit(OLECHAR c) { return c >= '0' && c <= '9'; }

// Reads up to four digits at `pos`: false when there are none or more than four.
bool ReadNumber(WStringView text, size_t* pos, int* value, int* digitCount) {
  size_t i = *pos;
  int result = 0;
  while (i < text.size() && IsDigit(text[i])) {
    if (i - *pos == 4) return false;
    result = result * 10 + (text[i] - '0');
    ++i;
  }
  if (i == *pos) return false;
  *digitCount = static_cast<int>(i - *pos);
  *pos = i;
  *value = result;
  return true;
}

// The date part, starting at its first number (already read as `first`); the serial day.
bool ParseDatePart(WStringView text, size_t* pos, int first, int firstDigits, int64_t* serial) {
  // *pos sits on the separator after the first number, and the second separator must be the same
  // character, so "1/2-2020" fails. *pos moves only on success.
  size_t i = *pos;
  const OLECHAR separator = text[i];
  int second = 0, secondDigits = 0, third = 0, thirdDigits = 0;
  ++i;
  if (!ReadNumber(text, &i, &second, &secondDigits) || secondDigits > 2) return false;
  if (i >= text.size() || text[i] != separator) return false;
  ++i;
  if (!ReadNumber(text, &i, &third, &thirdDigits)) return false;

  int64_t year = 0;
  unsigned month = 0, day = 0;
  // A four-digit first number means year, month, day with either separator, as in "2024/05/06"; a
  // three-digit first number fails.
  if (firstDigits == 4) {  // year first
    if (thirdDigits > 2) return false;
    year = first;
    month = static_cast<unsigned>(second);
    day = static_cast<unsigned>(third);
  } else if (firstDigits <= 2) {
    month = static_cast<unsigned>(first);
    day = static_cast<unsigned>(second);
    // Two-digit years pivot at 30: "1/2/29" is 2029 and "1/2/30" is 1930. Three or four digits are
    // taken as written, and the range check below rejects years below 100.
    year = thirdDigits <= 2 ? (third < 30 ? 2000 + third : 1900 + third) : third;
  } else {
    return false;
  }
  // Month is tested before DaysInMonth, so the table never sees 0 or 13. Days that do not exist,
  // such as 2023-02-29, fail here.
  if (year < 100 || year > 9999 || month < 1 || month > 12 || day < 1 ||
      day > DaysInMonth(year, month)) {
    return false;
  }
  *serial = DaysFromCivil(year, month, day) + kDateZeroToUnixDays;
  *pos = i;
  return true;
}

// The time part, starting at its ':' after the hour; seconds since midnight.
bool ParseTimePart(WStringView text, size_t* pos, int hour, int hourDigits, int64_t* seconds) {
  size_t i = *pos + 1;
  int minute = 0, minuteDigits = 0, second = 0, secondDigits = 0;
  if (hourDigits > 2) return false;
  if (!ReadNumber(text, &i, &minute, &minuteDigits) || minuteDigits > 2) return false;
  if (i < text.size() && text[i] == ':') {
    ++i;
    if (!ReadNumber(text, &i, &second, &secondDigits) || secondDigits > 2) return false;
  }
  // An optional AM/PM designator, ending the text or followed by a blank.
  size_t j = i;
  while (j < text.size() && IsTextBlank(text[j])) ++j;
  bool twelveHour = false, afternoon = false;
  // The designator must be two letters that end the text or are followed by a blank. In "10:30
  // AMX" no designator is taken, and the caller then fails on the letters.
  if (j + 1 < text.size() && AsciiUpper(text[j + 1]) == 'M' &&
      (AsciiUpper(text[j]) == 'A' || AsciiUpper(text[j]) == 'P') &&
      (j + 2 == text.size() || IsTextBlank(text[j + 2]))) {
    twelveHour = true;
    afternoon = AsciiUpper(text[j]) == 'P';
    // Without a designator, i stays before the blanks, and the caller skips them.
    i = j + 2;
  }
  if (twelveHour) {
    if (hour < 1 || hour > 12) return false;
    // 12 AM becomes hour 0 and 12 PM stays 12; 1 PM becomes 1 + 12 = 13.
    hour = hour % 12 + (afternoon ? 12 : 0);
  } else if (hour > 23) {
    return false;
  }
  if (minute > 59 || second > 59) return false;
  *seconds = (static_cast<int64_t>(hour) * 60 + minute) * 60 + second;
  *pos = i;
  return true;
}

}  // namespace

HRESULT FileTimeToVariantTime(const FILETIME& time, DATE* date) {
  if (date == nullptr) return E_POINTER;
  // A FILETIME above 2^63 − 1 ticks turns negative in this cast.
  const auto ticks = static_cast<int64_t>(FileTimeToTicks(time));
  if (ticks < 0) return DISP_E_OVERFLOW;  // beyond any FILETIME a clock produces
  const int64_t sinceDateZero = ticks - kFileTimeDaysToDateZero * kTicksPerDay;
  int64_t day = sinceDateZero / kTicksPerDay;
  int64_t remainder = sinceDateZero % kTicksPerDay;
  // A quarter day before DATE zero gives day 0 with remainder −0.25 day, which becomes day −1 with
  // 0.75; JoinDate then yields −1.75, which is 1899-12-29 18:00.
  if (remainder < 0) {  // floor division: the day that contains the instant
    --day;
    remainder += kTicksPerDay;
  }
  const DATE result =
      JoinDate(day, static_cast<double>(remainder) / static_cast<double>(kTicksPerDay));
  if (!InDateLimits(result)) return DISP_E_OVERFLOW;
  *date = result;
  return S_OK;
}

HRESULT VariantTimeToFileTime(DATE date, FILETIME* time) {
  if (time == nullptr) return E_POINTER;
  if (!InDateLimits(date)) return DISP_E_OVERFLOW;  // NaN included
  int64_t day = 0;
  double fraction = 0.0;
  SplitDate(date, &day, &fraction);
  const auto milliseconds =
      static_cast<int64_t>(std::llround(fraction * static_cast<double>(kMillisecondsPerDay)));
  const int64_t ticks =
      (kFileTimeDaysToDateZero + day) * kTicksPerDay + milliseconds * static_cast<int64_t>(kFileTimeTicksPerMs);
  // Dates before 1601-01-01 give negative ticks.
  if (ticks < 0) return DISP_E_OVERFLOW;
  *time = TicksToFileTime(static_cast<ULONGLONG>(ticks));
  return S_OK;
}

HRESULT DateToText(DATE date, std::string* text) {
  if (!InDateLimits(date)) return E_INVALIDARG;
  int64_t day = 0;
  double fraction = 0.0;
  SplitDate(date, &day, &fraction);
  // A time such as 23:59:59.6 rounds to 86,400 seconds, which the next step handles.
  int64_t seconds = std::llround(fraction * static_cast<double>(kSecondsPerDay));
  if (seconds == kSecondsPerDay) {  // rounds up to the next midnight
    ++day;
    seconds = 0;
  }
  int64_t year = 0;
  unsigned month = 0, dayOfMonth = 0;
  // CivilFromDays counts from 1970-01-01, so the DATE day is shifted back by 25,569.
  CivilFromDays(day - kDateZeroToUnixDays, &year, &month, &dayOfMonth);

  char buffer[48];
  std::string result;
  // Day 0 is shown as a time only: 0.25 gives "06:00:00", 0.0 gives "00:00:00", and 1.25 gives
  // "12/31/1899 06:00:00".
  if (day != 0) {
    std::snprintf(buffer, sizeof(buffer), "%02u/%02u/%04lld", month, dayOfMonth,
                  static_cast<long long>(year));
    result = buffer;
  }
  if (day == 0 || seconds != 0) {
    std::snprintf(buffer, sizeof(buffer), "%02d:%02d:%02d", static_cast<int>(seconds / 3600),
                  static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
    if (!result.empty()) result += ' ';
    result += buffer;
  }
  *text = std::move(result);
  return S_OK;
}

bool TextToDate(WStringView text, DATE* date) {
  size_t i = 0;
  while (i < text.size() && IsTextBlank(text[i])) ++i;
  bool haveDate = false, haveTime = false;
  int64_t serial = 0, seconds = 0;
  while (i < text.size()) {
    int first = 0, firstDigits = 0;
    // Text starting with a non-digit fails, and so does a number that ends the text: "2024" alone
    // is not a date.
    if (!ReadNumber(text, &i, &first, &firstDigits) || i >= text.size()) return false;
    if (text[i] == ':') {
      if (haveTime || !ParseTimePart(text, &i, first, firstDigits, &seconds)) return false;
      haveTime = true;
    } else if (text[i] == '/' || text[i] == '-') {
      if (haveDate || !ParseDatePart(text, &i, first, firstDigits, &serial)) return false;
      haveDate = true;
    } else {
      return false;
    }
    // Parts end at a blank or at the end of the text.
    if (i < text.size() && !IsTextBlank(text[i])) return false;
    while (i < text.size() && IsTextBlank(text[i])) ++i;
  }
  // Empty or all-blank text reaches this point with neither part.
  if (!haveDate && !haveTime) return false;
  *date = JoinDate(serial, static_cast<double>(seconds) / static_cast<double>(kSecondsPerDay));
  return true;
}
