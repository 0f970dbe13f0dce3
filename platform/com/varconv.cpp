// VARIANT type conversion by the rules of OLE Automation, in the invariant locale.
//
// Pairs of types:
//   - a type to itself: a copy;
//   - VT_EMPTY from anything but VT_NULL and VT_ERROR (the value is dropped); VT_NULL from
//     anything but VT_ERROR;
//   - among VT_EMPTY (as zero, "" or FALSE), the integers, VT_R4, VT_R8, VT_CY, VT_DATE,
//     VT_BSTR, VT_BOOL and VT_DECIMAL: every pair, by value;
//   - VT_NULL to anything but VT_EMPTY/VT_NULL, VT_ERROR to or from anything else, and any
//     scalar to VT_VARIANT: DISP_E_TYPEMISMATCH;
//   - arrays to arrays element by element with the same bounds; an element converts by the
//     scalar rules, into VT_VARIANT elements by copy; a VT_VARIANT element converts by its own
//     type; the first failing element fails the whole conversion;
//   - VT_BSTR to and from VT_ARRAY | VT_UI1: the string's bytes; other array/scalar pairs:
//     DISP_E_TYPEMISMATCH.
//
// Values:
//   - reals (VT_R4, VT_R8, VT_DATE) to integers round half to even; NaN, infinities and
//     values outside the target's range are DISP_E_OVERFLOW;
//   - VT_CY, VT_DECIMAL and text to integers, VT_CY or VT_DECIMAL: exact, half to even;
//   - reals to VT_CY: the shortest decimal that reads back as the real, rounded half to even
//     at 4 decimals (0.00025 is 0.0002, 922337203685477.0 is exact);
//   - VT_R8 (and VT_DATE) to VT_DECIMAL takes 15 significant digits, VT_R4 7 (0.1 stays 0.1);
//   - VT_R8 to VT_R4: DISP_E_OVERFLOW beyond the largest float; smaller values round;
//   - to VT_DATE: values strictly between −657435 and 2958466 (0100-01-01 to 9999-12-31), else
//     DISP_E_OVERFLOW, a NaN included;
//   - VT_BOOL: any non-zero number is VARIANT_TRUE (−1); VARIANT_TRUE converts as −1, and to
//     unsigned integers as its bits (VT_UI1 255), as OLE does;
//   - text to numbers: varnumber.h's ParseDecimalNumber (text ends at its first NUL); to
//     VT_BOOL: "True"/"False" in any case, "#TRUE#"/"#FALSE#", or a number (non-zero is
//     true); to VT_DATE: vardate.h's TextToDate; else DISP_E_TYPEMISMATCH;
//   - to text: integers in decimal; VT_R8 with 15 and VT_R4 with 7 significant digits
//     (FormatDouble); VT_CY and VT_DECIMAL exactly, without trailing fraction zeros; VT_DATE by
//     DateToText; VT_BOOL as "-1"/"0", or "True"/"False" with VARIANT_ALPHABOOL or
//     VARIANT_LOCALBOOL; VT_EMPTY as "".
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/com/vardate.h"
#include "platform/com/variant.h"
#include "platform/com/varnumber.h"

