/*
 * Converts numbers between text, an exact decimal form and binary forms. ParseNumber turns text
 * into a DecimalNumber: a sign, a digit string without leading or trailing zeros and a
 * power-of-ten exponent, with zero held as no digits. ScaledMagnitude rounds that form to an
 * integer at a fixed scale, DecimalNumberToDouble reaches double through std::from_chars, and
 * DecimalFromNumber picks the largest DECIMAL scale whose mantissa fits. Doubles and floats come
 * back through std::to_chars and a reparse, and scaled integers and DECIMALs through
 * NumberFromScaled. FormatDouble and FormatScaled write text.
 */
#include "platform/com/varnumber.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace {

// Exponents beyond this saturate: any number that large or small over- or underflows anyway.
constexpr int64_t kExponentLimit = 1'000'000'000;
// Decimal digits that always fit in UInt128 (10^38 < 2^128).
constexpr size_t kMaxMagnitudeDigits = 38;

template <class Char>
bool IsDigit(Char c) {
  return c >= '0' && c <= '9';
}

template <class Char>
bool ParseNumber(std::basic_string_view<Char> text, DecimalNumber* number) {
  size_t i = 0;
  const size_t n = text.size();
  auto skipBlanks = [&] {
    while (i < n && IsTextBlank(static_cast<char32_t>(text[i]))) ++i;
  };

  skipBlanks();
  bool negative = false;
  // Blanks may follow the sign, so "- 5" reads as −5.
  if (i < n && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
    skipBlanks();
  }

  std::string digits;
  bool sawDigit = false;
  int64_t fractionDigits = 0;
  // Commas are skipped anywhere after the first integer digit: "1,2,3" reads as 123 and "1," as 1.
  // A leading comma stops the loop at once, so ",5" fails for lack of digits.
  for (; i < n; ++i) {
    if (IsDigit(text[i])) {
      digits.push_back(static_cast<char>(text[i]));
      sawDigit = true;
    } else if (text[i] != ',' || !sawDigit) {
      break;
    }
  }
  // Either side of the point may be empty: ".5" and "5." both parse, but "." alone does not.
  if (i < n && text[i] == '.') {
    for (++i; i < n && IsDigit(text[i]); ++i) {
      digits.push_back(static_cast<char>(text[i]));
      ++fractionDigits;
      sawDigit = true;
    }
  }
  if (!sawDigit) return false;

  int64_t exponent = 0;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negativeExponent = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
      negativeExponent = text[i] == '-';
      ++i;
    }
    if (i >= n || !IsDigit(text[i])) return false;
    for (; i < n && IsDigit(text[i]); ++i) {
      // Saturating keeps a very long exponent, such as "1e99999999999", from overflowing int64_t.
      exponent = std::min(exponent * 10 + (text[i] - '0'), kExponentLimit);
    }
    if (negativeExponent) exponent = -exponent;
  }
  skipBlanks();
  // Anything left after the trailing blanks fails the parse.
  if (i != n) return false;

  // Normalise: no leading zeros, no trailing zeros, zero without sign.
  const size_t first = digits.find_first_not_of('0');
  // All-zero digits give positive zero, whatever the sign.
  if (first == std::string::npos) {
    *number = DecimalNumber{};
    return true;
  }
  const size_t last = digits.find_last_not_of('0');
  // For "12.3400" the digits are "123400", with two trailing zeros and four fraction digits. The
  // exponent becomes 2 − 4 = −2 and the digits "1234".
  exponent += static_cast<int64_t>(digits.size() - 1 - last) - fractionDigits;
  number->negative = negative;
  number->digits = digits.substr(first, last - first + 1);
  number->exponent = std::clamp(exponent, -2 * kExponentLimit, 2 * kExponentLimit);
  return true;
}

UInt128 DigitsToMagnitude(std::string_view digits) {
  UInt128 value = 0;
  // Callers pass at most 38 digits, so the value fits.
  for (char c : digits) value = value * 10 + static_cast<unsigned>(c - '0');
  return value;
}

std::string MagnitudeToDigits(UInt128 value) {
  std::string digits;
  // The do-while writes "0" for zero.
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  std::reverse(digits.begin(), digits.end());
  return digits;
}

}  // namespace

