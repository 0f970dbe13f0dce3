/*
 * Manages the lifetime and equality of VARIANTs. A bitmask of inline scalar types gives
 * VariantClear and VariantCopy a fast path, because such values own nothing. Other types pass
 * IsValidVariantType, after which their BSTR or SAFEARRAY is freed or deep-copied. VariantCopy
 * builds the copy in a scratch VARIANT with CopyInto and hands it over with ReplaceVariant, so
 * *dest changes only once the copy exists. VariantEqual dispatches on the type, and for arrays it
 * compares BorrowArrayElement views by recursing into itself.
 */
#include "platform/com/variant.h"

#include <cmath>
#include <cstring>

#include "platform/com/varnumber.h"

namespace {

bool IsScalarValueType(VARTYPE vt) {
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_I1:
    case VT_I2:
    case VT_I4:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
    case VT_BSTR:
    case VT_BOOL:
    case VT_ERROR:
    case VT_DECIMAL:
      return true;
    default:
      return false;
  }
}

// The scalar types whose whole value sits in the VARIANT itself (everything but BSTR): copying
// or clearing one needs no type dispatch. Checked first, as cache writes copy such values all
// the time.
constexpr uint64_t kInlineValueTypes =
    (1ull << VT_EMPTY) | (1ull << VT_NULL) | (1ull << VT_I1) | (1ull << VT_I2) | (1ull << VT_I4) |
    (1ull << VT_UI1) | (1ull << VT_UI2) | (1ull << VT_UI4) | (1ull << VT_INT) | (1ull << VT_UINT) |
    (1ull << VT_R4) | (1ull << VT_R8) | (1ull << VT_CY) | (1ull << VT_DATE) | (1ull << VT_BOOL) |
    (1ull << VT_ERROR) | (1ull << VT_DECIMAL);

// The vt < 64 test keeps the shift in range. Any type with a flag bit such as VT_ARRAY fails it
// and takes the slow path.
bool HoldsInlineValue(VARTYPE vt) { return vt < 64 && ((kInlineValueTypes >> vt) & 1) != 0; }

// A deep copy of a valid `src` into *out, which owns nothing yet. On failure *out owns nothing.
HRESULT CopyInto(const VARIANT& src, VARIANT* out) {
  // out->vt is set only after the copy succeeds, so on failure *out still owns nothing.
  if (src.vt & VT_ARRAY) {
    HRESULT hr = SafeArrayCopy(src.parray, &out->parray);
    if (FAILED(hr)) return hr;
    out->vt = src.vt;
    return S_OK;
  }
  if (src.vt == VT_BSTR && src.bstrVal != nullptr) {
    // Copying by byte length keeps embedded zero characters and odd byte counts.
    BSTR copy = SysAllocStringByteLen(reinterpret_cast<const char*>(src.bstrVal),
                                      SysStringByteLen(src.bstrVal));
    if (copy == nullptr) return E_OUTOFMEMORY;
    out->vt = VT_BSTR;
    out->bstrVal = copy;
    return S_OK;
  }
  *out = src;
  return S_OK;
}

// == already makes +0 equal −0, and the NaN test makes any two NaNs equal.
bool RealEqual(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// The value of a DECIMAL without trailing fraction zeros, so that equal values compare equal.
struct NormalDecimal {
  bool negative;
  int scale;
  UInt128 mantissa;
};

// Strips trailing fraction zeros: 1.50 (mantissa 150, scale 2) becomes mantissa 15 with scale 1,
// equal to 1.5. Any zero becomes positive zero with scale 0, so −0.00 equals 0.
NormalDecimal Normalize(const DECIMAL& value) {
  NormalDecimal result{(value.sign & DECIMAL_NEG) != 0, value.scale, DecimalMantissa(value)};
  while (result.scale > 0 && result.mantissa % 10 == 0) {
    result.mantissa /= 10;
    --result.scale;
  }
  if (result.mantissa == 0) result = NormalDecimal{false, 0, 0};
  return result;
}

bool DecimalEqual(const DECIMAL& a, const DECIMAL& b) {
  const NormalDecimal x = Normalize(a), y = Normalize(b);
  return x.negative == y.negative && x.scale == y.scale && x.mantissa == y.mantissa;
}

bool ArraysEqual(SAFEARRAY* a, SAFEARRAY* b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  VARTYPE typeA = VT_EMPTY, typeB = VT_EMPTY;
  (void)SafeArrayGetVartype(a, &typeA);
  (void)SafeArrayGetVartype(b, &typeB);
  // The element types must match, and so must the lower bound and element count of the first bound
  // entry.
  if (typeA != typeB || a->rgsabound[0].lLbound != b->rgsabound[0].lLbound ||
      a->rgsabound[0].cElements != b->rgsabound[0].cElements) {
    return false;
  }
  for (ULONG i = 0; i < a->rgsabound[0].cElements; ++i) {
    // Elements are viewed without copying, so nested VT_VARIANT arrays are compared the same way
    // through the recursion.
    if (!VariantEqual(BorrowArrayElement(a, i), BorrowArrayElement(b, i))) return false;
  }
  return true;
}

}  // namespace