namespace {

struct Options {
  bool alphaBool = false;  // VT_BOOL to text as words
  bool boolAsOne = false;  // VT_BOOL true to numbers as 1
};

Options OptionsFromFlags(USHORT flags) {
  Options options;
  options.alphaBool = (flags & (VARIANT_ALPHABOOL | VARIANT_LOCALBOOL)) != 0;
  return options;
}

bool IsIntegerType(VARTYPE vt) {
  switch (vt) {
    case VT_I1:
    case VT_I2:
    case VT_I4:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
      return true;
    default:
      return false;
  }
}

void IntegerRange(VARTYPE vt, int64_t* low, int64_t* high) {
  switch (vt) {
    case VT_I1:
      *low = INT8_MIN, *high = INT8_MAX;
      break;
    case VT_I2:
      *low = INT16_MIN, *high = INT16_MAX;
      break;
    case VT_UI1:
      *low = 0, *high = UINT8_MAX;
      break;
    case VT_UI2:
      *low = 0, *high = UINT16_MAX;
      break;
    case VT_UI4:
    case VT_UINT:
      *low = 0, *high = UINT32_MAX;
      break;
    default:  // VT_I4, VT_INT
      *low = INT32_MIN, *high = INT32_MAX;
      break;
  }
}

int64_t IntegerValue(const VARIANT& value) {
  switch (value.vt) {
    case VT_I1:
      return value.cVal;
    case VT_UI1:
      return value.bVal;
    case VT_I2:
      return value.iVal;
    case VT_UI2:
      return value.uiVal;
    case VT_UI4:
    case VT_UINT:
      return value.ulVal;
    default:  // VT_I4, VT_INT
      return value.lVal;
  }
}

// Stores the low bits of `value` as type `vt` (the caller has checked the range, or wants the
// bits, as for VT_BOOL).
void StoreInteger(VARTYPE vt, int64_t value, VARIANT* out) {
  switch (vt) {
    case VT_I1:
      out->cVal = static_cast<CHAR>(value);
      break;
    case VT_UI1:
      out->bVal = static_cast<BYTE>(value);
      break;
    case VT_I2:
      out->iVal = static_cast<SHORT>(value);
      break;
    case VT_UI2:
      out->uiVal = static_cast<USHORT>(value);
      break;
    case VT_UI4:
    case VT_UINT:
      out->ulVal = static_cast<ULONG>(value);
      break;
    default:  // VT_I4, VT_INT
      out->lVal = static_cast<LONG>(value);
      break;
  }
  out->vt = vt;
}

// A VT_BOOL as a number: −1 (its own value) or, when asked, 1 for true.
int64_t BoolNumber(VARIANT_BOOL value, const Options& options) {
  if (options.boolAsOne) return value != 0 ? 1 : 0;
  return value;
}

// The text of a VT_BSTR as the parsers see it: up to its first NUL.
WStringView TextOf(const VARIANT& value) {
  WStringView text = BStrView(value.bstrVal);
  return text.substr(0, text.find(u'\0'));
}

HRESULT ParseText(const VARIANT& value, DecimalNumber* number) {
  return ParseDecimalNumber(TextOf(value), number) ? S_OK : DISP_E_TYPEMISMATCH;
}

// A signed integer from a magnitude, if it fits in [low, high].
bool SignedInRange(bool negative, UInt128 magnitude, int64_t low, int64_t high, int64_t* value) {
  if (negative) {
    if (magnitude > static_cast<UInt128>(-(low + 1)) + 1) return false;
    *value = magnitude == 0 ? 0 : -static_cast<int64_t>(magnitude - 1) - 1;
  } else {
    if (magnitude > static_cast<UInt128>(high)) return false;
    *value = static_cast<int64_t>(magnitude);
  }
  return true;
}

// Round half to even of a double to a whole number that fits comfortably in an int64.
HRESULT RoundReal(double value, int64_t* rounded) {
  const double whole = std::nearbyint(value);  // default rounding mode: to nearest, ties even
  if (!(std::fabs(whole) <= 4.0e18)) return DISP_E_OVERFLOW;  // NaN too
  *rounded = static_cast<int64_t>(whole);
  return S_OK;
}

// |value|, INT64_MIN included.
UInt128 MagnitudeOf(int64_t value) {
  return value < 0 ? static_cast<UInt128>(-(value + 1)) + 1 : static_cast<UInt128>(value);
}

// The exact number of a VT_CY value.
DecimalNumber CurrencyNumber(const CY& value) {
  return NumberFromScaled(value.int64 < 0, MagnitudeOf(value.int64), 4);
}

HRESULT CheckDecimal(const DECIMAL& value) {
  return IsValidDecimal(value) ? S_OK : E_INVALIDARG;
}

HRESULT ToInteger(const VARIANT& src, VARTYPE vt, const Options& options, VARIANT* out) {
  int64_t low = 0, high = 0;
  IntegerRange(vt, &low, &high);
  int64_t value = 0;
  HRESULT hr = S_OK;
  switch (src.vt) {
    case VT_EMPTY:
      break;
    case VT_BOOL:  // its bits, without a range check, as OLE does
      StoreInteger(vt, BoolNumber(src.boolVal, options), out);
      return S_OK;
    case VT_R4:
      hr = RoundReal(src.fltVal, &value);
      break;
    case VT_R8:
      hr = RoundReal(src.dblVal, &value);
      break;
    case VT_DATE:
      hr = RoundReal(src.date, &value);
      break;
    case VT_CY: {
      const LONGLONG cy = src.cyVal.int64;
      value = cy / kCyScale;
      const LONGLONG remainder = cy % kCyScale;  // same sign as cy
      const LONGLONG half = kCyScale / 2;
      if (remainder > half || (remainder == half && (value & 1))) ++value;
      if (remainder < -half || (remainder == -half && (value & 1))) --value;
      break;
    }
    case VT_DECIMAL:
    case VT_BSTR: {
      DecimalNumber number;
      if (src.vt == VT_DECIMAL) {
        hr = CheckDecimal(src.decVal);
        if (FAILED(hr)) return hr;
        number = DecimalToNumber(src.decVal);
      } else {
        hr = ParseText(src, &number);
        if (FAILED(hr)) return hr;
      }
      UInt128 magnitude = 0;
      if (!ScaledMagnitude(number, 0, &magnitude) ||
          !SignedInRange(number.negative, magnitude, low, high, &value)) {
        return DISP_E_OVERFLOW;
      }
      break;
    }
    default:  // integers
      value = IntegerValue(src);
      break;
  }
  if (FAILED(hr)) return hr;
  if (value < low || value > high) return DISP_E_OVERFLOW;
  StoreInteger(vt, value, out);
  return S_OK;
}

HRESULT ToDouble(const VARIANT& src, const Options& options, double* out) {
  switch (src.vt) {
    case VT_EMPTY:
      *out = 0.0;
      return S_OK;
    case VT_BOOL:
      *out = static_cast<double>(BoolNumber(src.boolVal, options));
      return S_OK;
    case VT_R4:
      *out = src.fltVal;
      return S_OK;
    case VT_R8:
      *out = src.dblVal;
      return S_OK;
    case VT_DATE:
      *out = src.date;
      return S_OK;
    case VT_CY:
      DecimalNumberToDouble(CurrencyNumber(src.cyVal), out);  // always in range
      return S_OK;
    case VT_DECIMAL: {
      HRESULT hr = CheckDecimal(src.decVal);
      if (FAILED(hr)) return hr;
      DecimalNumberToDouble(DecimalToNumber(src.decVal), out);  // always in range
      return S_OK;
    }
    case VT_BSTR: {
      DecimalNumber number;
      HRESULT hr = ParseText(src, &number);
      if (FAILED(hr)) return hr;
      return DecimalNumberToDouble(number, out) ? S_OK : DISP_E_OVERFLOW;
    }
    default:  // integers
      *out = static_cast<double>(IntegerValue(src));
      return S_OK;
  }
}

HRESULT ToFloat(const VARIANT& src, const Options& options, VARIANT* out) {
  if (IsIntegerType(src.vt)) {  // one rounding, straight from the integer
    out->fltVal = static_cast<float>(IntegerValue(src));
    out->vt = VT_R4;
    return S_OK;
  }
  double value = 0.0;
  HRESULT hr = ToDouble(src, options, &value);
  if (FAILED(hr)) return hr;
  if (std::fabs(value) > std::numeric_limits<float>::max()) return DISP_E_OVERFLOW;
  out->fltVal = static_cast<float>(value);
  out->vt = VT_R4;
  return S_OK;
}

HRESULT ToDate(const VARIANT& src, const Options& options, VARIANT* out) {
  DATE value = 0.0;
  if (src.vt == VT_BSTR) {
    if (!TextToDate(TextOf(src), &value)) return DISP_E_TYPEMISMATCH;
  } else {
    // A date is not a number here: VT_BOOL true stays −1.
    Options plain = options;
    plain.boolAsOne = false;
    HRESULT hr = ToDouble(src, plain, &value);
    if (FAILED(hr)) return hr;
    if (!(value > kDateLowerLimit && value < kDateUpperLimit)) return DISP_E_OVERFLOW;
  }
  out->date = value;
  out->vt = VT_DATE;
  return S_OK;
}

// A VT_R8 or VT_DATE value.
double RealValue(const VARIANT& src) { return src.vt == VT_DATE ? src.date : src.dblVal; }

HRESULT ToCurrency(const VARIANT& src, const Options& options, VARIANT* out) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t value = 0;
  switch (src.vt) {
    case VT_EMPTY:
      break;
    case VT_BOOL:
      value = BoolNumber(src.boolVal, options) * kCyScale;
      break;
    case VT_R4:
    case VT_R8:
    case VT_DATE:
    case VT_DECIMAL:
    case VT_BSTR: {
      DecimalNumber number;
      if (src.vt == VT_R4 || src.vt == VT_R8 || src.vt == VT_DATE) {
        // The decimal the real stands for, so that 0.00025 is a tie and 922337203685477.0
        // stays whole; scaling in double arithmetic would get both wrong.
        const bool finite = src.vt == VT_R4 ? ShortestDecimalNumber(src.fltVal, &number)
                                            : ShortestDecimalNumber(RealValue(src), &number);
        if (!finite) return DISP_E_OVERFLOW;
      } else if (src.vt == VT_DECIMAL) {
        HRESULT hr = CheckDecimal(src.decVal);
        if (FAILED(hr)) return hr;
        number = DecimalToNumber(src.decVal);
      } else {
        HRESULT hr = ParseText(src, &number);
        if (FAILED(hr)) return hr;
      }
      UInt128 magnitude = 0;
      if (!ScaledMagnitude(number, 4, &magnitude) ||
          !SignedInRange(number.negative, magnitude, kMin, kMax, &value)) {
        return DISP_E_OVERFLOW;
      }
      break;
    }
    default:  // integers: at most 2^32 × 10^4, well inside the range
      value = IntegerValue(src) * kCyScale;
      break;
  }
  out->cyVal.int64 = value;
  out->vt = VT_CY;
  return S_OK;
}

