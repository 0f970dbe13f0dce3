// Numbers as text in the invariant locale, and the exact decimal arithmetic that VT_CY and
// VT_DECIMAL conversions need. Used by the VARIANT conversions (varconv.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/com/olestr.h"
#include "platform/com/variant.h"

using UInt128 = unsigned __int128;

// Blanks of the invariant locale's number and date texts.
constexpr bool IsTextBlank(char32_t c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}
constexpr OLECHAR AsciiUpper(OLECHAR c) {
  return c >= 'a' && c <= 'z' ? static_cast<OLECHAR>(c - ('a' - 'A')) : c;
}

// An exact decimal number: (−1)^negative × digits × 10^exponent. `digits` holds ASCII digits
// without leading or trailing zeros; zero is an empty `digits` and is never negative.
struct DecimalNumber {
  bool negative = false;
  std::string digits;
  int64_t exponent = 0;
};

// Parses a number as the invariant locale writes it: blanks (space, tab, CR, LF, VT, FF) before
// and after, one leading '+' or '-' (blanks may follow it), digits with ',' thousands
// separators after the first digit, an optional '.' and fraction digits, and an optional
// exponent 'e'/'E' with optional sign and at least one digit. At least one digit is needed
// before or after the point. False when the text is anything else.
bool ParseDecimalNumber(WStringView text, DecimalNumber* number);
bool ParseDecimalNumber(std::string_view text, DecimalNumber* number);

// |number| × 10^scale rounded half to even, in *magnitude. False when the result would reach
// 10^38 (overflow for every type that uses this).
bool ScaledMagnitude(const DecimalNumber& number, int scale, UInt128* magnitude);

// The double nearest to `number` (correctly rounded). False on overflow (beyond the largest
// double); a number too small for a double becomes zero.
bool DecimalNumberToDouble(const DecimalNumber& number, double* value);

// `value` rounded to `significantDigits` decimal digits. False for an infinity or a NaN.
bool DoubleToDecimalNumber(double value, int significantDigits, DecimalNumber* number);
// The shortest decimal that reads back as `value` (0.1 for the double nearest 0.1). False for
// an infinity or a NaN.
bool ShortestDecimalNumber(double value, DecimalNumber* number);
bool ShortestDecimalNumber(float value, DecimalNumber* number);

// `value` as text with at most `significantDigits` significant digits: fixed notation when the
// decimal exponent x satisfies −5 < x < significantDigits, otherwise "d.dddE+xx"; trailing
// zeros dropped; −0 as "0". Infinities are "1.#INF" and "-1.#INF", NaNs "1.#QNAN" and
// "-1.#QNAN" by their sign bit.
std::string FormatDouble(double value, int significantDigits);

// magnitude / 10^scale as text: "-" when negative and not zero, the integer digits, and the
// fraction digits without trailing zeros after a "." when any remain.
std::string FormatScaled(bool negative, UInt128 magnitude, int scale);

// The exact number magnitude / 10^scale, negative when asked (and not zero).
DecimalNumber NumberFromScaled(bool negative, UInt128 magnitude, int scale);

// The 96-bit unsigned integer of a DECIMAL.
UInt128 DecimalMantissa(const DECIMAL& value);
// Sets all fields of *value (wReserved included, so set a VARIANT's vt afterwards).
// `mantissa` must be below 2^96 and `scale` at most 28.
void SetDecimal(DECIMAL* value, bool negative, BYTE scale, UInt128 mantissa);
// Whether scale and sign are ones a DECIMAL may carry.
bool IsValidDecimal(const DECIMAL& value);
// The exact value of a valid DECIMAL.
DecimalNumber DecimalToNumber(const DECIMAL& value);
// The DECIMAL nearest to `number`: as many fraction digits (at most 28) as fit in 96 bits,
// rounded half to even. False when the integer part does not fit in 96 bits.
bool DecimalFromNumber(const DecimalNumber& number, DECIMAL* value);

constexpr UInt128 kDecimalMantissaLimit = static_cast<UInt128>(1) << 96;