bool ParseDecimalNumber(WStringView text, DecimalNumber* number) {
  return ParseNumber(text, number);
}

bool ParseDecimalNumber(std::string_view text, DecimalNumber* number) {
  return ParseNumber(text, number);
}

// Computes number × 10^scale rounded half to even. It returns false when the result would need
// more than 38 digits.
bool ScaledMagnitude(const DecimalNumber& number, int scale, UInt128* magnitude) {
  const auto count = static_cast<int64_t>(number.digits.size());
  if (count == 0) {
    *magnitude = 0;
    return true;
  }
  const int64_t shift = number.exponent + scale;
  if (shift >= 0) {
    // For example, digits "1234" with exponent −2 at scale 4 give shift 2, so the result is 1234 ×
    // 100 = 123,400.
    if (count + shift > static_cast<int64_t>(kMaxMagnitudeDigits)) return false;
    UInt128 value = DigitsToMagnitude(number.digits);
    for (int64_t i = 0; i < shift; ++i) value *= 10;
    *magnitude = value;
    return true;
  }
  const int64_t dropped = -shift;
  if (dropped > count) {  // below 0.1: rounds to zero
    *magnitude = 0;
    return true;
  }
  // When dropped equals count, kept is 0 and the first digit decides: digits "5" at shift −1 are
  // 0.5, which rounds to the even value 0, while "6" gives 1.
  const int64_t kept = count - dropped;
  if (kept > static_cast<int64_t>(kMaxMagnitudeDigits)) return false;
  UInt128 value = DigitsToMagnitude(std::string_view(number.digits).substr(0, kept));
  const char roundDigit = number.digits[kept];
  // Digits carry no trailing zeros, so any digit after the rounding digit is non-zero.
  const bool sticky = kept + 1 < count;
  // Half to even: 2.5 becomes 2 and 3.5 becomes 4, while 2.51 becomes 3 because a later digit
  // makes it more than half.
  if (roundDigit > '5' || (roundDigit == '5' && (sticky || (value & 1) != 0))) ++value;
  *magnitude = value;
  return true;
}

bool DecimalNumberToDouble(const DecimalNumber& number, double* value) {
  if (number.digits.empty()) {
    *value = 0.0;
    return true;
  }
  // The exact decimal is rebuilt as "digitsEexponent" text, so from_chars rounds it only once.
  std::string text = number.digits + "e" + std::to_string(number.exponent);
  double result = 0.0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), result);
  if (ec == std::errc::result_out_of_range) {
    // The position of the leading digit tells overflow from underflow.
    if (static_cast<int64_t>(number.digits.size()) + number.exponent > 0) return false;
    result = 0.0;
  } else if (ec != std::errc() || end != text.data() + text.size()) {
    return false;
  }
  *value = number.negative ? -result : result;
  return true;
}

bool DoubleToDecimalNumber(double value, int significantDigits, DecimalNumber* number) {
  if (!std::isfinite(value)) return false;
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value,
                                 std::chars_format::scientific, significantDigits - 1);
  if (ec != std::errc()) return false;
  return ParseDecimalNumber(std::string_view(buffer, end - buffer), number);
}

template <class Real>
bool ShortestNumber(Real value, DecimalNumber* number) {
  if (!std::isfinite(value)) return false;
  char buffer[64];
  // Without a precision, to_chars writes the shortest text that reads back as the same Real. So
  // 0.1f gives digit "1" with exponent −1, not the digits of its widening to double.
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::scientific);
  if (ec != std::errc()) return false;
  return ParseDecimalNumber(std::string_view(buffer, end - buffer), number);
}

bool ShortestDecimalNumber(double value, DecimalNumber* number) {
  return ShortestNumber(value, number);
}

bool ShortestDecimalNumber(float value, DecimalNumber* number) {
  return ShortestNumber(value, number);
}