HRESULT ToDecimal(const VARIANT& src, const Options& options, VARIANT* out) {
  DECIMAL value{};
  switch (src.vt) {
    case VT_EMPTY:
      SetDecimal(&value, false, 0, 0);
      break;
    case VT_BOOL: {
      const int64_t number = BoolNumber(src.boolVal, options);
      SetDecimal(&value, number < 0, 0, MagnitudeOf(number));
      break;
    }
    case VT_R4:
    case VT_R8:
    case VT_DATE: {
      const double real = src.vt == VT_R4 ? src.fltVal : RealValue(src);
      DecimalNumber number;
      if (!DoubleToDecimalNumber(real, src.vt == VT_R4 ? 7 : 15, &number) ||
          !DecimalFromNumber(number, &value)) {
        return DISP_E_OVERFLOW;
      }
      break;
    }
    case VT_CY:
      SetDecimal(&value, src.cyVal.int64 < 0, 4, MagnitudeOf(src.cyVal.int64));
      break;
    case VT_BSTR: {
      DecimalNumber number;
      HRESULT hr = ParseText(src, &number);
      if (FAILED(hr)) return hr;
      if (!DecimalFromNumber(number, &value)) return DISP_E_OVERFLOW;
      break;
    }
    default: {  // integers
      const int64_t number = IntegerValue(src);
      SetDecimal(&value, number < 0, 0, MagnitudeOf(number));
      break;
    }
  }
  out->decVal = value;
  out->vt = VT_DECIMAL;  // after decVal, which overlaps vt
  return S_OK;
}

