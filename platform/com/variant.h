// VARIANT: every value the server moves (device values, cached values, client values), with
// its currency and decimal types, lifetime functions, type conversion and the equality used by
// change detection.
//
// Types a VARIANT may hold on this platform: VT_EMPTY, VT_NULL, VT_I1, VT_I2, VT_I4, VT_UI1,
// VT_UI2, VT_UI4, VT_INT, VT_UINT, VT_R4, VT_R8, VT_CY, VT_DATE, VT_BSTR, VT_BOOL, VT_ERROR,
// VT_DECIMAL, and VT_ARRAY with any of the element types of safearray.h (VT_VARIANT included).
// Any other VARTYPE (VT_I8, VT_UI8, VT_UNKNOWN, VT_DISPATCH, VT_RECORD, VT_BYREF, VT_VECTOR ...)
// is answered with DISP_E_BADVARTYPE: the server never produces such values.
//
// Ownership: a VARIANT owns its BSTR or SAFEARRAY. VariantClear frees it; VariantCopy copies it.
#pragma once

#include <utility>

#include "platform/com/bstr.h"
#include "platform/com/hresult.h"
#include "platform/com/safearray.h"
#include "platform/com/types.h"
#include "platform/com/vartype.h"

// Currency: a 64-bit integer counting ten-thousandths.
union CY {
  struct {
    ULONG Lo;
    LONG Hi;
  };
  LONGLONG int64;
};

constexpr LONGLONG kCyScale = 10000;

// Decimal: a 96-bit unsigned integer (Hi32:Mid32:Lo32), divided by 10^scale (0..28), negative
// when the sign byte is DECIMAL_NEG. wReserved overlaps the VARIANT's vt: store decVal first,
// then set vt.
struct DECIMAL {
  USHORT wReserved;
  union {
    struct {
      BYTE scale;
      BYTE sign;
    };
    USHORT signscale;
  };
  ULONG Hi32;
  union {
    struct {
      ULONG Lo32;
      ULONG Mid32;
    };
    ULONGLONG Lo64;
  };
};

constexpr BYTE DECIMAL_NEG = 0x80;
constexpr BYTE DECIMAL_MAX_SCALE = 28;

struct VARIANT {
  union {
    struct {
      VARTYPE vt;
      WORD wReserved1;
      WORD wReserved2;
      WORD wReserved3;
      union {
        CHAR cVal;             // VT_I1
        BYTE bVal;             // VT_UI1
        SHORT iVal;            // VT_I2
        USHORT uiVal;          // VT_UI2
        LONG lVal;             // VT_I4
        ULONG ulVal;           // VT_UI4
        INT intVal;            // VT_INT
        UINT uintVal;          // VT_UINT
        FLOAT fltVal;          // VT_R4
        DOUBLE dblVal;         // VT_R8
        VARIANT_BOOL boolVal;  // VT_BOOL
        SCODE scode;           // VT_ERROR
        CY cyVal;              // VT_CY
        DATE date;             // VT_DATE
        BSTR bstrVal;          // VT_BSTR
        SAFEARRAY* parray;     // VT_ARRAY | element type
      };
    };
    DECIMAL decVal;  // VT_DECIMAL
  };
};
using VARIANTARG = VARIANT;

static_assert(sizeof(CY) == 8);
static_assert(sizeof(DECIMAL) == 16);
static_assert(sizeof(VARIANT) == 16);

// Whether `vt` is a type a VARIANT may hold on this platform (see above).
bool IsValidVariantType(VARTYPE vt);

// A VARIANT that borrows element `position` (0-based, below the element count) of `array`: the
// element's own type and value; for a VT_VARIANT array, the element itself. It shares the
// element's string or array: read it, never clear it, and drop it before the array changes.
VARIANT BorrowArrayElement(SAFEARRAY* array, ULONG position);

// Clears *dest and moves `result` (a complete new value) into it. When *dest cannot be cleared,
// `result` is freed and *dest stays as it was. `dest` may be the source `result` was made from.
HRESULT ReplaceVariant(VARIANT* dest, VARIANT* result);

// Sets *value to VT_EMPTY (all bytes zero), whatever it held: use it on fresh storage only.
void VariantInit(VARIANT* value);
// Frees what *value owns and sets it to VT_EMPTY. E_INVALIDARG for null; DISP_E_BADVARTYPE for a
// type this platform does not hold and DISP_E_ARRAYISLOCKED for a locked array (both leave
// *value unchanged).
HRESULT VariantClear(VARIANT* value);
// Replaces *dest by a deep copy of *src. E_INVALIDARG for null arguments, DISP_E_BADVARTYPE for
// an invalid *src, E_OUTOFMEMORY when the copy cannot be made; *dest is unchanged on failure.
// Copying a value onto itself does nothing.
HRESULT VariantCopy(VARIANT* dest, const VARIANT* src);

// Flags of VariantChangeType(Ex).
// No default-property evaluation of object values. Objects are not values here, so the flag
// changes nothing; it is accepted.
constexpr USHORT VARIANT_NOVALUEPROP = 0x0001;
// VT_BOOL to text as "True"/"False" instead of "-1"/"0".
constexpr USHORT VARIANT_ALPHABOOL = 0x0002;
// No user overrides of locale settings. The invariant locale has none; accepted.
constexpr USHORT VARIANT_NOUSEROVERRIDE = 0x0004;
// VT_BOOL to text in the words of the locale: "True"/"False" in the invariant locale.
constexpr USHORT VARIANT_LOCALBOOL = 0x0010;

