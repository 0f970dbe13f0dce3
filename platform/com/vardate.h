// VT_DATE: a double counting days since 1899-12-30 00:00. The integer part is the day (counted
// towards zero for days before 1899-12-30) and the fraction, without its sign, the time of
// day: 1.25 is 1899-12-31 06:00 and −1.25 is 1899-12-29 06:00. Valid dates run from
// 0100-01-01 to 9999-12-31; FILETIME reaches back to 1601-01-01 only.
#pragma once

#include <string>

#include "platform/com/filetime.h"
#include "platform/com/olestr.h"
#include "platform/com/types.h"

// The limits of a DATE as a number: values strictly between them are dates.
constexpr DATE kDateLowerLimit = -657435.0;  // one day before 0100-01-01
constexpr DATE kDateUpperLimit = 2958466.0;  // one day after 9999-12-31

// A FILETIME (UTC) as a DATE. DISP_E_OVERFLOW after 9999-12-31; E_POINTER for null.
HRESULT FileTimeToVariantTime(const FILETIME& time, DATE* date);
// A DATE as a FILETIME, rounded to the nearest millisecond (a DATE of today resolves about
// half a microsecond, so finer digits are noise). DISP_E_OVERFLOW for a NaN, a value outside
// the DATE limits or a time before 1601-01-01; E_POINTER for null.
HRESULT VariantTimeToFileTime(DATE date, FILETIME* time);

// A DATE as text in the invariant locale, seconds rounded to the nearest: "MM/dd/yyyy" when
// the time is midnight, "HH:mm:ss" (24-hour) when the day is 1899-12-30, else
// "MM/dd/yyyy HH:mm:ss". E_INVALIDARG for a NaN or a value outside the DATE limits.
HRESULT DateToText(DATE date, std::string* text);

// Parses a date and/or time, with blanks around and between the parts:
//   date: M/D/Y or M-D-Y (month and day of one or two digits), or YYYY-MM-DD; a year of one or
//         two digits is 2000 + Y below 30 and 1900 + Y from 30, three or four digits are the
//         year itself (100..9999);
//   time: H:MM or H:MM:SS (24-hour), or the same with "AM"/"PM" (any case, blanks before it
//         allowed) and an hour of 1..12.
// Either part may come first; a time alone falls on 1899-12-30, a date alone at midnight.
// False for anything else, for dates that do not exist and for out-of-range fields.
bool TextToDate(WStringView text, DATE* date);