bool EqualsIgnoringCase(WStringView text, std::u16string_view word) {
  if (text.size() != word.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (AsciiUpper(text[i]) != AsciiUpper(word[i])) return false;
  }
  return true;
}

HRESULT ToBool(const VARIANT& src, const Options& options, VARIANT* out) {
  bool value = false;
  switch (src.vt) {
    case VT_EMPTY:
      break;
    case VT_R4:
      value = src.fltVal != 0.0f;  // NaN is true
      break;
    case VT_R8:
      value = src.dblVal != 0.0;
      break;
    case VT_DATE:
      value = src.date != 0.0;
      break;
    case VT_CY:
      value = src.cyVal.int64 != 0;
      break;
    case VT_DECIMAL: {
      HRESULT hr = CheckDecimal(src.decVal);
      if (FAILED(hr)) return hr;
      value = DecimalMantissa(src.decVal) != 0;
      break;
    }
    case VT_BSTR: {
      const WStringView text = TextOf(src);
      if (EqualsIgnoringCase(text, u"True") || text == u"#TRUE#") {
        value = true;
      } else if (EqualsIgnoringCase(text, u"False") || text == u"#FALSE#") {
        value = false;
      } else {
        double number = 0.0;
        HRESULT hr = ToDouble(src, options, &number);
        if (FAILED(hr)) return hr;
        value = number != 0.0;
      }
      break;
    }
    default:  // integers
      value = IntegerValue(src) != 0;
      break;
  }
  out->boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
  out->vt = VT_BOOL;
  return S_OK;
}