std::string FormatDouble(double value, int significantDigits) {
  if (std::isinf(value)) return value < 0 ? "-1.#INF" : "1.#INF";
  if (std::isnan(value)) return std::signbit(value) ? "-1.#QNAN" : "1.#QNAN";
  // Both +0 and −0 print as "0".
  if (value == 0.0) return "0";
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value,
                                 std::chars_format::general, significantDigits);
  // A to_chars failure leaves the text empty.
  std::string text(buffer, ec == std::errc() ? end : buffer);
  // 1e+20 prints as "1E+20".
  std::replace(text.begin(), text.end(), 'e', 'E');
  return text;
}

std::string FormatScaled(bool negative, UInt128 magnitude, int scale) {
  std::string digits = MagnitudeToDigits(magnitude);
  // Zero-padding keeps at least one integer digit: magnitude 5 at scale 3 becomes "0005" and
  // prints as "0.005".
  if (digits.size() <= static_cast<size_t>(scale)) {
    digits.insert(0, static_cast<size_t>(scale) + 1 - digits.size(), '0');
  }
  // Zero never gets a minus sign.
  std::string text = (negative && magnitude != 0) ? "-" : "";
  const size_t integerDigits = digits.size() - static_cast<size_t>(scale);
  text.append(digits, 0, integerDigits);
  std::string fraction = digits.substr(integerDigits);
  // When every fraction digit is zero, find_last_not_of gives npos, and npos + 1 wraps to 0, so
  // the whole fraction is erased. For example, 1500 at scale 2 prints "15".
  fraction.erase(fraction.find_last_not_of('0') + 1);
  if (!fraction.empty()) text += "." + fraction;
  return text;
}

UInt128 DecimalMantissa(const DECIMAL& value) {
  // Hi32 holds bits 64..95, above the 64-bit Lo64.
  return (static_cast<UInt128>(value.Hi32) << 64) | value.Lo64;
}

void SetDecimal(DECIMAL* value, bool negative, BYTE scale, UInt128 mantissa) {
  // wReserved shares bytes with a VARIANT's vt, so vt is set after this. Mantissa bits above 96
  // are cut off by the casts, so callers keep the mantissa below kDecimalMantissaLimit.
  value->wReserved = 0;
  value->scale = scale;
  value->sign = negative ? DECIMAL_NEG : 0;
  value->Hi32 = static_cast<ULONG>(mantissa >> 64);
  value->Lo64 = static_cast<ULONGLONG>(mantissa);
}

bool IsValidDecimal(const DECIMAL& value) {
  return value.scale <= DECIMAL_MAX_SCALE && (value.sign & ~DECIMAL_NEG) == 0;
}

DecimalNumber NumberFromScaled(bool negative, UInt128 magnitude, int scale) {
  DecimalNumber number;
  if (magnitude == 0) return number;
  std::string digits = MagnitudeToDigits(magnitude);
  const size_t last = digits.find_last_not_of('0');
  number.negative = negative;
  // Trailing zeros move into the exponent: magnitude 1500 at scale 2 gives digits "15" and
  // exponent 2 − 2 = 0.
  number.exponent = static_cast<int64_t>(digits.size() - 1 - last) - scale;
  digits.erase(last + 1);
  number.digits = std::move(digits);
  return number;
}

DecimalNumber DecimalToNumber(const DECIMAL& value) {
  return NumberFromScaled((value.sign & DECIMAL_NEG) != 0, DecimalMantissa(value), value.scale);
}

bool DecimalFromNumber(const DecimalNumber& number, DECIMAL* value) {
  // Start with every fraction digit the number has (at most 28) and give up fraction digits
  // until the mantissa fits; each attempt rounds from the exact number, never twice.
  int scale = static_cast<int>(std::clamp<int64_t>(-number.exponent, 0, DECIMAL_MAX_SCALE));
  // For example, 1.5 starts at scale 1 with mantissa 15. 1e-40 starts at scale 28 and rounds to
  // zero, which is stored as positive zero with scale 0 rather than failing.
  for (;; --scale) {
    UInt128 mantissa = 0;
    if (ScaledMagnitude(number, scale, &mantissa) && mantissa < kDecimalMantissaLimit) {
      if (mantissa == 0) {
        SetDecimal(value, false, 0, 0);
      } else {
        SetDecimal(value, number.negative, static_cast<BYTE>(scale), mantissa);
      }
      return true;
    }
    // Failure means the value is too large even at scale 0.
    if (scale == 0) return false;
  }
}