bool IsValidVariantType(VARTYPE vt) {
  // An array type is valid when its element type has a non-zero element size.
  if (vt & VT_ARRAY) return SafeArrayElementSize(static_cast<VARTYPE>(vt & ~VT_ARRAY)) != 0;
  return IsScalarValueType(vt);
}

VARIANT BorrowArrayElement(SAFEARRAY* array, ULONG position) {
  VARTYPE vt = VT_EMPTY;
  (void)SafeArrayGetVartype(array, &vt);
  const char* element =
      static_cast<const char*>(array->pvData) + static_cast<size_t>(position) * array->cbElements;
  VARIANT view;
  VariantInit(&view);
  // A VT_VARIANT element carries its own vt, so it is copied whole.
  if (vt == VT_VARIANT) {
    std::memcpy(&view, element, sizeof(VARIANT));
    return view;
  }
  if (vt == VT_DECIMAL) {
    // The DECIMAL goes in before vt is set, because its wReserved shares bytes with vt and would
    // overwrite the type.
    std::memcpy(&view.decVal, element, sizeof(DECIMAL));
  } else {
    std::memcpy(&view.dblVal, element, array->cbElements);  // the 8-byte value slot
  }
  view.vt = vt;
  return view;
}

void VariantInit(VARIANT* value) { std::memset(value, 0, sizeof(*value)); }

HRESULT ReplaceVariant(VARIANT* dest, VARIANT* result) {
  // result is moved bitwise and not cleared, so its BSTR or array passes to *dest and the caller
  // must not clear it again. Clearing *dest first is harmless when *dest is the source, since
  // result holds its own copy.
  const HRESULT hr = VariantClear(dest);
  if (FAILED(hr)) {
    (void)VariantClear(result);
    return hr;
  }
  *dest = *result;
  return S_OK;
}

HRESULT VariantClear(VARIANT* value) {
  if (value == nullptr) return E_INVALIDARG;
  if (HoldsInlineValue(value->vt)) {
    VariantInit(value);
    return S_OK;
  }
  if (!IsValidVariantType(value->vt)) return DISP_E_BADVARTYPE;
  if (value->vt & VT_ARRAY) {
    // A failed destroy returns before the reset, which leaves *value as it was.
    HRESULT hr = SafeArrayDestroy(value->parray);
    if (FAILED(hr)) return hr;
  } else if (value->vt == VT_BSTR) {
    SysFreeString(value->bstrVal);
  }
  VariantInit(value);
  return S_OK;
}

HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
  if (dest == nullptr || src == nullptr) return E_INVALIDARG;
  // A bitwise copy is enough only when *dest also owns nothing; otherwise its old value must be
  // freed.
  if (HoldsInlineValue(src->vt) && HoldsInlineValue(dest->vt)) {
    *dest = *src;
    return S_OK;
  }
  if (!IsValidVariantType(src->vt)) return DISP_E_BADVARTYPE;
  // The self-copy check comes after the type test, so an invalid self-copy still reports
  // DISP_E_BADVARTYPE.
  if (dest == src) return S_OK;
  // Copy first, so that a failure leaves *dest as it was.
  VARIANT copy;
  VariantInit(&copy);
  const HRESULT hr = CopyInto(*src, &copy);
  if (FAILED(hr)) return hr;
  return ReplaceVariant(dest, &copy);
}

bool VariantEqual(const VARIANT& a, const VARIANT& b) {
  // Types must match exactly, so VT_I4 5 and VT_INT 5 are not equal.
  if (a.vt != b.vt || !IsValidVariantType(a.vt)) return false;
  if (a.vt & VT_ARRAY) return ArraysEqual(a.parray, b.parray);
  switch (a.vt) {
    case VT_I1:
      return a.cVal == b.cVal;
    case VT_UI1:
      return a.bVal == b.bVal;
    case VT_I2:
      return a.iVal == b.iVal;
    case VT_UI2:
      return a.uiVal == b.uiVal;
    case VT_I4:
    case VT_INT:
      return a.lVal == b.lVal;
    case VT_UI4:
    case VT_UINT:
      return a.ulVal == b.ulVal;
    case VT_R4:
      return RealEqual(a.fltVal, b.fltVal);
    case VT_R8:
      return RealEqual(a.dblVal, b.dblVal);
    case VT_DATE:
      return RealEqual(a.date, b.date);
    case VT_CY:
      return a.cyVal.int64 == b.cyVal.int64;
    case VT_BOOL:
      return a.boolVal == b.boolVal;
    case VT_ERROR:
      return a.scode == b.scode;
    case VT_BSTR:
      return BStrView(a.bstrVal) == BStrView(b.bstrVal);
    case VT_DECIMAL:
      return DecimalEqual(a.decVal, b.decVal);
    default:  // VT_EMPTY, VT_NULL
      return true;
  }
}