HRESULT StoreText(const std::string& text, VARIANT* out) {
  BSTR result = SysAllocStringLen(nullptr, static_cast<UINT>(text.size()));
  if (result == nullptr) return E_OUTOFMEMORY;
  for (size_t i = 0; i < text.size(); ++i) result[i] = static_cast<unsigned char>(text[i]);
  out->bstrVal = result;
  out->vt = VT_BSTR;
  return S_OK;
}

HRESULT ToText(const VARIANT& src, const Options& options, VARIANT* out) {
  std::string text;
  switch (src.vt) {
    case VT_EMPTY:
      break;
    case VT_BOOL:
      if (options.alphaBool) {
        text = src.boolVal != 0 ? "True" : "False";
      } else {
        text = std::to_string(src.boolVal);
      }
      break;
    case VT_R4:
      text = FormatDouble(src.fltVal, 7);
      break;
    case VT_R8:
      text = FormatDouble(src.dblVal, 15);
      break;
    case VT_DATE: {
      HRESULT hr = DateToText(src.date, &text);
      if (FAILED(hr)) return hr;
      break;
    }
    case VT_CY:
      text = FormatScaled(src.cyVal.int64 < 0, MagnitudeOf(src.cyVal.int64), 4);
      break;
    case VT_DECIMAL: {
      HRESULT hr = CheckDecimal(src.decVal);
      if (FAILED(hr)) return hr;
      text = FormatScaled((src.decVal.sign & DECIMAL_NEG) != 0, DecimalMantissa(src.decVal),
                          src.decVal.scale);
      break;
    }
    default:  // integers
      text = std::to_string(IntegerValue(src));
      break;
  }
  return StoreText(text, out);
}

// Whether scalar type `from` converts to `to` (both valid, different; `to` may be VT_VARIANT).
HRESULT ScalarPair(VARTYPE from, VARTYPE to) {
  if (to == VT_VARIANT || to == VT_ERROR || from == VT_ERROR) return DISP_E_TYPEMISMATCH;
  if (to == VT_NULL) return S_OK;
  if (from == VT_NULL) return DISP_E_TYPEMISMATCH;
  return S_OK;
}

// Converts a valid scalar `src` to scalar type `vt` into *out, which owns nothing yet; the pair
// has been checked. On failure *out owns nothing.
HRESULT CoerceScalar(const VARIANT& src, VARTYPE vt, const Options& options, VARIANT* out) {
  if (src.vt == vt) return VariantCopy(out, &src);
  switch (vt) {
    case VT_EMPTY:
      return S_OK;
    case VT_NULL:
      out->vt = VT_NULL;
      return S_OK;
    case VT_R4:
      return ToFloat(src, options, out);
    case VT_R8: {
      HRESULT hr = ToDouble(src, options, &out->dblVal);
      if (SUCCEEDED(hr)) out->vt = VT_R8;
      return hr;
    }
    case VT_DATE:
      return ToDate(src, options, out);
    case VT_CY:
      return ToCurrency(src, options, out);
    case VT_DECIMAL:
      return ToDecimal(src, options, out);
    case VT_BOOL:
      return ToBool(src, options, out);
    case VT_BSTR:
      return ToText(src, options, out);
    default:  // integers
      return ToInteger(src, vt, options, out);
  }
}

// Converts one borrowed element into array slot `slot` of element type `vt` (a zero slot).
HRESULT ConvertElement(const VARIANT& element, VARTYPE vt, ULONG size, const Options& options,
                       void* slot) {
  if (vt == VT_VARIANT) return VariantCopy(static_cast<VARIANT*>(slot), &element);
  HRESULT hr = VariantCanChangeType(element.vt, vt);
  if (FAILED(hr)) return hr;
  VARIANT converted;
  VariantInit(&converted);
  hr = CoerceScalar(element, vt, options, &converted);
  if (FAILED(hr)) return hr;
  // The slot takes over what `converted` owns (a BSTR pointer at most).
  if (vt == VT_DECIMAL) {
    std::memcpy(slot, &converted.decVal, sizeof(DECIMAL));
  } else {
    std::memcpy(slot, &converted.dblVal, size);
  }
  return S_OK;
}