// Converts *src to type `vt` into *dest, by the conversion rules of OLE Automation in the
// invariant locale (every LCID is served with the invariant rules: "." decimal point, ","
// thousands separator, dates "MM/dd/yyyy HH:mm:ss"; see varconv.cpp for the exact text forms).
// *dest may be src. On success *dest's previous value is cleared; on failure *dest is unchanged.
// Results: S_OK; DISP_E_TYPEMISMATCH for a pair of types that does not convert or text that
// does not parse; DISP_E_OVERFLOW for a value outside the target's range; DISP_E_BADVARTYPE
// for an invalid source or target type; E_OUTOFMEMORY; E_INVALIDARG for null pointers, a
// malformed VT_DECIMAL source (scale above 28, or sign bits other than DECIMAL_NEG) and a VT_DATE
// outside the date limits (vardate.h) converted to text; an array element's failure for arrays.
HRESULT VariantChangeTypeEx(VARIANT* dest, const VARIANT* src, LCID lcid, USHORT flags,
                            VARTYPE vt);
HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, USHORT flags, VARTYPE vt);

// Conversion locale as the tag cache keeps it: an LCID in the low 16 bits, and this bit asking
// that a VT_BOOL source become 1 rather than -1 (VARIANT_TRUE) when it is converted to a number
// (an integer type, VT_R4, VT_R8, VT_CY or VT_DECIMAL), array elements included.
constexpr DWORD kConversionLocaleBoolAsOne = 0x00010000;
// VariantChangeTypeEx under a tag's conversion locale.
HRESULT VariantChangeTypeByLocale(VARIANT* dest, const VARIANT* src, DWORD conversionLocale,
                                  USHORT flags, VARTYPE vt);

// Whether values of type `from` can convert to type `to` at all: S_OK when some value can
// (whether a given one does may still depend on it: text must parse, numbers must fit);
// DISP_E_TYPEMISMATCH when no value can; DISP_E_BADVARTYPE when either type is invalid.
HRESULT VariantCanChangeType(VARTYPE from, VARTYPE to);

// Equality for change detection: same type and same value. Numbers compare by value (+0 equals
// -0; a NaN equals any NaN, so a value that stays NaN is not a change); VT_DECIMAL by value
// (1.5 equals 1.50); BSTRs by content (null equals empty); arrays by element type, bounds and
// every element. Values of an invalid type are never equal.
bool VariantEqual(const VARIANT& a, const VARIANT& b);

// Converts the initial-value text of a data item into its canonical type `vt` (invariant
// locale). A scalar type is converted from the text as VT_BSTR. For VT_ARRAY | element type, a
// text that begins with "[" and ends with "]" is a comma-separated list of elements with a lower
// bound of 0: blanks around an element are dropped; an element may be quoted with '"' to keep
// commas and blanks ("" inside quotes is one quote); "[]" (blanks inside allowed) is an empty
// array. Any other text converts as a whole (which fails for arrays except VT_UI1, as text
// does). The first element that does not convert fails the parse with its result. On failure
// *value is unchanged; on success its previous value is cleared.
HRESULT ParseInitialValue(WStringView text, VARTYPE vt, VARIANT* value);

// Owns one VARIANT and clears it when it goes.
class ComVariant {
 public:
  ComVariant() noexcept { VariantInit(&m_Value); }
  // Takes over a value the caller owns.
  explicit ComVariant(const VARIANT& owned) noexcept : m_Value(owned) {}
  ComVariant(ComVariant&& other) noexcept : m_Value(other.m_Value) {
    VariantInit(&other.m_Value);
  }
  ComVariant& operator=(ComVariant&& other) noexcept {
    if (this != &other) Attach(other.Detach());
    return *this;
  }
  ComVariant(const ComVariant&) = delete;
  ComVariant& operator=(const ComVariant&) = delete;
  ~ComVariant() { (void)VariantClear(&m_Value); }  // only a locked array could refuse

  const VARIANT& Get() const noexcept { return m_Value; }
  // The held value, for in/out parameters.
  VARIANT* GetAddress() noexcept { return &m_Value; }
  VARTYPE Type() const noexcept { return m_Value.vt; }

  HRESULT CopyFrom(const VARIANT& value) { return VariantCopy(&m_Value, &value); }
  HRESULT ChangeType(VARTYPE vt, LCID lcid = LOCALE_SYSTEM_DEFAULT, USHORT flags = 0) {
    return VariantChangeTypeEx(&m_Value, &m_Value, lcid, flags, vt);
  }
  HRESULT Clear() { return VariantClear(&m_Value); }

  void Attach(const VARIANT& owned) noexcept {
    (void)VariantClear(&m_Value);
    m_Value = owned;
  }
  VARIANT Detach() noexcept {
    VARIANT value = m_Value;
    VariantInit(&m_Value);
    return value;
  }

 private:
  VARIANT m_Value;
};