HRESULT CoerceArray(const VARIANT& src, VARTYPE vt, const Options& options, VARIANT* out) {
  SAFEARRAY* from = src.parray;
  const auto elementFrom = static_cast<VARTYPE>(src.vt & ~VT_ARRAY);
  const auto elementTo = static_cast<VARTYPE>(vt & ~VT_ARRAY);
  if (from == nullptr) {  // no array converts to no array
    out->parray = nullptr;
    out->vt = vt;
    return S_OK;
  }
  VARTYPE actual = VT_EMPTY;
  (void)SafeArrayGetVartype(from, &actual);
  if (actual != elementFrom || from->cDims != 1) return DISP_E_BADVARTYPE;

  SAFEARRAY* to = SafeArrayCreate(elementTo, 1, from->rgsabound);
  if (to == nullptr) return E_OUTOFMEMORY;
  char* slots = static_cast<char*>(to->pvData);
  for (ULONG i = 0; i < from->rgsabound[0].cElements; ++i) {
    HRESULT hr = ConvertElement(BorrowArrayElement(from, i), elementTo, to->cbElements, options,
                                slots + static_cast<size_t>(i) * to->cbElements);
    if (FAILED(hr)) {
      (void)SafeArrayDestroy(to);  // frees the elements converted so far
      return hr;
    }
  }
  out->parray = to;
  out->vt = vt;
  return S_OK;
}

// VT_BSTR ↔ VT_ARRAY | VT_UI1: the bytes of the string.
HRESULT TextToBytes(const VARIANT& src, VARIANT* out) {
  const UINT bytes = SysStringByteLen(src.bstrVal);
  SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, bytes);
  if (array == nullptr) return E_OUTOFMEMORY;
  if (bytes > 0) std::memcpy(array->pvData, src.bstrVal, bytes);
  out->parray = array;
  out->vt = VT_ARRAY | VT_UI1;
  return S_OK;
}

HRESULT BytesToText(const VARIANT& src, VARIANT* out) {
  SAFEARRAY* array = src.parray;
  const UINT bytes = array == nullptr ? 0 : array->rgsabound[0].cElements;
  BSTR text = SysAllocStringByteLen(
      array == nullptr ? nullptr : static_cast<const char*>(array->pvData), bytes);
  if (text == nullptr) return E_OUTOFMEMORY;
  out->bstrVal = text;
  out->vt = VT_BSTR;
  return S_OK;
}

HRESULT ChangeType(VARIANT* dest, const VARIANT* src, const Options& options, VARTYPE vt) {
  if (dest == nullptr || src == nullptr) return E_INVALIDARG;
  HRESULT hr = VariantCanChangeType(src->vt, vt);
  if (FAILED(hr)) return hr;
  VARIANT result;
  VariantInit(&result);
  if (src->vt == vt) {
    hr = VariantCopy(&result, src);
  } else if ((src->vt & VT_ARRAY) && (vt & VT_ARRAY)) {
    hr = CoerceArray(*src, vt, options, &result);
  } else if (src->vt == VT_BSTR) {
    hr = (vt & VT_ARRAY) ? TextToBytes(*src, &result) : CoerceScalar(*src, vt, options, &result);
  } else if (src->vt & VT_ARRAY) {
    hr = BytesToText(*src, &result);
  } else {
    hr = CoerceScalar(*src, vt, options, &result);
  }
  if (FAILED(hr)) return hr;
  // *dest may be *src: it is replaced only now that the result is complete.
  return ReplaceVariant(dest, &result);
}

// Splits the inside of "[" … "]" into element texts. False for a quoted element that is not
// closed or is followed by anything but blanks and a comma.
bool SplitList(WStringView inside, std::vector<WString>* elements) {
  size_t i = 0;
  const size_t n = inside.size();
  auto skipBlanks = [&] {
    while (i < n && IsTextBlank(inside[i])) ++i;
  };
  skipBlanks();
  if (i == n) return true;  // "[]": no elements
  for (;;) {
    skipBlanks();
    WString element;
    if (i < n && inside[i] == u'"') {
      for (++i;; ++i) {
        if (i == n) return false;
        if (inside[i] == u'"') {
          if (i + 1 < n && inside[i + 1] == u'"') {
            element.push_back(u'"');
            ++i;
          } else {
            ++i;
            break;
          }
        } else {
          element.push_back(inside[i]);
        }
      }
      skipBlanks();
      if (i < n && inside[i] != u',') return false;
    } else {
      const size_t start = i;
      while (i < n && inside[i] != u',') ++i;
      size_t end = i;
      while (end > start && IsTextBlank(inside[end - 1])) --end;
      element.assign(inside.substr(start, end - start));
    }
    elements->push_back(std::move(element));
    if (i == n) return true;
    ++i;  // the comma
  }
}

}  // namespace

HRESULT VariantCanChangeType(VARTYPE from, VARTYPE to) {
  if (!IsValidVariantType(from) || !(IsValidVariantType(to) || to == VT_VARIANT)) {
    return DISP_E_BADVARTYPE;
  }
  if (from == to) return S_OK;
  const bool fromArray = (from & VT_ARRAY) != 0, toArray = (to & VT_ARRAY) != 0;
  if (fromArray && toArray) {
    const auto elementFrom = static_cast<VARTYPE>(from & ~VT_ARRAY);
    const auto elementTo = static_cast<VARTYPE>(to & ~VT_ARRAY);
    // A VT_VARIANT element's own type decides when it is converted.
    if (elementFrom == VT_VARIANT || elementTo == VT_VARIANT) return S_OK;
    return ScalarPair(elementFrom, elementTo);
  }
  if (fromArray || toArray) {
    const bool bytes = (from == VT_BSTR && to == (VT_ARRAY | VT_UI1)) ||
                       (from == (VT_ARRAY | VT_UI1) && to == VT_BSTR);
    return bytes ? S_OK : DISP_E_TYPEMISMATCH;
  }
  return ScalarPair(from, to);
}

HRESULT VariantChangeTypeEx(VARIANT* dest, const VARIANT* src, LCID /*lcid: invariant rules*/,
                            USHORT flags, VARTYPE vt) {
  return ChangeType(dest, src, OptionsFromFlags(flags), vt);
}

HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, USHORT flags, VARTYPE vt) {
  return ChangeType(dest, src, OptionsFromFlags(flags), vt);
}

HRESULT VariantChangeTypeByLocale(VARIANT* dest, const VARIANT* src, DWORD conversionLocale,
                                  USHORT flags, VARTYPE vt) {
  Options options = OptionsFromFlags(flags);
  options.boolAsOne = (conversionLocale & kConversionLocaleBoolAsOne) != 0;
  return ChangeType(dest, src, options, vt);
}

HRESULT ParseInitialValue(WStringView text, VARTYPE vt, VARIANT* value) {
  if (value == nullptr) return E_INVALIDARG;
  const bool list = (vt & VT_ARRAY) && text.size() >= 2 && text.front() == u'[' &&
                    text.back() == u']';
  if (!list) {
    BStr source = BStr::FromView(text);
    if (source.Get() == nullptr) return E_OUTOFMEMORY;
    VARIANT sourceValue;
    VariantInit(&sourceValue);
    sourceValue.vt = VT_BSTR;
    sourceValue.bstrVal = source.Get();  // borrowed; `source` frees it
    return ChangeType(value, &sourceValue, Options{}, vt);
  }

  if (!IsValidVariantType(vt)) return DISP_E_BADVARTYPE;
  std::vector<WString> elements;
  if (!SplitList(text.substr(1, text.size() - 2), &elements)) return DISP_E_TYPEMISMATCH;
  const auto elementType = static_cast<VARTYPE>(vt & ~VT_ARRAY);
  SAFEARRAY* array =
      SafeArrayCreateVector(elementType, 0, static_cast<ULONG>(elements.size()));
  if (array == nullptr) return E_OUTOFMEMORY;
  char* slots = static_cast<char*>(array->pvData);
  for (size_t i = 0; i < elements.size(); ++i) {
    BStr element = BStr::FromView(elements[i]);
    HRESULT hr = E_OUTOFMEMORY;
    if (element.Get() != nullptr) {
      VARIANT elementValue;
      VariantInit(&elementValue);
      elementValue.vt = VT_BSTR;
      elementValue.bstrVal = element.Get();  // borrowed; `element` frees it
      hr = ConvertElement(elementValue, elementType, array->cbElements, Options{},
                          slots + i * array->cbElements);
    }
    if (FAILED(hr)) {
      (void)SafeArrayDestroy(array);
      return hr;
    }
  }
  HRESULT hr = VariantClear(value);
  if (FAILED(hr)) {
    (void)SafeArrayDestroy(array);
    return hr;
  }
  value->vt = vt;
  value->parray = array;
  return S_OK;
}
